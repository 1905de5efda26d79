"""Gridding products on a Dask cluster: blocks of rows reduced to partial sums
where they are read, the sums combined here in a fixed order.

The blocks are the products' rows in runs of ``chunk_rows``, product after
product in the order given; each block's partial sums (over the cells it
touches only) are added into the grid's sums in that order, whatever the
order the blocks finish in. The results are thus the same bits on any
scheduler and any number of workers. A task reduces a few consecutive blocks
of one product (at most TASK_BLOCKS, each read and reduced in turn, their
sums returned apart), so that a worker reads a product it has open and the
scheduler handles a few tasks per worker rather than one per block; memory
is a window of tasks in flight and the grid's sums (48 bytes per cell and
quantity).
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

from .._cluster import close_cluster, connect_readers
from .._cores import available_cores
from . import cells as cellmath
from .._signals import raise_if_stopped
from .cells import GridError
from .inputs import (SCALARS, GridInput, Layout, block_of, check_unchanged, describe_any, layout_of, one_line,
                     read_block, read_grid_sums)

#: Pixels per block when chunk_rows is not given (whole stored chunks of rows).
BLOCK_PIXELS = 1 << 18
#: Blocks per task at most, and tasks per worker thread at least when the
#: blocks allow it.
TASK_BLOCKS = 8
TASKS_PER_THREAD = 4


@dataclass(frozen=True)
class Selection:
    """What counts: the grid and the minimum quality level."""

    grid: cellmath.Grid
    min_quality: int


def block_sums(layout: Layout, start: int, stop: int, selection: Selection) -> cellmath.CellSums:
    """The partial sums of rows start..stop of a product (runs on a worker)."""
    lat, lon, retrieved, quality, values = read_block(layout, start, stop)
    return pixel_sums(lat, lon, retrieved, quality, values, selection)


def dataset_sums(block: Any, selection: Selection, scalars: tuple) -> cellmath.CellSums:
    """The partial sums of a block of a product in memory (a Dataset of
    the product's variables over some rows, as the granule command makes
    it), the quantities of aot's bands then `scalars`: those of the same
    rows read back from the written product."""
    layout = replace(layout_of(block, "", in_memory=True), scalars=tuple(scalars))
    lat, lon, retrieved, quality, values = block_of(block, layout, 0, layout.rows)
    sums = pixel_sums(lat, lon, retrieved, quality, values, selection)
    # In memory the flags of a screened pixel are their fill values, which
    # the written product's reader decodes to missing.
    sums.missing_flags = int(np.count_nonzero(_filled(block["retrieval_performed"], retrieved)
                                              | _filled(block["quality_level"], quality)))
    return sums


def _filled(var: Any, flags: np.ndarray) -> np.ndarray:
    """Where a product variable in memory holds its fill value (or NaN)."""
    if flags.dtype.kind == "f":
        return np.isnan(flags)
    fill = var.encoding.get("_FillValue", var.attrs.get("_FillValue"))
    if fill is None:
        return np.zeros(flags.shape, dtype=bool)
    return flags == fill


def pixel_sums(lat: np.ndarray, lon: np.ndarray, retrieved: np.ndarray, quality: np.ndarray, values: np.ndarray,
               selection: Selection) -> cellmath.CellSums:
    """The partial sums of a block's pixels (``read_block``'s arrays)."""
    with np.errstate(invalid="ignore"):
        counted = np.flatnonzero((retrieved == 1) & (quality >= selection.min_quality))
    cells = np.full(retrieved.shape, -1, dtype=np.int64)
    cells[counted] = cellmath.cell_index(selection.grid, lat[counted], lon[counted])
    sums = cellmath.CellSums.of_block(cells, quality, values)
    sums.missing_flags = int(np.count_nonzero(_missing(retrieved) | _missing(quality)))
    return sums


def _missing(flags):
    """Where decoded flags are missing: NaN, as xarray decodes their fill
    value (flags stored without one are never missing)."""
    return np.isnan(flags) if flags.dtype.kind == "f" else np.zeros(flags.shape, dtype=bool)


def task_sums(blocks: list, selection: Selection) -> list:
    """The partial sums of each of a few blocks, in their order (runs on a
    worker)."""
    return [block_sums(layout, start, stop, selection) for layout, start, stop in blocks]


def block_rows(layout, chunk_rows=None):
    """Rows per block of a product: chunk_rows, else one stored chunk of
    rows (the granule command's blocks, which a run over many granules sums
    as it writes them), else about BLOCK_PIXELS pixels."""
    if chunk_rows:
        return int(chunk_rows)
    if 0 < layout.storage_rows <= layout.rows:
        return layout.storage_rows
    return max(1, BLOCK_PIXELS // max(layout.row_pixels, 1))


def blocks_of(layouts, chunk_rows=None):
    """[(layout, start, stop)] of every product, in order."""
    out = []
    for layout in layouts:
        step = block_rows(layout, chunk_rows)
        out += [(layout, start, min(layout.rows, start + step)) for start in range(0, layout.rows, step)]
    return out


def tasks_of(blocks, threads):
    """The blocks in tasks: runs of consecutive blocks of one product, at most
    TASK_BLOCKS, fewer where that gives less than TASKS_PER_THREAD tasks to
    each of the threads. The sums do not depend on the grouping."""
    per_task = max(1, min(TASK_BLOCKS, len(blocks) // max(1, TASKS_PER_THREAD * threads)))
    tasks = []
    for block in blocks:
        if tasks and len(tasks[-1]) < per_task and tasks[-1][-1][0] is block[0]:
            tasks[-1].append(block)
        else:
            tasks.append([block])
    return tasks


def _ready():
    """Imports on a worker what its tasks run."""
    from . import run  # noqa: F401
    import h5py  # noqa: F401
    return True


def connect(scheduler=None, workers=None):
    """(client, cluster): ``connect_readers`` of the grid's tasks; a
    failure is a GridError."""
    return connect_readers(scheduler, workers, _ready, GridError)


class _Threaded:
    """Tasks computed in batches with Dask's threaded scheduler."""

    def __init__(self, tasks, selection, batch):
        self.tasks, self.selection, self.batch = tasks, selection, batch
        self.done = {}

    def result(self, i):
        if i not in self.done:
            import dask
            self.done.clear()
            chosen = range(i, min(len(self.tasks), i + self.batch))
            delayed = [dask.delayed(task_sums, pure=False)(self.tasks[j], self.selection) for j in chosen]
            self.done = dict(zip(chosen, dask.compute(*delayed, scheduler="threads")))
        return self.done.pop(i)


def reduce_blocks(blocks: list, selection: Selection, k: int, client: Any = None,
                  into: "cellmath.OrderedSums | None" = None, days: "dict | None" = None) -> cellmath.CellSums:
    """The dense sums of all blocks: each product's partials summed in block
    order, the products' sums added in order (``OrderedSums``).

    Parameters
    ----------
    blocks : list of (Layout, int, int)
    selection : Selection
    k : int
        Quantities per pixel.
    client : distributed.Client, optional
        None: Dask's threaded scheduler in this process.
    into : OrderedSums, optional
        The sums to add the blocks into (default new ones); returned
        finished only when not given.
    days : dict, optional
        id(layout) -> the UTC date of the product's first time (None
        without times).
    """
    ordered = into if into is not None else cellmath.OrderedSums(k, selection.grid.cells)
    days = days or {}

    def add(task, parts):
        for (layout, _, _), part in zip(task, parts):
            ordered.add_block(id(layout), days.get(id(layout)), part)

    if client is None:
        threads = available_cores()
        tasks = tasks_of(blocks, threads)
        threaded = _Threaded(tasks, selection, batch=2 * threads)
        for i in range(len(tasks)):
            add(tasks[i], threaded.result(i))
            raise_if_stopped()
        return ordered.finish() if into is None else ordered.total
    threads = max(1, sum(client.nthreads().values()))
    tasks = tasks_of(blocks, threads)
    window = 2 * threads
    pending: list = []
    following = 0
    try:
        while following < len(tasks) or pending:
            while following < len(tasks) and len(pending) < window:
                pending.append((tasks[following], client.submit(task_sums, tasks[following], selection, pure=False)))
                following += 1
            task, future = pending.pop(0)
            add(task, future.result())
            raise_if_stopped()
            future.release()
    except BaseException:
        for _, future in pending:
            future.cancel()
        raise
    return ordered.finish() if into is None else ordered.total


@dataclass
class Inputs:
    """The products and grids to grid, checked: the products' layouts, the
    grids with sums, their order, the UTC date of each product's first
    time, the time coverage, the quantities of SCALARS gridded (those every
    input has) and, of those left out, the first input that lacks it."""

    paths: list
    layouts: list
    start: object  # datetime64[ms] or None
    end: object
    wavelengths: tuple
    scalars: tuple = SCALARS
    left_out: dict = field(default_factory=dict)
    grids: list = field(default_factory=list)
    #: ("product", Layout) or ("grid", GridInput) of each input, in order.
    order: list = field(default_factory=list)
    #: id(layout) -> the UTC date of its product's first time, or None.
    days: dict = field(default_factory=dict)

    @property
    def quantities(self):
        return len(self.wavelengths) + len(self.scalars)

    @property
    def pixels(self):
        return sum(layout.rows * layout.row_pixels for layout in self.layouts)

    def check_unchanged(self):
        """Raises GridError naming the first product that is no longer the
        one described: what was read of it may mix two files."""
        for layout in self.layouts:
            check_unchanged(layout)


def check_inputs(paths):
    """The Inputs of the product (or grid with sums) paths; raises GridError
    for the first that is neither, or whose bands differ from the first's.
    Of fine_mode_fraction_550 and angstrom_exponent_550_870, those that
    every input has are gridded."""
    if not paths:
        raise GridError("no products to grid")
    described, starts, ends = [], [], []
    for path in paths:
        kind, item, coverage = describe_any(path)
        if described and not np.allclose(item.wavelengths, described[0][1].wavelengths, atol=1.0):
            raise GridError(f"{path}: bands {', '.join(f'{w:g}' for w in item.wavelengths)} nm differ from "
                            f"{paths[0]}'s {', '.join(f'{w:g}' for w in described[0][1].wavelengths)} nm")
        described.append((kind, item, coverage))
        if coverage is not None:
            starts.append(coverage[0])
            ends.append(coverage[1])
    scalars = tuple(name for name in SCALARS if all(name in item.scalars for _, item, _ in described))
    left_out = {name: next(path for path, (_, item, _) in zip(paths, described) if name not in item.scalars)
                for name in SCALARS if name not in scalars}
    order, days = [], {}
    for kind, item, coverage in described:
        if kind == "product":
            item = replace(item, scalars=scalars)
            days[id(item)] = None if coverage is None else coverage[0].astype("datetime64[D]")
        order.append((kind, item))
    return Inputs(paths=list(paths), layouts=[item for kind, item in order if kind == "product"],
                  start=min(starts) if starts else None, end=max(ends) if ends else None,
                  wavelengths=described[0][1].wavelengths, scalars=scalars, left_out=left_out,
                  grids=[item for kind, item in order if kind == "grid"], order=order, days=days)


def ordered_sums(inputs: Inputs, selection: Selection, client: Any = None,
                 chunk_rows: int | None = None) -> cellmath.CellSums:
    """The dense sums of the inputs in their order: each run of products
    reduced block by block, each grid's stored sums added as a day."""
    ordered = cellmath.OrderedSums(inputs.quantities, selection.grid.cells)
    run: list = []

    def reduce_run():
        if run:
            reduce_blocks(blocks_of(run, chunk_rows), selection, inputs.quantities, client, into=ordered,
                          days=inputs.days)
            run.clear()

    for kind, item in inputs.order:
        if kind == "product":
            run.append(item)
            continue
        reduce_run()
        ordered.add_day(read_grid_sums(item, selection.grid, inputs.scalars,
                                       lambda k: cellmath.CellSums(k, selection.grid.cells)))
    reduce_run()
    return ordered.finish()


def grid_sums(inputs: Inputs, selection: Selection, *, scheduler: str | None = None, workers: int | None = None,
              chunk_rows: int | None = None, timings: dict | None = None) -> cellmath.CellSums:
    """The dense sums of the inputs on a cluster.

    ``timings``, a dict, receives ``startup`` (seconds to connect) and
    ``reduce`` (seconds from the first block submitted to the last added).
    """
    t0 = time.monotonic()
    client, cluster = connect(scheduler, workers)
    try:
        t1 = time.monotonic()
        try:
            acc = ordered_sums(inputs, selection, client, chunk_rows)
        except GridError:
            raise
        except Exception as exc:
            raise GridError(one_line(exc)) from None
        if timings is not None:
            timings["startup"] = t1 - t0
            timings["reduce"] = time.monotonic() - t1
        return acc
    finally:
        close_cluster(client, cluster)
