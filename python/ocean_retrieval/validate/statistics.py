"""The statistics every validation reports, in float64 (they are not the
retrieval's numbers): of satellite values y against ground values x over
the match-ups where both are finite.

- ``n``; ``bias`` mean(y - x); ``rmse`` sqrt(mean((y - x)^2)); ``mae``
  mean|y - x|; ``median_abs_error`` median|y - x|;
- ``r``: Pearson's correlation coefficient;
- ``ols_slope``, ``ols_intercept``: least squares of y on x;
- ``rma_slope`` sign(r) * std(y) / std(x) and ``rma_intercept``
  mean(y) - rma_slope * mean(x) (reduced major axis);
- ``within``: for each envelope (A, B) the fraction with
  |y - x| <= A + B * x;
- ``uncertainty_within_1sigma`` and ``_2sigma``: of the match-ups with a
  finite satellite uncertainty u, the fraction with |y - x| <= u and <= 2 u.

r and the slopes are NaN (null in JSON) for fewer than MIN_FOR_FIT
match-ups, or when x or y does not vary.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np

#: The envelopes |sat - ground| <= A + B * ground of the command by default.
DEFAULT_ENVELOPES = ((0.03, 0.05), (0.05, 0.2))
#: The fewest match-ups of a correlation and a fit.
MIN_FOR_FIT = 3
NAMES = ("n", "bias", "rmse", "mae", "median_abs_error", "r", "ols_slope", "ols_intercept", "rma_slope",
         "rma_intercept")


def envelope_key(a: float, b: float) -> str:
    """The name of an envelope: ``"%g+%g" % (a, b)``, as ``"0.03+0.05"``."""
    return "%g+%g" % (a, b)


def agreement(satellite: np.ndarray, ground: np.ndarray, uncertainty: "np.ndarray | None" = None,
              envelopes: Sequence[tuple[float, float]] = DEFAULT_ENVELOPES) -> dict:
    """The statistics of satellite against ground values.

    Parameters
    ----------
    satellite, ground : array_like, (m,)
    uncertainty : array_like, (m,), optional
        The satellite values' uncertainty, NaN where there is none.
    envelopes : sequence of (A, B)

    Returns
    -------
    dict
        The names of NAMES (n an int, the others float, NaN where not
        defined), ``within`` (envelope_key -> fraction, NaN for no
        match-up), and, where some match-up has an uncertainty,
        ``uncertainty_within_1sigma`` and ``uncertainty_within_2sigma``.
    """
    y = np.asarray(satellite, dtype=np.float64).ravel()
    x = np.asarray(ground, dtype=np.float64).ravel()
    both = np.isfinite(x) & np.isfinite(y)
    u = None if uncertainty is None else np.asarray(uncertainty, dtype=np.float64).ravel()[both]
    x, y = x[both], y[both]
    n = int(x.size)
    d = y - x
    out: dict = {"n": n}
    nan = float("nan")
    if n:
        out.update(bias=float(d.mean()), rmse=float(np.sqrt(np.mean(d * d))), mae=float(np.abs(d).mean()),
                   median_abs_error=float(np.median(np.abs(d))))
    else:
        out.update(bias=nan, rmse=nan, mae=nan, median_abs_error=nan)
    out.update(_fits(x, y))
    with np.errstate(invalid="ignore"):
        out["within"] = {envelope_key(a, b): (float(np.mean(np.abs(d) <= a + b * x)) if n else nan)
                         for a, b in envelopes}
        if u is not None:
            known = np.isfinite(u)
            if known.any():
                out["uncertainty_within_1sigma"] = float(np.mean(np.abs(d[known]) <= u[known]))
                out["uncertainty_within_2sigma"] = float(np.mean(np.abs(d[known]) <= 2.0 * u[known]))
    return out


def _fits(x, y):
    nan = float("nan")
    fits = dict.fromkeys(("r", "ols_slope", "ols_intercept", "rma_slope", "rma_intercept"), nan)
    if x.size < MIN_FOR_FIT:
        return fits
    dx, dy = x - x.mean(), y - y.mean()
    sxx, syy, sxy = float(np.sum(dx * dx)), float(np.sum(dy * dy)), float(np.sum(dx * dy))
    if sxx > 0:
        fits["ols_slope"] = sxy / sxx
        fits["ols_intercept"] = float(y.mean()) - fits["ols_slope"] * float(x.mean())
    if sxx > 0 and syy > 0:
        r = sxy / np.sqrt(sxx * syy)
        fits["r"] = float(r)
        fits["rma_slope"] = float(np.sign(r) * np.sqrt(syy / sxx))
        fits["rma_intercept"] = float(y.mean()) - fits["rma_slope"] * float(x.mean())
    return fits
