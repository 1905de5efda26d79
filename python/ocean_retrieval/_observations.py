"""Observation files in the batch program's input format."""

from __future__ import annotations

import errno
import os

import numpy as np

from . import _core


def read_observations(path: str | bytes | os.PathLike) -> dict[str, np.ndarray]:
    """The observations of the file ``path``, read as the batch program reads it.

    The first line is skipped; every further non-blank line holds the 13
    numbers of one observation (separated by commas, semicolons, blanks or
    tabs; an empty value, or one after a slash, is 0). Returns a dict of
    ``float32`` arrays: ``solar_zenith``, ``solar_azimuth``, ``view_zenith``,
    ``view_azimuth``, ``wind_u``, ``wind_v`` of shape (n,) and
    ``reflectance`` of shape (n, 7), ready for ``retrieve``.

    Each decimal number is rounded once, directly, to the nearest float32,
    as the programs read it. Parsing the text to float64 first (numpy,
    pandas, ``float()``) and then rounding to float32 rounds twice, which for
    some numbers gives a neighbouring float32: results bit for bit equal to
    the programs' need the floats this reader gives.

    Raises ``InputError`` (a ``ValueError``) with the line, column and token
    for a line that does not read or an empty file, and the ``OSError`` of
    its errno for a file that cannot be opened or read.
    """
    name = os.fspath(path)
    if isinstance(name, str):
        name = os.fsencode(name)
    if os.path.isdir(name):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(name))
    return _core.read_observations(name)
