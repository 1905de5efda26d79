"""The tables' forward model: reflectances of known aerosol mixtures."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike

from . import _core
from ._retrieve import BANDS, _as_float32, _check_tables
from ._tables import Tables

_MIXTURE = ("small_mode", "big_mode", "small_mode_weighting", "aot_550")


def _modes(name: str, value: ArrayLike, highest: int) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind not in "iu" and not (a.dtype.kind == "f" and np.all(a == np.round(a))):
        raise TypeError(f"{name}: whole numbers are needed, not an array of dtype {a.dtype}")
    if a.size and (np.any(a < 1) or np.any(a > highest)):
        raise ValueError(f"{name} must be from 1 to {highest}")
    return a.astype(np.int32)


def simulate_reflectance(tables: Tables, solar_zenith: ArrayLike, solar_azimuth: ArrayLike, view_zenith: ArrayLike,
                         view_azimuth: ArrayLike, wind_u: ArrayLike, wind_v: ArrayLike, small_mode: ArrayLike,
                         big_mode: ArrayLike, small_mode_weighting: ArrayLike, aot_550: ArrayLike) -> np.ndarray:
    """The reflectances the tables give for known mixtures of one small and
    one big aerosol mode: the forward model the retrieval fits.

    Parameters
    ----------
    tables : Tables
        From ``load_tables``.
    solar_zenith, solar_azimuth, view_zenith, view_azimuth : array_like
        Angles in degrees.
    wind_u, wind_v : array_like
        The wind components, as in the input file (m/s).
    small_mode : array_like of int
        Small mode, 1 to 4.
    big_mode : array_like of int
        Big mode, 1 to 5 (the result's ``big_mode`` less 4).
    small_mode_weighting : array_like
        Weighting of the small mode's reflectance, 0 to 1.
    aot_550 : array_like
        Optical thickness at 0.55 µm.

    Returns
    -------
    numpy.ndarray
        float32 of the broadcast shape ``S`` of the arguments plus a last
        axis of the seven bands: inputs for ``retrieve``. NaN in every band
        where the tables cannot reach the geometry (for example a solar
        zenith of 90 degrees) and where an angle, a wind component,
        ``small_mode_weighting`` or ``aot_550`` is NaN.

    Raises
    ------
    ValueError
        Modes out of range, arguments that do not broadcast.
    TypeError
        Modes that are not whole numbers, other arguments that are not real
        numbers, tables not from ``load_tables``.

    Notes
    -----
    The spectrum is mixed and interpolated exactly as the fit's own model
    (the C++ ``ocean::simulate_reflectance``), geometry a little beyond the
    tables extrapolated from their edge cells. The real-valued arguments are
    converted to float32 as ``retrieve`` converts its inputs. With noise of
    one's own added, this makes closure studies of the retrieval and of its
    ``ensemble`` uncertainty.
    """
    _check_tables(tables)
    names = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v")
    floats = [_as_float32(n, v) for n, v in zip(names, (solar_zenith, solar_azimuth, view_zenith, view_azimuth,
                                                         wind_u, wind_v))]
    weighting = _as_float32("small_mode_weighting", small_mode_weighting)
    aot = _as_float32("aot_550", aot_550)
    small = _modes("small_mode", small_mode, 4)
    big = _modes("big_mode", big_mode, 5)
    arrays = floats + [small, big, weighting, aot]
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        described = ", ".join(f"{n} {a.shape}" for n, a in zip(names + _MIXTURE, arrays))
        raise ValueError(f"the arguments do not broadcast against each other: {described}") from None
    flat = [np.ascontiguousarray(np.broadcast_to(a, shape)).ravel() for a in arrays]
    spectrum = _core.simulate_mixtures(tables._handle, *flat)
    return spectrum.reshape(shape + (BANDS,))
