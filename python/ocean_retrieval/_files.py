"""Paths, stores and files: the kind of store a path names, opening granules
and products, refusing outputs that would destroy other data, temporaries
beside the output and their publication.

A temporary is named ``.NAME.ocean_retrieval_granule-tmp.HOST.PID`` (NAME the
output's file name, HOST this machine's name, PID the run's process id), with
``.png`` after it for a quicklook and ``.old`` for an earlier output being
replaced. A run removes the leftovers of NAME that processes of this host
which no longer exist have left; a leftover of another host may belong to a
run still writing on shared storage and is never touched.
"""

import os
import re
import shutil
import socket

import xarray as xr

from ._errors import CommonError, one_line


def store_kind(path):
    """"netcdf" or "zarr", by the suffix of path."""
    name = os.fspath(path).rstrip("/").lower()
    if name.endswith(".nc"):
        return "netcdf"
    if name.endswith(".zarr"):
        return "zarr"
    raise CommonError(f"{path}: a netCDF-4 file (.nc) or a Zarr store (.zarr) is needed")


#: The HDF5 chunk cache of each variable of a netCDF granule, bytes. The
#: library's 16 MiB keeps up to that much of every variable decompressed in
#: every process that reads it, which made memory grow with the granule;
#: chunks of rows are read in order and once, so a few chunks are enough.
INPUT_CHUNK_CACHE_BYTES = 4 << 20


def limit_input_chunk_cache() -> None:
    """Makes INPUT_CHUNK_CACHE_BYTES the netCDF library's chunk cache of
    each variable of the files this process opens from now on."""
    import netCDF4
    _, elements, preemption = netCDF4.get_chunk_cache()
    netCDF4.set_chunk_cache(INPUT_CHUNK_CACHE_BYTES, elements, preemption)


def open_granule(path):
    """The granule at path, opened lazily (times left as stored); a netCDF
    granule with a chunk cache of INPUT_CHUNK_CACHE_BYTES per variable (the
    netCDF library's default for the files this process opens from then
    on)."""
    kind = store_kind(path)
    if not os.path.exists(path):
        raise CommonError(f"{path}: no such file or store")
    try:
        if kind == "netcdf":
            limit_input_chunk_cache()
            return xr.open_dataset(path, engine="netcdf4", decode_times=False, chunks=None, cache=False)
        return xr.open_zarr(path, decode_times=False, chunks=None)
    except Exception as exc:  # the backends raise anything from OSError to KeyError
        raise CommonError(f"{path}: cannot read: {one_line(exc)}") from None


#: The files of a Zarr store rewritten whenever the store is: its
#: consolidated metadata (Zarr 2, Zarr 3).
STORE_METADATA = (".zmetadata", "zarr.json")


def _stat_identity(name, path):
    st = os.stat(path)
    return (name, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def input_identity(path):
    """What tells the input at path from another put in its place and from
    itself rewritten: (host, files), files the (name, device, inode, size,
    mtime_ns) of the file, and for a directory (a Zarr store) those of its
    consolidated metadata too, where present; None when path names nothing.

    A run records it before it first reads the input and compares it, with
    ``is_unchanged``, after each read: a difference means that blocks may
    come from another file than the one described.
    """
    try:
        files = (_stat_identity("", path),)
    except OSError:
        return None
    if os.path.isdir(path):
        for name in STORE_METADATA:
            try:
                files += (_stat_identity(name, os.path.join(path, name)),)
            except OSError:
                pass
    return _host(), files


def is_unchanged(path, identity):
    """Whether the input at path still has the input_identity recorded. On
    another host than the one that recorded it, the device numbers are left
    out: each host numbers the devices of a shared file system its own way,
    the inodes are the file system's."""
    now = input_identity(path)
    if now is None or identity is None:
        return now == identity
    if now[0] == identity[0]:
        return now == identity

    def without_devices(files):
        return tuple(f[:1] + f[2:] for f in files)

    return without_devices(now[1]) == without_devices(identity[1])


TEMPORARY_MARKER = ".ocean_retrieval_granule-tmp."
_LEFTOVER_TAIL = re.compile(r"(\d+)(?:\.png)?(?:\.old)?")


def _host():
    return socket.gethostname().replace(os.sep, "_") or "localhost"


def _temporary_prefix(path):
    """(directory, the name of path's temporaries up to the process id)."""
    directory, name = os.path.split(_published_path(path))
    return directory, f".{name}{TEMPORARY_MARKER}{_host()}."


def temporary_beside(path):
    directory, prefix = _temporary_prefix(path)
    return os.path.join(directory, f"{prefix}{os.getpid()}")


def _process_exists(pid):
    """Whether a process of that id may exist (True when it cannot be told)."""
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):
        return True
    return True


def remove_leftovers(path):
    """Removes the temporaries of path left on this host by this process or
    by processes that no longer exist; those of live processes and of other
    hosts stay."""
    directory, prefix = _temporary_prefix(path)
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    for entry in entries:
        tail = _LEFTOVER_TAIL.fullmatch(entry[len(prefix):]) if entry.startswith(prefix) else None
        if tail is None:
            continue
        pid = int(tail.group(1))
        if pid == os.getpid() or not _process_exists(pid):
            remove_path(os.path.join(directory, entry))


def remove_path(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except OSError:
            pass


def publish(temporary, path):
    """Renames the finished temporary output into place; an existing output
    is replaced only once the new one is complete."""
    path = _published_path(path)
    if not os.path.lexists(path):
        os.rename(temporary, path)
        return
    if os.path.isfile(temporary) and not os.path.isdir(path):
        os.replace(temporary, path)
        return
    old = temporary + ".old"
    os.rename(path, old)
    try:
        os.rename(temporary, path)
    except OSError:
        os.rename(old, path)
        raise
    remove_path(old)




def is_zarr_store(path):
    """Whether the directory at path holds a Zarr store's metadata."""
    return any(os.path.isfile(os.path.join(path, name)) for name in (".zgroup", ".zarray", "zarr.json"))


def _published_path(path):
    """Where the output at path is written: a symbolic link is written
    through to the file it names, and stays a link."""
    path = os.path.abspath(os.fspath(path).rstrip("/"))
    return os.path.realpath(path) if os.path.islink(path) else path


def _inside(path, directory):
    """Whether path is directory itself or lies inside it (both resolved)."""
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def _same_place(a, b):
    """Whether paths a and b name one file or store, by any path or link,
    whether or not it exists yet (a hard link counts once both exist)."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _overlap(target, other):
    """How the output at target would touch the existing data at other:
    "is" (the same), "inside" (target lies in the store at other), "holds"
    (other lies in the store at target), or None."""
    if _same_place(target, other):
        return "is"
    if os.path.isdir(other) and _inside(target, other):
        return "inside"
    if os.path.isdir(target) and _inside(other, target):
        return "holds"
    return None


_OVERLAP_TEXT = {"is": "is", "inside": "lies inside", "holds": "holds"}


def check_outputs(outputs, inputs=()):
    """Refuses, before any work, outputs that would destroy something other
    than an earlier output of their own.

    Parameters
    ----------
    outputs : sequence of (path, str, bool)
        Each output: its path, what it is ("OUTPUT", "the quicklook", ...)
        and whether it may replace an existing Zarr store.
    inputs : sequence of path
        The inputs of the run.

    Raises
    ------
    CommonError
        An output that is an existing directory (but a Zarr store where
        allowed); an output that is an input, lies inside an input's store
        or is a store holding an input; two outputs that are one file or
        one inside the other. Paths are compared resolved, by any path or
        link, whether or not the output exists.
    """
    seen = []
    for path, what, zarr_allowed in outputs:
        target = _published_path(path)
        if os.path.isdir(target) and not (zarr_allowed and is_zarr_store(target)):
            kind = "an existing directory, not a Zarr store" if zarr_allowed else "an existing directory"
            raise CommonError(f"{path}: {what} is {kind}; refusing to replace it")
        for source in inputs:
            overlap = _overlap(target, os.fspath(source))
            if overlap is not None:
                raise CommonError(f"{path}: {what} {_OVERLAP_TEXT[overlap]} the input {source}; "
                                   "refusing to replace it")
        for earlier, earlier_what in seen:
            overlap = _overlap(target, earlier)
            if overlap is not None:
                raise CommonError(f"{path}: {what} {_OVERLAP_TEXT[overlap]} {earlier_what}; refusing to replace it")
        seen.append((target, what))


def check_output_path(path, input_path, *, what, zarr_allowed):
    """``check_outputs`` of one output and at most one input."""
    check_outputs([(path, what, zarr_allowed)], [] if input_path is None else [input_path])


def check_writable_beside(path):
    directory = os.path.dirname(_published_path(path))
    if not os.path.isdir(directory):
        raise CommonError(f"{path}: cannot write: no directory {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise CommonError(f"{path}: cannot write: directory {directory} is not writable")




def open_product(path):
    """A written product, opened with xarray."""
    kind = store_kind(path)
    try:
        if kind == "netcdf":
            return xr.open_dataset(path, engine="netcdf4", decode_times=False)
        return xr.open_zarr(path, decode_times=False)
    except Exception as exc:
        raise CommonError(f"{path}: cannot read: {one_line(exc)}") from None
