"""The writers of the product: the netCDF-4 file from this process with the
chunks the workers compressed, the Zarr store's layout the workers fill, and
input granules written whole."""

import os

import numpy as np
import xarray as xr

from . import _core
from ._errors import CommonError, write_reason
from ._files import check_writable_beside, publish, remove_path, temporary_beside, check_output_path, store_kind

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


class NetcdfWriter:
    """The product's netCDF-4 file, written from this process only: defined
    with the netCDF library from the product of the granule's first rows
    and the granule's sizes, then filled chunk by chunk with the chunks the
    workers compressed (HDF5 direct chunk writes)."""

    def __init__(self, path, first, sizes, attrs, chunk_rows, row_dim):
        import netCDF4
        self.path, self.h5, self.datasets = path, None, None
        self.file = netCDF4.Dataset(path, "w", format="NETCDF4")
        try:
            self._define(first, sizes, attrs, chunk_rows, row_dim)
        except BaseException:
            self.abandon()
            raise

    def _define(self, first, sizes, attrs, chunk_rows, row_dim):
        f = self.file
        first = _first_rows_template(first, row_dim)
        full = {dim: sizes.get(dim, size) for dim, size in first.sizes.items()}
        for dim, size in full.items():
            f.createDimension(dim, size)
        self.row_vars = []
        for name, var in first.variables.items():
            encoded = xr.conventions.encode_cf_variable(var, name=name)
            fill = var.encoding.get("_FillValue")
            chunks = row_chunk_shape(var, full, row_dim, chunk_rows)
            v = f.createVariable(name, encoded.dtype, var.dims, zlib=True, complevel=COMPRESSION_LEVEL,
                                 shuffle=True, chunksizes=chunks, fill_value=fill if fill is not None else False)
            v.set_auto_maskandscale(False)
            var_attrs = dict(encoded.attrs)
            var_attrs.pop("_FillValue", None)
            if name in first.data_vars:
                coordinates = _coordinates_attribute(first, name, var)
                if coordinates:
                    var_attrs["coordinates"] = coordinates
            v.setncatts(_text_as_utf8(var_attrs))
            if chunks is None:
                v[...] = encoded.values
            else:
                self.row_vars.append((name, var.dims.index(row_dim)))
        f.setncatts(_text_as_utf8(attrs))

    def write(self, start, stop, chunks):
        """Stores the compressed chunks of rows start..stop as they are; a
        write that fails abandons the file (``abandon``) and raises."""
        try:
            if self.h5 is None:
                import h5py
                _finish(self.path, self.file.sync, self.file.close)
                self.file = None
                self.h5 = h5py.File(self.path, "r+")
                self.datasets = {name: self.h5[name] for name, _ in self.row_vars}
            for name, row_axis in self.row_vars:
                dataset = self.datasets[name]
                offset = tuple(start if axis == row_axis else 0 for axis in range(dataset.ndim))
                dataset.id.write_direct_chunk(offset, chunks[name])
        except BaseException:
            self.abandon()
            raise

    def close(self):
        """Finishes the file; one that cannot be finished is abandoned, and
        the error raised."""
        if self.file is not None:
            file, self.file = self.file, None
            _finish(self.path, file.sync, file.close)
        if self.h5 is not None:
            h5, self.h5, self.datasets = self.h5, None, None
            _finish(self.path, h5.flush, h5.close)

    def abandon(self):
        """Drops the file without finishing it, quietly (its temporary is
        the caller's to remove): after a failed write, or when the run
        failed elsewhere. Idempotent."""
        for handle in (self.file, self.h5):
            if handle is not None:
                _abandon(self.path, handle.close)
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


def define_zarr(path, first, sizes, attrs, chunk_rows, row_dim):
    """Lays out the product's Zarr store from the product of the granule's
    first rows: every variable with its attributes and encoding, written
    at the first rows' size, then the arrays along the row dimension grown
    to the granule's sizes (their chunks are the workers' to store), then
    the metadata consolidated."""
    import zarr
    template = _first_rows_template(first, row_dim)
    template.attrs = attrs
    full = {dim: sizes.get(dim, size) for dim, size in template.sizes.items()}
    template.to_zarr(path, mode="w", consolidated=False, encoding=_zarr_encoding(template, full, chunk_rows, row_dim))
    group = zarr.open_group(path, mode="r+")
    for name, var in template.variables.items():
        if row_dim in var.dims:
            group[name].resize(tuple(full[d] for d in var.dims))
    zarr.consolidate_metadata(path)


def _first_rows_template(first, row_dim):
    """The product's structure with the first rows' own values (no arrays of
    the full size): every variable along the row dimension bare of the
    coordinates it carried, the others as they are, in the written order."""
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
