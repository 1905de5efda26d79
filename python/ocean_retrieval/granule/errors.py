"""The granule command's exception and its one-line messages."""

import errno
import os
import re


class GranuleError(Exception):
    """A granule that cannot be read, retrieved or written: a one-line message."""


class QuicklookError(GranuleError):
    """A quicklook that failed after its product was written; ``summary``
    is the run's summary line."""

    def __init__(self, message, summary):
        super().__init__(message)
        self.summary = summary


class WriteFailed(GranuleError):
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
        number = int(found.group(1))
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
