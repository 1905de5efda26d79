"""The granule product: CF-netCDF or Zarr granules in, a CF-1.10 product out.

    ocean-retrieval-granule INPUT OUTPUT [--tables DIR]
                            [--scheduler ADDRESS | --workers N] [--chunks ROWS]
                            [--quicklook PNG]
    ocean-retrieval-granule --make-demo OUTPUT --tables DIR [--size ROWSxCOLS] [--seed N]

In notebooks, ``product_dataset(granule, tables)`` turns an opened granule
into the product Dataset (lazily when the granule is Dask-backed), and
``make_demo_granule(tables, rows, cols)`` makes a synthetic input granule.

The inputs are found by their CF ``standard_name``; the reflectance needs
units ``1`` and a ``radiation_wavelength`` coordinate whose seven values
match the bands 470 ... 2130 nm within 10 nm, in any order. A missing
reflectance (its fill value, or NaN) goes to the retrieval as the programs'
missing-value marker 99999.
"""

import argparse
import datetime
import hashlib
import os
import shutil
import sys
import time
import zlib

import numpy as np
import xarray as xr

from . import _core
from ._dataset import retrieve_dataset
from ._tables import load_tables

PROGRAM = "ocean-retrieval-granule"

#: Centre wavelengths of the seven bands, nm.
BANDS_NM = (470, 550, 660, 870, 1240, 1640, 2130)
#: Band suffixes of the reported quantities' names.
BAND_SUFFIXES = ("470", "550", "660", "870", "1240", "1640", "2140")
BAND_TOLERANCE_NM = 10.0
MISSING_REFLECTANCE = np.float32(99999.0)

#: The inputs of the retrieval by their CF standard names.
INPUT_STANDARD_NAMES = {
    "solar_zenith": "solar_zenith_angle",
    "solar_azimuth": "solar_azimuth_angle",
    "view_zenith": "sensor_zenith_angle",
    "view_azimuth": "sensor_azimuth_angle",
    "wind_u": "eastward_wind",
    "wind_v": "northward_wind",
    "reflectance": "toa_bidirectional_reflectance",
}
CARRIED_STANDARD_NAMES = ("latitude", "longitude", "time")

#: Pixels per chunk when --chunks is not given.
DEFAULT_CHUNK_PIXELS = 32768

# The error codes with one flag_meanings word each, and what each means
# (the code table of the README).
ERROR_CODES = (
    (-9, "aot_550_above_5_or_not_a_number"),
    (-8, "aot_550_at_most_minus_0.01"),
    (-6, "geometry_outside_tables"),
    (0, "good_fit_or_not_processed_in_glint_or_missing_band"),
    (3, "weak_signal_with_missing_band"),
    (8, "fewer_than_two_good_solutions"),
    (9, "aot_550_between_minus_0.01_and_0"),
    (10, "glint_angle_30_to_40_gate_closed"),
    (12, "in_glint_band_ratio_flag"),
    (14, "off_glint_band_ratio_flag"),
    (20, "band_870_below_1.1_times_rayleigh"),
)
ERROR_CODE_COMMENT = (
    "-9: reported 0.55 um thickness above 5 or not a number (retrieved); "
    "-8: reported 0.55 um thickness at most -0.01 (retrieved); "
    "-6: geometry outside the tables (solar zenith 0-84, view zenith 0-72, relative azimuth 0-180; not retrieved); "
    "0: at least two solutions with a fitting error of at most 3 % (retrieved), or not processed: glint angle "
    "at most 30 with the gate closed, or a missing value in bands 2-7 (not retrieved; see retrieval_performed); "
    "3: weak signal (band 4 between 1.1 and 1.5 times Rayleigh) with a missing value (not retrieved); "
    "8: fewer than two good solutions, weighted mean of the three best (retrieved); "
    "9: reported 0.55 um thickness between -0.01 and 0 (retrieved); "
    "10: glint angle above 30 and at most 40 degrees, gate closed (not retrieved); "
    "12: in-glint band-ratio flag set (glint angle at most 40, ratio 0.47/0.66 um at most 0.95); "
    "14: off-glint band-ratio flag set (glint angle above 40, ratio at most 0.75); "
    "20: band-4 reflectance below 1.1 times its Rayleigh reflectance (not retrieved)"
)
QUALITY_LEVELS = ((0, "no_confidence"), (1, "low_confidence"), (2, "medium_confidence"), (3, "high_confidence"))


class GranuleError(Exception):
    """A granule that cannot be read, retrieved or written: a one-line message."""


def one_line(exc):
    """The message of an exception on one line."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


# ---------------------------------------------------------------------------
# Inputs found by standard name


def _described(name, var):
    sizes = ", ".join(f"{d}: {n}" for d, n in var.sizes.items())
    return f"{name} '{var.name}' ({sizes})"


def _by_standard_name(ds, standard_name):
    found = [name for name, var in ds.variables.items() if var.attrs.get("standard_name") == standard_name]
    return found


def _wavelengths_nm(coord):
    units = str(coord.attrs.get("units", "")).strip()
    scale = {"nm": 1.0, "nanometer": 1.0, "nanometers": 1.0, "nanometre": 1.0, "nanometres": 1.0,
             "um": 1e3, "µm": 1e3, "micron": 1e3, "microns": 1e3, "micrometer": 1e3, "micrometers": 1e3,
             "micrometre": 1e3, "micrometres": 1e3, "m": 1e9, "meter": 1e9, "metre": 1e9}.get(units)
    if scale is None:
        raise GranuleError(f"radiation_wavelength '{coord.name}' has units {units!r}; nm, um or m are read")
    return np.asarray(coord.values, dtype=np.float64) * scale


def _band_order(refl, ds):
    """(band dimension, index into it of each of the seven bands in order)."""
    candidates = [name for name in _by_standard_name(ds, "radiation_wavelength")
                  if len(ds[name].dims) == 1 and ds[name].dims[0] in refl.dims]
    candidates += [name for name, c in refl.coords.items()
                   if c.attrs.get("standard_name") == "radiation_wavelength" and name not in candidates
                   and len(c.dims) == 1]
    if not candidates:
        raise GranuleError("toa_bidirectional_reflectance has no radiation_wavelength coordinate "
                           "(a 1-D variable with that standard_name along one of its dimensions)")
    coord = ds[candidates[0]] if candidates[0] in ds.variables else refl.coords[candidates[0]]
    band_dim = coord.dims[0]
    wavelengths = _wavelengths_nm(coord)
    if wavelengths.size != len(BANDS_NM):
        raise GranuleError(f"toa_bidirectional_reflectance has {wavelengths.size} bands along '{band_dim}'; "
                           f"the retrieval needs the {len(BANDS_NM)} bands {', '.join(map(str, BANDS_NM))} nm")
    order = []
    for target in BANDS_NM:
        near = np.flatnonzero(np.abs(wavelengths - target) <= BAND_TOLERANCE_NM)
        if near.size != 1:
            raise GranuleError(f"radiation_wavelength '{coord.name}' ({', '.join(f'{w:g}' for w in wavelengths)} nm) "
                               f"has {'no' if near.size == 0 else 'more than one'} value within "
                               f"{BAND_TOLERANCE_NM:g} nm of the {target} nm band")
        order.append(int(near[0]))
    for i, w in enumerate(wavelengths):
        if i not in order:
            raise GranuleError(f"radiation_wavelength '{coord.name}': {w:g} nm matches no band "
                               f"({', '.join(map(str, BANDS_NM))} nm)")
    return band_dim, order


def find_inputs(ds):
    """The granule's inputs by standard name.

    Returns (variables, pixel_dims, band_dim, band_order, carried): the seven
    input DataArrays under the argument names of ``retrieve`` (reflectance
    still with its own band dimension and order), the pixel dimensions in the
    reflectance's order, the band dimension and the index along it of each
    band 470 ... 2130 nm, and the latitude, longitude and time variables
    present (name -> DataArray). Raises GranuleError.
    """
    variables = {}
    for arg, standard_name in INPUT_STANDARD_NAMES.items():
        found = _by_standard_name(ds, standard_name)
        if not found:
            raise GranuleError(f"no variable with standard_name '{standard_name}'")
        if len(found) > 1:
            raise GranuleError(f"more than one variable with standard_name '{standard_name}': {', '.join(found)}")
        variables[arg] = ds[found[0]]
    refl = variables["reflectance"]
    units = refl.attrs.get("units")
    if units is None or str(units).strip() != "1":
        shown = "no units" if units is None else f"units {str(units)!r}"
        percent = " (percent?)" if str(units).strip().lower() in ("%", "percent", "pct") else ""
        raise GranuleError(f"toa_bidirectional_reflectance '{refl.name}' has {shown}{percent}; "
                           f"reflectance as a fraction, units '1', is needed")
    band_dim, order = _band_order(refl, ds)
    pixel_dims = tuple(d for d in refl.dims if d != band_dim)
    pixel_sizes = {d: refl.sizes[d] for d in pixel_dims}
    for arg in list(INPUT_STANDARD_NAMES)[:-1]:
        var = variables[arg]
        if set(var.dims) != set(pixel_dims) or any(var.sizes[d] != pixel_sizes[d] for d in var.dims):
            raise GranuleError(f"shapes do not match: {_described(INPUT_STANDARD_NAMES[arg], var)} against "
                               f"{_described('toa_bidirectional_reflectance', refl)}")
        if var.dtype.kind not in "iuf":
            raise GranuleError(f"{INPUT_STANDARD_NAMES[arg]} '{var.name}' holds {var.dtype}, not numbers")
    if refl.dtype.kind not in "iuf":
        raise GranuleError(f"toa_bidirectional_reflectance '{refl.name}' holds {refl.dtype}, not numbers")
    carried = {}
    for standard_name in CARRIED_STANDARD_NAMES:
        for name in _by_standard_name(ds, standard_name):
            var = ds[name]
            if set(var.dims) <= set(pixel_dims) and name not in carried:
                carried[name] = var
                break
    return variables, pixel_dims, band_dim, order, carried


def retrieval_inputs(variables, pixel_dims, band_dim, order):
    """The Dataset retrieve_dataset takes: float32 inputs on the pixel
    dimensions, the reflectance with a last dimension ``band`` of the seven
    bands in order and missing values as 99999."""
    data = {}
    for arg, var in variables.items():
        if arg == "reflectance":
            var = var.isel({band_dim: order}).transpose(*pixel_dims, band_dim)
            var = var.rename({band_dim: "band"}) if band_dim != "band" else var
        else:
            var = var.transpose(*pixel_dims)
        values = var.variable.data
        values = values.astype(np.float32) if values.dtype != np.float32 else values
        if arg == "reflectance":
            values = _missing_as_marker(values)
        data[arg] = (var.dims, values)
    return xr.Dataset(data)


def _missing_as_marker(values):
    if hasattr(values, "map_blocks"):
        return values.map_blocks(_missing_as_marker, dtype=np.float32)
    values = np.asarray(values)
    return np.where(np.isnan(values), MISSING_REFLECTANCE, values).astype(np.float32, copy=False)


# ---------------------------------------------------------------------------
# The product


def _banded(result, prefix):
    return result[prefix]


def _flag_attrs(pairs):
    values, meanings = zip(*pairs)
    return np.array(values, dtype=np.int8), " ".join(meanings)


ANCILLARY = "error_code quality_level retrieval_performed"


def product_variables(result, reflectance):
    """(name, DataArray, attrs, filled) of every product variable, from the
    Dataset retrieve_dataset returns. ``filled``: NaN where nothing was
    retrieved."""
    big_mode_index = (result["big_mode"] - 4).where(result["retrieved"]).astype(np.float32)
    small_mode_index = result["small_mode"].where(result["retrieved"]).astype(np.float32)
    aot_name = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
    fields = [
        ("aot", result["aot"], {
            "standard_name": aot_name, "units": "1",
            "long_name": "aerosol optical thickness (the result line's T470 ... T2140)"}, True),
        ("aot_small_mode", _banded(result, "tau_small"), {
            "long_name": "optical thickness of the small (fine) aerosol mode", "units": "1"}, True),
        ("aot_big_mode", _banded(result, "tau_big"), {
            "long_name": "optical thickness of the big (coarse) aerosol mode", "units": "1"}, True),
        ("small_mode_weighting", result["small_mode_weighting"], {
            "long_name": "small-mode weighting of the reflectance mixture", "units": "1"}, True),
        ("fine_mode_fraction_550", result["fmf_550"], {
            "long_name": "small-mode (fine-mode) fraction of the 0.55 um optical thickness", "units": "1",
            "comment": "the average of the solutions' fractions; a solution with a non-positive thickness "
                       "contributes -999"}, True),
        ("angstrom_exponent_550_870", result["ang_550_870"], {
            "standard_name": "angstrom_exponent_of_ambient_aerosol_in_air", "units": "1",
            "long_name": "Angstrom exponent between 0.55 and 0.87 um",
            "comment": "band pair 550 nm and 870 nm; the average of the solutions' exponents (-999 in a "
                       "solution with a non-positive thickness at either band)"}, True),
        ("angstrom_exponent_870_2130", result["ang_870_2140"], {
            "standard_name": "angstrom_exponent_of_ambient_aerosol_in_air", "units": "1",
            "long_name": "Angstrom exponent between 0.87 and 2.13 um",
            "comment": "band pair 870 nm and 2130 nm; the average of the solutions' exponents (-999 in a "
                       "solution with a non-positive thickness at either band)"}, True),
        ("asymmetry_factor", _banded(result, "asym"), {
            "long_name": "asymmetry factor of the aerosol mode mixture", "units": "1"}, True),
        ("fitting_error", result["fitting_error"], {
            "long_name": "spectral fitting error of the reported solution", "units": "percent"}, True),
        ("aot_spread", result["aot_spread"], {
            "long_name": "standard deviation of the aerosol optical thickness over the good solutions "
                         "(fitting error at most 3 %); the spread of the solutions that fit, not an "
                         "uncertainty estimate",
            "units": "1", "comment": "NaN when fewer than two solutions are good"}, True),
        ("good_solutions", result["good_solutions"].where(result["retrieved"]).astype(np.float32), {
            "long_name": "number of solutions with a fitting error of at most 3 %", "units": "1"}, True),
        ("small_mode_index", small_mode_index, {
            "long_name": "small aerosol mode of the best solution (1-4; the result line's ISML)"}, True),
        ("big_mode_index", big_mode_index, {
            "long_name": "big aerosol mode of the best solution (1-5; the result line's IBIG less 4)"}, True),
        ("model_reflectance", result["model_reflectance"], {
            "long_name": "modelled top-of-atmosphere reflectance of the best solution", "units": "1"}, True),
        ("scattering_angle", result["scattering_angle"], {
            "standard_name": "scattering_angle", "units": "degree",
            "long_name": "scattering angle"}, False),
        ("relative_azimuth_angle", result["relative_azimuth"], {
            "long_name": "relative azimuth angle between sun and sensor", "units": "degree",
            "comment": "| (solar azimuth - sensor azimuth) - 180 |, folded into 0-180 (0 on the specular side)"},
         False),
        ("reflectance", reflectance, {
            "standard_name": "toa_bidirectional_reflectance", "units": "1",
            "long_name": "measured top-of-atmosphere reflectance (input)"}, False),
    ]
    code_values, code_meanings = _flag_attrs(ERROR_CODES)
    qc_values, qc_meanings = _flag_attrs(QUALITY_LEVELS)
    fields += [
        ("error_code", result["error_code"].astype(np.int8), {
            "standard_name": "status_flag", "long_name": "retrieval error code (the result line's Q)",
            "flag_values": code_values, "flag_meanings": code_meanings, "comment": ERROR_CODE_COMMENT}, False),
        ("quality_level", result["quality_level"].astype(np.int8), {
            "standard_name": "quality_flag", "long_name": "quality level (the result line's QC)",
            "flag_values": qc_values, "flag_meanings": qc_meanings,
            "comment": "3 is also given to pixels that were not retrieved (codes 0 and 20 without a "
                       "retrieval); read it with retrieval_performed"}, False),
        ("retrieval_performed", result["retrieved"].astype(np.int8), {
            "long_name": "the inversion ran for this pixel",
            "flag_values": np.array([0, 1], dtype=np.int8), "flag_meanings": "not_retrieved retrieved"}, False),
    ]
    out = []
    for name, var, attrs, filled in fields:
        if filled:
            var = var.where(result["retrieved"])
            attrs = dict(attrs, ancillary_variables=ANCILLARY)
        if var.dtype.kind == "f":
            var = var.astype(np.float32)
        out.append((name, var, attrs, filled))
    return out


def product_dataset(granule, tables, *, threads=None):
    """The product of an opened granule (an ``xarray.Dataset`` with CF
    standard names), lazily when the granule is Dask-backed.

    Variables, attributes and flags as the written product has them, with
    ``_FillValue`` NaN in the encoding of every retrieved field; no global
    attributes beyond ``Conventions``. Raises GranuleError for inputs that
    cannot be retrieved.
    """
    variables, pixel_dims, band_dim, order, carried = find_inputs(granule)
    inputs = retrieval_inputs(variables, pixel_dims, band_dim, order)
    result = retrieve_dataset(inputs, tables, band_dim="band", threads=threads)
    data = {}
    for name, var, attrs, filled in product_variables(result, inputs["reflectance"].where(
            inputs["reflectance"] < MISSING_REFLECTANCE)):
        var = var.transpose(*pixel_dims, *(["band"] if "band" in var.dims else []))
        var = xr.DataArray(var.variable.data, dims=var.dims, attrs=attrs)
        var.encoding = {"_FillValue": np.float32(np.nan) if filled else None}
        data[name] = var
    coords = {"radiation_wavelength": xr.DataArray(
        np.array(BANDS_NM, dtype=np.float32), dims=("band",),
        attrs={"standard_name": "radiation_wavelength", "units": "nm",
               "long_name": "centre wavelength of the band"})}
    coords["radiation_wavelength"].encoding = {"_FillValue": None}
    for name, var in carried.items():
        var = var.transpose(*[d for d in pixel_dims if d in var.dims])
        c = xr.DataArray(var.variable.data, dims=var.dims, attrs=dict(var.attrs))
        c.encoding = {"_FillValue": None}
        coords[name] = c
    ds = xr.Dataset(data, coords=coords)
    ds.attrs["Conventions"] = "CF-1.10"
    return ds


# ---------------------------------------------------------------------------
# Files and stores


def store_kind(path):
    """"netcdf" or "zarr", by the suffix of path."""
    name = os.fspath(path).rstrip("/").lower()
    if name.endswith(".nc"):
        return "netcdf"
    if name.endswith(".zarr"):
        return "zarr"
    raise GranuleError(f"{path}: a netCDF-4 file (.nc) or a Zarr store (.zarr) is needed")


def open_granule(path):
    """The granule at path, opened lazily (times left as stored)."""
    kind = store_kind(path)
    if not os.path.exists(path):
        raise GranuleError(f"{path}: no such file or store")
    try:
        if kind == "netcdf":
            return xr.open_dataset(path, engine="netcdf4", decode_times=False, chunks=None, cache=False)
        return xr.open_zarr(path, decode_times=False, chunks=None)
    except Exception as exc:  # the backends raise anything from OSError to KeyError
        raise GranuleError(f"{path}: cannot read: {one_line(exc)}") from None


def _temporary_beside(path):
    directory, name = os.path.split(_published_path(path))
    return os.path.join(directory, f".{name}.part{os.getpid()}")


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except OSError:
            pass


def _publish(temporary, path):
    """Renames the finished temporary output into place; an existing output
    is replaced only once the new one is complete."""
    path = _published_path(path)
    if not os.path.lexists(path):
        os.rename(temporary, path)
        return
    if os.path.isfile(temporary) and not os.path.isdir(path):
        os.replace(temporary, path)
        return
    old = temporary + ".old"
    os.rename(path, old)
    try:
        os.rename(temporary, path)
    except OSError:
        os.rename(old, path)
        raise
    _remove(old)


def table_hashes(directory):
    """{file name: SHA-256 hex digest} of the eight table files."""
    hashes = {}
    for name in _core.table_file_names():
        digest = hashlib.sha256()
        with open(os.path.join(directory, name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        hashes[name] = digest.hexdigest()
    return hashes


def global_attributes(tables_dir, command_line, input_path):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    from . import __version__
    attrs = {
        "Conventions": "CF-1.10",
        "title": "Aerosol over the open ocean: optical thickness in seven bands, fine and coarse modes",
        "source": f"ocean_retrieval Python package {__version__}, retrieval library {_core.library_version()}",
        "history": f"{stamp} {command_line}",
        "date_created": stamp,
        "input_granule": os.path.basename(os.fspath(input_path).rstrip("/")),
        "lookup_tables": os.path.abspath(tables_dir),
    }
    for name, digest in table_hashes(tables_dir).items():
        attrs["sha256_" + name.replace(".", "_")] = digest
    return attrs


# ---------------------------------------------------------------------------
# Chunks of rows, retrieved where the scheduler puts them

_granules = {}  # (path, mtime_ns, size) -> Dataset, per process


def _granule_in_process(path):
    st = os.stat(path)
    key = (path, st.st_mtime_ns, st.st_size)
    ds = _granules.get(key)
    if ds is None:
        _granules.clear()
        ds = open_granule(path)
        _granules[key] = ds
    return ds


def _needed(granule):
    """The granule reduced to what the product reads, and its pixel dimensions."""
    variables, pixel_dims, band_dim, order, carried = find_inputs(granule)
    names = [v.name for v in variables.values()] + list(carried)
    return granule[names], pixel_dims


def _block_product(input_path, start, stop, tables, threads):
    granule, pixel_dims = _needed(_granule_in_process(input_path))
    row_dim = pixel_dims[0]
    try:
        block = granule.isel({row_dim: slice(start, stop)}).load()
    except Exception as exc:
        raise GranuleError(f"{input_path}: cannot read rows {start}-{stop - 1}: {one_line(exc)}") from None
    return product_dataset(block, tables, threads=threads), row_dim


def _counts(product):
    codes = np.asarray(product["error_code"].values, dtype=np.int64).ravel()
    retrieved = np.asarray(product["retrieval_performed"].values).ravel()
    return codes.size, int(retrieved.sum()), np.bincount(codes + 9, minlength=40)


def hdf5_chunk(values, chunk_rows, level):
    """The stored form of one chunk of rows of a netCDF-4 variable with the
    shuffle and deflate filters: the chunk padded to chunk_rows, its bytes
    shuffled by element size, then zlib-compressed."""
    a = np.ascontiguousarray(values)
    if a.shape[0] < chunk_rows:
        a = np.concatenate([a, np.zeros((chunk_rows - a.shape[0],) + a.shape[1:], dtype=a.dtype)])
    raw = a.reshape(-1).view(np.uint8)
    if a.dtype.itemsize > 1:
        raw = raw.reshape(-1, a.dtype.itemsize).T
    return zlib.compress(raw.tobytes(), level)


def block_for_netcdf(input_path, start, stop, tables, threads, chunk_rows):
    """The product variables of rows start..stop, each as the compressed
    chunk the netCDF-4 file stores, and the counts: the compression runs
    where the block was retrieved, the file is written by one process."""
    product, row_dim = _block_product(input_path, start, stop, tables, threads)
    chunks = {name: hdf5_chunk(var.values, chunk_rows, COMPRESSION_LEVEL) for name, var in product.variables.items()
              if var.dims[:1] == (row_dim,)}
    return chunks, _counts(product)


_stores = {}  # path -> open Zarr group, per process


def _zarr_group(store):
    import zarr
    group = _stores.get(store)
    if group is None:
        group = zarr.open_group(store, mode="r+")
        _stores.clear()
        _stores[store] = group
    return group


def block_to_zarr(input_path, start, stop, tables, threads, store):
    """Writes rows start..stop of the product into their chunks of the Zarr
    store (laid out beforehand, chunks of whole blocks); returns the counts.
    The values go in as they are: floats with NaN as their fill value, the
    flags as bytes, the coordinates as read."""
    product, row_dim = _block_product(input_path, start, stop, tables, threads)
    try:
        group = _zarr_group(store)
        for name, var in product.variables.items():
            if row_dim in var.dims:
                group[name][start:stop] = var.values
    except Exception as exc:
        raise GranuleError(f"{store}: cannot write rows {start}-{stop - 1}: {one_line(exc)}") from None
    return _counts(product)


class Progress:
    """A progress bar on standard error, drawn only on a terminal."""

    def __init__(self, total, stream=None):
        self.total, self.done, self.t0 = total, 0, time.monotonic()
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()

    def step(self):
        self.done += 1
        if not self.shown:
            return
        width = 40
        filled = width * self.done // max(self.total, 1)
        self.stream.write(f"\r[{'#' * filled}{' ' * (width - filled)}] | {100 * self.done // max(self.total, 1):3d}% "
                          f"Completed | {self.done}/{self.total} chunks | {time.monotonic() - self.t0:.1f}s")
        self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _run_blocks(submit, nblocks, window, on_result):
    """Submits blocks 0..nblocks-1, at most window at a time, and hands each
    result to on_result in block order."""
    pending = []
    progress = Progress(nblocks)
    try:
        following = 0
        while following < nblocks or pending:
            while following < nblocks and len(pending) < window:
                pending.append((following, submit(following)))
                following += 1
            index, future = pending.pop(0)
            on_result(index, future.result())
            progress.step()
    except BaseException:
        for _, future in pending:
            future.cancel()
        raise
    finally:
        progress.close()


class _Immediate:
    """A finished block computed with Dask's threaded scheduler."""

    def __init__(self, function, *args):
        import dask
        (self.value,) = dask.compute(dask.delayed(function, pure=False)(*args), scheduler="threads")

    def result(self):
        return self.value

    def cancel(self):
        pass


# ---------------------------------------------------------------------------
# Writing


def _coordinates_attribute(product, var):
    names = [n for n, c in product.coords.items() if n not in product.dims and c.dims and set(c.dims) <= set(var.dims)]
    return " ".join(names)


COMPRESSION_LEVEL = 1


class NetcdfWriter:
    """The product's netCDF-4 file, written from this process only: defined
    with the netCDF library, then filled chunk by chunk with the chunks the
    workers compressed (HDF5 direct chunk writes)."""

    def __init__(self, path, template, attrs, chunk_rows, row_dim):
        import netCDF4
        self.path, self.h5 = path, None
        self.file = netCDF4.Dataset(path, "w", format="NETCDF4")
        try:
            self._define(template, attrs, chunk_rows, row_dim)
        except BaseException:
            self.file.close()
            raise

    def _define(self, template, attrs, chunk_rows, row_dim):
        f = self.file
        for dim, size in template.sizes.items():
            f.createDimension(dim, size)
        self.row_vars = []
        for name, var in template.variables.items():
            encoded = xr.conventions.encode_cf_variable(var, name=name)
            fill = var.encoding.get("_FillValue")
            chunks = None
            if var.dims[:1] == (row_dim,):
                chunks = [min(chunk_rows, template.sizes[var.dims[0]])] + [template.sizes[d] for d in var.dims[1:]]
            v = f.createVariable(name, encoded.dtype, var.dims, zlib=True, complevel=COMPRESSION_LEVEL,
                                 shuffle=True, chunksizes=chunks, fill_value=fill if fill is not None else False)
            v.set_auto_maskandscale(False)
            var_attrs = dict(encoded.attrs)
            var_attrs.pop("_FillValue", None)
            if name in template.data_vars:
                coordinates = _coordinates_attribute(template, var)
                if coordinates:
                    var_attrs["coordinates"] = coordinates
            v.setncatts(var_attrs)
            if chunks is None:
                v[...] = encoded.values
            else:
                self.row_vars.append(name)
        f.setncatts(attrs)

    def write(self, start, stop, chunks):
        """Stores the compressed chunks of rows start..stop as they are."""
        if self.h5 is None:
            import h5py
            self.file.close()
            self.file = None
            self.h5 = h5py.File(self.path, "r+")
        for name in self.row_vars:
            dataset = self.h5[name]
            dataset.id.write_direct_chunk((start,) + (0,) * (dataset.ndim - 1), chunks[name])

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None
        if self.h5 is not None:
            self.h5.close()
            self.h5 = None


def _zarr_encoding(template, chunk_rows, row_dim):
    import numcodecs
    encoding = {}
    for name, var in template.variables.items():
        enc = {"compressor": numcodecs.Zlib(level=COMPRESSION_LEVEL),
               "filters": [numcodecs.Shuffle(elementsize=var.dtype.itemsize)] if var.dtype.itemsize > 1 else None}
        if var.dims[:1] == (row_dim,):
            enc["chunks"] = (min(chunk_rows, template.sizes[var.dims[0]]),) + tuple(
                template.sizes[d] for d in var.dims[1:])
        encoding[name] = enc
    return encoding


def _lazy_template(first, sizes, chunk_rows, row_dim):
    """The product's structure at the granule's full size, from the product
    of its first rows: dask arrays of the right shapes that are never
    computed."""
    import dask.array as da

    def full(var):
        if row_dim not in var.dims:
            return var
        shape = tuple(sizes[d] if d != "band" else var.sizes[d] for d in var.dims)
        chunks = tuple(min(chunk_rows, s) if d == row_dim else s for d, s in zip(var.dims, shape))
        out = xr.DataArray(da.empty(shape, dtype=var.dtype, chunks=chunks), dims=var.dims, attrs=var.attrs)
        out.encoding = dict(var.encoding)
        return out

    data = {name: full(var) for name, var in first.data_vars.items()}
    coords = {name: full(var) for name, var in first.coords.items()}
    ds = xr.Dataset(data, coords=coords, attrs=first.attrs)
    return ds


# ---------------------------------------------------------------------------
# The run


class Summary:
    def __init__(self):
        self.pixels = self.retrieved = 0
        self.codes = np.zeros(40, dtype=np.int64)

    def add(self, counts):
        pixels, retrieved, codes = counts
        self.pixels += pixels
        self.retrieved += retrieved
        self.codes += codes

    def line(self, output, seconds):
        codes = ", ".join(f"{code}: {self.codes[code + 9]}" for code, _ in ERROR_CODES)
        return (f"{output}: {self.pixels} pixels, {self.retrieved} retrieved; codes {codes}; "
                f"{seconds:.1f} s")


CONNECT_TIMEOUT = "5s"


def connect(scheduler=None, workers=None):
    """(client, cluster, threads per block): a Client of the scheduler at the
    address, else of a new local cluster of `workers` processes (default one
    per core, one thread each); (None, None, None) for workers == 0, Dask's
    threaded scheduler in this process."""
    import logging

    from distributed import Client, LocalCluster
    if scheduler:
        try:
            return Client(scheduler, timeout=CONNECT_TIMEOUT), None, 1
        except Exception as exc:
            raise GranuleError(f"cannot reach the scheduler at {scheduler}: {one_line(exc)}") from None
    if workers == 0:
        return None, None, None
    n = workers if workers else (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count())
    # The cluster's own log stays quiet (a worker's last heartbeat may race
    # the scheduler's shutdown); a failing chunk raises through its future.
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0",
                           silence_logs=logging.CRITICAL)
    return Client(cluster), cluster, 1


def _default_chunk_rows(sizes, pixel_dims, slots):
    """Rows of about DEFAULT_CHUNK_PIXELS pixels, fewer where that would give
    less than four chunks to each of the cluster's slots."""
    per_row = int(np.prod([sizes[d] for d in pixel_dims[1:]], dtype=np.int64))
    rows = sizes[pixel_dims[0]]
    return max(1, min(DEFAULT_CHUNK_PIXELS // max(per_row, 1), -(-rows // (4 * slots))))


def _is_zarr_store(path):
    """Whether the directory at path holds a Zarr store's metadata."""
    return any(os.path.isfile(os.path.join(path, name)) for name in (".zgroup", ".zarray", "zarr.json"))


def _published_path(path):
    """Where the output at path is written: a symbolic link is written
    through to the file it names, and stays a link."""
    path = os.path.abspath(os.fspath(path).rstrip("/"))
    return os.path.realpath(path) if os.path.islink(path) else path


def _inside(path, directory):
    """Whether path is directory itself or lies inside it (both resolved)."""
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def check_output_path(path, input_path, *, what, zarr_allowed):
    """Refuses, before any work, an output that would destroy something
    other than an earlier output: an existing directory (but a Zarr store
    when the output is one), or the input itself, by any path or link, or a
    path inside the input's store."""
    target = _published_path(path)
    if os.path.isdir(target) and not (zarr_allowed and _is_zarr_store(target)):
        raise GranuleError(f"{path}: {what} is an existing directory; refusing to replace it")
    if input_path is None:
        return
    same = os.path.exists(target) and os.path.samefile(target, input_path)
    if same or (os.path.isdir(input_path) and _inside(target, input_path)):
        raise GranuleError(f"{path}: {what} is the input {input_path}; refusing to replace it")


def _check_writable_beside(path):
    directory = os.path.dirname(_published_path(path))
    if not os.path.isdir(directory):
        raise GranuleError(f"{path}: cannot write: no directory {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise GranuleError(f"{path}: cannot write: directory {directory} is not writable")


def run(input_path, output_path, *, tables_dir=".", scheduler=None, workers=None, chunk_rows=None,
        quicklook=None, command_line=None):
    """Retrieves the granule at input_path into the product at output_path;
    returns the summary line. Raises GranuleError; leaves no output behind
    then (an existing output stays as it was)."""
    t0 = time.monotonic()
    out_kind = store_kind(output_path)
    store_kind(input_path)
    input_path = os.path.abspath(input_path)
    try:
        tables = load_tables(tables_dir)
    except OSError as exc:
        raise GranuleError(one_line(exc)) from None
    granule = open_granule(input_path)
    try:
        needed, pixel_dims = _needed(granule)
    except GranuleError as exc:
        raise GranuleError(f"{input_path}: {exc}") from None
    check_output_path(output_path, input_path, what="OUTPUT", zarr_allowed=out_kind == "zarr")
    _check_writable_beside(output_path)
    if quicklook:
        check_output_path(quicklook, input_path, what="the quicklook", zarr_allowed=False)
        if os.path.exists(quicklook) and os.path.exists(output_path) and os.path.samefile(quicklook, output_path):
            raise GranuleError(f"{quicklook}: the quicklook is OUTPUT; refusing to replace it")
        _check_writable_beside(quicklook)
    sizes = dict(needed.sizes)
    rows = sizes[pixel_dims[0]]
    attrs = global_attributes(tables_dir, command_line or " ".join([PROGRAM] + sys.argv[1:]), input_path)

    temporary = _temporary_beside(output_path)
    _remove(temporary)
    client = cluster = None
    writer = None
    summary = Summary()
    try:
        client, cluster, threads = connect(scheduler, workers)
        if chunk_rows is None:
            slots = sum(client.nthreads().values()) if client is not None else 1
            chunk_rows = _default_chunk_rows(sizes, pixel_dims, slots)
        nblocks = max(1, -(-rows // chunk_rows))
        first, _ = _block_product(input_path, 0, min(1, rows), tables, None)
        template = _lazy_template(first, sizes, chunk_rows, pixel_dims[0])
        try:
            if out_kind == "netcdf":
                writer = NetcdfWriter(temporary, template, attrs, chunk_rows, pixel_dims[0])
            else:
                template.attrs = attrs
                template.to_zarr(temporary, mode="w", compute=False, encoding=_zarr_encoding(template, chunk_rows, pixel_dims[0]))
        except Exception as exc:
            raise GranuleError(f"{output_path}: cannot write: {one_line(exc)}") from None
        bounds = [(i * chunk_rows, min(rows, (i + 1) * chunk_rows)) for i in range(nblocks)]
        if out_kind == "netcdf":
            task, extra = block_for_netcdf, (min(chunk_rows, rows),)
        else:
            task, extra = block_to_zarr, (temporary,)
        if client is None:
            def submit(i):
                return _Immediate(task, input_path, *bounds[i], tables, threads, *extra)
            window = 1
        else:
            def submit(i):
                return client.submit(task, input_path, *bounds[i], tables, threads, *extra, pure=False)
            window = 2 * max(1, sum(client.nthreads().values()))

        def on_result(i, value):
            if out_kind == "netcdf":
                arrays, counts = value
                try:
                    writer.write(*bounds[i], arrays)
                except Exception as exc:
                    raise GranuleError(f"{output_path}: cannot write: {one_line(exc)}") from None
            else:
                counts = value
            summary.add(counts)

        _run_blocks(submit, nblocks, window, on_result)
        if writer is not None:
            writer.close()
            writer = None
        try:
            _publish(temporary, output_path)
        except OSError as exc:
            raise GranuleError(f"{output_path}: cannot write: {one_line(exc)}") from None
    except GranuleError:
        raise
    except Exception as exc:
        raise GranuleError(f"{input_path} -> {output_path}: {one_line(exc)}") from None
    finally:
        if writer is not None:
            writer.close()
        _remove(temporary)
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    line = summary.line(output_path, time.monotonic() - t0)
    if quicklook:
        write_quicklook(output_path, quicklook)
    return line


def write_quicklook(product_path, png):
    """Draws the quicklook of a written product into png."""
    from . import plot
    product = open_product(product_path)
    try:
        fig = plot.quicklook(product)
        temporary = _temporary_beside(png) + ".png"
        try:
            fig.savefig(temporary, format="png", dpi=fig.dpi)
            _publish(temporary, png)
        finally:
            _remove(temporary)
    except OSError as exc:
        raise GranuleError(f"{png}: cannot write: {one_line(exc)}") from None
    finally:
        product.close()


def open_product(path):
    """A written product, opened with xarray."""
    kind = store_kind(path)
    try:
        if kind == "netcdf":
            return xr.open_dataset(path, engine="netcdf4", decode_times=False)
        return xr.open_zarr(path, decode_times=False)
    except Exception as exc:
        raise GranuleError(f"{path}: cannot read: {one_line(exc)}") from None


# ---------------------------------------------------------------------------
# A synthetic granule


def make_demo_granule(tables, rows=512, cols=512, seed=1):
    """A synthetic input granule (an ``xarray.Dataset`` on (y, x)) made from
    the tables: reflectances simulated for a smooth 0.55 um optical-thickness
    field with a fine/coarse mixture varying across the scene, mode pairs
    changing along the swath, a sun-glint region on the right of the swath,
    swath edges beyond the tables' view zenith of 72 degrees, a few pixels
    with a missing band (NaN, the variable's fill value), and latitude,
    longitude and time."""
    rng = np.random.default_rng(seed)
    y = (np.arange(rows, dtype=np.float32) + 0.5) / np.float32(rows)
    x = (np.arange(cols, dtype=np.float32) + 0.5) / np.float32(cols)
    yy, xx = np.meshgrid(y, x, indexing="ij")
    f32 = np.float32
    scan = f32(2.0) * xx - f32(1.0)  # -1 .. 1 across the swath
    view_zenith = (f32(76.0) * np.abs(scan)).astype(np.float32)
    view_azimuth = np.where(scan < 0, f32(100.0), f32(250.0)).astype(np.float32)
    solar_zenith = (f32(22.0) + f32(28.0) * yy + f32(4.0) * xx).astype(np.float32)
    solar_azimuth = (f32(128.0) + f32(8.0) * yy).astype(np.float32)
    wind_u = (f32(4.0) + f32(3.0) * np.sin(f32(2.0 * np.pi) * (yy + f32(0.3) * xx))).astype(np.float32)
    wind_v = (f32(2.5) + f32(2.0) * np.cos(f32(np.pi) * xx)).astype(np.float32)
    phase = rng.uniform(0, 2 * np.pi, size=3).astype(np.float32)
    bumps = (np.sin(f32(2.0 * np.pi) * xx * f32(1.3) + phase[0]) * np.cos(f32(2.0 * np.pi) * yy * f32(0.9) + phase[1])
             + f32(0.5) * np.sin(f32(2.0 * np.pi) * (xx + yy) * f32(2.1) + phase[2]))
    aot_550 = (f32(0.04) + f32(0.75) * (f32(0.5) + f32(0.34) * bumps) ** 2).astype(np.float32)
    weighting = (f32(0.9) - f32(0.8) * xx).astype(np.float32)
    small_mode = (1 + np.minimum(3, (yy * 4).astype(np.int32))).astype(np.int32)
    big_mode = (1 + np.minimum(4, ((xx + f32(0.25) * yy) * 5).astype(np.int32) % 5)).astype(np.int32)
    flat = [a.ravel() for a in (solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v)]
    spectrum = _core.simulate_reflectance(os.fsencode(tables.path), *flat, small_mode.ravel(), big_mode.ravel(),
                                          weighting.ravel(), aot_550.ravel())
    noise = (f32(1.0) + f32(0.01) * rng.standard_normal(spectrum.shape).astype(np.float32)).astype(np.float32)
    spectrum = (spectrum * noise).astype(np.float32).reshape(rows, cols, len(BANDS_NM))
    missing = rng.random((rows, cols)) < 0.002
    spectrum[missing, rng.integers(0, len(BANDS_NM), size=int(missing.sum()))] = np.nan
    reflectance = np.moveaxis(spectrum, -1, 0)  # (band, y, x), as many instruments store it

    lat = (f32(12.0) + f32(6.0) * yy - f32(0.5) * xx).astype(np.float32)
    lon = (f32(-140.0) + f32(7.0) * xx + f32(0.8) * yy).astype(np.float32)
    t = (np.arange(rows, dtype=np.float64) * 0.15).astype(np.float64)

    def angle(values, standard_name, long_name):
        return (("y", "x"), values, {"standard_name": standard_name, "long_name": long_name, "units": "degree"})

    ds = xr.Dataset(
        {
            "solar_zenith": angle(solar_zenith, "solar_zenith_angle", "solar zenith angle"),
            "solar_azimuth": angle(solar_azimuth, "solar_azimuth_angle", "solar azimuth angle"),
            "sensor_zenith": angle(view_zenith, "sensor_zenith_angle", "sensor zenith angle"),
            "sensor_azimuth": angle(view_azimuth, "sensor_azimuth_angle", "sensor azimuth angle"),
            "wind_u": (("y", "x"), wind_u, {"standard_name": "eastward_wind", "units": "m s-1"}),
            "wind_v": (("y", "x"), wind_v, {"standard_name": "northward_wind", "units": "m s-1"}),
            "reflectance": (("band", "y", "x"), reflectance, {
                "standard_name": "toa_bidirectional_reflectance", "units": "1",
                "long_name": "top-of-atmosphere bidirectional reflectance"}),
        },
        coords={
            "wavelength": (("band",), np.array(BANDS_NM, dtype=np.float32), {
                "standard_name": "radiation_wavelength", "units": "nm"}),
            "latitude": (("y", "x"), lat, {"standard_name": "latitude", "units": "degrees_north"}),
            "longitude": (("y", "x"), lon, {"standard_name": "longitude", "units": "degrees_east"}),
            "time": (("y",), t, {"standard_name": "time", "units": "seconds since 2026-01-01 00:00:00",
                                 "calendar": "standard"}),
        },
        attrs={"Conventions": "CF-1.10",
               "title": f"Synthetic ocean granule {rows} x {cols} (seed {seed}) simulated from the lookup tables",
               "source": f"ocean_retrieval {_core.library_version()} make-demo"},
    )
    for name in ds.variables:
        ds[name].encoding = {"_FillValue": np.float32(np.nan) if name == "reflectance" else None}
    return ds


def write_granule(ds, path, chunk_rows=64):
    """Writes an input granule (compressed, chunks of chunk_rows rows) to a
    netCDF-4 file or a Zarr store, by suffix, under a temporary name
    renamed into place."""
    import numcodecs
    kind = store_kind(path)
    check_output_path(path, None, what="OUTPUT", zarr_allowed=kind == "zarr")
    _check_writable_beside(path)
    temporary = _temporary_beside(path)
    _remove(temporary)
    encoding = {}
    for name, var in ds.variables.items():
        chunks = tuple(min(chunk_rows, var.sizes[d]) if d == "y" else var.sizes[d] for d in var.dims)
        if kind == "netcdf":
            encoding[name] = {"zlib": True, "complevel": COMPRESSION_LEVEL, "shuffle": True}
            if "y" in var.dims:
                encoding[name]["chunksizes"] = chunks
        else:
            encoding[name] = {"compressor": numcodecs.Zlib(level=COMPRESSION_LEVEL),
                              "filters": [numcodecs.Shuffle(elementsize=var.dtype.itemsize)]}
            if "y" in var.dims:
                encoding[name]["chunks"] = chunks
        encoding[name]["_FillValue"] = var.encoding.get("_FillValue")
    try:
        if kind == "netcdf":
            ds.to_netcdf(temporary, engine="netcdf4", format="NETCDF4", encoding=encoding)
        else:
            ds.to_zarr(temporary, mode="w", encoding=encoding)
        _publish(temporary, path)
    except OSError as exc:
        raise GranuleError(f"{path}: cannot write: {one_line(exc)}") from None
    finally:
        _remove(temporary)


# ---------------------------------------------------------------------------
# Command line


def _parser():
    p = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Retrieves a CF-netCDF or Zarr granule of ocean pixels chunk by chunk on a Dask cluster "
                    "into a CF-1.10 product (netCDF-4 or Zarr, by suffix).",
        epilog=f"{PROGRAM} --make-demo OUTPUT --tables DIR [--size ROWSxCOLS] [--seed N] writes a synthetic "
               "input granule instead.")
    p.add_argument("input", nargs="?", metavar="INPUT", help="input granule (.nc or .zarr)")
    p.add_argument("output", nargs="?", metavar="OUTPUT", help="product to write (.nc or .zarr)")
    p.add_argument("--tables", default=".", metavar="DIR", help="directory of the eight table files (default .)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of a local cluster (default one per core; 0: threads in this process)")
    p.add_argument("--chunks", type=int, metavar="ROWS",
                   help=f"rows per chunk (default: about {DEFAULT_CHUNK_PIXELS} pixels a chunk)")
    p.add_argument("--quicklook", metavar="PNG", help="also draw the product's quicklook into PNG")
    p.add_argument("--make-demo", metavar="OUTPUT", help="write a synthetic input granule to OUTPUT")
    p.add_argument("--size", default="512x512", metavar="ROWSxCOLS", help="size of the demo granule (512x512)")
    p.add_argument("--seed", type=int, default=1, metavar="N", help="seed of the demo granule (1)")
    return p


def _usage_error(parser, message):
    parser.print_usage(sys.stderr)
    print(f"{PROGRAM}: {message}", file=sys.stderr)
    return 2


def _size(text):
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise GranuleError(f"--size {text}: ROWSxCOLS is needed, for example 512x512") from None
    if rows < 1 or cols < 1:
        raise GranuleError(f"--size {text}: rows and columns must be positive")
    return rows, cols


def main(argv=None):
    """The command ocean-retrieval-granule; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:
        return int(exc.code or 0)
    try:
        if args.make_demo:
            if args.input or args.output:
                return _usage_error(parser, "--make-demo takes no INPUT and OUTPUT")
            rows, cols = _size(args.size)
            store_kind(args.make_demo)
            try:
                tables = load_tables(args.tables)
            except OSError as exc:
                raise GranuleError(one_line(exc)) from None
            write_granule(make_demo_granule(tables, rows, cols, args.seed), args.make_demo)
            print(f"{args.make_demo}: synthetic granule {rows} x {cols} (seed {args.seed})")
            return 0
        if not args.input or not args.output:
            return _usage_error(parser, "INPUT and OUTPUT are needed")
        if args.workers is not None and args.workers < 0:
            return _usage_error(parser, "--workers must be 0 or more")
        if args.chunks is not None and args.chunks < 1:
            return _usage_error(parser, "--chunks must be 1 or more")
        line = run(args.input, args.output, tables_dir=args.tables, scheduler=args.scheduler, workers=args.workers,
                   chunk_rows=args.chunks, quicklook=args.quicklook,
                   command_line=" ".join([PROGRAM] + argv))
        print(line)
        if args.quicklook:
            print(f"{args.quicklook}: quicklook of {args.output}")
        return 0
    except GranuleError as exc:
        print(f"{PROGRAM}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
