"""The writers of the product, and of input granules written whole.

A product writer (``product_writer``) has one interface whatever its format:
``define`` lays the product out under a temporary name beside the output,
its ``store_block`` turns each retrieved block of rows into what the writer
stores (where the block was retrieved: a worker, or this process), ``write``
takes that in this process, ``publish`` renames the finished product into
place and ``abort`` removes the temporary. The netCDF-4 writer writes the
file from this process only, with the chunks the workers compressed; the
Zarr writer lays the store out and the workers store their chunks into it.
"""

import contextlib
import errno
import json
import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, Hashable, Iterator, Mapping, Optional, Tuple, Union

import numpy as np
import xarray as xr

from . import _core
from ._errors import CommonError, WriteFailed, write_reason
from ._files import (check_writable_beside, publish, remove_path, temporary_beside, check_output_path, is_zarr_store,
                     store_kind)
from ._signals import raise_if_stopped

#: The netCDF-4 product's deflate level (with the shuffle filter).
COMPRESSION_LEVEL = 1
#: The Zarr stores' compressor (numcodecs.Blosc's arguments): one Blosc frame
#: a chunk, zstd at level 1 on the bit-shuffled elements, in blocks of 256
#: KiB. Blosc carries its shuffle inside the frame, so that every Blosc
#: reader (zarr-python, GDAL's Zarr driver) decodes a chunk with no filter
#: of its own; against the byte shuffle and zlib of the netCDF product it
#: stores 2 % fewer bytes in a third of the time (README).
ZARR_BLOSC = {"cname": "zstd", "clevel": 1, "shuffle": 2, "blocksize": 1 << 18}


def row_chunk_shape(var, sizes, row_dim, chunk_rows):
    """The chunk shape of a variable along the row dimension: chunk_rows
    rows (at most all of them), the whole extent of every other dimension;
    None for a variable not along the row dimension."""
    if row_dim not in var.dims:
        return None
    return tuple(min(chunk_rows, sizes[d]) if d == row_dim else sizes[d] for d in var.dims)


def stored_chunk(values, row_axis, chunk_rows, kind):
    """The stored form of one chunk of rows of a variable, compressed without
    the interpreter lock: the chunk padded to chunk_rows along its row axis,
    then for kind "netcdf" the shuffle and deflate filters of netCDF-4 (one
    zlib stream of the bytes shuffled by element size), for kind "zarr" one
    Blosc frame as ``zarr_codecs``'s compressor writes it."""
    a = np.ascontiguousarray(values)
    if a.shape[row_axis] < chunk_rows:
        pad = list(a.shape)
        pad[row_axis] = chunk_rows - a.shape[row_axis]
        a = np.concatenate([a, np.zeros(pad, dtype=a.dtype)], axis=row_axis)
    if kind == "netcdf":
        return _core.deflate_chunk(a, COMPRESSION_LEVEL)
    return _core.blosc_chunk(a, **ZARR_BLOSC)


def _coordinates_attribute(product, name, var):
    """The auxiliary and scalar coordinates that apply to var (none to a
    coordinate's bounds)."""
    bounds = {str(c.attrs.get("bounds")) for c in product.coords.values()}
    if name in bounds:
        return ""
    names = [n for n, c in product.coords.items() if n not in product.dims and set(c.dims) <= set(var.dims)]
    return " ".join(names)


def _text_as_utf8(attrs):
    """The attributes with text beyond ASCII as UTF-8 bytes: stored as
    characters, as the ASCII texts are (a str would become a string-typed
    attribute)."""
    return {k: v.encode("utf-8") if isinstance(v, str) and not v.isascii() else v for k, v in attrs.items()}


#: A path, as the writers take it.
PathLike = Union[str, "os.PathLike[str]"]
#: A product writer's ``store_block``: (the product of a block of rows, the
#: block's first row) -> what the writer's ``write`` takes of it.
BlockFunction = Callable[[xr.Dataset, int], Any]


class ProductWriter:
    """The product written under a temporary name beside its output, block
    by block, then published under the output's name or aborted; the same
    interface for every format (``product_writer``).

    The steps: ``define`` once, in this process; ``store_block`` on each
    retrieved block, where it was retrieved (it pickles small, for the
    workers of a cluster); ``write`` on each result of ``store_block``, in
    this process and in block order; then ``publish``, or ``abort``.

    Parameters
    ----------
    output : path
        Where the product is published; until then it is written at
        ``temporary`` (``files.temporary_beside(output)``).

    Attributes
    ----------
    store_block : callable or None
        Set by ``define``: ``store_block(block, start)`` turns the product
        of the rows beginning at row ``start`` (a Dataset as
        ``product_dataset`` makes it) into what ``write`` takes.
    """

    #: Whether the product is a directory: the output may replace an
    #: existing Zarr store.
    is_store = False

    def __init__(self, output: PathLike) -> None:
        self.output = os.fspath(output)
        self.temporary = temporary_beside(self.output)
        self.store_block: Optional[BlockFunction] = None

    def define(self, template: xr.Dataset, attrs: Mapping[str, Any], sizes: Mapping[Hashable, int], chunk_rows: int,
               row_dim: Hashable) -> None:
        """Lays the product out at the temporary path.

        Parameters
        ----------
        template : xarray.Dataset
            The product's variables with their dimensions, dtypes,
            attributes and encodings, as ``product_dataset`` makes them: the
            values of the variables not along ``row_dim`` are written as
            they are, those along it give their layout only. A row or none
            of them, in memory (the Zarr writer stores them until the first
            block takes their place).
        attrs : mapping
            The global attributes.
        sizes : mapping of str to int
            The granule's sizes: the product's dimensions of those names
            take them, the others keep the template's.
        chunk_rows : int
            Rows of each chunk of the variables along ``row_dim`` (at most
            all of them), whole along their other dimensions.
        row_dim : str
            The row dimension.

        Raises
        ------
        WriteFailed
            The product cannot be laid out (its temporary is then the
            caller's to remove, with ``abort``).
        """
        full = {dim: sizes.get(dim, size) for dim, size in template.sizes.items()}
        layout = _template_layout(template, row_dim)
        with self._writing():
            self.store_block = self._define(layout, dict(attrs), full, min(chunk_rows, full[row_dim]), row_dim)

    def write(self, start: int, stored: Any) -> None:
        """Takes ``store_block``'s result for the block of rows beginning at
        row start. Raises WriteFailed."""
        with self._writing():
            self._write(start, stored)

    def publish(self) -> None:
        """Finishes the product and renames it into place (``files.publish``:
        an existing output is replaced only then). A signal that came while
        it was finished stops the run before the rename (``Stopped``).
        Raises WriteFailed."""
        with self._writing():
            self._finish()
            raise_if_stopped()
            publish(self.temporary, self.output)

    def abort(self) -> None:
        """Drops the product and removes its temporary, quietly, leaving
        nothing behind; harmless once published, and idempotent. A store
        that workers write into: once no worker writes any more."""
        try:
            self._drop()
        finally:
            remove_path(self.temporary)

    @contextlib.contextmanager
    def _writing(self) -> Iterator[None]:
        """Any error of the block it wraps as WriteFailed, with the reason of
        ``write_reason``."""
        try:
            yield
        except Exception as exc:  # the libraries raise anything from OSError to RuntimeError
            raise WriteFailed(write_reason(exc, self.temporary)) from None

    def _define(self, template: xr.Dataset, attrs: Dict[str, Any], sizes: Dict[Hashable, int], chunk_rows: int,
                row_dim: Hashable) -> BlockFunction:
        raise NotImplementedError

    def _write(self, start: int, stored: Any) -> None:
        pass

    def _finish(self) -> None:
        pass

    def _drop(self) -> None:
        pass


@dataclass(frozen=True)
class NetcdfChunks:
    """The netCDF-4 writer's ``store_block``: each product variable along the
    row dimension of a block as the compressed chunk the file stores
    (``stored_chunk``), by name."""

    row_dim: Hashable
    chunk_rows: int

    def __call__(self, block: xr.Dataset, start: int) -> Dict[Hashable, bytes]:
        return {name: stored_chunk(var.values, var.dims.index(self.row_dim), self.chunk_rows, "netcdf")
                for name, var in block.variables.items() if self.row_dim in var.dims}


class NetcdfWriter(ProductWriter):
    """The product's netCDF-4 file, written from this process only: defined
    with the netCDF library, then filled chunk by chunk with the chunks
    ``store_block`` compressed where each block was retrieved (HDF5 direct
    chunk writes). A file that cannot be written is abandoned
    (``abandon``), never closed again."""

    def __init__(self, output: PathLike) -> None:
        super().__init__(output)
        self.file: Any = None
        self.h5: Any = None
        self.datasets: Optional[Dict[str, Any]] = None
        self.row_vars: list = []

    def _define(self, template, attrs, sizes, chunk_rows, row_dim):
        import netCDF4
        self.file = netCDF4.Dataset(self.temporary, "w", format="NETCDF4")
        try:
            self._define_variables(template, attrs, sizes, chunk_rows, row_dim)
        except BaseException:
            self.abandon()
            raise
        return NetcdfChunks(row_dim, chunk_rows)

    def _define_variables(self, template, attrs, full, chunk_rows, row_dim):
        f = self.file
        for dim, size in full.items():
            f.createDimension(dim, size)
        self.row_vars = []
        for name, var in template.variables.items():
            encoded = xr.conventions.encode_cf_variable(var, name=name)
            fill = var.encoding.get("_FillValue")
            chunks = row_chunk_shape(var, full, row_dim, chunk_rows)
            v = f.createVariable(name, encoded.dtype, var.dims, zlib=True, complevel=COMPRESSION_LEVEL,
                                 shuffle=True, chunksizes=chunks, fill_value=fill if fill is not None else False)
            v.set_auto_maskandscale(False)
            var_attrs = dict(encoded.attrs)
            var_attrs.pop("_FillValue", None)
            if name in template.data_vars:
                coordinates = _coordinates_attribute(template, name, var)
                if coordinates:
                    var_attrs["coordinates"] = coordinates
            v.setncatts(_text_as_utf8(var_attrs))
            if chunks is None:
                v[...] = encoded.values
            else:
                self.row_vars.append((name, var.dims.index(row_dim)))
        f.setncatts(_text_as_utf8(attrs))

    def _write(self, start, chunks):
        """Stores the compressed chunks of the rows from start as they are;
        a write that fails abandons the file and raises."""
        try:
            if self.h5 is None:
                import h5py
                _finish(self.temporary, self.file.sync, self.file.close)
                self.file = None
                self.h5 = h5py.File(self.temporary, "r+")
                self.datasets = {name: self.h5[name] for name, _ in self.row_vars}
            for name, row_axis in self.row_vars:
                dataset = self.datasets[name]
                offset = tuple(start if axis == row_axis else 0 for axis in range(dataset.ndim))
                dataset.id.write_direct_chunk(offset, chunks[name])
        except BaseException:
            self.abandon()
            raise

    def _finish(self):
        """Finishes the file; one that cannot be finished is abandoned, and
        the error raised."""
        if self.file is not None:
            file, self.file = self.file, None
            _finish(self.temporary, file.sync, file.close)
        if self.h5 is not None:
            h5, self.h5, self.datasets = self.h5, None, None
            _finish(self.temporary, h5.flush, h5.close)

    def _drop(self):
        self.abandon()

    def abandon(self) -> None:
        """Drops the file without finishing it, quietly (its temporary is
        left to ``abort`` to remove): after a failed write, or when the run
        failed elsewhere. Idempotent."""
        for handle in (self.file, self.h5):
            if handle is not None:
                _abandon(self.temporary, handle.close)
        self.file = self.h5 = self.datasets = None


def _finish(path, flush, close):
    """Flushes an HDF5 file, then closes it; a file that cannot be flushed
    is abandoned (``_abandon``) and the flush's error raised."""
    try:
        flush()
    except BaseException:
        _abandon(path, close)
        raise
    close()


def _abandon(path, close):
    """Closes an HDF5 file that could not be written, without any of its
    writes failing again, errors suppressed.

    HDF5 (1.10) releases a file whose closing flush fails but keeps its
    identifier, which the library then closes once more, on memory already
    freed, when the interpreter ends: a segmentation fault. Closing must
    therefore never fail: this process's descriptors of the file are first
    pointed at an anonymous file in memory, into which the closing writes
    go and are discarded (nothing the closing needs is read back: the open
    file's metadata is in the library's cache), which frees the space the
    file holds on disk once its name is removed.
    """
    _detach_descriptors(path)
    try:
        close()
    except Exception:
        pass


def _detach_descriptors(path):
    """Points every descriptor this process holds on the file at path at an
    anonymous file in memory (Linux: /proc/self/fd lists them)."""
    try:
        target = os.stat(path)
        descriptors = os.listdir("/proc/self/fd")
    except OSError:
        return
    for name in descriptors:
        try:
            fd = int(name)
            st = os.fstat(fd)
        except (ValueError, OSError):
            continue
        if (st.st_dev, st.st_ino) != (target.st_dev, target.st_ino):
            continue
        memory = os.memfd_create("abandoned", os.MFD_CLOEXEC)
        try:
            os.dup2(memory, fd, inheritable=False)
        finally:
            os.close(memory)


def write_netcdf(ds, path, encoding=None, unlimited_dims=None):
    """Writes the Dataset to a new netCDF-4 file at path, as
    ``Dataset.to_netcdf`` with the netCDF4 engine does, but a file that
    cannot be written is abandoned (``_abandon``) rather than closed, and
    the error raised.

    Parameters
    ----------
    ds : xarray.Dataset
    path : path
    encoding : dict, optional
        Per-variable encoding, as for ``Dataset.to_netcdf``.
    unlimited_dims : sequence of str, optional
        Dimensions to make unlimited, as for ``Dataset.to_netcdf``.
    """
    from xarray.backends import NetCDF4DataStore
    from xarray.backends.common import ArrayWriter
    store = NetCDF4DataStore.open(os.fspath(path), mode="w", format="NETCDF4")
    try:
        writer = ArrayWriter()
        ds.dump_to_store(store, writer=writer, encoding=encoding or {}, unlimited_dims=unlimited_dims)
        writer.sync()
    except BaseException:
        _abandon(path, store.close)
        raise
    _finish(path, store.sync, store.close)


def zarr_codecs(dtype):
    """The Zarr encoding's compressor and filters of an array of dtype: Blosc
    (``ZARR_BLOSC``, the frame shuffling by the element's size) and no
    filter, the form in which ``stored_chunk`` stores a chunk."""
    import numcodecs
    return {"compressor": numcodecs.Blosc(**ZARR_BLOSC), "filters": None}


def _zarr_encoding(template, sizes, chunk_rows, row_dim):
    encoding = {}
    for name, var in template.variables.items():
        enc = zarr_codecs(var.dtype)
        if var.encoding.get("_FillValue") is not None:
            enc["_FillValue"] = var.encoding["_FillValue"]
        chunks = row_chunk_shape(var, sizes, row_dim, chunk_rows)
        if chunks is not None:
            enc["chunks"] = chunks
        encoding[name] = enc
    return encoding


@dataclass(frozen=True)
class ZarrChunks:
    """The Zarr writer's ``store_block``: stores each product variable along
    the row dimension of a block as its chunk of the store at path (a Blosc
    frame, ``stored_chunk``), where the store's array keeps it; returns
    None, leaving ``write`` nothing to do.

    The store's metadata is written already: a chunk goes in as the bytes
    of its key, on whichever worker retrieved the block.
    """

    path: str
    row_dim: Hashable
    chunk_rows: int
    #: The key prefix and the dimension separator of each array along the
    #: row dimension, by name.
    arrays: Mapping[str, Tuple[str, str]]

    def __call__(self, block: xr.Dataset, start: int) -> None:
        from zarr.storage import DirectoryStore
        try:
            if not is_zarr_store(self.path):  # removed by the run that made it
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.path)
            store = DirectoryStore(self.path)
            for name, var in block.variables.items():
                if self.row_dim in var.dims:
                    row_axis = var.dims.index(self.row_dim)
                    store[self._chunk_key(name, row_axis, var.ndim, start)] = stored_chunk(
                        var.values, row_axis, self.chunk_rows, "zarr")
        except Exception as exc:
            raise WriteFailed(write_reason(exc, self.path)) from None

    def _chunk_key(self, name, row_axis, ndim, start):
        """The store key of the chunk of array name that begins at row start
        (chunks of chunk_rows rows, whole along every other dimension)."""
        prefix, separator = self.arrays[name]
        index = [start // self.chunk_rows if axis == row_axis else 0 for axis in range(ndim)]
        return f"{prefix}/{separator.join(map(str, index))}"


class ZarrWriter(ProductWriter):
    """The product's Zarr store: laid out from this process (every variable
    with its attributes and encoding, the arrays along the row dimension at
    the granule's size, the metadata consolidated), its chunks then stored
    by ``store_block`` where each block was retrieved."""

    is_store = True

    def _define(self, template, attrs, sizes, chunk_rows, row_dim):
        """The template written at its own size, then the arrays along the
        row dimension grown to the granule's."""
        import zarr
        template.attrs = attrs
        template.to_zarr(self.temporary, mode="w", consolidated=False,
                         encoding=_zarr_encoding(template, sizes, chunk_rows, row_dim))
        group = zarr.open_group(self.temporary, mode="r+")
        arrays = {}
        for name, var in template.variables.items():
            if row_dim in var.dims:
                array = group[name]
                array.resize(tuple(sizes[d] for d in var.dims))
                arrays[name] = _chunk_layout(array)
        zarr.consolidate_metadata(self.temporary)
        return ZarrChunks(self.temporary, row_dim, chunk_rows, arrays)


def _chunk_layout(array):
    """(key prefix, dimension separator) of the chunks of a Zarr array, from
    its metadata."""
    meta = json.loads(array.store[f"{array.path}/.zarray"])
    return array.path, meta.get("dimension_separator") or "."


#: The product writers by store kind (``files.store_kind``).
PRODUCT_WRITERS: Dict[str, Callable[[PathLike], ProductWriter]] = {"netcdf": NetcdfWriter, "zarr": ZarrWriter}


def product_writer(kind: str, output: PathLike) -> ProductWriter:
    """The writer of the product at output.

    Parameters
    ----------
    kind : str
        "netcdf" or "zarr", as ``files.store_kind`` tells it from the
        output's suffix.
    output : path
        Where the product is published.

    Returns
    -------
    ProductWriter
        Nothing is written before its ``define``.
    """
    return PRODUCT_WRITERS[kind](output)


def _template_layout(first, row_dim):
    """The product's structure from its template (no rows, or a few; no
    arrays of the full size): every variable along the row dimension bare of
    the coordinates it carried, the others as they are, in the written
    order."""
    def bare(var):
        if row_dim not in var.dims:
            return var
        out = xr.DataArray(var.variable.data, dims=var.dims, attrs=var.attrs)
        out.encoding = dict(var.encoding)
        return out

    data = {name: bare(var) for name, var in first.data_vars.items()}
    coords = {name: bare(var) for name, var in first.coords.items()}
    return xr.Dataset(data, coords=coords, attrs=first.attrs)


def write_granule(ds, path, chunk_rows=64):
    """Writes an input granule (compressed, chunks of chunk_rows rows) to a
    netCDF-4 file or a Zarr store, by suffix, under a temporary name
    renamed into place."""
    kind = store_kind(path)
    check_output_path(path, None, what="OUTPUT", zarr_allowed=kind == "zarr")
    check_writable_beside(path)
    temporary = temporary_beside(path)
    remove_path(temporary)
    encoding = {}
    for name, var in ds.variables.items():
        chunks = tuple(min(chunk_rows, var.sizes[d]) if d == "y" else var.sizes[d] for d in var.dims)
        if kind == "netcdf":
            encoding[name] = {"zlib": True, "complevel": COMPRESSION_LEVEL, "shuffle": True,
                              "_FillValue": var.encoding.get("_FillValue")}
            if "y" in var.dims:
                encoding[name]["chunksizes"] = chunks
        else:  # Zarr takes the fill value from the variable's own encoding
            encoding[name] = zarr_codecs(var.dtype)
            if "y" in var.dims:
                encoding[name]["chunks"] = chunks
    try:
        if kind == "netcdf":
            write_netcdf(ds, temporary, encoding)
        else:
            ds.to_zarr(temporary, mode="w", encoding=encoding)
        publish(temporary, path)
    except Exception as exc:  # the backends raise anything from OSError to ValueError
        raise CommonError(f"{path}: cannot write: {write_reason(exc, temporary)}") from None
    finally:
        remove_path(temporary)
