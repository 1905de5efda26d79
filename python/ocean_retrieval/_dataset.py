"""Retrieval of an xarray Dataset, lazily on Dask-backed data."""

import numpy as np
import xarray as xr

from ._retrieve import BANDS, INPUTS, _check_tables, _thread_count, result_fields, retrieve


def _retrieve_block(solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance, *,
                    tables, threads):
    results = retrieve(tables, solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v,
                       reflectance, threads=threads)
    return tuple(results[name] for name, _, _ in result_fields())


def _check_inputs(ds, band_dim):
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


def retrieve_dataset(ds, tables, *, band_dim="band", threads=None):
    """The retrieval of every observation of an ``xarray.Dataset``.

    ``ds`` holds the seven inputs of ``retrieve`` as variables of the same
    names, ``reflectance`` with a dimension ``band_dim`` of length 7; the
    other variables broadcast against each other and against the reflectance
    without its bands. Returns a Dataset whose variables are the arrays
    ``retrieve`` returns, under the same names, on the inputs' dimensions
    (``band_dim`` last for ``aot``, ``aot_spread`` and
    ``model_reflectance``), with the inputs' coordinates.

    Built with ``xarray.apply_ufunc(..., dask="parallelized")``: on
    Dask-backed inputs the result stays lazy and is computed chunk by chunk
    on whatever scheduler is active, the threaded scheduler or a
    ``dask.distributed.Client`` (the tables travel to the workers as their
    path and are loaded once per worker process; the directory must exist
    there). ``threads`` is the thread count of each chunk's retrieval
    (default: every core; with one single-threaded worker per core, 1 avoids
    running more threads than cores). The band dimension is made one chunk.
    The results are the same bits whatever the chunks and the scheduler.
    """
    _check_tables(tables)
    _thread_count(threads)
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"ds must be an xarray.Dataset, not {type(ds).__name__}")
    _check_inputs(ds, band_dim)
    variables = [ds[name] for name in INPUTS]
    if variables[-1].chunks is not None:
        variables[-1] = variables[-1].chunk({band_dim: -1})
    fields = result_fields()
    outputs = xr.apply_ufunc(
        _retrieve_block,
        *variables,
        input_core_dims=[[]] * (len(INPUTS) - 1) + [[band_dim]],
        output_core_dims=[[band_dim] if banded else [] for _, _, banded in fields],
        kwargs={"tables": tables, "threads": threads},
        dask="parallelized",
        output_dtypes=[dtype for _, dtype, _ in fields],
    )
    result = xr.Dataset({name: out for (name, _, _), out in zip(fields, outputs)})
    if band_dim in ds.coords and band_dim not in result.coords:
        result = result.assign_coords({band_dim: ds.coords[band_dim]})
    return result
