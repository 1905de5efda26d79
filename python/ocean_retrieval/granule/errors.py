"""The granule command's exception and its one-line messages."""


class GranuleError(Exception):
    """A granule that cannot be read, retrieved or written: a one-line message."""


def one_line(exc):
    """The message of an exception on one line."""
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
