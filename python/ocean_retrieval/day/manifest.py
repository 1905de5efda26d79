"""The manifest of a directory of products: one JSON record a line in
``DIR/manifest.jsonl``, appended (flushed and synced) only once the product
it describes is published, and the lock that keeps a second run out of the
directory while one writes into it.

A record holds the input (path, size, mtime and SHA-256), the product, the
tables' ``lookup_tables_sha256``, the package version, the options that
change the product's values, the summary's counts, the run's start and end
(UTC), and ``status``: ``done``, ``failed`` (with ``reason``, one line) or
``skipped`` (a ``done`` record still matched it).
"""

from __future__ import annotations

import datetime
import errno
import fcntl
import hashlib
import json
import os
from typing import Any, Iterator

from .._errors import CommonError, one_line

MANIFEST_NAME = "manifest.jsonl"
LOCK_NAME = ".manifest.lock"
DONE, FAILED, SKIPPED = "done", "failed", "skipped"
#: What a done record must share with the run for its product to be kept.
MATCHED = ("lookup_tables_sha256", "version", "options")


def utc_now() -> str:
    """The time now, UTC, ISO 8601 to the millisecond."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def _files_of(path: str) -> Iterator[str]:
    """The files of an input: itself, or those of a store, sorted."""
    if not os.path.isdir(path):
        yield path
        return
    for directory, names, files in os.walk(path):
        names.sort()
        for name in sorted(files):
            yield os.path.join(directory, name)


def input_record(path: str) -> dict[str, Any]:
    """{path, size, mtime, sha256} of an input file or store (a store's
    digest is of its files' relative names and bytes, in sorted order)."""
    st = os.stat(path)
    digest = hashlib.sha256()
    size = 0
    for name in _files_of(path):
        if name != path:
            digest.update(os.path.relpath(name, path).encode() + b"\0")
        with open(name, "rb") as f:
            for block in iter(lambda: f.read(1 << 22), b""):
                digest.update(block)
                size += len(block)
    mtime = datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
    return {"path": path, "size": size, "mtime": mtime.isoformat().replace("+00:00", "Z"),
            "sha256": digest.hexdigest()}


class Manifest:
    """The manifest of a directory, locked for this run.

    Parameters
    ----------
    directory : str
        The output directory (existing).

    Raises
    ------
    CommonError
        Another run holds the directory's lock, or the manifest cannot be
        opened for appending.
    """

    def __init__(self, directory: str) -> None:
        self.path = os.path.join(directory, MANIFEST_NAME)
        lock_path = os.path.join(directory, LOCK_NAME)
        self._file: Any = None
        self._lock: int | None = None
        try:
            self._lock = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o644)
        except OSError as exc:
            raise CommonError(f"{lock_path}: cannot open the lock: {one_line(exc)}") from None
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(self._lock)
            self._lock = None
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise CommonError(f"{directory}: another run is writing into it (it holds {lock_path})") from None
            raise CommonError(f"{lock_path}: cannot lock: {one_line(exc)}") from None
        self.records = read_records(self.path)
        try:
            self._file = open(self.path, "a", encoding="utf-8")
            if self._file.tell() and not _ends_a_line(self.path):
                self._file.write("\n")  # after a line cut short: the next record starts a line of its own
        except OSError as exc:
            self.close()
            raise CommonError(f"{self.path}: cannot write: {one_line(exc)}") from None

    def append(self, record: dict[str, Any]) -> None:
        """Appends one record, on disk when this returns."""
        self._file.write(json.dumps(record, sort_keys=False) + "\n")
        self._file.flush()
        os.fsync(self._file.fileno())
        self.records.append(record)

    def done_record(self, product: str, run: dict[str, Any], source: dict[str, Any]) -> dict[str, Any] | None:
        """The last ``done`` record of the product that still holds: the
        same input digest, tables, version and options, the product there."""
        for record in reversed(self.records):
            if record.get("product") != product or record.get("status") != DONE:
                continue
            same = all(record.get(key) == run[key] for key in MATCHED)
            if same and record.get("input", {}).get("sha256") == source["sha256"] and os.path.exists(product):
                return record
            return None
        return None

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        if self._lock is not None:
            os.close(self._lock)  # releases the lock
            self._lock = None

    def __enter__(self) -> "Manifest":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _ends_a_line(path: str) -> bool:
    with open(path, "rb") as f:
        f.seek(-1, os.SEEK_END)
        return f.read(1) == b"\n"


def read_records(path: str) -> list[dict[str, Any]]:
    """The records of a manifest; a line cut short by a run killed while it
    wrote it is left out."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    except OSError as exc:
        raise CommonError(f"{path}: cannot read: {one_line(exc)}") from None
    records = []
    for line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict):
            records.append(record)
    return records
