"""Granule products as the grid reads them: found by variable and dimension
names, read in blocks of rows.

A product holds ``retrieval_performed`` and ``quality_level`` on its pixel
dimensions (whatever they are called, in their order: (y, x) for a swath,
(obs,) for a list of pixels), latitude and longitude (by standard name, else
by the names latitude/lat and longitude/lon) on some or all of them, ``aot``
with one more dimension for the bands (named ``band``, or the dimension of
a ``radiation_wavelength`` coordinate) anywhere among them, and, unless
it was written with some of its variables only, ``fine_mode_fraction_550``
and ``angstrom_exponent_550_870`` on the pixel dimensions. Blocks are runs
of whole rows of the first pixel dimension.

A netCDF-4 product is looked at once through xarray (names, dimensions,
encodings); its blocks are then read through h5py directly, each variable's
rows as stored, decoded as xarray decodes them (a no-op for the float32
quantities with a NaN fill value that the granule command writes). Opening a
file that way costs a millisecond where opening the Dataset costs a tenth of
a second, and a worker reads blocks of many products. Other stores (Zarr,
netCDF-3) are read through xarray.
"""

import contextlib
import os
import threading
from dataclasses import dataclass, replace

import numpy as np
import xarray as xr

from .. import _schema
from .._bands import wavelengths_nm
from .. import _files
from .._files import store_kind
from .._errors import GridError, one_line

#: The quantities of the grid: aot (banded), then the two 0.55 µm ones
#: (those a product has: it may be written without them).
(BANDED,) = (name for name in _schema.GRIDDED if _schema.PRODUCT[name].banded)
SCALARS = tuple(name for name in _schema.GRIDDED if not _schema.PRODUCT[name].banded)
QUANTITIES = (BANDED,) + SCALARS
FLAGS = ("retrieval_performed", "quality_level")


def open_product(path):
    """The product at path, opened lazily with times left as stored.

    netCDF-4 files are read through h5py (h5netcdf), which keeps HDF5's
    diagnostics quiet in every thread (the netCDF library silences them only
    in the thread that first opened a file); other netCDF files through the
    netCDF library.
    """
    kind = store_kind(path)
    if not os.path.exists(path):
        raise GridError(f"{path}: no such file or store")
    try:
        if kind == "zarr":
            return xr.open_zarr(path, decode_times=False, chunks=None)
        try:
            return xr.open_dataset(path, engine="h5netcdf", decode_times=False, chunks=None, cache=False)
        except Exception:  # not HDF5 (netCDF-3, say), or no h5netcdf
            return xr.open_dataset(path, engine="netcdf4", decode_times=False, chunks=None, cache=False)
    except Exception as exc:  # the backends raise anything from OSError to KeyError
        raise GridError(f"{path}: cannot read: {one_line(exc)}") from None


@dataclass(frozen=True)
class Layout:
    """Where a product keeps what the grid reads (small: it goes to workers).

    Attributes
    ----------
    path : str
        Absolute path of the product.
    pixel_dims : tuple of str
        Dimensions of ``retrieval_performed``, in its order.
    band_dim : str
        The band dimension of ``aot``.
    latitude, longitude : str
        Names of the geolocation variables.
    rows : int
        Length of the first pixel dimension.
    row_pixels : int
        Pixels per row (the product of the other pixel dimensions).
    storage_rows : int
        Rows per stored chunk of ``retrieval_performed`` (0: not chunked).
    wavelengths : tuple of float
        The ``radiation_wavelength`` of each band, nm, in the stored order.
    stored : tuple or None
        For a netCDF-4 file read through h5py: (name, dimensions, decoding)
        of each variable read, decoding None when the stored values are the
        decoded ones, else the encoding attributes xarray decodes them with.
        None: read through xarray.
    identity : tuple or None
        ``input_identity`` of the product when it was described: a block
        read from a product whose identity differs fails the run.
    scalars : tuple of str
        The quantities of SCALARS the product has, in that order; those
        read of it.
    """

    path: str
    pixel_dims: tuple
    band_dim: str
    latitude: str
    longitude: str
    rows: int
    row_pixels: int
    storage_rows: int
    wavelengths: tuple
    stored: object = None
    identity: "tuple | None" = None
    scalars: tuple = SCALARS


def _geolocation(ds, standard_name, names, pixel_dims):
    found = [n for n, v in ds.variables.items() if v.attrs.get("standard_name") == standard_name]
    found += [n for n in names if n in ds.variables and n not in found]
    for name in found:
        if ds[name].dims and set(ds[name].dims) <= set(pixel_dims):
            return name
    raise GridError(f"no {standard_name} on the pixel dimensions ({', '.join(pixel_dims)})")


def _band_dim(ds, aot, pixel_dims):
    extra = [d for d in aot.dims if d not in pixel_dims]
    if len(extra) != 1 or set(aot.dims) - set(extra) != set(pixel_dims):
        raise GridError(f"aot ({', '.join(aot.dims)}) is not on the pixel dimensions "
                        f"({', '.join(pixel_dims)}) and one band dimension")
    return extra[0]


def _wavelengths(ds, band_dim):
    for name, var in ds.variables.items():
        if var.dims == (band_dim,) and (var.attrs.get("standard_name") == "radiation_wavelength"
                                        or name == "radiation_wavelength"):
            try:
                return tuple(float(w) for w in wavelengths_nm(var, name))
            except ValueError as exc:
                raise GridError(str(exc)) from None
    raise GridError(f"aot has no radiation_wavelength coordinate along '{band_dim}'")


def _storage_rows(var, row_dim):
    chunks = var.encoding.get("chunksizes") or var.encoding.get("chunks") or var.encoding.get("preferred_chunks")
    if isinstance(chunks, dict):
        return int(chunks.get(row_dim, 0) or 0)
    if chunks:
        return int(chunks[var.dims.index(row_dim)])
    return 0


def layout_of(ds, path, *, in_memory=False):
    """The layout of an opened product (in_memory: of a Dataset in memory,
    read through xarray); raises GridError (without the path)."""
    for name in FLAGS:
        if name not in ds.variables:
            raise GridError(f"not a granule product: no variable '{name}'")
    if BANDED not in ds.variables:
        raise GridError(f"no variable '{BANDED}', which the grid needs (of a granule product written with "
                        f"--variables, name {BANDED} too)")
    scalars = tuple(name for name in SCALARS if name in ds.variables)
    pixel_dims = tuple(ds["retrieval_performed"].dims)
    if not pixel_dims:
        raise GridError("not a granule product: retrieval_performed has no dimensions")
    for name in ("quality_level",) + scalars:
        if set(ds[name].dims) != set(pixel_dims):
            raise GridError(f"{name} ({', '.join(ds[name].dims)}) is not on the dimensions of "
                            f"retrieval_performed ({', '.join(pixel_dims)})")
    for name in FLAGS + (BANDED,) + scalars:
        if ds[name].dtype.kind not in "iuf":
            raise GridError(f"{name} holds {ds[name].dtype}, not numbers")
    latitude = _geolocation(ds, "latitude", ("latitude", "lat"), pixel_dims)
    longitude = _geolocation(ds, "longitude", ("longitude", "lon"), pixel_dims)
    band_dim = _band_dim(ds, ds[BANDED], pixel_dims)
    wavelengths = _wavelengths(ds, band_dim)
    sizes = ds["retrieval_performed"].sizes
    return Layout(path=os.path.abspath(path), pixel_dims=pixel_dims, band_dim=band_dim, latitude=latitude,
                  longitude=longitude, rows=int(sizes[pixel_dims[0]]),
                  row_pixels=int(np.prod([sizes[d] for d in pixel_dims[1:]], dtype=np.int64)),
                  storage_rows=_storage_rows(ds["retrieval_performed"].variable, pixel_dims[0]),
                  wavelengths=wavelengths, scalars=scalars,
                  stored=None if in_memory else _stored(ds, path, FLAGS + (BANDED,) + scalars + (latitude, longitude)))


#: Encoding attributes by which xarray turns stored values into decoded ones.
DECODING = ("_FillValue", "missing_value", "scale_factor", "add_offset", "_Unsigned")


def _decoding(var):
    """None when var's stored values are its decoded values (no scale, no
    offset, no fill value but NaN in a float variable), else the encoding
    attributes that decode them."""
    attrs = {k: var.encoding[k] for k in DECODING if k in var.encoding}
    stored = np.dtype(var.encoding.get("dtype", var.dtype))
    fills = [np.asarray(attrs[k]) for k in ("_FillValue", "missing_value") if k in attrs]
    plain = (stored == var.dtype and not set(attrs) - {"_FillValue", "missing_value"}
             and all(f.dtype.kind == "f" and np.isnan(f).all() for f in fills))
    return None if plain else tuple(attrs.items())


def _stored(ds, path, names):
    """The Layout's ``stored`` of an opened product: None unless it is an
    HDF5 file in which h5py finds each variable under its name with its
    dimensions and stored type."""
    if store_kind(path) != "netcdf":
        return None
    try:
        import h5py
        with h5py.File(path, "r") as f:
            out = []
            for name in dict.fromkeys(names):
                var = ds[name].variable
                stored = f.get(name)
                if (not isinstance(stored, h5py.Dataset) or stored.shape != var.shape
                        or stored.dtype != np.dtype(var.encoding.get("dtype", var.dtype))):
                    return None
                out.append((name, tuple(var.dims), _decoding(var)))
            return tuple(out)
    except Exception:  # not HDF5, or no h5py: xarray reads it
        return None


# ---------------------------------------------------------------------------
# Time coverage


def _parse_time(text):
    """A numpy datetime64[ms] from an ISO 8601 text (UTC), or None."""
    text = str(text).strip()
    if text.endswith("Z"):
        text = text[:-1]
    elif text.endswith("+00:00"):
        text = text[:-6]
    try:
        value = np.datetime64(text, "ms")
    except ValueError:
        return None
    return None if np.isnat(value) else value


def _decoded(var):
    """The values of a CF time variable as datetime64[ms], or None."""
    attrs = {k: var.attrs[k] for k in ("units", "calendar") if k in var.attrs}
    if "since" not in str(attrs.get("units", "")):
        return None
    try:
        decoded = xr.decode_cf(xr.Dataset({"t": (var.dims, np.asarray(var.values), attrs)}))["t"].values
        decoded = np.asarray(decoded).astype("datetime64[ms]")
    except Exception:  # a calendar numpy cannot hold, or text that is not a date
        return None
    decoded = decoded[~np.isnat(decoded)]
    return decoded if decoded.size else None


def time_coverage(ds):
    """(start, end) of a product as datetime64[ms], or None when it has no
    time: its time_coverage_start/end attributes, else the range of its time
    variable (standard_name time, or named time) and of that variable's
    bounds."""
    start = _parse_time(ds.attrs.get("time_coverage_start", ""))
    end = _parse_time(ds.attrs.get("time_coverage_end", ""))
    if start is not None and end is not None:
        return min(start, end), max(start, end)
    names = [n for n, v in ds.variables.items() if v.attrs.get("standard_name") == "time"]
    if not names and "time" in ds.variables:
        names = ["time"]
    times = []
    for name in names:
        var = ds.variables[name]
        bounds = var.attrs.get("bounds")
        for candidate in ([var] + ([ds.variables[bounds]] if bounds in ds.variables else [])):
            attrs = dict(var.attrs)
            attrs.update(candidate.attrs)
            decoded = _decoded(xr.Variable(candidate.dims, candidate.values, attrs))
            if decoded is not None:
                times.append(decoded)
    if not times:
        return None
    values = np.concatenate([t.ravel() for t in times])
    return values.min(), values.max()


def describe(path):
    """(Layout, time coverage or None) of the product at path; raises GridError
    naming the path."""
    store_kind(path)
    identity = _files.input_identity(path)  # before the first read
    ds = open_product(path)
    try:
        try:
            layout = layout_of(ds, path)
        except GridError as exc:
            raise GridError(f"{path}: {exc}") from None
        return replace(layout, identity=identity), time_coverage(ds)
    finally:
        ds.close()


def check_unchanged(layout):
    """Raises GridError when the product of a layout is no longer the one
    described (replaced, rewritten or removed since)."""
    if layout.identity is not None and not _files.is_unchanged(layout.path, layout.identity):
        raise GridError(f"{layout.path}: changed while the grid was reading it; nothing written")


# ---------------------------------------------------------------------------
# Blocks of rows, read where the scheduler puts them

#: Products a process keeps open while no thread reads them.
OPEN_PRODUCTS = 4


def _open_handle(layout):
    """A new handle of the product: an h5py File, or an xarray Dataset."""
    if layout.stored is None:
        return open_product(layout.path)
    import h5py
    return h5py.File(layout.path, "r")


class OpenProducts:
    """The products open in a process, shared by its threads (the threads of
    a Dask worker, or of the threaded scheduler).

    A handle is lent to the threads that read it and closed only once none
    does; of the handles no thread reads, the ``keep`` most recently used
    stay open. Handles are keyed by path and identity: a product rewritten
    is opened anew. The lock guards the table only: reads run outside it
    (h5py serializes its calls itself, xarray's backends take their own
    locks).
    """

    def __init__(self, keep=OPEN_PRODUCTS):
        self.keep = keep
        self._lock = threading.Lock()
        self._entries = {}  # key -> [handle, readers], most recently used last

    @contextlib.contextmanager
    def lent(self, layout):
        """The open handle of a layout's product, for the duration of the
        block."""
        key = (layout.path, layout.identity)
        with self._lock:
            entry = self._entries.pop(key, None)
            if entry is None:
                entry = [_open_handle(layout), 0]
            entry[1] += 1
            self._entries[key] = entry
        try:
            yield entry[0]
        finally:
            with self._lock:
                entry[1] -= 1
                self._close_unused()

    def _close_unused(self):
        unused = [key for key, (_, readers) in self._entries.items() if readers == 0]
        for key in unused[:max(0, len(self._entries) - self.keep)]:
            self._entries.pop(key)[0].close()


_open_products = OpenProducts()


def _stored_rows(f, spec, row_dim, start, stop):
    """(values, dims) of rows start..stop of a variable read through h5py,
    decoded."""
    name, dims, decoding = spec
    selection = tuple(slice(start, stop) if d == row_dim else slice(None) for d in dims)
    values = f[name][selection]
    if decoding is not None:
        import xarray.conventions
        var = xarray.conventions.decode_cf_variable(
            name, xr.Variable(dims, values, dict(decoding)), concat_characters=False, decode_times=False,
            stack_char_dim=False, decode_timedelta=False)
        values = np.asarray(var.values)
    return values, dims


def _dataset_rows(ds, name, row_dim, start, stop):
    """(values, dims) of rows start..stop of a variable of a Dataset."""
    var = ds[name].variable
    if row_dim in var.dims:
        var = var[{row_dim: slice(start, stop)}]
    return np.asarray(var.values), var.dims


def _rows(handle, name, layout, start, stop, leading=()):
    """Rows start..stop of a variable as a numpy array on (leading...,
    pixel dimensions), read in its stored order and rearranged here."""
    row_dim = layout.pixel_dims[0]
    if layout.stored is None:
        values, dims = _dataset_rows(handle, name, row_dim, start, stop)
    else:
        values, dims = _stored_rows(handle, next(s for s in layout.stored if s[0] == name), row_dim, start, stop)
    present = [d for d in tuple(leading) + layout.pixel_dims if d in dims]
    values = np.transpose(values, [dims.index(d) for d in present])
    if len(present) < len(leading) + len(layout.pixel_dims):  # geolocation on some pixel dimensions only
        shape = [values.shape[present.index(d)] if d in present else 1 for d in tuple(leading) + layout.pixel_dims]
        values = values.reshape(shape)
    return values


def read_block(layout, start, stop):
    """Rows start..stop of a product, flattened to pixels.

    Returns
    -------
    lat, lon : ndarray, (p,)
    retrieved, quality : ndarray, (p,)
    values : ndarray of float32, (k, p)
        The bands of aot in the stored order, then the quantities of
        ``layout.scalars``.
    """
    check_unchanged(layout)
    try:
        with _open_products.lent(layout) as handle:
            block = block_of(handle, layout, start, stop)
    except GridError:
        check_unchanged(layout)
        raise
    except Exception as exc:
        check_unchanged(layout)  # a read that failed on a product rewritten meanwhile
        raise GridError(f"{layout.path}: cannot read rows {start}-{stop - 1}: {one_line(exc)}") from None
    check_unchanged(layout)  # rewritten in place while the block was read
    return block


def block_of(handle, layout, start, stop):
    """read_block's arrays, read through an open handle."""
    retrieved = _rows(handle, "retrieval_performed", layout, start, stop)
    shape = retrieved.shape

    def pixels(name):
        return np.broadcast_to(_rows(handle, name, layout, start, stop), shape).reshape(-1)

    aot = _rows(handle, BANDED, layout, start, stop, leading=(layout.band_dim,))
    values = np.empty((aot.shape[0] + len(layout.scalars), retrieved.size), dtype=np.float32)
    values[:aot.shape[0]] = aot.reshape(aot.shape[0], -1)
    for i, name in enumerate(layout.scalars):
        values[aot.shape[0] + i] = pixels(name)
    return (pixels(layout.latitude), pixels(layout.longitude), retrieved.reshape(-1),
            pixels("quality_level"), values)


# ---------------------------------------------------------------------------
# Grids among the inputs: their stored partial sums

#: The float64 partial sums a grid made with --sums carries, beside its
#: count, minimum and maximum (which hold their state exactly): (statistic,
#: state attribute) -> the suffix of ``<name>_<suffix>``.
STORED_SUMS = {("mean", "total"): "sum", ("std", "m2"): "sum_squared_deviations",
               ("qa_mean", "total"): "qa_weighted_sum", ("qa_mean", "weight"): "qa_weight_sum"}
#: The state read from the grid's own statistics.
EXACT_STATE = {("count", "values"): "count", ("min", "values"): "min", ("max", "values"): "max"}
#: The global attribute of a grid with sums: the pixels its products had
#: with missing flags.
MISSING_FLAGS_ATTR = "pixels_with_missing_flags"


@dataclass(frozen=True)
class GridInput:
    """A grid with sums among the grid command's inputs."""

    path: str
    lat: tuple
    lon: tuple
    wavelengths: tuple
    scalars: tuple
    identity: "tuple | None" = None


def is_grid(ds):
    """Whether an opened product is a grid of cell statistics."""
    return f"{BANDED}_count" in ds.variables and "retrieval_performed" not in ds.variables


def describe_grid(ds, path):
    """(GridInput, time coverage or None) of an opened grid; GridError for
    a grid without its sums."""
    missing = [f"{BANDED}_{suffix}" for suffix in STORED_SUMS.values() if f"{BANDED}_{suffix}" not in ds.variables]
    if missing:
        raise GridError(f"{path}: a grid without its sums ({missing[0]}): grids combine only when made with "
                        "--sums; keep --sums on the grids to be combined")
    scalars = tuple(name for name in SCALARS if f"{name}_{STORED_SUMS[('mean', 'total')]}" in ds.variables)
    wavelengths = tuple(float(w) for w in wavelengths_nm(ds[_schema.BAND.name], _schema.BAND.name))
    return GridInput(path=os.path.abspath(path), lat=tuple(np.asarray(ds["lat"].values, np.float64)),
                     lon=tuple(np.asarray(ds["lon"].values, np.float64)), wavelengths=wavelengths,
                     scalars=scalars), time_coverage(ds)


def describe_any(path):
    """("product", Layout) or ("grid", GridInput), with the time coverage,
    of the input at path; raises GridError naming it."""
    store_kind(path)
    identity = _files.input_identity(path)
    ds = open_product(path)
    try:
        if is_grid(ds):
            grid, coverage = describe_grid(ds, path)
            return "grid", replace(grid, identity=identity), coverage
        try:
            layout = layout_of(ds, path)
        except GridError as exc:
            raise GridError(f"{path}: {exc}") from None
        return "product", replace(layout, identity=identity), time_coverage(ds)
    finally:
        ds.close()


def read_grid_sums(grid_input, grid, scalars, sums_of):
    """The dense sums a grid with sums stores, over the window `grid`, of
    its bands of aot then the quantities `scalars`: ``sums_of(k)`` new
    dense sums filled from the stored state. Raises GridError when its cells
    are not the window's."""
    from .cells import CellSums  # noqa: F401  (the type of sums_of's result)
    lat = 0.5 * (grid.lat_edges()[:-1] + grid.lat_edges()[1:])
    lon = 0.5 * (grid.lon_edges()[:-1] + grid.lon_edges()[1:])
    if len(grid_input.lat) != lat.size or len(grid_input.lon) != lon.size or \
            not (np.array_equal(grid_input.lat, lat) and np.array_equal(grid_input.lon, lon)):
        raise GridError(f"{grid_input.path}: a grid of other cells than {grid.resolution:g} degrees over "
                        "the window asked for: grids combine on the same cells")
    if _files.input_identity(grid_input.path) != grid_input.identity:
        raise GridError(f"{grid_input.path}: changed while the grid command was reading it; nothing written")
    ds = open_product(grid_input.path)
    try:
        bands = len(grid_input.wavelengths)
        sums = sums_of(bands + len(scalars))
        state = sums.state()
        names = {**{key: suffix for key, suffix in EXACT_STATE.items()}, **STORED_SUMS}
        for (statistic, attr), suffix in names.items():
            target = state[statistic][attr]
            for q, name in enumerate((BANDED,) + tuple(scalars)):
                values = np.asarray(ds[f"{name}_{suffix}"].values)
                if "time" in ds[f"{name}_{suffix}"].dims:
                    values = values[0]
                rows = slice(0, bands) if name == BANDED else slice(bands + q - 1, bands + q)
                target[rows] = values.reshape((-1, grid.cells)).astype(target.dtype)
        sums.missing_flags = int(ds.attrs.get(MISSING_FLAGS_ATTR, 0))
        return sums
    except GridError:
        raise
    except Exception as exc:
        raise GridError(f"{grid_input.path}: cannot read its sums: {one_line(exc)}") from None
    finally:
        ds.close()
