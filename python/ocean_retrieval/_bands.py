"""The seven bands of the retrieval: their centre wavelengths and the
suffixes the reported quantities' names carry, and wavelengths read in nm."""

from __future__ import annotations

from collections.abc import Hashable

import numpy as np
import xarray as xr

#: Centre wavelengths of the seven bands, nm.
BANDS_NM = (470, 550, 660, 870, 1240, 1640, 2130)
#: Band suffixes of the reported quantities' names (2140 is the 2130 nm band).
BAND_SUFFIXES = ("470", "550", "660", "870", "1240", "1640", "2140")
#: Index of the 550 nm band.
BAND_550 = 1

#: Factors to nm of the wavelength units read: the UDUNITS symbols, as
#: written (``µm`` with the micro sign or the Greek mu, or ``um``)...
WAVELENGTH_SYMBOLS_NM = {"nm": 1.0, "um": 1e3, "\u00b5m": 1e3, "\u03bcm": 1e3, "m": 1e9}
#: ... and the names, in any case, singular or plural.
WAVELENGTH_NAMES_NM = {"nanometer": 1.0, "nanometre": 1.0, "micron": 1e3, "micrometer": 1e3, "micrometre": 1e3,
                       "meter": 1e9, "metre": 1e9}


def wavelength_scale(units: str) -> float | None:
    """The factor to nm of a wavelength's units, or None for units not read.

    Parameters
    ----------
    units : str
        A symbol of ``WAVELENGTH_SYMBOLS_NM`` or a name of
        ``WAVELENGTH_NAMES_NM``; runs of white space read as one space.

    Returns
    -------
    float or None
    """
    text = " ".join(str(units).split())
    if text in WAVELENGTH_SYMBOLS_NM:
        return WAVELENGTH_SYMBOLS_NM[text]
    name = text.lower()
    return WAVELENGTH_NAMES_NM.get(name[:-1] if name.endswith("s") else name)


def wavelengths_nm(var: xr.DataArray | xr.Variable, name: Hashable | None = None) -> np.ndarray:
    """The values of a ``radiation_wavelength`` variable in nm, by its units.

    Parameters
    ----------
    var : xarray.DataArray or xarray.Variable
        Numbers with a ``units`` attribute that ``wavelength_scale`` reads.
    name : hashable, optional
        The variable's name in messages (default ``var.name``).

    Returns
    -------
    numpy.ndarray
        float64: the values times the factor of their units.

    Raises
    ------
    ValueError
        One line naming the variable and its units when it has none, or
        units not read, or holds no numbers.
    """
    name = getattr(var, "name", None) if name is None else name
    units = var.attrs.get("units")
    scale = None if units is None else wavelength_scale(units)
    if scale is None:
        shown = "no units" if units is None else f"units {' '.join(str(units).split())!r}"
        raise ValueError(f"radiation_wavelength '{name}' has {shown}; nm, µm or m are read")
    if var.dtype.kind not in "iuf":
        raise ValueError(f"radiation_wavelength '{name}' holds {var.dtype}, not numbers")
    return np.asarray(var.values, dtype=np.float64) * scale


def dataset_wavelengths_nm(ds) -> np.ndarray:
    """The wavelength of each band of a product or a grid, nm (float64): its
    ``band`` coordinate, or the ``radiation_wavelength`` of files written
    before it."""
    name = "band" if "band" in ds.coords else "radiation_wavelength"
    return np.asarray(ds[name].values, dtype=np.float64)


def nearest_band(ds, nm: float = 550.0) -> int:
    """Index along ``band`` of the band of ds nearest nm."""
    return int(np.argmin(np.abs(dataset_wavelengths_nm(ds) - nm)))
