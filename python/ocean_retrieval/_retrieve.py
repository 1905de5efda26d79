"""Retrieval of arrays of observations."""

from __future__ import annotations

import contextlib
import contextvars
import numbers
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike

from . import _core, _schema
from ._bands import BANDS_NM
from ._tables import Tables, UnloadedTables

#: The inputs of ``retrieve``, in its argument order.
INPUTS = ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v", "reflectance")

BANDS = 7
#: Centre wavelengths of the seven bands, nm.
BAND_NM = BANDS_NM
#: The reflectance the programs read as missing (this or more).
MISSING_REFLECTANCE = np.float32(_schema.MISSING_REFLECTANCE)
_MAX_THREADS = 1024


class ResultField(NamedTuple):
    """One array ``retrieve`` can return: its name, dtype, whether it has a
    last axis of the seven bands, and its attributes (``long_name``,
    ``units``, ``standard_name`` where CF has one,
    ``flag_values``/``flag_meanings`` for the codes, ``comment``)."""

    name: str
    dtype: np.dtype
    banded: bool
    attrs: dict[str, Any]



def _described(name, dtype, banded):
    """The ResultField of a field of the core, described by the schema's row
    of the same key (which must agree with the core on dtype and band axis)."""
    row = _schema.OUTPUTS.get(name)
    if row is None or (row.dtype, row.banded) != (dtype, banded):
        raise ImportError(f"ocean_retrieval._schema does not describe the core's output {name!r} ({dtype}"
                          f"{', banded' if banded else ''}): the package and its extension do not match")
    return ResultField(name, np.dtype(dtype), banded, row.attrs.as_dict(dtype))


# The binding's table of outputs: (ResultField, costly, retrieved_only).
_SCHEMA = tuple((_described(name, dtype, banded), costly, retrieved_only)
                for name, dtype, banded, costly, retrieved_only, _ in _core.fields())
_NAMES = tuple(f.name for f, _, _ in _SCHEMA)
#: The outputs of the noise ensemble, returned only with one.
ENSEMBLE_OUTPUTS = tuple(name for name, *_, ensemble in _core.fields() if ensemble)
_MAX_SEED = 2**64 - 1
#: The most members of a noise ensemble: its cost is that of as many
#: retrievals of each observation, and 100,000 members put the sampling
#: error of a standard deviation at about 0.2 %.
MAX_ENSEMBLE = 100_000


class EnsembleSettings(NamedTuple):
    """The noise ensemble of a retrieval: members (0 for none), the relative
    and absolute reflectance noise of each band (float32, seven each), the
    seed."""

    members: int
    relative: tuple[float, ...]
    absolute: tuple[float, ...]
    seed: int


NO_ENSEMBLE = EnsembleSettings(0, (0.0,) * BANDS, (0.0,) * BANDS, 0)


def result_fields(*, ensemble: bool = False) -> tuple[ResultField, ...]:
    """Every array ``retrieve`` can return, in its order, as ``ResultField``
    (name, dtype, banded, attrs): those of every retrieval, and with
    ``ensemble`` those of the noise ensemble too (``ENSEMBLE_OUTPUTS``,
    last).

    ``banded`` fields have a last axis of the seven bands; ``attrs`` are the
    attributes ``retrieve_dataset`` gives the variable.
    """
    return tuple(f for f, _, _ in _SCHEMA if ensemble or f.name not in ENSEMBLE_OUTPUTS)


def _selection(quantities: Iterable[str] | None, ensemble: EnsembleSettings = NO_ENSEMBLE) -> tuple[str, ...]:
    """The output names of ``quantities`` in the table's order (every one for
    None, those of the noise ensemble only with one)."""
    if quantities is None:
        if ensemble.members > 0:
            return _NAMES
        return tuple(name for name in _NAMES if name not in ENSEMBLE_OUTPUTS)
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
    if ensemble.members == 0:
        without = [q for q in asked if q in ENSEMBLE_OUTPUTS]
        if without:
            raise ValueError(f"{', '.join(map(repr, without))} come(s) from the noise ensemble: give ensemble > 0 "
                             "and reflectance_noise")
    return tuple(name for name in _NAMES if name in asked)


def _noise_values(what: str, value: ArrayLike) -> tuple[float, ...]:
    """Seven float32 values of 0 or more from a scalar or seven values."""
    try:
        a = np.asarray(value)
    except Exception:  # noqa: BLE001 - anything numpy cannot take is refused the same way
        a = np.asarray(None)
    if a.dtype.kind not in "iuf" or a.shape not in ((), (BANDS,)):
        raise ValueError(f"reflectance_noise: the {what} noise must be a number or {BANDS} numbers, not {value!r}")
    a = np.broadcast_to(a.astype(np.float32), (BANDS,))
    if not np.all(np.isfinite(a)) or np.any(a < 0):
        raise ValueError(f"reflectance_noise: the {what} noise must be finite and 0 or more, not {value!r}")
    return tuple(a.tolist())


def _ensemble_settings(ensemble: int, reflectance_noise: Sequence[ArrayLike] | None, seed: int) -> EnsembleSettings:
    """The checked ``EnsembleSettings`` of the keywords of ``retrieve``."""
    if isinstance(ensemble, bool) or not isinstance(ensemble, numbers.Integral) \
            or not 0 <= int(ensemble) <= MAX_ENSEMBLE:
        raise ValueError(f"ensemble must be a whole number of members from 0 to {MAX_ENSEMBLE}, not {ensemble!r}")
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 0 <= int(seed) <= _MAX_SEED:
        raise ValueError(f"seed must be a whole number from 0 to 2**64 - 1, not {seed!r}")
    if ensemble == 0:
        if reflectance_noise is not None:
            raise ValueError("reflectance_noise is given but ensemble is 0: give the number of members too")
        return NO_ENSEMBLE
    if reflectance_noise is None:
        raise ValueError("ensemble > 0 needs reflectance_noise=(relative, absolute): there is no default noise model")
    if isinstance(reflectance_noise, (str, bytes)) or not hasattr(reflectance_noise, "__len__") \
            or len(reflectance_noise) != 2:
        raise ValueError(f"reflectance_noise must be a pair (relative, absolute), not {reflectance_noise!r}")
    relative, absolute = reflectance_noise
    return EnsembleSettings(int(ensemble), _noise_values("relative", relative), _noise_values("absolute", absolute),
                            int(seed))


_FLOAT32 = np.dtype(np.float32)


def _as_float32(name: str, value: ArrayLike) -> np.ndarray:
    if isinstance(value, np.ma.MaskedArray):
        return _unmasked(name, value)
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: a real number array is needed, not one of dtype {a.dtype}")
    # A float32 input stays as it is; any other converts directly. An
    # unpickled array's float32 is an equal dtype but not numpy's own one,
    # which the binding checks for: a view gives it numpy's.
    a = a.astype(np.float32, copy=False)
    return a if a.dtype is _FLOAT32 else a.view(_FLOAT32)


def _unmasked(name: str, value: np.ma.MaskedArray) -> np.ndarray:
    """A masked array's data as float32, its masked values the missing
    reflectance (reflectance) or NaN (every other input)."""
    data = _as_float32(name, np.ma.getdata(value))
    mask = np.ma.getmaskarray(value)
    if not mask.any():
        return data
    missing = MISSING_REFLECTANCE if name == "reflectance" else np.float32(np.nan)
    return np.where(mask, missing, data)


def _thread_count(threads: int | None) -> int:
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) \
            or not 1 <= int(threads) <= _MAX_THREADS:
        raise ValueError(f"threads must be None or a whole number from 1 to {_MAX_THREADS}, not {threads!r}")
    return int(threads)


def _check_tables(tables: Tables | UnloadedTables) -> None:
    if isinstance(tables, UnloadedTables):
        tables.raise_error()
    if not isinstance(tables, Tables):
        raise TypeError(f"tables must come from ocean_retrieval.load_tables, not {type(tables).__name__}")


def _retrieve(tables: Tables, values: Sequence[ArrayLike], nthreads: int, names: Sequence[str], fill: bool,
              ensemble: EnsembleSettings = NO_ENSEMBLE) -> dict[str, np.ndarray]:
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
    return _core.retrieve(tables._handle, views, list(shape), nthreads, asked, fill, ensemble, _cancellation.get())


def retrieve(tables: Tables, solar_zenith: ArrayLike, solar_azimuth: ArrayLike, view_zenith: ArrayLike,
             view_azimuth: ArrayLike, wind_u: ArrayLike, wind_v: ArrayLike, reflectance: ArrayLike, *,
             threads: int | None = None, quantities: Iterable[str] | None = None, ensemble: int = 0,
             reflectance_noise: Sequence[ArrayLike] | None = None, seed: int = 0) -> dict[str, np.ndarray]:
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
        The reflectances of the bands 0.47 ... 2.13 µm along the last axis
        (99999 or more marks a missing value).
    threads : int, optional
        Threads of the retrieval (default: every core this process may run
        on).
    quantities : iterable of str, optional
        The outputs to compute and return (names below; default: all).
        Only those are allocated and stored, and the spreads and
        ``model_reflectance`` are computed only when one of them is asked
        for. Every value is the same as in the full call. The outputs of
        the noise ensemble (``ENSEMBLE_OUTPUTS``) only with ``ensemble``.
    ensemble : int, optional
        Members of the noise ensemble of each retrieved observation, 0 (the
        default: none) to ``MAX_ENSEMBLE`` (100,000). Each member costs one
        retrieval.
    reflectance_noise : (relative, absolute), optional
        The noise model of the ensemble, needed with it (there is no
        default): each a number or seven numbers, one per band, of 0 or
        more; a band's reflectance rho has the standard deviation
        ``sqrt((relative * rho)**2 + absolute**2)``. Rounded once to
        float32.
    seed : int, optional
        Seed of the ensemble's draws, 0 to 2**64 - 1.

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
        unknown output (the message lists the valid ones) or one of the
        ensemble without it; ``ensemble > 0`` without ``reflectance_noise``
        (or noise without members), noise that is negative or not finite, a
        bad ``seed``.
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
    depend on the thread count. Called from the main thread, the retrieval
    runs the handler of a pending signal within some 20 ms, however long
    its ensemble (Ctrl-C raises ``KeyboardInterrupt``): every thread stops,
    and the exception is raised with no result.

    The values are those of the result line and of the batch program's
    ``--all-quantities`` columns, bit for bit, each per-band group of
    columns (``TAU_SMALL_470`` ... ``TAU_SMALL_2140``) one array with the
    band axis last (``tau_small``). Where nothing was retrieved they are the
    programs' zeros (``retrieve_dataset`` gives NaN there), and the spreads
    and ``model_reflectance`` NaN. A spread is the standard deviation over
    the good solutions (NaN when fewer than two are good), not an
    uncertainty estimate.

    The noise ensemble is the uncertainty estimate: for each observation
    that was retrieved, ``ensemble`` copies with every band's reflectance
    perturbed by ``sigma * z`` (``z`` standard normal; a missing value stays
    missing), each retrieved as an observation is. From the members that
    reported a thickness (codes 0 and 8), ``ensemble_retrieved`` of them:
    the sample standard deviations of ``aot`` (``aot_uncertainty``), of
    ``fmf_550`` and of ``small_mode_weighting``, and ``pair_agreement``, the
    share of them whose best mode pair is the observation's own; NaN when
    fewer than two members were counted or nothing was retrieved. The draws
    are a counter-based generator (SplitMix64) keyed on the bits of the
    observation's 13 float32 values, the member and the seed, so an
    observation's uncertainty is the same bits whatever the threads, the
    chunks, the scheduler or its place among the others; the values above
    are unchanged by it.
    """
    _check_tables(tables)
    nthreads = _thread_count(threads)
    settings = _ensemble_settings(ensemble, reflectance_noise, seed)
    names = _selection(quantities, settings)
    values = (solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v, reflectance)
    return _retrieve(tables, values, nthreads, names, False, settings)


#: A flag that stops retrievals from any thread (``cancel()``): those made
#: under ``cancelled_by`` with it raise ``RetrievalCancelled`` (a
#: ``RuntimeError``) within a few milliseconds, without results, and so do
#: those begun after it was set.
Cancellation = _core.Cancellation

_cancellation: contextvars.ContextVar[Cancellation | None] = contextvars.ContextVar("ocean_retrieval_cancellation",
                                                                                     default=None)


@contextlib.contextmanager
def cancelled_by(cancellation: Cancellation) -> Iterator[None]:
    """The retrievals of this block (this thread's, in this context) stop
    when ``cancellation`` (a ``Cancellation``) is cancelled."""
    token = _cancellation.set(cancellation)
    try:
        yield
    finally:
        _cancellation.reset(token)


def refuse_retrievals() -> None:
    """Stops every retrieval of this process, on whichever thread, and
    refuses those to come (``RetrievalCancelled``): for a process that is
    ending, such as a worker that closes."""
    _core.refuse_retrievals()


def _outputs_doc() -> str:
    """The list of outputs in ``retrieve``'s docstring, from the table."""
    lines = []
    for f in result_fields(ensemble=True):
        shape = "S + (7,)" if f.banded else "S"
        lines.append(f"        ``{f.name}`` ({f.dtype}, {shape}): {f.attrs['long_name']}, {f.attrs['units']}")
    return "\n".join(lines)


if retrieve.__doc__:  # None under python -OO
    retrieve.__doc__ = retrieve.__doc__.replace("OUTPUTS", _outputs_doc())
