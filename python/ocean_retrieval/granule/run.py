"""The run on a cluster: the granule cut into chunks of rows, each retrieved
where the scheduler puts it, the product written in block order, and the
summary line."""

import concurrent.futures
import os
import sys
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import xarray as xr

from .._codes import CodeCounts
from .._cores import available_cores
from .._dataset import ensemble_attributes
from .._cluster import close_cluster, connect_scheduler, start_local_cluster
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
from .._screening import NO_SCREENING, ScreeningSettings, flag_counts, halo_rows
from .screening import RunScreening, needed_names, prepare_screening

PROGRAM = "ocean-retrieval-granule"

#: Pixels per chunk when --chunks is not given.
DEFAULT_CHUNK_PIXELS = 32768
#: Threads of each worker process of the default local cluster: the
#: retrieval and the compression release the interpreter lock, so a few
#: processes of several threads share one import of the stack and one table
#: load each.
DEFAULT_THREADS_PER_WORKER = 5


_granules: dict = {}  # (path, input_identity) -> Dataset, per process, in the order opened
#: Granules a process keeps open: a run over many granules has the blocks of
#: two in flight across a granule's end.
OPEN_GRANULES = 2
#: The netCDF and HDF5 libraries are not thread-safe: a worker's threads
#: open and read the granule one at a time (the retrieval runs unlocked).
_input_lock = threading.Lock()


def check_unchanged(path, identity):
    """Raises GranuleError when the granule at path no longer has the
    input_identity the run recorded at its start (replaced, rewritten or
    removed since): its blocks would mix two files."""
    if not is_unchanged(path, identity):
        raise GranuleError(f"{path}: changed while the granule command was reading it; no product written")


_opener: "concurrent.futures.ThreadPoolExecutor | None" = None


def _open_in_one_thread(path):
    """open_granule(path) in the thread that opens every granule of a
    worker: HDF5 prints the netCDF library's probes of a file as errors in
    any thread but the one that opened the first file, and a worker's
    threads take the granules of a run over many in turn. The main thread
    opens its own."""
    global _opener
    if threading.current_thread() is threading.main_thread():
        return open_granule(path)
    if _opener is None:
        _opener = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="ocean-retrieval-open")
    return _opener.submit(open_granule, path).result()


def _granule_in_process(path, identity):
    check_unchanged(path, identity)
    key = (path, identity)
    ds = _granules.get(key)
    if ds is None:
        while len(_granules) >= OPEN_GRANULES:
            _granules.pop(next(iter(_granules)))  # the one opened first
        ds = _open_in_one_thread(path)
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
    product, missing = _rows_product(block, neighbours, flags, inputs, tables, threads, time_bounds, ensemble,
                                     variables)
    return product, row_dim, missing


def _rows_product(block, neighbours, flags, inputs, tables, threads, time_bounds, ensemble, variables):
    """(product, pixels with missing geometry or wind) of a block's rows,
    read, and their ``pixel_screening`` (None: nothing screened)."""
    product = product_dataset(block, tables, threads=threads, time_bounds=time_bounds, ensemble=ensemble,
                              neighbours=neighbours, variables=variables, inputs=inputs, screening=flags)
    return product, inputs.missing_geometry_or_wind(block)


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


def retrieve_rows(store_block, window, window_start, inputs, start, stop, tables, threads, time_bounds, ensemble,
                  variables, screening=None):
    """``retrieve_block`` of rows start..stop read already: window, the rows
    (numpy-backed) from window_start on, holding rows start..stop and those
    on either side that the pixel corners and the screening's
    neighbourhoods reach."""
    first, last = start - window_start, stop - window_start
    block = window.isel({inputs.row_dim: slice(first, last)})
    neighbours = neighbour_rows(window, first, last, inputs=inputs)
    flags = block_screening(screening, window, inputs, block, first, last)
    product, missing = _rows_product(block, neighbours, flags, inputs, tables, threads, time_bounds, ensemble,
                                     variables)
    return store_block(product, start), _counts(product, missing)


# ---------------------------------------------------------------------------
# Where the blocks' rows come from: a granule's path, or a lazy Dataset

class PathSource:
    """The granule at a path, which each block task opens where it runs
    (a worker, or this process) and reads its rows from."""

    retrieve = staticmethod(retrieve_block)

    def __init__(self, input_path):
        store_kind(input_path)
        self.name = os.path.abspath(input_path)
        self.paths = [self.name]
        self.attributes = {}
        self.identity = None

    def open(self):
        """The granule, opened; its identity recorded before the first read."""
        self.identity = input_identity(self.name)
        return open_granule(self.name)

    def in_process(self, inputs):
        """What the blocks retrieved in this process read, opened here."""
        return inputs.needed(_granule_in_process(self.name, self.identity))

    def block(self, start, stop, inputs):
        """The arguments of ``retrieve`` that say where rows start..stop are."""
        return self.name, self.identity

    def check_unchanged(self):
        check_unchanged(self.name, self.identity)

    def screen_with(self, screening):
        """Nothing to do: each block task reads what the screening needs."""

    def close(self):
        pass


class DatasetSource:
    """A lazy input Dataset (in the CF layout the granule's readers read,
    say a satpy Scene's, ``ocean_retrieval.scene.inputs_from_scene``),
    computed here by Dask's threads one strip of rows at a time (the
    Dataset's chunks along its rows), the next strip while the blocks of
    this one are retrieved; each block task gets its rows, read, from
    the strips, so that no chunk of the Dataset is computed twice.

    Parameters
    ----------
    dataset : xarray.Dataset
        The inputs, lazily on Dask.
    name : str
        What the messages call the input, and the product's
        ``input_granule``.
    paths : list of str
        Files the Dataset is read from, which OUTPUT must not overwrite.
    attributes : dict
        Global attributes of the product recording where its inputs came
        from.
    """

    retrieve = staticmethod(retrieve_rows)
    identity = None  # nothing on disk to find changed
    #: Rows read on either side of a block: its edge pixels' corners, and
    #: the screening's neighbourhoods (``screen_with``).
    halo = 1

    def __init__(self, dataset, name, paths=(), attributes=None):
        self.dataset, self.name = dataset, name
        self.paths = [os.path.abspath(p) for p in paths]
        self.attributes = dict(attributes or {})
        self._needed = None
        self._masks = ()
        self._edges = []
        self._strips = {}
        self._executor = None

    def open(self):
        return self.dataset

    def screen_with(self, screening):
        """Reads, with each block, the rows and the masks that the run's
        ``RunScreening`` needs."""
        if screening is not None:
            self.halo = max(1, halo_rows(screening.settings))
            self._masks = needed_names(screening)

    def in_process(self, inputs):
        """The needed variables with no rows, nothing computed: what the
        product's layout is made from."""
        empty = inputs.needed(self.dataset).isel({inputs.row_dim: slice(0, 0)}).copy()
        for var in empty.variables.values():
            if var.chunks is not None:
                var.data = np.zeros(var.shape, dtype=var.dtype)
        return empty

    def check_unchanged(self):
        pass

    def _bounds(self, inputs):
        """The first row of each strip, and the number of rows at the end."""
        if self._needed is None:
            needed = inputs.needed(self.dataset)
            masks = [n for n in self._masks if n not in needed]
            self._needed = needed.merge(self.dataset[masks]) if masks else needed
            var = self.dataset[inputs.solar_zenith]
            sizes = var.chunksizes.get(inputs.row_dim) or (var.sizes[inputs.row_dim],)
            self._edges = [int(e) for e in np.cumsum((0,) + tuple(sizes))]
        return self._edges

    def _strip(self, inputs, k):
        """The future of strip k, computed by Dask's threads here."""
        if k not in self._strips:
            import concurrent.futures
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(1)
            a, b = self._edges[k], self._edges[k + 1]
            part = self._needed.isel({inputs.row_dim: slice(a, b)})
            self._strips[k] = self._executor.submit(_computed_here, part)
        return self._strips[k]

    def rows(self, inputs, start, stop):
        """Rows start..stop of the needed variables, read: the strips that
        hold them computed (and the one after them started)."""
        edges = self._bounds(inputs)
        first = int(np.searchsorted(edges, start, side="right")) - 1
        last = int(np.searchsorted(edges, max(start, stop - 1), side="right")) - 1
        for k in [k for k in self._strips if k < first]:
            del self._strips[k]
        parts = []
        for k in range(first, last + 1):
            strip = self._strip(inputs, k).result()
            a = edges[k]
            parts.append(strip.isel({inputs.row_dim: slice(max(start, a) - a, min(stop, edges[k + 1]) - a)}))
        if last + 1 < len(edges) - 1:
            self._strip(inputs, last + 1)
        return parts[0] if len(parts) == 1 else xr.concat(parts, dim=inputs.row_dim, data_vars="minimal",
                                                           coords="minimal", compat="override")

    def block(self, start, stop, inputs):
        """(the rows of start..stop and ``halo`` rows on either side, read,
        the first of them) for ``retrieve``."""
        self._bounds(inputs)
        rows = self._edges[-1]
        low, high = max(0, start - self.halo), min(rows, stop + self.halo)
        return self.rows(inputs, low, high), low

    def close(self):
        self._strips.clear()
        if self._executor is not None:
            self._executor.shutdown(wait=True, cancel_futures=True)
            self._executor = None


#: Threads that compute a lazy input's strips in the command's process: the
#: reading and the conversions are a small part of a run's work, and each
#: thread more holds its own chunks and allocator arenas.
STRIP_THREADS = 2


def _computed_here(part):
    """A lazy Dataset computed by STRIP_THREADS of Dask's threads in this
    process, whatever cluster the run's client has."""
    import dask
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Running on a single-machine scheduler")
        return dask.compute(part, scheduler="threads", num_workers=STRIP_THREADS)[0]


def block_source(input_path):
    """The source of a run's blocks: input_path itself when it is one (a
    ``DatasetSource``), else the granule at that path."""
    return input_path if isinstance(input_path, DatasetSource) else PathSource(input_path)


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


def load_run_tables(tables_dir):
    """The tables of a run; GranuleError in one line when they cannot be
    read."""
    try:
        return load_tables(tables_dir)
    except OSError as exc:
        raise GranuleError(one_line(exc)) from None


@dataclass
class GranulePlan:
    """What a granule's run decided before its first block: the input (its
    identity recorded before the first read, its ``Inputs``), the product
    (its path and writer, global attributes and layout) and what each block
    retrieves with."""

    source: Any
    input_path: str
    identity: Any
    inputs: Any
    output_path: str
    writer: Any
    attrs: dict
    sizes: dict
    pixel_dims: tuple
    time_bounds: Any
    tables: Any
    ensemble: Any
    variables: Any
    screening: Any = None  # the run's RunScreening; None: nothing screened
    bounds: list = field(default_factory=list)

    @property
    def rows(self) -> int:
        return self.sizes[self.pixel_dims[0]]

    def block_arguments(self, i: int, threads: "int | None") -> tuple:
        """The arguments of the source's ``retrieve`` (``retrieve_block``
        of a granule's path) for block i."""
        return (self.writer.store_block, *self.source.block(*self.bounds[i], self.inputs), self.inputs,
                *self.bounds[i], self.tables, threads, self.time_bounds, self.ensemble, self.variables,
                self.screening)


def plan_granule(input_path: "str | DatasetSource", output_path: "str | os.PathLike", tables, *,
                 output_format: "str | None" = None,
                 quicklook=None, command_line: "str | None" = None, ensemble=NO_ENSEMBLE, variables=None,
                 named: "Callable[[dict], str] | None" = None,
                 screening: ScreeningSettings = NO_SCREENING) -> GranulePlan:
    """The plan of the granule at input_path (absolute, or a
    ``DatasetSource``) into output_path (a
    product, or a directory to name it in), checked before any block: the
    inputs read, the outputs refused where they cannot be written, a
    warning for inputs mostly missing. ``named``: the product's path of the
    granule's extent (``granule_extent``), in place of output_path.
    ``screening`` (``ScreeningSettings``): the land mask and cloud screen,
    prepared for the granule (``prepare_screening``). Raises GranuleError."""
    into_directory = named is None and is_output_directory(output_path)
    source = block_source(input_path)
    input_path = source.name
    granule = source.open()  # a granule's identity recorded before the first read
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
    elif named is not None:
        extent = _extent(needed, inputs, input_path)
        output_path = named(extent)
        out_kind = _output_kind(output_path, output_format)
    else:
        out_kind = _output_kind(output_path, output_format)
    writer = product_writer(out_kind, output_path)
    outputs = [(output_path, "OUTPUT", writer.is_store)] + ([(quicklook, "the quicklook", False)] if quicklook else [])
    check_outputs(outputs, source.paths)
    for path, _, _ in outputs:
        check_writable_beside(path)
    warning = inputs.percent_warning(needed)
    if warning:
        print(f"{PROGRAM}: warning: {input_path}: {warning}", file=sys.stderr)
    if extent is None:
        extent = _extent(needed, inputs, input_path)
    time_bounds = extent.get("time")
    screened = _screening(screening, granule, inputs, extent, input_path)
    source.screen_with(screened)
    try:
        attrs = global_attributes(tables, command_line or " ".join([PROGRAM] + sys.argv[1:]), input_path, extent,
                                  output_path=output_path, input_attrs=granule.attrs)
    except OSError as exc:
        raise GranuleError(one_line(exc)) from None
    attrs.update(source.attributes)
    if ensemble.members:
        attrs.update(ensemble_attributes(ensemble))
    if variables is not None:
        attrs["variable_subset"] = " ".join(n for n in variables if n not in ALWAYS_WRITTEN)
    return GranulePlan(source=source, input_path=source.name, identity=source.identity, inputs=inputs,
                       output_path=os.fspath(output_path), writer=writer, attrs=attrs, sizes=sizes,
                       pixel_dims=pixel_dims, time_bounds=time_bounds, tables=tables, ensemble=ensemble,
                       variables=variables, screening=screened)


def start_product(plan: GranulePlan, chunk_rows: int) -> int:
    """Lays the product out in the plan's writer (blocks of chunk_rows rows,
    ``plan.bounds``); returns the number of blocks."""
    rows = plan.rows
    nblocks = max(1, -(-rows // chunk_rows))
    # The granule of the blocks retrieved in this process, opened here: HDF5 prints the netCDF library's
    # probes of a file as errors in any thread but the one that opened the first file.
    block_granule = plan.source.in_process(plan.inputs)
    first = product_template(block_granule, time_bounds=plan.time_bounds, ensemble=plan.ensemble,
                             variables=plan.variables, inputs=plan.inputs,
                             screening=None if plan.screening is None else plan.screening.attributes())
    plan.writer.define(first, plan.attrs, plan.sizes, chunk_rows, plan.pixel_dims[0])
    plan.bounds = [(i * chunk_rows, min(rows, (i + 1) * chunk_rows)) for i in range(nblocks)]
    return nblocks


def cluster_slots(client) -> int:
    """The threads of the client's workers (1 without a cluster)."""
    return sum(client.nthreads().values()) if client is not None else 1


def chunk_rows_for(plan: GranulePlan, chunk_rows: "int | None", slots: int) -> int:
    """--chunks, else ``_default_chunk_rows`` for the cluster's slots."""
    if chunk_rows is not None:
        return chunk_rows
    return _default_chunk_rows(plan.sizes, plan.pixel_dims, slots)


def block_submitter(client, cancellation: Cancellation):
    """(submit(function, *args) -> a future, window): blocks on the
    client's workers, at most twice its threads in flight, else one at a
    time on Dask's threaded scheduler here (stopped by cancellation)."""
    if client is None:
        def submit(function, *args):
            return _Immediate(cancellation, function, *args)
        return submit, 1

    def submit_to_cluster(function, *args):
        return client.submit(_on_worker, function, *args, pure=False)
    return submit_to_cluster, 2 * max(1, sum(client.nthreads().values()))


def finish_product(plan: GranulePlan) -> None:
    """Publishes the product once its last block is written, unless the
    input changed meanwhile."""
    plan.source.check_unchanged()  # what the start of the run read of it too
    plan.writer.publish()


def run(input_path: "str | os.PathLike | DatasetSource", output_path: "str | os.PathLike", *,
        tables_dir: "str | os.PathLike" = ".", scheduler: "str | None" = None, workers: "int | None" = None,
        threads: "int | None" = None, chunk_rows: "int | None" = None, quicklook: "str | os.PathLike | None" = None,
        command_line: "str | None" = None, ensemble=NO_ENSEMBLE,
        variables: "list[str] | tuple[str, ...] | None" = None, output_format: "str | None" = None,
        screening: ScreeningSettings = NO_SCREENING) -> RunSummary:
    """Retrieves the granule at input_path into the product at output_path;
    returns the summary line (a ``RunSummary``). An input_path that is a
    ``DatasetSource`` is retrieved from its lazy Dataset. ``ensemble``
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
    check_format(output_format)
    if not is_output_directory(output_path):
        _output_kind(output_path, output_format)
    if not isinstance(input_path, DatasetSource):
        store_kind(input_path)
        input_path = os.path.abspath(input_path)
    tables = load_run_tables(tables_dir)
    plan = plan_granule(input_path, output_path, tables, output_format=output_format, quicklook=quicklook,
                        command_line=command_line, ensemble=ensemble, variables=variables,
                        screening=screening)
    output_path, input_path = plan.output_path, plan.input_path
    remove_leftovers(output_path)
    if quicklook:
        remove_leftovers(quicklook)
    client = cluster = None
    summary = CodeCounts()
    cancellation = Cancellation()  # of the blocks retrieved in this process
    try:
        client, cluster, block_threads = connect(scheduler, workers, threads)
        nblocks = start_product(plan, chunk_rows_for(plan, chunk_rows, cluster_slots(client)))
        submit, window = block_submitter(client, cancellation)

        def on_result(i, value):
            stored, counts = value
            plan.writer.write(plan.bounds[i][0], stored)
            summary.add(counts)

        _run_blocks(lambda i: submit(plan.source.retrieve, *plan.block_arguments(i, block_threads)), nblocks, window,
                    on_result)
        finish_product(plan)
    except WriteFailed as exc:
        raise GranuleError(f"{output_path}: cannot write: {exc}") from None
    except GranuleError:
        raise
    except Exception as exc:
        raise GranuleError(f"{input_path} -> {output_path}: {one_line(exc)}") from None
    finally:
        cancellation.cancel()  # a block stopped with the run ends now
        plan.source.close()
        try:
            close_cluster(client, cluster)
        finally:
            plan.writer.abort()  # a run that failed; after the workers that write a Zarr temporary are gone
    line = RunSummary(summary_line(summary, output_path, time.monotonic() - t0), os.fspath(output_path))
    if quicklook:
        try:
            write_quicklook(output_path, quicklook)
        except GranuleError as exc:
            raise QuicklookError(f"{exc} (the product is written)", line) from None
    return line


def check_format(output_format: "str | None") -> None:
    """Refuses a --format that is not one of PRODUCT_SUFFIXES."""
    if output_format is not None and output_format not in PRODUCT_SUFFIXES:
        raise GranuleError(f"--format {output_format}: one of {', '.join(PRODUCT_SUFFIXES)} is needed")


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
