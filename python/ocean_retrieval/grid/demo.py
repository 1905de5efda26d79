"""A synthetic granule moved to another place and time, for a second demo
product to grid beside the first.

    python3 -m ocean_retrieval.grid.demo GRANULE OUTPUT --position LAT,LON --time ISO

``place_granule(ds, latitude, longitude, start)`` moves an input granule's
latitude and longitude arrays so that their centre is at (latitude,
longitude), longitudes brought into [-180, 180), and its time so that it
begins at start; nothing else changes.
"""

import argparse
import os
import sys

import numpy as np
import xarray as xr

from .cells import GridError
from .inputs import one_line, open_product, store_kind
from .product import publish, remove, temporary_beside

PROGRAM = "ocean_retrieval.grid.demo"


def _by_standard_name(ds, standard_name):
    for name, var in ds.variables.items():
        if var.attrs.get("standard_name") == standard_name:
            return name
    raise GridError(f"no variable with standard_name '{standard_name}'")


def place_granule(ds, latitude, longitude, start):
    """The granule ds moved to a position and a time.

    Parameters
    ----------
    ds : xarray.Dataset
        An input granule with latitude, longitude and (optionally) time
        variables found by standard name, times as stored (not decoded).
    latitude, longitude : float
        Where the centre of the granule's latitude and longitude ranges goes,
        degrees; the scene keeps its shape (latitudes must stay within
        [-90, 90]).
    start : str or numpy.datetime64
        The time of the granule's first time value (UTC).

    Returns
    -------
    xarray.Dataset
        A copy with new latitude, longitude (float32, in [-180, 180)) and
        time values; time units "seconds since" the new start.
    """
    out = ds.copy()
    lat_name = _by_standard_name(ds, "latitude")
    lon_name = _by_standard_name(ds, "longitude")
    lat = np.asarray(ds[lat_name].values, dtype=np.float64)
    lon = np.asarray(ds[lon_name].values, dtype=np.float64)
    new_lat = lat + (float(latitude) - 0.5 * (np.nanmin(lat) + np.nanmax(lat)))
    if np.nanmin(new_lat) < -90.0 or np.nanmax(new_lat) > 90.0:
        raise GridError(f"--position {latitude},{longitude}: the granule would reach beyond the poles")
    new_lon = np.mod(lon + (float(longitude) - 0.5 * (np.nanmin(lon) + np.nanmax(lon))) + 180.0, 360.0) - 180.0
    out[lat_name] = ds[lat_name].copy(data=new_lat.astype(np.float32))
    out[lon_name] = ds[lon_name].copy(data=new_lon.astype(np.float32))
    try:
        time_name = _by_standard_name(ds, "time")
    except GridError:
        return out
    var = ds[time_name]
    start = np.datetime64(str(start).rstrip("Z"), "ms")
    values = np.asarray(var.values, dtype=np.float64)
    offsets = values - np.nanmin(values)
    scale = {"second": 1.0, "seconds": 1.0, "s": 1.0, "minutes": 60.0, "minute": 60.0, "hours": 3600.0,
             "hour": 3600.0, "days": 86400.0, "day": 86400.0}.get(str(var.attrs.get("units", "s")).split()[0], 1.0)
    attrs = dict(var.attrs, units=f"seconds since {np.datetime_as_string(start, unit='ms').replace('T', ' ')}")
    out[time_name] = xr.DataArray(offsets * scale, dims=var.dims, attrs=attrs)
    out[time_name].encoding = dict(var.encoding)
    for key in ("units", "calendar"):
        out[time_name].encoding.pop(key, None)
    return out


def write_placed(granule_path, output, latitude, longitude, start):
    """Writes the granule at granule_path, moved, to output (same format by
    suffix) under a temporary name renamed into place."""
    kind = store_kind(output)
    ds = open_product(granule_path)
    temporary = temporary_beside(output)
    remove(temporary)
    try:
        placed = place_granule(ds.load(), latitude, longitude, start)
        encoding = {name: {k: v for k, v in var.encoding.items()
                           if k in (("zlib", "complevel", "shuffle", "chunksizes", "_FillValue") if kind == "netcdf"
                                    else ("chunks", "compressor", "filters", "_FillValue"))}
                    for name, var in placed.variables.items()}
        if kind == "netcdf":
            placed.to_netcdf(temporary, engine="netcdf4", format="NETCDF4", encoding=encoding)
        else:
            placed.to_zarr(temporary, mode="w", encoding=encoding)
        publish(temporary, output)
    except GridError:
        raise
    except Exception as exc:
        raise GridError(f"{output}: cannot write: {one_line(exc)}") from None
    finally:
        ds.close()
        remove(temporary)


def main(argv=None):
    p = argparse.ArgumentParser(prog=f"python3 -m {PROGRAM}", description=__doc__.split("\n\n")[0])
    p.add_argument("granule", metavar="GRANULE")
    p.add_argument("output", metavar="OUTPUT")
    p.add_argument("--position", required=True, metavar="LAT,LON")
    p.add_argument("--time", required=True, metavar="ISO")
    args = p.parse_args(argv)
    try:
        try:
            latitude, longitude = (float(v) for v in args.position.split(","))
            np.datetime64(args.time.rstrip("Z"), "ms")
        except ValueError:
            raise GridError(f"--position {args.position} --time {args.time}: LAT,LON in degrees and an ISO "
                            f"8601 time are needed") from None
        if not os.path.exists(args.granule):
            raise GridError(f"{args.granule}: no such file or store")
        write_placed(args.granule, args.output, latitude, longitude, args.time)
    except GridError as exc:
        print(f"{PROGRAM}: {exc}", file=sys.stderr)
        return 2
    print(f"{args.output}: {args.granule} centred at {latitude:g}, {longitude:g} from {args.time}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
