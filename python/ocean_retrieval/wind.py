"""The surface wind of each pixel: one wind for the whole scene, or a weather
model's 10 m wind field interpolated to each pixel's position and time.

A field is a GRIB file (read with cfgrib, through ecCodes: the messages of
``shortName`` ``10u`` and ``10v``), a netCDF file or Zarr store with CF
conventions, or an xarray Dataset of one (the variables of ``standard_name``
``eastward_wind`` and ``northward_wind``, else ``u10`` and ``v10``), in
metres per second, on a latitude-longitude grid: one-dimensional latitude
and longitude coordinates, each strictly monotonic, ascending or descending,
the longitudes in any convention (0 to 360, -180 to 180, or wrapped across
either seam), and a time coordinate (GRIB's ``valid_time``: the reference
time plus the step). A grid whose longitudes close the circle (the gap from
the last back to the first is no wider than its widest step) is periodic:
pixels between its last and first column interpolate across that gap. A
last column that repeats the first (0 and 360 both) is dropped.

The arithmetic, for a pixel at latitude y, longitude x and time t, all in
float64: the longitude's offset east of the grid's first column,
``(x - first) mod 360``; the grid interval [a, b] holding each coordinate
and its weight ``w = (c - a) / (b - a)`` (the times as integer nanoseconds
from the field's first, converted to float64: exact for fields shorter than
104 days); the field's values (float32 in GRIB and most files; exact in
float64) bilinearly at each of the two times around t,

    f(t_i) = (1 - wy) * ((1 - wx) * f00 + wx * f01) + wy * ((1 - wx) * f10 + wx * f11)

(f00 at the interval's south-west node, f01 its south-east, f10 north-west,
f11 north-east), then linearly in time, ``(1 - wt) * f(t_0) + wt * f(t_1)``,
and that float64 value rounded once to float32. At a grid node and one of
the field's times the result is the node's value, exactly; a missing value
(NaN) at any of the eight nodes makes the result NaN. A field of one time
serves pixels at that time only. A pixel whose latitude, longitude or
time is missing (NaN, NaT) gets NaN winds, which the retrieval counts as a
missing input; a pixel outside the field's times or area is an
``InputError`` naming the field's span. The model's wind is no float32
input of the programs, so its interpolation is free to work in float64;
the interpolated wind is float32 from then on.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Dict, Hashable, List, Optional, Tuple, Union

import dask
import dask.array as da
import numpy as np
import xarray as xr

from ._command_line import float32_of_decimal
from ._errors import InputError, one_line
from ._units import is_wind_units

#: A wind for the whole scene, (eastward, northward) in m s-1.
WindPair = Tuple[float, float]
#: What ``wind_for_pixels`` takes: a pair, a model field's path, or its Dataset.
Wind = Union[WindPair, str, "os.PathLike[str]", xr.Dataset]

#: The two components: the output's name (its CF standard name), the
#: variable name of the field's files, the GRIB shortName, the long name.
COMPONENTS = (("eastward_wind", "u10", "10u", "eastward wind at 10 m"),
              ("northward_wind", "v10", "10v", "northward wind at 10 m"))
#: The units of the winds returned.
UNITS = "m s-1"

#: Latitude and longitude coordinates by their units, where they have no
#: standard name.
_LATITUDE_UNITS = ("degrees_north", "degree_north", "degrees_N", "degree_N", "degreesN", "degreeN")
_LONGITUDE_UNITS = ("degrees_east", "degree_east", "degrees_E", "degree_E", "degreesE", "degreeE")
#: A longitude gap no wider than this fraction of the narrowest step is no gap.
_SEAM_TOLERANCE = 1e-3
_NAT = np.iinfo(np.int64).min
#: Pixels interpolated at a time: a block's temporaries stay a few MB.
_PIECE = 65536


@dataclasses.dataclass(frozen=True)
class WindField:
    """A 10 m wind field, read whole, ready for interpolation.

    Parameters
    ----------
    source : str
        What it was read from (``describe_wind``), for messages.
    times : numpy.ndarray
        int64 nanoseconds since 1970 of its times, strictly increasing.
    latitudes : numpy.ndarray
        float64 degrees of its rows, strictly increasing.
    offsets : numpy.ndarray
        float64 degrees east of the first column of its columns, from 0,
        strictly increasing and below 360; a periodic field has 360 (the
        first column again) appended.
    first_longitude, last_longitude : float
        Its first and last columns' longitudes as the field gives them.
    periodic : bool
        Whether its columns close the circle.
    eastward, northward : numpy.ndarray
        (time, latitude, longitude) values, float32 or float64 as read.
    """

    source: str
    times: np.ndarray
    latitudes: np.ndarray
    offsets: np.ndarray
    first_longitude: float
    last_longitude: float
    periodic: bool
    eastward: np.ndarray
    northward: np.ndarray

    def span(self) -> str:
        """The field's times and area, in words."""
        longitudes = ("all longitudes" if self.periodic
                      else f"longitudes {self.first_longitude:g} to {self.last_longitude:g} (eastward)")
        times = f"{_iso(self.times[0])} to {_iso(self.times[-1])}" if self.times.size > 1 else \
            f"the time {_iso(self.times[0])} only"
        return f"{times}, latitudes {self.latitudes[0]:g} to {self.latitudes[-1]:g}, {longitudes}"

    def winds(self, latitude: np.ndarray, longitude: np.ndarray, time: np.ndarray) -> np.ndarray:
        """The winds at pixels: float32 (2, *shape), eastward then northward.

        Parameters
        ----------
        latitude, longitude : numpy.ndarray
            Degrees, of one shape.
        time : numpy.ndarray
            datetime64 of the same shape.

        Raises
        ------
        InputError
            For a pixel outside the field's times or area.
        """
        lat = np.asarray(latitude, np.float64).ravel()
        lon = np.asarray(longitude, np.float64).ravel()
        ns = np.asarray(time).astype("datetime64[ns]").view(np.int64).ravel()
        out = np.empty((2, lat.size), np.float32)
        for start in range(0, lat.size, _PIECE):
            piece = slice(start, start + _PIECE)
            out[:, piece] = self._winds_of_piece(lat[piece], lon[piece], ns[piece])
        return out.reshape((2,) + np.shape(latitude))

    def _winds_of_piece(self, lat, lon, ns):
        missing = np.isnan(lat) | np.isnan(lon) | (ns == _NAT)
        if missing.any():
            lat, lon, ns = (np.where(missing, inside, a) for a, inside in
                            ((lat, self.latitudes[0]), (lon, self.first_longitude), (ns, self.times[0])))
        offset = np.mod(lon - self.first_longitude, 360.0)
        self._check_inside(lat, lon, offset, ns)
        it, wt = _bracket((self.times - self.times[0]).astype(np.float64), (ns - self.times[0]).astype(np.float64))
        iy, wy = _bracket(self.latitudes, lat)
        ix, wx = _bracket(self.offsets, offset)
        # Indices into the flattened (time, latitude, longitude) values.
        _, rows, columns = self.eastward.shape
        south, north = iy * columns, (iy + 1) * columns
        west, east = ix % columns, (ix + 1) % columns
        corners = (south + west, south + east, north + west, north + east)
        times = (it * rows * columns, np.minimum(it + 1, self.times.size - 1) * rows * columns)
        out = np.empty((2, lat.size), np.float32)
        for k, values in enumerate((self.eastward, self.northward)):
            out[k] = _interpolated(values.reshape(-1), times, corners, wt, wy, wx)
        out[:, missing] = np.nan
        return out

    def _check_inside(self, lat, lon, offset, ns):
        outside = (ns < self.times[0]) | (ns > self.times[-1]) | (lat < self.latitudes[0]) | \
            (lat > self.latitudes[-1])
        if not self.periodic:
            outside |= offset > self.offsets[-1]
        if outside.any():
            k = int(np.argmax(outside))
            raise InputError(f"wind {self.source}: a pixel at {_iso(ns[k])}, latitude {lat[k]:g}, longitude "
                             f"{lon[k]:g} lies outside the field, which covers {self.span()}", "wind_outside")


def _bracket(axis, values):
    """The interval of a strictly increasing axis that holds each value, and
    the value's weight of its upper end: (index of the lower end, weight).
    A one-point axis gives index 0 and weight 0."""
    if axis.size == 1:
        return np.zeros(values.shape, np.intp), np.zeros(values.shape)
    i = np.clip(np.searchsorted(axis, values, side="right") - 1, 0, axis.size - 2)
    return i, (values - axis[i]) / (axis[i + 1] - axis[i])


def _interpolated(values, times, corners, wt, wy, wx):
    """Bilinear in space at the two times, linear in time, in float64, then
    rounded to float32 (the module's docstring has the formula): values
    flattened, the offsets of the two times' planes and of the four corners
    in them (south-west, south-east, north-west, north-east)."""
    def at(plane):
        f00, f01, f10, f11 = (values[plane + corner].astype(np.float64) for corner in corners)
        return (1 - wy) * ((1 - wx) * f00 + wx * f01) + wy * ((1 - wx) * f10 + wx * f11)
    return ((1 - wt) * at(times[0]) + wt * at(times[1])).astype(np.float32)


def _iso(ns):
    """Nanoseconds since 1970 as ISO 8601 UTC, to the second where whole."""
    text = str(np.datetime64(int(ns), "ns"))
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text + "Z"


def _error(source, message):
    return InputError(f"wind {source}: {message}", "wind_field")


# --- Reading a field --------------------------------------------------------

def describe_wind(wind: Wind) -> str:
    """The wind's source in words: ``u=... v=... m s-1`` for a pair (its
    float32 values), the path of a field's file, or ``xarray Dataset``.

    Parameters
    ----------
    wind : pair of float, str, os.PathLike or xarray.Dataset
        As ``wind_for_pixels`` takes it.

    Returns
    -------
    str
    """
    if isinstance(wind, (tuple, list)):
        u, v = _pair(wind)
        return f"u={u} v={v} {UNITS}"
    if isinstance(wind, xr.Dataset):
        return "xarray Dataset"
    if isinstance(wind, (str, os.PathLike)):
        return os.fspath(wind)
    raise TypeError(f"a wind is a (u, v) pair, a path or an xarray Dataset, not {type(wind).__name__}")


def _pair(wind):
    """The pair's values as float32 (each rounded once), finite."""
    if len(wind) != 2:
        raise TypeError(f"a wind pair is (eastward, northward), not {len(wind)} values")
    u, v = (np.float32(value) for value in wind)
    if not (np.isfinite(u) and np.isfinite(v)):
        raise InputError(f"wind u={u} v={v} {UNITS}: the wind must be finite", "wind_option")
    return u, v


def parse_wind_option(text: str) -> Union[Tuple[np.float32, np.float32], str]:
    """The wind of an option's ``U,V|FILE``: two decimal numbers (m s-1)
    as a pair of float32, each rounded once from its decimal value
    (``float32_of_decimal``), else the text as a path.

    Parameters
    ----------
    text : str
        ``U,V`` (``5,-2.5``) or the path of a field's file.

    Returns
    -------
    (numpy.float32, numpy.float32) or str

    Raises
    ------
    InputError
        For an empty text, or numbers beyond float32's range.
    """
    if not text.strip():
        raise InputError("--wind: U,V (m s-1) or a wind field's file is needed", "wind_option")
    parts = text.split(",")
    if len(parts) == 2:
        try:
            u, v = (float32_of_decimal(part) for part in parts)
        except (ValueError, ZeroDivisionError):
            return text
        if not (np.isfinite(u) and np.isfinite(v)):
            raise InputError(f"--wind {text}: beyond the range of float32", "wind_option")
        return u, v
    return text


def load_wind_field(wind: Union[str, "os.PathLike[str]", xr.Dataset]) -> WindField:
    """A model's 10 m wind field read whole from its file or Dataset.

    Parameters
    ----------
    wind : str, os.PathLike or xarray.Dataset
        A GRIB file, a netCDF file or Zarr store, or a Dataset (the
        module's docstring has what they must hold).

    Returns
    -------
    WindField

    Raises
    ------
    InputError
        For a file that cannot be read, without the variables, in other
        units than m s-1, or not on a latitude-longitude grid with times.
    """
    source = describe_wind(wind)
    if isinstance(wind, xr.Dataset):
        return _field_of(source, *_components_of(source, wind))
    opened = _open(source)
    try:
        if len(opened) == 1:
            components = _components_of(source, opened[0])
        else:  # a GRIB file's, a Dataset each
            components = tuple(_component_of(source, ds, name, file_name, short)
                               for ds, (name, file_name, short, _) in zip(opened, COMPONENTS))
        return _field_of(source, *components)
    except InputError:
        raise
    except Exception as exc:  # a read failing on the values
        raise _error(source, f"cannot be read: {_reason(exc)}") from None
    finally:
        for ds in opened:
            ds.close()


def _reason(exc):
    number = getattr(exc, "errno", None)
    return os.strerror(number) if isinstance(number, int) and number > 0 else one_line(exc)


#: The first bytes of a netCDF file: classic, 64-bit offset, 64-bit data, HDF5.
_NETCDF_MAGIC = (b"CDF\x01", b"CDF\x02", b"CDF\x05", b"\x89HDF\r\n\x1a\n")


def _is_grib(path):
    """Whether the file is GRIB: not netCDF, with a GRIB message beginning
    in its first 512 bytes (a bulletin's header may come first)."""
    try:
        with open(path, "rb") as f:
            head = f.read(512)
    except OSError as exc:
        raise _error(path, _reason(exc)) from None
    return not head.startswith(_NETCDF_MAGIC) and b"GRIB" in head


def _open(path) -> List[xr.Dataset]:
    """The Datasets of a field's file: a GRIB file's two components, each a
    Dataset of its messages (cfgrib writes no index file beside it), or the
    one Dataset of a netCDF file or Zarr store."""
    try:
        if os.path.isdir(path):
            return [xr.open_dataset(path, engine="zarr")]
        if not _is_grib(path):
            return [xr.open_dataset(path)]
        return [xr.open_dataset(path, engine="cfgrib",
                                backend_kwargs={"indexpath": "", "filter_by_keys": {"shortName": short}})
                for _, _, short, _ in COMPONENTS]
    except InputError:
        raise
    except ValueError as exc:
        if "IO backends" in str(exc):  # xarray's words for a file no engine reads
            raise _error(path, "not a GRIB or netCDF file") from None
        raise _error(path, f"cannot be read: {_reason(exc)}") from None
    except Exception as exc:  # the readers raise anything
        raise _error(path, f"cannot be read: {_reason(exc)}") from None


def _components_of(source, ds):
    return tuple(_component_of(source, ds, name, file_name) for name, file_name, _, _ in COMPONENTS)


def _component_of(source, ds, standard_name, file_name, grib_name=None):
    """The variable of one component: the one of its standard name (u10 or
    v10 of several), else the variable named so."""
    found = [n for n, var in ds.data_vars.items() if var.attrs.get("standard_name") == standard_name]
    if len(found) > 1:
        found = [n for n in found if n == file_name] or found
        if len(found) > 1:
            raise _error(source, f"more than one variable has standard_name {standard_name} "
                                 f"({', '.join(map(str, found))})")
    if not found and file_name in ds.data_vars:
        found = [file_name]
    if not found:
        where = f"GRIB messages of shortName {grib_name}" if grib_name else \
            f"a variable with standard_name {standard_name}, or {file_name}"
        raise _error(source, f"no 10 m {standard_name.replace('_', ' ')} ({where})")
    var = ds[found[0]]
    units = var.attrs.get("units")
    if units is None or not is_wind_units(units):
        shown = "no units" if units is None else f"units {str(units)!r}"
        raise _error(source, f"{var.name} has {shown}; metres per second ('m s-1') are needed")
    return var


@dataclasses.dataclass
class _Grid:
    """One component as read: its times (int64 ns), rows and columns in the
    file's order, and its values (time, latitude, longitude)."""

    times: np.ndarray
    latitudes: np.ndarray
    longitudes: np.ndarray
    values: np.ndarray


def _field_of(source, eastward, northward) -> WindField:
    u, v = (_grid_of(source, var) for var in (eastward, northward))
    for axis in ("times", "latitudes", "longitudes"):
        if not np.array_equal(getattr(u, axis), getattr(v, axis)):
            raise _error(source, f"{eastward.name} and {northward.name} differ in their {axis}")
    order = _time_order(source, u.times)
    rows = _row_order(source, u.latitudes)
    columns, offsets, periodic = _column_order(source, u.longitudes)
    u.values, v.values = (g.values[order][:, rows][:, :, columns] for g in (u, v))
    return WindField(source=source, times=u.times[order], latitudes=u.latitudes[rows], offsets=offsets,
                     first_longitude=float(u.longitudes[columns[0]]), last_longitude=float(u.longitudes[columns[-1]]),
                     periodic=periodic, eastward=u.values, northward=v.values)


def _grid_of(source, var) -> _Grid:
    lat, lon = (_horizontal(source, var, *kind) for kind in (("latitude", _LATITUDE_UNITS, ("latitude", "lat")),
                                                             ("longitude", _LONGITUDE_UNITS, ("longitude", "lon"))))
    if lat.dims == lon.dims:
        raise _error(source, f"{var.name}: latitude and longitude on one dimension; a latitude-longitude grid "
                             "is needed")
    time = _time_of(source, var)
    for dim in var.dims:
        if dim not in (*lat.dims, *lon.dims, *time.dims):
            if var.sizes[dim] != 1:
                raise _error(source, f"{var.name} has {var.sizes[dim]} values along {dim}; one level and one "
                                     "member are needed")
            var = var.isel({dim: 0})
    var = var.transpose(*time.dims, lat.dims[0], lon.dims[0])
    values = np.asarray(var.values)
    if values.dtype not in (np.float32, np.float64):
        values = values.astype(np.float64)
    times = np.asarray(time.transpose(*time.dims).values).astype("datetime64[ns]").view(np.int64).ravel()
    if (times == _NAT).any():
        raise _error(source, f"{var.name} has a missing time")
    return _Grid(times, np.asarray(lat.values, np.float64), np.asarray(lon.values, np.float64),
                 values.reshape(times.size, lat.size, lon.size))


def _horizontal(source, var, standard_name, units, names):
    """The latitude or longitude coordinate of a variable: 1-D, along one of
    its dimensions, with the standard name, units or name of one."""
    def kind_of(c):
        return c.attrs.get("standard_name") == standard_name or c.attrs.get("units") in units or c.name in names
    found = [c for c in var.coords.values() if kind_of(c)]
    regular = [c for c in found if c.ndim == 1 and c.dims[0] in var.dims]
    if not regular:
        problem = f"its {standard_name} is {found[0].ndim}-D" if found else f"no {standard_name} coordinate"
        raise _error(source, f"{var.name}: {problem}; a regular latitude-longitude grid is needed")
    c = regular[0]
    if c.size < 2 or not np.isfinite(np.asarray(c.values, np.float64)).all():
        raise _error(source, f"{var.name}: {c.size} {standard_name}s, or missing ones; a latitude-longitude grid of "
                             "two or more in each direction is needed")
    return c


def _time_of(source, var):
    """The valid time of a variable's values: GRIB's ``valid_time``, else
    its datetime coordinate (``time`` of several)."""
    found: Dict[Hashable, Any] = {n: c for n, c in var.coords.items()
                                  if np.issubdtype(c.dtype, np.datetime64) and set(c.dims) <= set(var.dims)}
    name: Optional[Hashable] = next((n for n in ("valid_time", "time") if n in found), None)
    if name is None and len(found) == 1:
        name = next(iter(found))
    if name is None:
        raise _error(source, f"{var.name}: no time coordinate (decoded as datetimes, in the standard calendar)"
                     if not found else f"{var.name}: more than one time coordinate ({', '.join(map(str, found))})")
    return found[name]


def _time_order(source, times):
    order = np.argsort(times, kind="stable")
    repeated = np.flatnonzero(np.diff(times[order]) == 0)
    if repeated.size:
        raise _error(source, f"the time {_iso(times[order][repeated[0]])} comes twice")
    return order


def _row_order(source, latitudes):
    if not (np.abs(latitudes) <= 90).all():
        raise _error(source, "latitudes beyond -90 to 90 degrees")
    steps = np.diff(latitudes)
    if (steps < 0).all():
        return np.arange(latitudes.size)[::-1]
    if not (steps > 0).all():
        raise _error(source, "latitudes that are not monotonic; a regular latitude-longitude grid is needed")
    return np.arange(latitudes.size)


def _column_order(source, longitudes):
    """The columns from west to east, their offsets east of the first
    (degrees, from 0), and whether they close the circle."""
    columns = np.arange(longitudes.size)
    signed = np.mod(np.diff(longitudes) + 180.0, 360.0) - 180.0
    if (signed < 0).all():
        columns = columns[::-1]
    offsets = np.mod(longitudes[columns] - longitudes[columns[0]], 360.0)
    narrowest = np.abs(signed).min()
    if columns.size > 2 and min(offsets[-1], 360.0 - offsets[-1]) <= _SEAM_TOLERANCE * narrowest:
        columns, offsets = columns[:-1], offsets[:-1]  # the first column again, 360 degrees on
    steps = np.diff(offsets)
    if not (steps > 0).all():
        raise _error(source, "longitudes that are not monotonic or go round more than once; a regular "
                             "latitude-longitude grid is needed")
    periodic = bool(360.0 - offsets[-1] <= steps.max() * (1 + _SEAM_TOLERANCE))
    if periodic:
        offsets = np.append(offsets, 360.0)
    return columns, offsets, periodic


# --- The winds of the pixels ------------------------------------------------

def _winds_of_block(latitude, longitude, time, field):
    return field.winds(latitude, longitude, time)


def _named(data, like, name, long_name):
    return xr.DataArray(data, dims=like.dims, coords=like.coords, name=name,
                        attrs={"standard_name": name, "long_name": long_name, "units": UNITS})


def wind_for_pixels(wind: Wind, latitude: xr.DataArray, longitude: xr.DataArray,
                    time: xr.DataArray) -> Tuple[xr.DataArray, xr.DataArray]:
    """The 10 m wind at each pixel, from one wind for the scene or from a
    weather model's field interpolated in space and time.

    Parameters
    ----------
    wind : (float, float), str, os.PathLike or xarray.Dataset
        (eastward, northward) m s-1 for every pixel (each rounded once to
        float32); or a model field: the path of a GRIB file, a netCDF file
        or Zarr store, or a Dataset of one (the module's docstring has what
        it must hold). The field is read whole, once, and goes to each
        block's task as one shared piece of the graph.
    latitude, longitude : xarray.DataArray
        The pixels' degrees, lazily on Dask or in memory.
    time : xarray.DataArray
        The pixels' times, datetime64, on the same dimensions.

    Returns
    -------
    eastward_wind, northward_wind : xarray.DataArray
        float32 m s-1 with latitude's dimensions, coordinates and chunks;
        lazy where latitude is (one task per block makes both). The
        interpolation works in float64 and rounds once to float32 (the
        module's docstring has the formula); NaN where a pixel's latitude,
        longitude or time is missing.

    Raises
    ------
    InputError
        For a field that cannot be used (at once), or a pixel outside the
        field's times or area (when its block is computed: the message
        names the pixel and the field's span; it pickles, so it comes
        through a distributed cluster as itself).
    """
    longitude, time = (a.transpose(*latitude.dims) for a in (longitude, time))
    if isinstance(wind, (tuple, list)):
        data = [_full(latitude.data, value) for value in _pair(wind)]
    else:
        field = load_wind_field(wind)
        if isinstance(latitude.data, da.Array):
            chunks = latitude.data.chunks
            lon, t = (da.asarray(a.data).rechunk(chunks) for a in (longitude, time))
            both = da.map_blocks(_winds_of_block, latitude.data, lon, t,
                                 dask.delayed(field, pure=True, traverse=False), new_axis=0,
                                 chunks=((2,),) + chunks, dtype=np.float32,
                                 meta=np.empty((0,) * (latitude.ndim + 1), np.float32), name="wind-for-pixels")
        else:
            both = field.winds(np.asarray(latitude.data), np.asarray(longitude.data), np.asarray(time.data))
        data = [both[0], both[1]]
    eastward, northward = (_named(values, latitude, name, long_name)
                           for values, (name, _, _, long_name) in zip(data, COMPONENTS))
    return eastward, northward


def _full(like, value):
    if isinstance(like, da.Array):
        return da.full(like.shape, value, chunks=like.chunks, dtype=np.float32)
    return np.full(np.shape(like), value, np.float32)
