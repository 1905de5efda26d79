"""The retrieval's error codes and quality levels: their values, one
flag_meanings word each, and the per-code counts of a set of pixels."""

from __future__ import annotations

import re
from collections.abc import Iterable

import numpy as np
import xarray as xr
from numpy.typing import ArrayLike

#: The error codes with one flag_meanings word each (the code table of the README).
ERROR_CODES = (
    (-9, "aot_550_above_5_or_not_a_number"),
    (-8, "aot_550_at_most_minus_0.01"),
    (-6, "geometry_outside_tables"),
    (0, "good_fit_or_not_processed_in_glint_or_missing_band"),
    (3, "weak_signal_with_missing_band"),
    (8, "fewer_than_two_good_solutions"),
    (9, "aot_550_between_minus_0.01_and_0"),
    (10, "glint_angle_30_to_40_gate_closed"),
    (12, "in_glint_band_ratio_flag"),
    (14, "off_glint_band_ratio_flag"),
    (20, "band_870_below_1.1_times_rayleigh"),
)
ERROR_CODE_COMMENT = (
    "-9: reported 0.55 µm thickness above 5 or not a number (retrieved); "
    "-8: reported 0.55 µm thickness at most -0.01 (retrieved); "
    "-6: geometry outside the tables (solar zenith 0-84, view zenith 0-72, relative azimuth 0-180; not retrieved); "
    "0: at least two solutions with a fitting error of at most 3 % (retrieved), or not processed: glint angle "
    "at most 30 with the gate closed, or a missing value in bands 2-7 (not retrieved; see retrieval_performed); "
    "3: weak signal (band 4 between 1.1 and 1.5 times Rayleigh) with a missing value (not retrieved); "
    "8: fewer than two good solutions, weighted mean of the three best (retrieved); "
    "9: reported 0.55 µm thickness between -0.01 and 0 (retrieved); "
    "10: glint angle above 30 and at most 40 degrees, gate closed (not retrieved); "
    "12: in-glint band-ratio flag set (glint angle at most 40, ratio 0.47/0.66 µm at most 0.95); "
    "14: off-glint band-ratio flag set (glint angle above 40, ratio at most 0.75); "
    "20: band-4 reflectance below 1.1 times its Rayleigh reflectance (not retrieved)"
)
QUALITY_LEVELS = ((0, "no_confidence"), (1, "low_confidence"), (2, "medium_confidence"), (3, "high_confidence"))

_OFFSET = 9  # the lowest code, -9, counts at index 0
_SLOTS = 40


def flag_attrs(pairs: Iterable[tuple[int, str]]) -> tuple[np.ndarray, str]:
    """(flag_values as int8, flag_meanings) of (value, word) pairs."""
    values, meanings = zip(*pairs)
    return np.array(values, dtype=np.int8), " ".join(meanings)


def codes_of(var: xr.DataArray | xr.Variable) -> tuple[list[int], list[str]]:
    """(values, meanings) of a flag variable's flag_values and flag_meanings."""
    values = [int(v) for v in np.asarray(var.attrs["flag_values"]).ravel()]
    meanings = re.split(r"\s+", str(var.attrs["flag_meanings"]).strip())
    return values, meanings


class CodeCounts:
    """The pixels of a product, how many were retrieved, and the count of
    each error code; counts of parts add up to the counts of the whole."""

    def __init__(self) -> None:
        self.pixels = self.retrieved = 0
        self.missing_inputs = 0  # pixels with a missing angle or wind, where counted
        self.codes = np.zeros(_SLOTS, dtype=np.int64)

    @classmethod
    def of(cls, error_code: ArrayLike, retrieval_performed: ArrayLike) -> CodeCounts:
        """The counts of arrays of error codes and retrieval_performed flags."""
        counts = cls()
        codes = np.asarray(error_code).ravel()
        counts.pixels = int(codes.size)
        counts.retrieved = int(np.count_nonzero(np.asarray(retrieval_performed).ravel() == 1))
        with np.errstate(invalid="ignore"):
            # A missing code (its fill value, or NaN as xarray decodes it)
            # counts as a pixel of no code.
            known = (codes >= -_OFFSET) & (codes < _SLOTS - _OFFSET)
        known_codes = codes[known].astype(np.int64)
        counts.codes = np.bincount(known_codes + _OFFSET, minlength=_SLOTS)[:_SLOTS].astype(np.int64)
        return counts

    def add(self, other: CodeCounts) -> None:
        self.pixels += other.pixels
        self.retrieved += other.retrieved
        self.missing_inputs += other.missing_inputs
        self.codes += other.codes

    def count(self, code: int) -> int:
        """Pixels of the error code."""
        return int(self.codes[code + _OFFSET])

    def codes_text(self) -> str:
        """"-9: n, -8: n, ..." over every code of the table."""
        return ", ".join(f"{code}: {self.count(code)}" for code, _ in ERROR_CODES)
