"""The gridded product: a CF-1.10 Dataset of cell statistics, written to
netCDF-4 or Zarr under a temporary name beside the output and renamed into
place.

Variables, for ``aot`` on (band, lat, lon) and for
``fine_mode_fraction_550`` and ``angstrom_exponent_550_870`` (when every
product has them) on (lat, lon):
``<name>_count`` (int32), ``<name>_mean``, ``<name>_std``, ``<name>_min``,
``<name>_max``, ``<name>_qa_mean`` (float32, NaN where the count is 0).
Coordinates: ``lat`` and ``lon`` (cell centres, with ``lat_bnds`` and
``lon_bnds``), ``band`` (the bands' wavelengths, nm), and, when the inputs
have time, a ``time`` axis of one step at the middle of their coverage with
``time_bnds`` (every statistic then on ``time`` first, an unlimited
dimension in netCDF, so that grids of days join along it). Every statistic
names the ``crs`` variable (WGS 84 latitude and longitude) as its
``grid_mapping``.
"""

import datetime
import os

import numpy as np
import xarray as xr

from .. import _files, _schema
from .._acdd import STANDARD_NAME_VOCABULARY, geospatial_bounds, iso_duration
from .._errors import GridError, write_reason
from .._files import publish, remove_leftovers, store_kind, temporary_beside
from .._files import remove_path as remove
from .._writers import write_netcdf, zarr_codecs
from .cells import statistics
from .inputs import BANDED, MISSING_FLAGS_ATTR, STORED_SUMS

PRODUCT_TITLE = "Aerosol over the open ocean on a regular latitude-longitude grid: cell statistics of granule products"

PRODUCT_SUMMARY = ("Cell statistics (count, mean, standard deviation, minimum, maximum and quality-weighted mean) "
                   "of the aerosol optical thickness in seven bands from 0.47 to 2.13 µm, the fine-mode fraction "
                   "and the Angstrom exponent at 0.55 µm, retrieved over the open ocean from top-of-atmosphere "
                   "reflectance, on a regular latitude-longitude grid")
PRODUCT_KEYWORDS = ("aerosol optical thickness, Angstrom exponent, fine-mode fraction, ocean, gridded, "
                    "level 3")

#: zlib level of the netCDF output: level 1 writes a global 0.25 degree grid
#: in half the time of level 4, for a file about twice as large (mostly the
#: NaN of empty cells, which any level shrinks to little).
OUTPUT_COMPLEVEL = 1

def iso(t):
    """ISO 8601 UTC text of a datetime64: whole seconds, or milliseconds."""
    unit = "s" if t == t.astype("datetime64[s]") else "ms"
    return np.datetime_as_string(t, unit=unit) + "Z"


#: The grid's coordinate reference system, WGS 84 latitude and longitude
#: (EPSG:4326), as GDAL, PROJ and rioxarray read it: spelled out here, so
#: that writing it needs no PROJ database.
CRS_WKT = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],'
           'AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],'
           'UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AXIS["Latitude",NORTH],'
           'AXIS["Longitude",EAST],AUTHORITY["EPSG","4326"]]')
CRS_ATTRS = {"grid_mapping_name": "latitude_longitude", "semi_major_axis": 6378137.0,
             "inverse_flattening": 298.257223563, "longitude_of_prime_meridian": 0.0,
             "crs_wkt": CRS_WKT, "spatial_ref": CRS_WKT, "long_name": "WGS 84 (EPSG:4326)"}


def _coordinates(grid, wavelengths, start, end):
    """(coordinates, bounds) of the grid: cell centres with their bounds, the
    bands' wavelengths, and, when the inputs have time, a time axis of one
    step at the middle of their coverage with its bounds."""
    lat_edges, lon_edges = grid.lat_edges(), grid.lon_edges()
    coords = {
        "lat": ("lat", 0.5 * (lat_edges[:-1] + lat_edges[1:]), {
            "standard_name": "latitude", "long_name": "latitude of the cell centre", "units": "degrees_north",
            "axis": "Y", "bounds": "lat_bnds"}),
        "lon": ("lon", 0.5 * (lon_edges[:-1] + lon_edges[1:]), {
            "standard_name": "longitude", "long_name": "longitude of the cell centre", "units": "degrees_east",
            "axis": "X", "bounds": "lon_bnds"}),
        _schema.BAND.name: (_schema.BAND.name, np.asarray(wavelengths, dtype=_schema.BAND.dtype),
                            _schema.BAND.attrs.as_dict(_schema.BAND.dtype)),
    }
    bounds = {
        "lat_bnds": (("lat", "nv"), np.stack([lat_edges[:-1], lat_edges[1:]], axis=1), {}),
        "lon_bnds": (("lon", "nv"), np.stack([lon_edges[:-1], lon_edges[1:]], axis=1), {}),
    }
    if start is not None:
        origin = start.astype("datetime64[D]")
        units = f"seconds since {np.datetime_as_string(origin)} 00:00:00"

        def seconds(t):
            return (t - origin).astype("timedelta64[ms]").astype(np.float64) / 1000.0

        middle = 0.5 * (seconds(start) + seconds(end))
        coords["time"] = ("time", np.array([middle]), {
            "standard_name": "time", "long_name": "middle of the inputs' time coverage", "axis": "T",
            "units": units, "calendar": "standard", "bounds": "time_bnds"})
        bounds["time_bnds"] = (("time", "nv"), np.array([[seconds(start), seconds(end)]]), {})
    return coords, bounds


def quantity_attrs(name: str, source_attrs: dict) -> dict:
    """The attributes of a gridded quantity in the grid (those the table
    gives it, ``_schema.GRIDDED``), with the units the products give it
    where they do.

    Parameters
    ----------
    name : str
        A quantity of ``_schema.GRIDDED``.
    source_attrs : dict
        Its attributes in the products.

    Returns
    -------
    dict
        ``standard_name`` (where CF has one), ``long_name``, ``units``.
    """
    variable = _schema.PRODUCT[name].product
    attrs = {k: v for k, v in variable.attrs.as_dict(variable.dtype).items()
             if k in ("standard_name", "long_name", "units")}
    attrs["long_name"] = variable.grid.long_name
    if "units" in source_attrs:
        attrs["units"] = source_attrs["units"]
    return attrs


def statistic_attrs(statistic: _schema.Statistic, name: str, attrs: dict) -> dict:
    """The attributes of the statistic of a gridded quantity of attributes
    ``attrs`` (``quantity_attrs``): its own, or the quantity's with its long
    name, its ``cell_methods`` and its count as ``ancillary_variables``."""
    long_name = statistic.long_name.format(name=name, long_name=attrs["long_name"])
    if statistic.standard_name is not None:
        own = _schema.Attributes(long_name, statistic.units, statistic.standard_name, statistic.comment)
        return own.as_dict(statistic.dtype)
    return dict(attrs, long_name=long_name, cell_methods=statistic.cell_methods,
                ancillary_variables=f"{name}_{_schema.GRID_COUNT.suffix}")


def _with_time(cell_methods):
    """cell_methods that name the time as well, for a grid of grids:
    ``area: mean`` -> ``time: mean area: mean``."""
    method = cell_methods.split(":", 1)[1].strip().split(" (")[0] if ":" in cell_methods else cell_methods
    return f"time: {method} {cell_methods}"


def _sums_variables(acc, name, rows, field, attrs, dims):
    """The float64 partial sums of a quantity (``STORED_SUMS``), for a grid
    that later grids combine."""
    state = acc.state()
    out = {}
    for (statistic, attr), suffix in STORED_SUMS.items():
        comment = {"sum": "sum of the values counted", "sum_squared_deviations":
                   "sum of the squared deviations of the values counted from their mean in the cell",
                   "qa_weighted_sum": "sum of quality_level times each value counted",
                   "qa_weight_sum": "sum of the quality_level of the values counted"}[suffix]
        out[f"{name}_{suffix}"] = (dims, field(state[statistic][attr]), {
            "long_name": f"{comment} of {attrs['long_name']}", "units": attrs.get("units", "1")
            if suffix in ("sum", "qa_weighted_sum") else ("1" if suffix == "qa_weight_sum" else
                                                          f"({attrs.get('units', '1')})2"),
            "comment": "float64 partial sums, exact in the grid command's order of summation: grids made with "
                       "--sums are inputs of the grid command"})
    return out


def grid_dataset(acc, grid, inputs, *, min_quality, source_attrs=None, history=None, sums=False):
    """The gridded product of dense partial sums.

    Parameters
    ----------
    acc : CellSums
        Dense sums over the grid's cells: the bands of aot, then the
        quantities of ``inputs.scalars``.
    grid : Grid
    inputs : Inputs
        The products gridded (names, time coverage, wavelengths, the
        quantities besides aot).
    min_quality : int
    source_attrs : dict, optional
        Attributes of each quantity in the products (name -> attrs), for the
        statistics' units.
    history : str, optional
        The command line.

    Returns
    -------
    xarray.Dataset
    """
    source_attrs = source_attrs or {}
    stats = statistics(acc)
    bands = len(inputs.wavelengths)
    coords, bounds = _coordinates(grid, inputs.wavelengths, inputs.start, inputs.end)
    data = dict(bounds)
    timed = "time" in coords
    for q, name in enumerate((BANDED,) + tuple(inputs.scalars)):
        rows = slice(0, bands) if name == BANDED else slice(bands + q - 1, bands + q)
        dims = ("time",) * timed + (("band", "lat", "lon") if name == BANDED else ("lat", "lon"))

        def field(values):
            values = values[rows].reshape((-1, grid.rows, grid.cols))  # (bands, lat, lon)
            if name != BANDED:
                values = values[0]
            return values[np.newaxis] if timed else values

        attrs = quantity_attrs(name, source_attrs.get(name, {}))
        gridded = _schema.PRODUCT[name].product.grid
        for statistic in (_schema.GRID_COUNT,) + tuple(_schema.GRID_STATISTICS[s] for s in gridded.statistics):
            own = statistic_attrs(statistic, name, attrs)
            if inputs.grids and "cell_methods" in own:
                own["cell_methods"] = _with_time(own["cell_methods"])
            data[f"{name}_{statistic.suffix}"] = (dims, field(stats[statistic.suffix]), own)
        if sums:
            data.update(_sums_variables(acc, name, rows, field, attrs, dims))
    for name in [n for n in data if n not in bounds]:
        data[name][2]["grid_mapping"] = "crs"
    data["crs"] = ((), np.int32(0), dict(CRS_ATTRS))
    ds = xr.Dataset(data, coords=coords)
    for name, var in ds.variables.items():
        statistic = var.dtype == np.float32 and name not in coords  # the float64 sums have no fill value
        var.encoding = {"_FillValue": np.float32(np.nan) if statistic else None}
    for name in bounds:
        ds[name].encoding["coordinates"] = None  # bounds have no coordinates of their own
    ds.attrs = global_attributes(grid, inputs, min_quality, history)
    if sums:
        ds.attrs[MISSING_FLAGS_ATTR] = np.int64(acc.missing_flags)
    return ds


def global_attributes(grid, inputs, min_quality, history):
    from .. import __version__
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    lat0, lat1, lon0, lon1 = grid.bounds()
    attrs = {
        "Conventions": "CF-1.10, ACDD-1.3",
        "title": PRODUCT_TITLE,
        "summary": PRODUCT_SUMMARY,
        "keywords": PRODUCT_KEYWORDS,
        "processing_level": "L3",
        "cdm_data_type": "Grid",
        "product_version": __version__,
        "standard_name_vocabulary": STANDARD_NAME_VOCABULARY,
        "source": f"ocean_retrieval Python package {__version__}",
        "history": f"{stamp} {history}" if history else stamp,
        "date_created": stamp,
        "input_products": " ".join(os.path.basename(os.fspath(p).rstrip("/")) for p in inputs.paths),
        "input_product_count": np.int32(len(inputs.paths)),
        "grid_resolution": f"{grid.resolution:.12g} degree",
        "minimum_quality_level": np.int32(min_quality),
        "geospatial_lat_min": lat0,
        "geospatial_lat_max": lat1,
        "geospatial_lon_min": lon0,
        "geospatial_lon_max": lon1,
        "geospatial_lat_units": "degrees_north",
        "geospatial_lon_units": "degrees_east",
        "geospatial_lat_resolution": f"{grid.resolution:.12g} degree",
        "geospatial_lon_resolution": f"{grid.resolution:.12g} degree",
        "geospatial_bounds": geospatial_bounds(lat0, lat1, lon0, lon1),
        "geospatial_bounds_crs": "EPSG:4326",
    }
    if inputs.start is not None:
        attrs["time_coverage_start"] = iso(inputs.start)
        attrs["time_coverage_end"] = iso(inputs.end)
        attrs["time_coverage_duration"] = iso_duration(inputs.end - inputs.start)
    return attrs


# ---------------------------------------------------------------------------
# Writing, atomically


def check_outputs(output, inputs=(), quicklook=None):
    """Refuses outputs that cannot be written, before any work: a suffix
    that is not .nc or .zarr, a missing or unwritable directory, and, as
    every command refuses them, an output or quicklook that would replace
    an input or lie inside its store, a store holding an input, an existing
    directory that is not a Zarr store, a quicklook that is the output."""
    kind = store_kind(output)
    outputs = [(output, "OUTPUT", kind == "zarr")] + ([(quicklook, "the quicklook", False)] if quicklook else [])
    _files.check_outputs(outputs, inputs)
    for path, _, _ in outputs:
        _files.check_writable_beside(path)


def write_product(ds, path):
    """Writes the gridded product to path (netCDF-4 or Zarr by suffix) under
    a temporary name renamed into place; raises GridError."""
    kind = store_kind(path)
    temporary = temporary_beside(path)
    remove_leftovers(path)
    ds = ds.copy()
    for name, var in ds.variables.items():
        var.encoding = dict(var.encoding)
        if kind == "netcdf" and var.ndim >= 2:
            var.encoding.update(zlib=True, complevel=OUTPUT_COMPLEVEL, shuffle=True)
        elif kind == "zarr":
            var.encoding.update(zarr_codecs(var.dtype))
    try:
        if kind == "netcdf":
            write_netcdf(ds, temporary, unlimited_dims=["time"] if "time" in ds.dims else None)
        else:
            ds.to_zarr(temporary, mode="w")
        publish(temporary, path)
    except Exception as exc:
        raise GridError(f"{path}: cannot write: {write_reason(exc, temporary)}") from None
    finally:
        remove(temporary)
