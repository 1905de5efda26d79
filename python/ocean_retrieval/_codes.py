"""The retrieval's error codes and quality levels: their values, one
flag_meanings word each, and the per-code counts of a set of pixels."""

from __future__ import annotations

import re
from collections.abc import Iterable

import numpy as np
import xarray as xr
from numpy.typing import ArrayLike

from . import _schema

#: The error codes with one flag_meanings word each (the code table of the README).
ERROR_CODES = tuple((c.value, c.meaning) for c in _schema.ERROR_CODES)
ERROR_CODE_COMMENT = _schema.ERROR_CODE_COMMENT
QUALITY_LEVELS = tuple((c.value, c.meaning) for c in _schema.QUALITY_LEVELS)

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
        self.screened: dict[str, int] = {}  # pixels of each screening flag, in a run that screens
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
        for flag, n in other.screened.items():
            self.screened[flag] = self.screened.get(flag, 0) + n
        self.codes += other.codes

    def count(self, code: int) -> int:
        """Pixels of the error code."""
        return int(self.codes[code + _OFFSET])

    def codes_text(self) -> str:
        """"-9: n, -8: n, ..." over every code of the table."""
        return ", ".join(f"{code}: {self.count(code)}" for code, _ in ERROR_CODES)
