"""The granule command's exception and its one-line messages."""


class GranuleError(Exception):
    """A granule that cannot be read, retrieved or written: a one-line message."""


class QuicklookError(GranuleError):
    """A quicklook that failed after its product was written; ``summary``
    is the run's summary line."""

    def __init__(self, message, summary):
        super().__init__(message)
        self.summary = summary


def one_line(exc):
    """The message of an exception on one line."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
