"""The surface wind at each pixel of a scene: one (u, v) pair for the whole
scene. (A weather model's field, from a file or a Dataset, is not read yet.)
"""

from __future__ import annotations

import os
from typing import Any, Tuple, Union

import numpy as np
import xarray as xr

from ._errors import InputError

#: A wind: an (eastward, northward) pair in m s-1, a model field's path, or
#: the field as an opened Dataset.
Wind = Union[Tuple[Any, Any], str, "os.PathLike[str]", xr.Dataset]


def _pair(wind: Any) -> Tuple[np.float32, np.float32] | None:
    """The wind as a pair of float32, or None when it is not a pair."""
    if isinstance(wind, (str, os.PathLike, xr.Dataset)) or not isinstance(wind, (tuple, list)) or len(wind) != 2:
        return None
    try:
        u, v = (np.float32(c) for c in wind)
    except (TypeError, ValueError):
        return None
    return u, v


def _field_refused(wind: Any) -> InputError:
    return InputError(f"the wind {describe_wind(wind)}: a weather model's field is not supported yet; give U,V "
                      "in m s-1", "wind")


def wind_for_pixels(wind: Wind, latitude: xr.DataArray, longitude: xr.DataArray,
                    time: xr.DataArray) -> Tuple[xr.DataArray, xr.DataArray]:
    """The eastward and northward wind at each pixel.

    Parameters
    ----------
    wind : (u, v), path or xarray.Dataset
        The wind in m s-1 for the whole scene (each component a number,
        taken as float32), or a weather model's field.
    latitude, longitude : xarray.DataArray
        The pixels' position, degrees, lazily on Dask or not.
    time : xarray.DataArray
        The pixels' times, datetime64[ns], on the dimensions of latitude.

    Returns
    -------
    (eastward_wind, northward_wind) : xarray.DataArray
        float32, m s-1, with the dimensions (and chunks) of latitude.

    Raises
    ------
    InputError
        One line: a wind that is not a pair of finite numbers, or a field.
    """
    pair = _pair(wind)
    if pair is None:
        raise _field_refused(wind)
    if not all(np.isfinite(c) for c in pair):
        raise InputError(f"the wind {describe_wind(wind)}: finite components in m s-1 are needed", "wind")
    chunks = latitude.chunks
    out = []
    for value, standard_name in zip(pair, ("eastward_wind", "northward_wind")):
        if chunks is None:
            data: Any = np.full(latitude.shape, value, dtype=np.float32)
        else:
            import dask.array as da
            data = da.full(latitude.shape, value, dtype=np.float32, chunks=latitude.data.chunks)
        out.append(xr.DataArray(data, dims=latitude.dims, attrs={"standard_name": standard_name, "units": "m s-1"}))
    return out[0], out[1]


def describe_wind(wind: Wind) -> str:
    """The wind's source as the product records it: ``u=..., v=... m/s`` or
    the field's path (or ``an xarray Dataset``)."""
    pair = _pair(wind)
    if pair is not None:
        return f"u={pair[0]!s}, v={pair[1]!s} m/s"
    if isinstance(wind, xr.Dataset):
        return "an xarray Dataset"
    return os.fspath(wind) if isinstance(wind, (str, os.PathLike)) else repr(wind)


def parse_wind_option(text: str) -> Union[Tuple[np.float32, np.float32], str]:
    """The wind of ``--wind U,V|FILE``: a pair of float32 (each rounded once
    from its decimal text) for two numbers, else the text as a path."""
    from .granule.cli import float32_of_decimal
    parts = text.split(",")
    if len(parts) == 2:
        try:
            return float32_of_decimal(parts[0]), float32_of_decimal(parts[1])
        except (ValueError, ZeroDivisionError):
            pass
    return text
