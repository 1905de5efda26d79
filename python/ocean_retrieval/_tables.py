"""Lookup tables, loaded once per process and directory, with the
fingerprint of their files."""

from __future__ import annotations

import hashlib
import os
import threading
from typing import NoReturn

from . import _core
from ._errors import TableError

#: (size, mtime_ns, inode) of each table file, in reading order.
Signature = tuple[tuple[int, int, int], ...]

# Absolute directory -> (signature of its eight files, Tables).
_loaded: dict[str, tuple[Signature, Tables]] = {}
_lock = threading.Lock()


def _signature(directory: str) -> Signature | None:
    """(size, mtime_ns, inode) of each table file, or None when one is missing."""
    signature = []
    for name in _core.table_file_names():
        try:
            st = os.stat(os.path.join(directory, name))
        except OSError:
            return None
        signature.append((st.st_size, st.st_mtime_ns, st.st_ino))
    return tuple(signature)


def _file_digest(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _changed(directory: str, detail: str) -> TableError:
    return TableError(f"{directory}: the tables changed since they were loaded ({detail})", "changed", directory)


class Tables:
    """The eight lookup tables of a directory, loaded into memory (about
    17.5 MB, read-only, shared by threads); made by ``load_tables``.

    ``path``
        The absolute path of the table directory.
    ``sha256``
        {file name: SHA-256 hex digest of its bytes} of the eight files, in
        reading order: the fingerprint of the tables. Computed from the
        files the first time it is asked for (or the handle is pickled),
        once per handle; a ``TableError`` (kind ``"changed"``) if a file was
        replaced or modified since the load, since the digest would then
        describe other tables than the loaded ones.

    A ``Tables`` pickles as its path and fingerprint (see ``load_tables``).
    """

    __slots__ = ("_handle", "_path", "_signature", "_sha256", "_lock")

    def __init__(self, handle: _core.TablesHandle, path: str, signature: Signature | None) -> None:
        self._handle = handle
        self._path = path
        self._signature = signature
        self._sha256: dict[str, str] | None = None
        self._lock = threading.Lock()

    @property
    def path(self) -> str:
        return self._path

    @property
    def sha256(self) -> dict[str, str]:
        with self._lock:
            if self._sha256 is None:
                self._sha256 = self._fingerprint()
            return dict(self._sha256)

    def _fingerprint(self) -> dict[str, str]:
        directory = self._path
        if self._signature is None or _signature(directory) != self._signature:
            raise _changed(directory, "a file is not the one that was read")
        digests = {name: _file_digest(os.path.join(directory, name)) for name in _core.table_file_names()}
        if _signature(directory) != self._signature:
            raise _changed(directory, "a file changed while its digest was taken")
        return digests

    def __reduce__(self) -> tuple[object, tuple[str, dict[str, str]]]:
        return (tables_from_pickle, (self._path, self.sha256))

    def __repr__(self) -> str:
        return f"ocean_retrieval.Tables({self._path!r})"


def load_tables(path: str | bytes | os.PathLike) -> Tables:
    """The eight lookup tables of the directory ``path``, as a ``Tables``.

    The files are read once per process and directory: a second call for the
    same directory returns the same object as long as none of the eight files
    has changed (size, modification time and inode compared); a changed file
    makes the next call read the tables again. The object is read-only and
    may be shared by threads.

    A ``Tables`` object pickles as its absolute directory path and the
    SHA-256 digests of its eight files (``Tables.sha256``), so that a task
    sent to another process (a Dask worker) loads the tables there once,
    from the same path, instead of carrying 17 MB. The process that unpickles
    it compares the digests of the files it loaded with the pickled ones:
    where the files cannot be loaded, or their digests differ (the tables
    changed), unpickling gives an ``UnloadedTables`` that raises the
    ``TableError`` when used (so that a Dask task fails with it, rather than
    the worker that receives the task); the tables changed is kind
    ``"changed"``. In the process that loaded them, the tables stay usable
    after their files are gone.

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
        tables = Tables(_core.load_tables(os.fsencode(given)), directory, signature)
        if signature is not None:
            _loaded[directory] = (signature, tables)
        return tables


class UnloadedTables:
    """Tables that could not be loaded where they were unpickled, or whose
    files changed: using them raises the ``TableError``."""

    def __init__(self, path: str, error: TableError, sha256: dict[str, str] | None = None) -> None:
        self.path = path
        self.error = error
        self.sha256 = sha256

    def raise_error(self) -> NoReturn:
        raise TableError(*self.error.__reduce__()[1])

    def __reduce__(self) -> tuple[object, tuple[str, dict[str, str] | None]]:
        return (tables_from_pickle, (self.path, self.sha256))

    def __repr__(self) -> str:
        return f"ocean_retrieval.UnloadedTables({self.path!r}: {self.error})"


def tables_from_pickle(path: str, sha256: dict[str, str] | None = None) -> Tables | UnloadedTables:
    """Unpickles a ``Tables``: loads the tables of path and checks their
    fingerprint against ``sha256``, or gives an ``UnloadedTables`` holding
    the failure."""
    try:
        tables = load_tables(path)
        if sha256 is not None:
            found = tables.sha256
            if found != sha256:
                differ = ", ".join(name for name in sha256 if found.get(name) != sha256[name])
                raise _changed(path, f"SHA-256 of {differ} differs from the pickled handle's")
        return tables
    except TableError as e:
        return UnloadedTables(path, e, sha256)
