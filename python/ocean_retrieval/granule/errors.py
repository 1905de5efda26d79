"""The granule command's exceptions."""

from .._errors import GranuleError, WriteFailed, one_line, write_reason

__all__ = ["GranuleError", "QuicklookError", "WriteFailed", "one_line", "write_reason"]


class QuicklookError(GranuleError):
    """A quicklook that failed after its product was written; ``summary``
    is the run's summary line."""

    def __init__(self, message, summary):
        super().__init__(message)
        self.summary = summary


#: The exit status of a run over many granules in which some failed (the
#: others' products written and recorded).
SOME_FAILED = 3
