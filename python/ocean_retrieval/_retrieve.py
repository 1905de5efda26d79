"""Retrieval of arrays of observations."""

import numbers

import numpy as np

from . import _core
from ._tables import UnloadedTables

#: The inputs of ``retrieve``, in its argument order.
INPUTS = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v", "reflectance")

BANDS = 7
_MAX_THREADS = 1024


def result_fields():
    """(name, dtype, banded) of every array ``retrieve`` returns, in its order.

    ``banded`` fields have a last axis of the seven bands.
    """
    return tuple((name, np.dtype(dtype), banded) for name, dtype, banded in _core.fields())


def _as_float32(name, value):
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: a real number array is needed, not one of dtype {a.dtype}")
    # A float32 input stays as it is; any other converts directly.
    return a.astype(np.float32, copy=False)


def _thread_count(threads):
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or not 1 <= threads <= _MAX_THREADS:
        raise ValueError(f"threads must be None or a whole number from 1 to {_MAX_THREADS}, not {threads!r}")
    return int(threads)


def _check_tables(tables):
    if isinstance(tables, UnloadedTables):
        tables.raise_error()
    if not isinstance(tables, _core.Tables):
        raise TypeError(f"tables must come from ocean_retrieval.load_tables, not {type(tables).__name__}")


def retrieve(tables, solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance, *,
             threads=None):
    """Retrieves every observation of the broadcast inputs.

    Angles in degrees, the wind components as in the input file, the
    reflectances of the bands 0.47 ... 2.13 um along the last axis of
    ``reflectance`` (99999 or more marks a missing value). The inputs are
    array-likes that broadcast against each other (``reflectance`` without
    its band axis); they are converted to ``float32`` (float32 arrays are
    used as they are, other dtypes are rounded once to float32; for results
    equal to the programs' on a text file, read it with
    ``read_observations``). Non-finite values are retrieved as the programs
    retrieve them.

    The observations are retrieved on ``threads`` threads (default: every
    core this process may run on) with the interpreter lock released, one
    at a time per thread straight from the inputs into the results, so that
    no more than the inputs, the results and a small working context per
    thread are held. The results do not depend on the thread count.

    Returns a dict of new numpy arrays of the broadcast shape (see
    ``result_fields()``): ``aot`` (..., 7), ``small_mode``, ``big_mode``,
    ``small_mode_weighting``, ``fitting_error``, ``error_code``,
    ``quality_level``, ``retrieved``, ``low_signal_notice``,
    ``good_solutions``, ``model_reflectance`` (..., 7), ``aot_spread``
    (..., 7), ``relative_azimuth`` and ``scattering_angle`` (the geometry of
    the result line), then every other reported quantity under its column
    name in lower case (``tau_small_550``, ``mass``, ``ang_550_870``, ...,
    ``reff``), each followed by its spread, ``<name>_spread``. The values
    are those of the result line and of the batch program's
    ``--all-quantities`` columns, bit for bit; where nothing was retrieved
    they are zero and the spreads and ``model_reflectance`` NaN. A spread is
    the standard deviation over the good solutions (NaN when fewer than two
    are good), not an uncertainty estimate.
    """
    _check_tables(tables)
    nthreads = _thread_count(threads)
    values = (solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance)
    arrays = [_as_float32(name, v) for name, v in zip(INPUTS, values)]
    refl = arrays[-1]
    if refl.ndim == 0 or refl.shape[-1] != BANDS:
        raise ValueError(f"reflectance needs a last axis of {BANDS} bands, not shape {refl.shape}")
    shapes = [a.shape for a in arrays[:-1]] + [refl.shape[:-1]]
    try:
        shape = np.broadcast_shapes(*shapes)
    except ValueError:
        described = ", ".join(f"{name} {s}" for name, s in zip(INPUTS, shapes))
        raise ValueError(f"the inputs do not broadcast against each other: {described} "
                         f"(reflectance without its band axis)") from None
    views = [np.broadcast_to(a, shape) for a in arrays[:-1]] + [np.broadcast_to(refl, shape + (BANDS,))]
    return _core.retrieve(tables, views, list(shape), nthreads)
