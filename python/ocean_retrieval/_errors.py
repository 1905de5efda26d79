"""The package's exceptions, and the commands' one-line messages."""

from __future__ import annotations

import errno
import os
import re
from typing import Any


class TableError(OSError):
    """A lookup-table load that failed.

    A subclass of ``OSError``: every failure concerns one of the eight table
    files (missing, not openable, not readable, too short, holding a field
    that is not a number, not a regular file). The message is the one-line
    diagnostic the programs print. Attributes:

    ``kind``
        ``"missing"``, ``"open"``, ``"read"``, ``"end_of_file"``,
        ``"bad_value"`` or ``"not_regular"``; ``"changed"`` for tables whose
        files are no longer those of the handle (``Tables.sha256``).
    ``file``
        The table file concerned (the directory for ``"changed"``).
    ``line``
        Its line (from 1), 0 when no line is concerned.
    ``first_column``, ``last_column``
        The columns (from 1) of the field that is not a number (``bad_value``
        only, else 0).
    ``os_error``
        The ``errno`` of an ``open`` or ``read`` failure, else 0 (also given
        as ``errno``, or ``None``).
    """

    def __init__(self, message: str, kind: str, file: str, line: int = 0, first_column: int = 0,
                 last_column: int = 0, os_error: int = 0) -> None:
        super().__init__(message)
        self.kind = kind
        self.file = file
        self.line = line
        self.first_column = first_column
        self.last_column = last_column
        self.os_error = os_error
        # None without an errno, as OSError's own (which its stub types int).
        self.errno = os_error or None  # type: ignore[assignment]

    def __str__(self) -> str:
        return self.args[0]

    def __reduce__(self) -> tuple[type[TableError], tuple[Any, ...]]:
        return (type(self), (self.args[0], self.kind, self.file, self.line, self.first_column,
                             self.last_column, self.os_error))


class InputError(ValueError):
    """An observation text that does not read, or a wind that cannot be used.

    A subclass of ``ValueError``. An observation file that cannot be opened
    or read raises the ``OSError`` of its errno instead
    (``FileNotFoundError``, ``PermissionError``, ...). The message names the
    file, the line and the token; a wind's, the wind's source, on one line.
    Attributes:

    ``kind``
        ``"bad_token"`` (``token`` is not a number), ``"too_few"`` (the line
        ends before the 13th number; ``token`` is the line), ``"empty"`` (the
        file is empty), ``"too_long"`` (``line`` is longer than 1 MiB, the
        limit of an input line) or ``"read"``; for a wind (``wind``),
        ``"wind_option"`` (a ``U,V`` that is no wind), ``"wind_field"`` (a
        model field that cannot be read or used) or ``"wind_outside"`` (a
        pixel outside the field's times or area).
    ``line``
        The line of the file (from 1), 0 when no line is concerned.
    ``column``
        The column of the bad token in its line (from 1), else 0.
    ``token``
        The token that is not a number, or the short line.
    """

    def __init__(self, message: str, kind: str, line: int = 0, column: int = 0, token: str = "") -> None:
        super().__init__(message)
        self.kind = kind
        self.line = line
        self.column = column
        self.token = token

    def __str__(self) -> str:
        return self.args[0]

    def __reduce__(self) -> tuple[type[InputError], tuple[Any, ...]]:
        return (type(self), (self.args[0], self.kind, self.line, self.column, self.token))


class RetrievalCancelled(RuntimeError):
    """A retrieval stopped by its ``Cancellation``, or refused in a process
    that is ending (``refuse_retrievals``); it leaves no results."""


class CommandError(Exception):
    """What a command cannot do (an input it cannot read, an output it
    cannot write, an option it cannot use): a one-line message."""


class GranuleError(CommandError):
    """A granule that cannot be read, retrieved or written: a one-line message."""


class GridError(CommandError):
    """A grid, a window or an input that cannot be gridded: a one-line message."""


class ValidationError(CommandError):
    """Ground files, products or options that cannot be validated: a
    one-line message."""


class CommonError(GranuleError, GridError):
    """An error of the layer the commands share (files, stores, the
    cluster, the demo scene): caught as either command's own error."""


class WriteFailed(CommonError):
    """A write into an output that failed where the output's name is not
    known (a worker writing into the temporary): the reason alone, for the
    run to name its output with."""


def one_line(exc):
    """The message of an exception on one line."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


#: HDF5 reports the error number of a failed system call in its message.
_ERRNO_IN_TEXT = re.compile(r"\berrno = (\d+)")


def write_reason(exc: BaseException, path=None) -> str:
    """Why a file could not be written, in the system's words.

    Parameters
    ----------
    exc : BaseException
        What the writing raised.
    path : path, optional
        The file being written: a full file system there is the reason, but
        for the error number of an HDF5 message. (The netCDF library reports
        a failed write as an "HDF error", a file it could not create on a
        full disk as "Permission denied".)

    Returns
    -------
    str
        The message of the error number of the failed system call (such as
        "No space left on device"), else the exception's message on one line.
    """
    found = _ERRNO_IN_TEXT.search(str(exc))
    if found:
        number: "int | None" = int(found.group(1))
    elif path is not None and _no_space_left(path):
        number = errno.ENOSPC
    else:
        number = getattr(exc, "errno", None)
    return os.strerror(number) if isinstance(number, int) and number > 0 else one_line(exc)


def _no_space_left(path):
    """Whether the file system that holds path has no block left to write."""
    try:
        return os.statvfs(os.path.dirname(os.path.abspath(path))).f_bavail == 0
    except OSError:
        return False
