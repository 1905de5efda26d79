"""Retrieval of arrays of observations."""

import collections
import numbers

import numpy as np

from . import _core
from ._tables import Tables, UnloadedTables

#: The inputs of ``retrieve``, in its argument order.
INPUTS = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v", "reflectance")

BANDS = 7
#: Centre wavelengths of the seven bands, nm.
BAND_NM = (470, 550, 660, 870, 1240, 1640, 2130)
#: The reflectance the programs read as missing (this or more).
MISSING_REFLECTANCE = np.float32(99999)
_MAX_THREADS = 1024

#: One array ``retrieve`` can return: its name, dtype, whether it has a last
#: axis of the seven bands, and its attributes (``long_name``, ``units``,
#: ``standard_name`` where CF has one, ``flag_values``/``flag_meanings`` for
#: the codes, ``comment``).
ResultField = collections.namedtuple("ResultField", "name dtype banded attrs")

# The binding's table of outputs: (ResultField, costly, retrieved_only).
_SCHEMA = tuple((ResultField(name, np.dtype(dtype), banded, attrs), costly, retrieved_only)
                for name, dtype, banded, costly, retrieved_only, attrs in _core.fields())
_NAMES = tuple(f.name for f, _, _ in _SCHEMA)


def result_fields():
    """Every array ``retrieve`` can return, in its order, as ``ResultField``
    (name, dtype, banded, attrs).

    ``banded`` fields have a last axis of the seven bands; ``attrs`` are the
    attributes ``retrieve_dataset`` gives the variable.
    """
    return tuple(f for f, _, _ in _SCHEMA)


def _selection(quantities):
    """The output names of ``quantities`` in the table's order (every one for None)."""
    if quantities is None:
        return _NAMES
    if isinstance(quantities, (str, bytes)):
        raise ValueError(f"quantities must be an iterable of output names, not the string {quantities!r} "
                         f"(for one output, give [{quantities!r}])")
    try:
        asked = list(quantities)
    except TypeError:
        raise ValueError(f"quantities must be None or an iterable of output names, not "
                         f"{type(quantities).__name__}") from None
    unknown = [q for q in asked if not isinstance(q, str) or q not in _NAMES]
    if unknown:
        raise ValueError(f"unknown output name(s) {', '.join(map(repr, unknown))}; the outputs are "
                         f"{', '.join(_NAMES)}")
    if not asked:
        raise ValueError("quantities names no output: give None for every output, or some of "
                         f"{', '.join(_NAMES)}")
    return tuple(name for name in _NAMES if name in asked)


def _as_float32(name, value):
    if np.ma.isMaskedArray(value):
        return _unmasked(name, value)
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: a real number array is needed, not one of dtype {a.dtype}")
    # A float32 input stays as it is; any other converts directly.
    return a.astype(np.float32, copy=False)


def _unmasked(name, value):
    """A masked array's data as float32, its masked values the missing
    reflectance (reflectance) or NaN (every other input)."""
    data = _as_float32(name, np.ma.getdata(value))
    mask = np.ma.getmaskarray(value)
    if not mask.any():
        return data
    missing = MISSING_REFLECTANCE if name == "reflectance" else np.float32(np.nan)
    return np.where(mask, missing, data)


def _thread_count(threads):
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or not 1 <= threads <= _MAX_THREADS:
        raise ValueError(f"threads must be None or a whole number from 1 to {_MAX_THREADS}, not {threads!r}")
    return int(threads)


def _check_tables(tables):
    if isinstance(tables, UnloadedTables):
        tables.raise_error()
    if not isinstance(tables, Tables):
        raise TypeError(f"tables must come from ocean_retrieval.load_tables, not {type(tables).__name__}")


def _retrieve(tables, values, nthreads, names, fill):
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
    asked = [] if len(names) == len(_NAMES) else list(names)
    return _core.retrieve(tables._handle, views, list(shape), nthreads, asked, fill)


def retrieve(tables, solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance, *,
             threads=None, quantities=None):
    """Retrieves every observation of the broadcast inputs.

    Parameters
    ----------
    tables : Tables
        From ``load_tables``.
    solar_zenith, solar_azimuth, view_zenith, view_azimuth : array_like
        Angles in degrees.
    wind_u, wind_v : array_like
        The wind components, as in the input file (m/s).
    reflectance : array_like
        The reflectances of the bands 0.47 ... 2.13 um along the last axis
        (99999 or more marks a missing value).
    threads : int, optional
        Threads of the retrieval (default: every core this process may run
        on).
    quantities : iterable of str, optional
        The outputs to compute and return (names below; default: all).
        Only those are allocated and stored, and the spreads and
        ``model_reflectance`` are computed only when one of them is asked
        for. Every value is the same as in the full call.

    Returns
    -------
    dict of str to numpy.ndarray
        New arrays of the broadcast shape ``S``: the fields of
        ``result_fields()`` asked for, in that order, of all these:

OUTPUTS

    Raises
    ------
    ValueError
        Inputs that do not broadcast, a reflectance without 7 bands, a bad
        ``threads``, or ``quantities`` that is a string, empty or names an
        unknown output (the message lists the valid ones).
    TypeError
        Inputs that are not real numbers, tables not from ``load_tables``.

    Notes
    -----
    The inputs are array-likes that broadcast against each other
    (``reflectance`` without its band axis); they are converted to
    ``float32`` (float32 arrays are used as they are, other dtypes are
    rounded once to float32; for results equal to the programs' on a text
    file, read it with ``read_observations``). Non-finite values are
    retrieved as the programs retrieve them. Numpy masked arrays are taken
    with their masks: a masked reflectance is the missing-value marker
    99999, a masked angle or wind component is NaN.

    The observations are retrieved on ``threads`` threads with the
    interpreter lock released, one at a time per thread straight from the
    inputs into the results, so that no more than the inputs, the results
    and a small working context per thread are held. The results do not
    depend on the thread count.

    The values are those of the result line and of the batch program's
    ``--all-quantities`` columns, bit for bit, each per-band group of
    columns (``TAU_SMALL_470`` ... ``TAU_SMALL_2140``) one array with the
    band axis last (``tau_small``). Where nothing was retrieved they are the
    programs' zeros (``retrieve_dataset`` gives NaN there), and the spreads
    and ``model_reflectance`` NaN. A spread is the standard deviation over
    the good solutions (NaN when fewer than two are good), not an
    uncertainty estimate.
    """
    _check_tables(tables)
    nthreads = _thread_count(threads)
    names = _selection(quantities)
    values = (solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance)
    return _retrieve(tables, values, nthreads, names, False)


def _outputs_doc():
    """The list of outputs in ``retrieve``'s docstring, from the table."""
    lines = []
    for f in result_fields():
        shape = "S + (7,)" if f.banded else "S"
        lines.append(f"        ``{f.name}`` ({f.dtype}, {shape}): {f.attrs['long_name']}, {f.attrs['units']}")
    return "\n".join(lines)


retrieve.__doc__ = retrieve.__doc__.replace("OUTPUTS", _outputs_doc())
