"""The granule's inputs: read once per granule into an ``Inputs``, the names
of the variables that hold them, and the Dataset ``retrieve_dataset`` takes
made from them.

A reader turns an opened granule into its ``Inputs``; ``READERS`` holds them
by kind, ``read_inputs`` calls one (by default ``"cf"``, ``read_cf_inputs``:
the inputs found by their CF standard names). The ``Inputs`` is a few names
and numbers: it pickles small, goes to every block of a run, and reads that
block's variables from the granule as each worker opened it, with no search.

The CF reader: the reflectance needs units ``1`` and a
``radiation_wavelength`` coordinate whose seven values match the bands
470 ... 2130 nm within 10 nm, in any order; the angles need units of arc
degrees and the winds metres per second, in one of the spellings of
``_units`` (ANGLE_UNITS, WIND_UNITS); nothing is converted. A missing
reflectance (its fill value, or NaN) goes to the retrieval as the programs'
missing-value marker 99999.
"""

import dataclasses
from typing import Callable, Dict, Hashable, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import xarray as xr

from .. import _schema
from .._bands import BANDS_NM, wavelengths_nm
from .._units import is_angle_units, is_wind_units
from .errors import GranuleError

BAND_TOLERANCE_NM = 10.0
MISSING_REFLECTANCE = np.float32(_schema.MISSING_REFLECTANCE)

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
#: The arguments of ``retrieve`` that are the geometry and the wind.
ANGLES = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth")
WINDS = ("wind_u", "wind_v")

#: Finite values of the 0.55 µm band looked at for reflectance in percent.
PERCENT_SAMPLE_PIXELS = 65536


@dataclasses.dataclass(frozen=True)
class Inputs:
    """The inputs of the retrieval as a granule lays them out: the names of
    its variables that hold them, and how to read the reflectance's bands.

    Parameters
    ----------
    solar_zenith, solar_azimuth, view_zenith, view_azimuth : str
        The angles' variables (degrees), on the pixel dimensions.
    wind_u, wind_v : str
        The eastward and northward wind's variables (m s-1), on the pixel
        dimensions.
    reflectance : str
        The top-of-atmosphere reflectance's variable (units ``1``), on the
        pixel dimensions and the band dimension.
    band_order : tuple of int
        The index along ``band_dim`` of each band 470 ... 2130 nm.
    pixel_dims : tuple
        The pixel dimensions in the reflectance's order; the first is the
        rows a run cuts the granule into.
    band_dim : hashable
        The reflectance's band dimension.
    carried : tuple of str
        The latitude, longitude and time variables the product carries,
        those present, each on some of the pixel dimensions and with its
        ``standard_name``, by which the product tells them apart.

    Every name is a variable of the granule the ``Inputs`` was read from,
    and of any part of it holding ``needed``; a run reads each block's
    variables by these names from the granule as each worker opened it.
    """

    solar_zenith: str
    solar_azimuth: str
    view_zenith: str
    view_azimuth: str
    wind_u: str
    wind_v: str
    reflectance: str
    band_order: Tuple[int, ...]
    pixel_dims: Tuple[Hashable, ...]
    band_dim: Hashable
    carried: Tuple[str, ...] = ()

    def __post_init__(self):
        # Tuples of plain ints whatever a reader passes: the Inputs hashes,
        # compares and pickles as its values.
        object.__setattr__(self, "band_order", tuple(int(i) for i in self.band_order))
        object.__setattr__(self, "pixel_dims", tuple(self.pixel_dims))
        object.__setattr__(self, "carried", tuple(self.carried))

    @property
    def names(self) -> Dict[str, str]:
        """The seven inputs' variables under the argument names of
        ``retrieve``, in INPUT_STANDARD_NAMES' order."""
        return {arg: getattr(self, arg) for arg in INPUT_STANDARD_NAMES}

    @property
    def angles(self) -> Dict[str, str]:
        """The four angles' variables by argument name."""
        return {arg: getattr(self, arg) for arg in ANGLES}

    @property
    def winds(self) -> Dict[str, str]:
        """The two wind components' variables by argument name."""
        return {arg: getattr(self, arg) for arg in WINDS}

    @property
    def row_dim(self) -> Hashable:
        """The dimension of the rows: the first pixel dimension."""
        return self.pixel_dims[0]

    def variables(self, ds: xr.Dataset) -> Dict[str, xr.DataArray]:
        """The seven inputs of ds (the granule, or a part of it) by argument
        name, reflectance still with its own band dimension and order."""
        return {arg: ds[name] for arg, name in self.names.items()}

    def carried_variables(self, ds: xr.Dataset) -> Dict[str, xr.DataArray]:
        """The carried latitude, longitude and time of ds by name."""
        return {name: ds[name] for name in self.carried}

    def needed(self, ds: xr.Dataset) -> xr.Dataset:
        """ds reduced to what the product reads: the seven inputs and the
        carried variables (with the coordinates on their dimensions)."""
        return ds[list(self.names.values()) + list(self.carried)]

    def rows(self, ds: xr.Dataset, start: int, stop: int) -> xr.Dataset:
        """A block's reading: rows start..stop of ``needed(ds)``, lazily as
        ds is (``.load()`` reads them)."""
        return self.needed(ds).isel({self.row_dim: slice(start, stop)})

    def retrieval_inputs(self, ds: xr.Dataset) -> xr.Dataset:
        """The Dataset ``retrieve_dataset`` takes, of ds (the granule, or
        its rows): float32 inputs on the pixel dimensions, the reflectance
        with a last dimension ``band`` of the seven bands in order and
        missing values as 99999."""
        return _retrieval_dataset(self.variables(ds), self.pixel_dims, self.band_dim, self.band_order)

    def missing_geometry_or_wind(self, ds: xr.Dataset) -> int:
        """Pixels of ds (the granule, or its rows, read) whose angles or
        winds are missing: NaN, which is what the fill values decode to."""
        missing = np.zeros([ds.sizes[d] for d in self.pixel_dims], dtype=bool)
        for name in (*self.angles.values(), *self.winds.values()):
            values = np.asarray(ds[name].transpose(*self.pixel_dims).values)
            if values.dtype.kind == "f":
                missing |= np.isnan(values)
        return int(np.count_nonzero(missing))

    def percent_warning(self, ds: xr.Dataset) -> Optional[str]:
        """A warning when the reflectance of ds, labelled ``1``, looks like
        percent: more than half of the finite 0.55 µm values in its first
        rows (up to PERCENT_SAMPLE_PIXELS pixels, one band read) above 1.5;
        else None (also when those rows cannot be read: the run says so)."""
        refl = ds[self.reflectance]
        band = refl.isel({self.band_dim: self.band_order[BANDS_NM.index(550)]})
        row_dim = band.dims[0]
        per_row = max(1, int(np.prod([band.sizes[d] for d in band.dims[1:]], dtype=np.int64)))
        rows = max(1, PERCENT_SAMPLE_PIXELS // per_row)
        try:
            values = np.asarray(band.isel({row_dim: slice(0, rows)}).values, dtype=np.float32)
        except Exception:  # the backends raise anything; the run reports it by rows
            return None
        finite = values[np.isfinite(values)]
        above = int(np.count_nonzero(finite > 1.5))
        if finite.size == 0 or 2 * above <= finite.size:
            return None
        return (f"toa_bidirectional_reflectance '{refl.name}' has units '1' but {above} of {finite.size} 0.55 µm "
                f"values sampled are above 1.5 (percent?); retrieved as they stand")


# ---------------------------------------------------------------------------
# The CF reader: the inputs by their standard names

def _described(name, var):
    sizes = ", ".join(f"{d}: {n}" for d, n in var.sizes.items())
    return f"{name} '{var.name}' ({sizes})"


def _by_standard_name(ds, standard_name):
    found = [name for name, var in ds.variables.items() if var.attrs.get("standard_name") == standard_name]
    return found


def _wavelengths_nm(coord):
    try:
        return wavelengths_nm(coord)
    except ValueError as exc:
        raise GranuleError(str(exc)) from None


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


def _units_are(kind, units):
    return is_angle_units(units) if kind == "angle" else is_wind_units(units)


def _check_units(arg, var):
    """Refuses an angle that is not in degrees or a wind not in m s-1."""
    kind = "wind" if arg.startswith("wind") else "angle"
    units = var.attrs.get("units")
    if units is not None and _units_are(kind, " ".join(str(units).split())):
        return
    shown = "no units" if units is None else f"units {str(units)!r}"
    needed = "degrees ('degree')" if kind == "angle" else "metres per second ('m s-1')"
    raise GranuleError(f"{INPUT_STANDARD_NAMES[arg]} '{var.name}' has {shown}; {needed} is needed")


def read_cf_inputs(ds: xr.Dataset) -> Inputs:
    """The ``Inputs`` of a granule in this project's CF layout: each input
    the one variable with its standard name (INPUT_STANDARD_NAMES), checked
    for its units, shape and type, and the first latitude, longitude and
    time on the pixel dimensions carried.

    Parameters
    ----------
    ds : xarray.Dataset
        The opened granule.

    Returns
    -------
    Inputs

    Raises
    ------
    GranuleError
        One line saying what the granule lacks or has wrong.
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
        _check_units(arg, var)
    if refl.dtype.kind not in "iuf":
        raise GranuleError(f"toa_bidirectional_reflectance '{refl.name}' holds {refl.dtype}, not numbers")
    carried: List[str] = []
    for standard_name in CARRIED_STANDARD_NAMES:
        for name in _by_standard_name(ds, standard_name):
            if set(ds[name].dims) <= set(pixel_dims) and name not in carried:
                carried.append(name)
                break
    return Inputs(**{arg: var.name for arg, var in variables.items()}, band_order=tuple(order),
                  pixel_dims=pixel_dims, band_dim=band_dim, carried=tuple(carried))


# ---------------------------------------------------------------------------
# The readers by kind

#: A reader: the ``Inputs`` of an opened granule, or GranuleError.
Reader = Callable[[xr.Dataset], Inputs]
#: The readers by kind; ``read_inputs`` calls DEFAULT_READER's unless told.
READERS: Dict[str, Reader] = {"cf": read_cf_inputs}
DEFAULT_READER = "cf"


def register_reader(kind: str, reader: Reader) -> None:
    """Adds a reader of granules of another kind to READERS.

    Parameters
    ----------
    kind : str
        The name ``read_inputs`` knows it by; a kind already registered
        is refused.
    reader : callable
        ``reader(ds) -> Inputs`` of an opened granule, raising GranuleError
        for one it cannot read.
    """
    if kind in READERS:
        raise ValueError(f"a reader of kind {kind!r} is registered already")
    if not callable(reader):
        raise TypeError(f"the reader of kind {kind!r} is not callable: {reader!r}")
    READERS[kind] = reader


def read_inputs(ds: xr.Dataset, kind: str = DEFAULT_READER) -> Inputs:
    """The ``Inputs`` of an opened granule, read by the reader of its kind.

    Parameters
    ----------
    ds : xarray.Dataset
        The opened granule.
    kind : str, optional
        A kind of READERS (default ``"cf"``: ``read_cf_inputs``).

    Returns
    -------
    Inputs

    Raises
    ------
    GranuleError
        From the reader, for a granule it cannot read.
    ValueError
        For a kind no reader is registered for.
    """
    reader = READERS.get(kind)
    if reader is None:
        raise ValueError(f"no reader of kind {kind!r}; the kinds are {', '.join(READERS)}")
    return reader(ds)


# ---------------------------------------------------------------------------
# The functions of earlier releases, over read_inputs and Inputs

def find_inputs(ds: xr.Dataset) -> Tuple[Dict[str, xr.DataArray], Tuple[Hashable, ...], Hashable, List[int],
                                         Dict[str, xr.DataArray]]:
    """The granule's inputs by standard name: ``read_inputs(ds)`` as a tuple.

    Returns (variables, pixel_dims, band_dim, band_order, carried): the seven
    input DataArrays under the argument names of ``retrieve`` (reflectance
    still with its own band dimension and order), the pixel dimensions in the
    reflectance's order, the band dimension and the index along it of each
    band 470 ... 2130 nm, and the latitude, longitude and time variables
    present (name -> DataArray). Raises GranuleError.

    A thin wrapper over ``read_inputs``, whose ``Inputs`` gives each of
    these by name (``Inputs.variables``, ``Inputs.carried_variables``).
    """
    inputs = read_inputs(ds)
    return (inputs.variables(ds), inputs.pixel_dims, inputs.band_dim, list(inputs.band_order),
            inputs.carried_variables(ds))


def percent_warning(ds: xr.Dataset) -> Optional[str]:
    """``read_inputs(ds).percent_warning(ds)``: the warning when the
    granule's reflectance looks like percent, else None."""
    return read_inputs(ds).percent_warning(ds)


def missing_geometry_or_wind(ds: xr.Dataset) -> int:
    """``read_inputs(ds).missing_geometry_or_wind(ds)``: pixels of an opened
    granule (or a part of one) whose angles or winds are missing."""
    return read_inputs(ds).missing_geometry_or_wind(ds)


def retrieval_inputs(variables: Mapping[str, xr.DataArray], pixel_dims: Tuple[Hashable, ...], band_dim: Hashable,
                     order: Sequence[int]) -> xr.Dataset:
    """The Dataset retrieve_dataset takes: float32 inputs on the pixel
    dimensions, the reflectance with a last dimension ``band`` of the seven
    bands in order and missing values as 99999.

    Of the tuple ``find_inputs`` returns; ``Inputs.retrieval_inputs(ds)``
    makes the same Dataset from an ``Inputs``.
    """
    return _retrieval_dataset(variables, pixel_dims, band_dim, order)


def _retrieval_dataset(variables, pixel_dims, band_dim, order):
    data = {}
    for arg, var in variables.items():
        if arg == "reflectance":
            var = var.isel({band_dim: list(order)}).transpose(*pixel_dims, band_dim)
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
