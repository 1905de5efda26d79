"""The run on a cluster: the granule cut into chunks of rows, each retrieved
where the scheduler puts it, the product written in block order, and the
summary line."""

import os
import sys
import threading
import time

import numpy as np

from .._codes import CodeCounts
from .._cores import available_cores
from .._dataset import ensemble_attributes
from .._cluster import connect_scheduler, start_local_cluster
from .._errors import RetrievalCancelled
from .._retrieve import NO_ENSEMBLE, Cancellation, cancelled_by
from .._tables import load_tables
from .errors import GranuleError, QuicklookError, WriteFailed, one_line, write_reason
from .._files import (check_writable_beside, publish, remove_path, temporary_beside, check_outputs, open_granule,
                    open_product, remove_leftovers, store_kind, input_identity, is_unchanged, is_zarr_store)
from .inputs import read_inputs
from .schema import ALWAYS_WRITTEN, PRODUCT_SUFFIXES, chosen_variables, default_product_name, global_attributes, \
    granule_extent, neighbour_rows, product_dataset, product_template
from .._signals import raise_if_stopped
from .._writers import product_writer
from .._screening import NO_SCREENING, ScreeningSettings, flag_counts
from .screening import RunScreening, prepare_screening

PROGRAM = "ocean-retrieval-granule"

#: Pixels per chunk when --chunks is not given.
DEFAULT_CHUNK_PIXELS = 32768
#: Threads of each worker process of the default local cluster: the
#: retrieval and the compression release the interpreter lock, so a few
#: processes of several threads share one import of the stack and one table
#: load each.
DEFAULT_THREADS_PER_WORKER = 5


_granules: dict = {}  # (path, input_identity) -> Dataset, per process
#: The netCDF and HDF5 libraries are not thread-safe: a worker's threads
#: open and read the granule one at a time (the retrieval runs unlocked).
_input_lock = threading.Lock()


def check_unchanged(path, identity):
    """Raises GranuleError when the granule at path no longer has the
    input_identity the run recorded at its start (replaced, rewritten or
    removed since): its blocks would mix two files."""
    if not is_unchanged(path, identity):
        raise GranuleError(f"{path}: changed while the granule command was reading it; no product written")


def _granule_in_process(path, identity):
    check_unchanged(path, identity)
    key = (path, identity)
    ds = _granules.get(key)
    if ds is None:
        _granules.clear()
        ds = open_granule(path)
        _granules[key] = ds
    return ds


def _block_product(input_path, identity, inputs, start, stop, tables, threads, time_bounds, ensemble, variables,
                   screening=None):
    """(product, row dimension, pixels with missing geometry or wind) of rows
    start..stop of the granule, whose ``Inputs`` the run read at its start;
    the geolocation of the rows on either side is read too, for the corners
    of the block's edge pixels, and with a ``RunScreening`` the rows its
    neighbourhood tests need (``block_screening``)."""
    with _input_lock:
        granule = _granule_in_process(input_path, identity)
        row_dim = inputs.row_dim
        try:
            block = inputs.rows(granule, start, stop).load()
            neighbours = neighbour_rows(granule, start, stop, inputs=inputs)
            flags = block_screening(screening, granule, inputs, block, start, stop)
        except Exception as exc:
            check_unchanged(input_path, identity)  # a read that failed on a granule rewritten meanwhile
            first, last = max(0, start - 1), min(granule.sizes[row_dim], stop + 1) - 1
            raise GranuleError(f"{input_path}: cannot read rows {first}-{last}: {one_line(exc)}") from None
        check_unchanged(input_path, identity)  # rewritten in place while the block was read
    product = product_dataset(block, tables, threads=threads, time_bounds=time_bounds, ensemble=ensemble,
                              neighbours=neighbours, variables=variables, inputs=inputs, screening=flags)
    return product, row_dim, inputs.missing_geometry_or_wind(block)


def block_screening(screening: "RunScreening | None", granule, inputs, block, start, stop):
    """``pixel_screening`` of rows start..stop (a DataArray on the pixel
    dimensions with the variable's run attributes), or None for a run that
    screens nothing."""
    if screening is None:
        return None
    import xarray as xr
    flags = screening.block_flags(granule, inputs, block, start, stop)
    return xr.DataArray(flags, dims=inputs.pixel_dims, attrs=screening.attributes())


def _counts(product, missing):
    counts = CodeCounts.of(product["error_code"].values, product["retrieval_performed"].values)
    counts.missing_inputs = missing
    if "pixel_screening" in product:
        counts.screened = flag_counts(product["pixel_screening"].values)
    return counts


def retrieve_block(store_block, input_path, identity, inputs, start, stop, tables, threads, time_bounds,
                   ensemble, variables, screening=None):
    """(what the product stores of rows start..stop, the counts): the rows
    retrieved, then handed to the product writer's ``store_block`` where
    they were retrieved (a worker, or this process)."""
    product, _, missing = _block_product(input_path, identity, inputs, start, stop, tables, threads, time_bounds,
                                         ensemble, variables, screening)
    return store_block(product, start), _counts(product, missing)


class Progress:
    """A progress bar on standard error, drawn only on a terminal."""

    def __init__(self, total, stream=None):
        self.total, self.done, self.t0 = total, 0, time.monotonic()
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()

    def step(self):
        self.done += 1
        if not self.shown:
            return
        width = 40
        filled = width * self.done // max(self.total, 1)
        self.stream.write(f"\r[{'#' * filled}{' ' * (width - filled)}] | {100 * self.done // max(self.total, 1):3d}% "
                          f"Completed | {self.done}/{self.total} chunks | {time.monotonic() - self.t0:.1f}s")
        self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _run_blocks(submit, nblocks, window, on_result):
    """Submits blocks 0..nblocks-1, at most window at a time, and hands each
    result to on_result in block order."""
    pending = []
    progress = Progress(nblocks)
    try:
        following = 0
        while following < nblocks or pending:
            while following < nblocks and len(pending) < window:
                pending.append((following, submit(following)))
                following += 1
            index, future = pending.pop(0)
            on_result(index, future.result())
            progress.step()
            raise_if_stopped()
    except BaseException:
        for _, future in pending:
            future.cancel()
        raise
    finally:
        progress.close()


def _cancellable(cancellation, function, *args):
    """function(*args) with its retrievals stopped by cancellation."""
    with cancelled_by(cancellation):
        return function(*args)


def _on_worker(function, *args):
    """function(*args) on a worker of a cluster: the block whose retrieval a
    closing worker refused goes to another worker, as the block of a worker
    that dies does."""
    try:
        return function(*args)
    except RetrievalCancelled:
        from distributed import Reschedule
        raise Reschedule() from None


class _Immediate:
    """A finished block computed with Dask's threaded scheduler; its
    retrievals stop when cancellation is cancelled (the thread that runs
    them is not this one)."""

    def __init__(self, cancellation, function, *args):
        import dask
        (self.value,) = dask.compute(dask.delayed(_cancellable, pure=False)(cancellation, function, *args),
                                     scheduler="threads")

    def result(self):
        return self.value

    def cancel(self):
        pass


def summary_line(counts, output, seconds):
    """The run's line on standard output: pixels, retrieved, screened out
    (in a run that screens), missing geometry or wind, codes, time."""
    return (f"{output}: {counts.pixels} pixels, {counts.retrieved} retrieved, {screened_text(counts)}"
            f"{counts.missing_inputs} with missing geometry or wind; codes {counts.codes_text()}; {seconds:.1f} s")


def screened_text(counts) -> str:
    """"N screened out (land n, coast n, cloud n, next to a cloud n), " of
    a run that screens, where the pixels carrying each reason are counted;
    "" for one that does not."""
    screened = counts.screened
    if not screened:
        return ""
    cloud = screened["cloud_input"] + screened["cloud_variability"] + screened["cloud_brightness"]
    return (f"{screened['masked']} screened out (land {screened['land']}, coast {screened['coast']}, cloud tests "
            f"{cloud}, next to a cloud {screened['cloud_adjacent']}), ")


def default_layout(cores):
    """(processes, threads per process) of the default local cluster on
    `cores` cores: about DEFAULT_THREADS_PER_WORKER threads in each process,
    every core a thread."""
    processes = max(1, round(cores / DEFAULT_THREADS_PER_WORKER))
    return processes, max(1, cores // processes)


def connect(scheduler=None, workers=None, threads=None):
    """(client, cluster, threads per block): a Client of the scheduler at the
    address, else of a new local cluster of `workers` processes of `threads`
    threads each (default ``default_layout`` of the cores; `workers` alone:
    one thread each), one block per thread; (None, None, None) for
    workers == 0, Dask's threaded scheduler in this process."""
    if scheduler:
        return connect_scheduler(scheduler), None, 1
    if workers == 0:
        return None, None, None
    if workers:
        n, per_worker = workers, threads or 1
    else:
        n, per_worker = default_layout(available_cores())
        if threads:
            n, per_worker = max(1, available_cores() // threads), threads
    client, cluster = start_local_cluster(n, per_worker)
    return client, cluster, 1


def _default_chunk_rows(sizes, pixel_dims, slots):
    """Rows of about DEFAULT_CHUNK_PIXELS pixels, fewer where that would give
    less than four chunks to each of the cluster's slots."""
    per_row = int(np.prod([sizes[d] for d in pixel_dims[1:]], dtype=np.int64))
    rows = sizes[pixel_dims[0]]
    return max(1, min(DEFAULT_CHUNK_PIXELS // max(per_row, 1), -(-rows // (4 * slots))))


class RunSummary(str):
    """The summary line of a run (``summary_line``), with the path of the
    product it wrote as ``output``: OUTPUT, or the product's default name
    in the directory OUTPUT."""

    output: str

    def __new__(cls, line: str, output: str) -> "RunSummary":
        summary = super().__new__(cls, line)
        summary.output = output
        return summary


def is_output_directory(path) -> bool:
    """Whether OUTPUT at path (through a link) is an existing directory that
    is not a Zarr store: the product is then written into it under its
    default name (``default_product_name``)."""
    return os.path.isdir(path) and not is_zarr_store(path)


def _output_kind(output_path, output_format):
    """The kind of a file or store OUTPUT, by its suffix, which a given
    output_format must agree with."""
    kind = store_kind(output_path)
    if output_format is not None and output_format != kind:
        named = "a netCDF-4 file (.nc)" if kind == "netcdf" else "a Zarr store (.zarr)"
        raise GranuleError(f"--format {output_format}: OUTPUT {output_path} names {named}; --format chooses the "
                           "format of a product written into a directory")
    return kind


def _extent(needed, inputs, input_path):
    """granule_extent of the needed variables, its errors naming the input."""
    try:
        return granule_extent(needed, inputs=inputs)
    except GranuleError as exc:
        raise GranuleError(f"{input_path}: {exc}") from None
    except Exception as exc:
        raise GranuleError(f"{input_path}: cannot read: {one_line(exc)}") from None


def run(input_path: "str | os.PathLike", output_path: "str | os.PathLike", *,
        tables_dir: "str | os.PathLike" = ".", scheduler: "str | None" = None, workers: "int | None" = None,
        threads: "int | None" = None, chunk_rows: "int | None" = None, quicklook: "str | os.PathLike | None" = None,
        command_line: "str | None" = None, ensemble=NO_ENSEMBLE,
        variables: "list[str] | tuple[str, ...] | None" = None, output_format: "str | None" = None,
        screening: ScreeningSettings = NO_SCREENING) -> RunSummary:
    """Retrieves the granule at input_path into the product at output_path;
    returns the summary line (a ``RunSummary``). ``ensemble``
    (``EnsembleSettings``): the noise ensemble's variables in the product,
    its settings in the global attributes. ``variables``: the product
    variables to write (``chosen_variables``; default all), named in the
    global attribute ``variable_subset``. An output_path that is an existing
    directory, not a Zarr store, gets the product under its default name
    (``default_product_name``), a ``output_format`` ("netcdf", the default,
    or "zarr") product; a file or store output_path is of the kind of its
    suffix, which output_format, if given, must agree with. ``screening``
    (``ScreeningSettings``): the land mask and cloud screen; with them, or
    with a granule carrying its own land or cloud mask, the screened pixels
    are not retrieved and the product gains ``pixel_screening``. Raises
    GranuleError; leaves no output behind then (an existing output stays as
    it was), but for QuicklookError: the product was written, its quicklook
    failed."""
    t0 = time.monotonic()
    if variables is not None:
        variables = chosen_variables(variables, ensemble=ensemble.members > 0)
    if output_format is not None and output_format not in PRODUCT_SUFFIXES:
        raise GranuleError(f"--format {output_format}: one of {', '.join(PRODUCT_SUFFIXES)} is needed")
    into_directory = is_output_directory(output_path)
    if not into_directory:
        out_kind = _output_kind(output_path, output_format)
    store_kind(input_path)
    input_path = os.path.abspath(input_path)
    try:
        tables = load_tables(tables_dir)
    except OSError as exc:
        raise GranuleError(one_line(exc)) from None
    identity = input_identity(input_path)  # before the first read
    granule = open_granule(input_path)
    try:
        inputs = read_inputs(granule)
    except GranuleError as exc:
        raise GranuleError(f"{input_path}: {exc}") from None
    needed, pixel_dims = inputs.needed(granule), inputs.pixel_dims
    sizes = dict(needed.sizes)
    empty = [f"{d}: 0" for d in pixel_dims if sizes[d] == 0]
    if empty:
        raise GranuleError(f"{input_path}: the granule has no pixels ({', '.join(empty)}); nothing to retrieve")
    extent = None
    if into_directory:
        extent = _extent(needed, inputs, input_path)
        try:
            name = default_product_name(granule.attrs, extent, output_format or "netcdf")
        except GranuleError as exc:
            raise GranuleError(f"{output_path}: a directory: {exc}") from None
        output_path = os.path.join(output_path, name)
        out_kind = store_kind(output_path)
    writer = product_writer(out_kind, output_path)
    outputs = [(output_path, "OUTPUT", writer.is_store)] + ([(quicklook, "the quicklook", False)] if quicklook else [])
    check_outputs(outputs, [input_path])
    for path, _, _ in outputs:
        check_writable_beside(path)
    warning = inputs.percent_warning(needed)
    if warning:
        print(f"{PROGRAM}: warning: {input_path}: {warning}", file=sys.stderr)
    rows = sizes[pixel_dims[0]]
    if extent is None:
        extent = _extent(needed, inputs, input_path)
    time_bounds = extent.get("time")
    screened = _screening(screening, granule, inputs, extent, input_path)
    try:
        attrs = global_attributes(tables, command_line or " ".join([PROGRAM] + sys.argv[1:]), input_path, extent,
                                  output_path=output_path, input_attrs=granule.attrs)
    except OSError as exc:
        raise GranuleError(one_line(exc)) from None
    if ensemble.members:
        attrs.update(ensemble_attributes(ensemble))
    if variables is not None:
        attrs["variable_subset"] = " ".join(n for n in variables if n not in ALWAYS_WRITTEN)

    remove_leftovers(output_path)
    if quicklook:
        remove_leftovers(quicklook)
    client = cluster = None
    summary = CodeCounts()
    cancellation = Cancellation()  # of the blocks retrieved in this process
    try:
        client, cluster, block_threads = connect(scheduler, workers, threads)
        if chunk_rows is None:
            slots = sum(client.nthreads().values()) if client is not None else 1
            chunk_rows = _default_chunk_rows(sizes, pixel_dims, slots)
        nblocks = max(1, -(-rows // chunk_rows))
        # The granule of the blocks retrieved in this process, opened here: HDF5 prints the netCDF library's
        # probes of a file as errors in any thread but the one that opened the first file.
        block_granule = inputs.needed(_granule_in_process(input_path, identity))
        first = product_template(block_granule, time_bounds=time_bounds, ensemble=ensemble, variables=variables,
                                 inputs=inputs, screening=None if screened is None else screened.attributes())
        writer.define(first, attrs, sizes, chunk_rows, pixel_dims[0])
        bounds = [(i * chunk_rows, min(rows, (i + 1) * chunk_rows)) for i in range(nblocks)]

        def arguments(i):
            return (writer.store_block, input_path, identity, inputs, *bounds[i], tables, block_threads, time_bounds,
                    ensemble, variables, screened)
        if client is None:
            def submit(i):
                return _Immediate(cancellation, retrieve_block, *arguments(i))
            window = 1
        else:
            def submit(i):
                return client.submit(_on_worker, retrieve_block, *arguments(i), pure=False)
            window = 2 * max(1, sum(client.nthreads().values()))

        def on_result(i, value):
            stored, counts = value
            writer.write(bounds[i][0], stored)
            summary.add(counts)

        _run_blocks(submit, nblocks, window, on_result)
        check_unchanged(input_path, identity)  # what the start of the run read of it too
        writer.publish()
    except WriteFailed as exc:
        raise GranuleError(f"{output_path}: cannot write: {exc}") from None
    except GranuleError:
        raise
    except Exception as exc:
        raise GranuleError(f"{input_path} -> {output_path}: {one_line(exc)}") from None
    finally:
        cancellation.cancel()  # a block stopped with the run ends now
        try:
            if client is not None:
                client.close()
            if cluster is not None:
                cluster.close()
        finally:
            writer.abort()  # a run that failed; after the workers that write a Zarr temporary are gone
    line = RunSummary(summary_line(summary, output_path, time.monotonic() - t0), os.fspath(output_path))
    if quicklook:
        try:
            write_quicklook(output_path, quicklook)
        except GranuleError as exc:
            raise QuicklookError(f"{exc} (the product is written)", line) from None
    return line


def _screening(settings, granule, inputs, extent, input_path):
    """The run's ``RunScreening`` (None: nothing screened), its warning
    printed; GranuleError naming the input for a mask that cannot be used."""
    try:
        screened, warning = prepare_screening(settings, granule, inputs, extent)
    except GranuleError as exc:
        raise GranuleError(f"{input_path}: {exc}") from None
    if warning:
        print(f"{PROGRAM}: warning: {warning}", file=sys.stderr)
    return screened


def write_quicklook(product_path, png):
    """Draws the quicklook of a written product into png (under a temporary
    name renamed into place). Raises GranuleError, whatever failed."""
    from .. import plot
    temporary = temporary_beside(png) + ".png"
    try:
        with open_product(product_path) as product:
            fig = plot.quicklook(product)
            fig.savefig(temporary, format="png", dpi=fig.dpi)
        publish(temporary, png)
    except OSError as exc:
        raise GranuleError(f"{png}: cannot write: {write_reason(exc, temporary)}") from None
    except GranuleError:
        raise
    except Exception as exc:  # matplotlib and the readers raise anything
        raise GranuleError(f"{png}: cannot draw the quicklook of {product_path}: {one_line(exc)}") from None
    finally:
        remove_path(temporary)
