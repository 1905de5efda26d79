"""Lookup tables, loaded once per process and directory."""

import os
import threading

from . import _core
from ._errors import TableError

Tables = _core.Tables

# Absolute directory -> (signature of its eight files, Tables).
_loaded = {}
_lock = threading.Lock()


def _signature(directory):
    """(size, mtime_ns, inode) of each table file, or None when one is missing."""
    signature = []
    for name in _core.table_file_names():
        try:
            st = os.stat(os.path.join(directory, name))
        except OSError:
            return None
        signature.append((st.st_size, st.st_mtime_ns, st.st_ino))
    return tuple(signature)


def load_tables(path):
    """The eight lookup tables of the directory ``path``, as a ``Tables``.

    The files are read once per process and directory: a second call for the
    same directory returns the same object as long as none of the eight files
    has changed (size, modification time and inode compared); a changed file
    makes the next call read the tables again. The object is read-only and
    may be shared by threads.

    A ``Tables`` object pickles as its absolute directory path, so that a
    task sent to another process (a Dask worker) loads the tables there once,
    from the same path, instead of carrying 17 MB. Where the files cannot be
    loaded, unpickling gives an ``UnloadedTables`` that raises the
    ``TableError`` when used (so that a Dask task fails with it, rather than
    the worker that receives the task). In the process that loaded them,
    the tables stay usable after their files are gone.

    Raises ``TableError`` (an ``OSError``) on the first file that fails to
    load, with the programs' one-line diagnostic (naming the file under
    ``path`` as given).
    """
    given = os.fspath(path)
    if isinstance(given, bytes):
        given = os.fsdecode(given)
    directory = os.path.abspath(given)
    with _lock:
        signature = _signature(directory)
        known = _loaded.get(directory)
        if known is not None and signature is not None and known[0] == signature:
            return known[1]
        _loaded.pop(directory, None)
        tables = _core.load_tables(os.fsencode(given), os.fsencode(directory))
        if signature is not None:
            _loaded[directory] = (signature, tables)
        return tables


class UnloadedTables:
    """Tables that could not be loaded where they were unpickled: using them
    raises the ``TableError`` of the load."""

    def __init__(self, path, error):
        self.path = path
        self.error = error

    def raise_error(self):
        raise TableError(*self.error.__reduce__()[1])

    def __reduce__(self):
        return (tables_from_pickle, (self.path,))

    def __repr__(self):
        return f"ocean_retrieval.UnloadedTables({self.path!r}: {self.error})"


def tables_from_pickle(path):
    """Unpickles a ``Tables``: loads the tables of path, or gives an
    ``UnloadedTables`` holding the failure."""
    try:
        return load_tables(path)
    except TableError as e:
        return UnloadedTables(path, e)
