"""Retrieval of an xarray Dataset, lazily on Dask-backed data."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import xarray as xr
from numpy.typing import ArrayLike

from ._retrieve import (BANDS, INPUTS, NO_ENSEMBLE, EnsembleSettings, _check_tables, _ensemble_settings, _retrieve,
                        _selection, _thread_count, result_fields)
from ._schema import BAND
from ._tables import Tables


def _retrieve_block(solar_zenith: np.ndarray, solar_azimuth: np.ndarray, view_zenith: np.ndarray,
                    view_azimuth: np.ndarray, wind_u: np.ndarray, wind_v: np.ndarray, reflectance: np.ndarray, *,
                    tables: Tables, threads: int | None, names: Sequence[str],
                    ensemble: EnsembleSettings = NO_ENSEMBLE) -> np.ndarray | tuple[np.ndarray, ...]:
    _check_tables(tables)  # tables that did not load where the task runs raise here
    values = (solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance)
    results = _retrieve(tables, values, _thread_count(threads), names, True, ensemble)
    if len(names) == 1:
        return results[names[0]]
    return tuple(results[name] for name in names)


def _wavelengths(band_dim: str) -> xr.DataArray:
    """The bands' centre wavelengths, a coordinate along band_dim."""
    c = xr.DataArray(np.array(BAND.values, dtype=BAND.dtype), dims=(band_dim,), attrs=BAND.attrs.as_dict(BAND.dtype))
    c.encoding = {"_FillValue": None}
    return c


def _check_inputs(ds: xr.Dataset, band_dim: str) -> None:
    missing = [name for name in INPUTS if name not in ds.variables]
    if missing:
        raise ValueError(f"the dataset lacks the input variable(s) {', '.join(missing)}")
    for name in INPUTS:
        if ds[name].dtype.kind not in "iuf":
            raise TypeError(f"{name}: a real number variable is needed, not one of dtype {ds[name].dtype}")
    refl = ds["reflectance"]
    if band_dim not in refl.dims:
        raise ValueError(f"reflectance has no band dimension {band_dim!r} (its dimensions: {refl.dims})")
    if refl.sizes[band_dim] != BANDS:
        raise ValueError(f"reflectance needs {BANDS} bands along {band_dim!r}, not {refl.sizes[band_dim]}")
    for name in INPUTS[:-1]:
        if band_dim in ds[name].dims:
            raise ValueError(f"{name} must not have the band dimension {band_dim!r}")


def retrieve_dataset(ds: xr.Dataset, tables: Tables, *, band_dim: str = "band", threads: int | None = None,
                     quantities: Iterable[str] | None = None, ensemble: int = 0,
                     reflectance_noise: Sequence[ArrayLike] | None = None, seed: int = 0) -> xr.Dataset:
    """The retrieval of every observation of an ``xarray.Dataset``.

    Parameters
    ----------
    ds : xarray.Dataset
        The seven inputs of ``retrieve`` as variables of the same names,
        ``reflectance`` with a dimension ``band_dim`` of length 7; the other
        variables broadcast against each other and against the reflectance
        without its bands.
    tables : Tables
        From ``load_tables``.
    band_dim : str
        The band dimension of the reflectance and of the banded results.
    threads : int, optional
        The thread count of each chunk's retrieval (default: every core;
        with one single-threaded worker per core, 1 avoids running more
        threads than cores).
    quantities : iterable of str, optional
        The variables to compute and return (names of ``result_fields()``;
        default: all), as in ``retrieve``.
    ensemble, reflectance_noise, seed
        The noise ensemble, as in ``retrieve``: its variables
        (``aot_uncertainty``, ...) only with one.

    Returns
    -------
    xarray.Dataset
        The arrays ``retrieve`` returns, under the same names, on the inputs'
        dimensions (``band_dim`` last for the banded ones) with the inputs'
        coordinates, a ``radiation_wavelength`` coordinate (nm) along
        ``band_dim``, and the attributes of ``result_fields()``
        (``long_name``, ``units``, ``standard_name`` where CF has one, the
        flags of ``error_code`` and ``quality_level``). Unlike ``retrieve``,
        the retrieved floating-point quantities are NaN where nothing was
        retrieved (the programs write zeros there, which read as data);
        ``small_mode`` and ``big_mode`` stay 0 there. ``to_netcdf`` writes
        it as a CF file as it is.

    Notes
    -----
    Built with ``xarray.apply_ufunc(..., dask="parallelized")``: on
    Dask-backed inputs the result stays lazy and is computed chunk by chunk
    on whatever scheduler is active, the threaded scheduler or a
    ``dask.distributed.Client`` (the tables travel to the workers as their
    path and fingerprint and are loaded once per worker process; the
    directory must exist there, with the same files). The band dimension is
    made one chunk. The results are the same bits whatever the chunks and
    the scheduler, the ensemble's included.
    """
    _check_tables(tables)
    _thread_count(threads)
    settings = _ensemble_settings(ensemble, reflectance_noise, seed)
    names = _selection(quantities, settings)
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"ds must be an xarray.Dataset, not {type(ds).__name__}")
    _check_inputs(ds, band_dim)
    variables = [ds[name] for name in INPUTS]
    if variables[-1].chunks is not None:
        variables[-1] = variables[-1].chunk({band_dim: -1})
    fields = [f for f in result_fields(ensemble=True) if f.name in names]
    outputs = xr.apply_ufunc(
        _retrieve_block,
        *variables,
        input_core_dims=[[]] * (len(INPUTS) - 1) + [[band_dim]],
        output_core_dims=[[band_dim] if f.banded else [] for f in fields],
        kwargs={"tables": tables, "threads": threads, "names": names, "ensemble": settings},
        dask="parallelized",
        output_dtypes=[f.dtype for f in fields],
    )
    if len(fields) == 1:
        outputs = (outputs,)
    result = xr.Dataset({f.name: out.assign_attrs(f.attrs) for f, out in zip(fields, outputs)})
    if band_dim in ds.coords and band_dim != "radiation_wavelength":
        result = result.assign_coords({band_dim: ds.coords[band_dim]})
    if any(f.banded for f in fields):
        result = result.assign_coords(radiation_wavelength=_wavelengths(band_dim))
    if "aot" in result and "aot_uncertainty" in result:
        result["aot"].attrs["ancillary_variables"] = "aot_uncertainty"
    result.attrs["Conventions"] = "CF-1.10"
    if settings.members > 0:
        result.attrs.update(ensemble_attributes(settings))
    return result


def ensemble_attributes(settings: EnsembleSettings) -> dict[str, Any]:
    """The global attributes that describe a noise ensemble."""
    return {
        "ensemble_members": np.int32(settings.members),
        "ensemble_seed": str(settings.seed),  # 64 bits: netCDF-3 has no integer that wide
        "reflectance_noise_relative": np.array(settings.relative, dtype=np.float32),
        "reflectance_noise_absolute": np.array(settings.absolute, dtype=np.float32),
        "reflectance_noise_model": "sigma = sqrt((reflectance_noise_relative * reflectance)^2 + "
                                   "reflectance_noise_absolute^2) per band, Gaussian",
    }
