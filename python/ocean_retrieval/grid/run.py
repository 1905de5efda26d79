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

from .._cluster import connect_scheduler, start_local_cluster
from .._cores import available_cores
from . import cells as cellmath
from .._signals import raise_if_stopped
from .cells import GridError
from .inputs import SCALARS, Layout, check_unchanged, describe, one_line, read_block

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
    """Rows per block of a product: chunk_rows, else whole stored chunks of
    about BLOCK_PIXELS pixels."""
    if chunk_rows:
        return int(chunk_rows)
    unit = layout.storage_rows if 0 < layout.storage_rows <= layout.rows else 1
    per_unit = unit * max(layout.row_pixels, 1)
    return unit * max(1, BLOCK_PIXELS // per_unit)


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
    """(client, cluster): a Client of the scheduler at the address, else of a
    new local cluster of `workers` processes (default one per core, one
    thread each), its workers having imported the package; (None, None) for
    workers == 0, Dask's threaded scheduler in this process."""
    if workers is None:
        # One single-threaded process per core: a process reads its HDF5
        # blocks one at a time, so threads would wait on each other.
        workers = available_cores()
    client = cluster = None
    try:
        if scheduler:
            client = connect_scheduler(scheduler)
        elif workers:
            client, cluster = start_local_cluster(workers, 1)
        if client is not None:
            client.run(_ready)
    except BaseException as exc:  # a signal too: the cluster stops
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        if isinstance(exc, Exception):
            raise GridError(one_line(exc)) from None
        raise
    return client, cluster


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


def reduce_blocks(blocks: list, selection: Selection, k: int, client: Any = None) -> cellmath.CellSums:
    """The dense sums of all blocks: their partials merged in block order.

    Parameters
    ----------
    blocks : list of (Layout, int, int)
    selection : Selection
    k : int
        Quantities per pixel.
    client : distributed.Client, optional
        None: Dask's threaded scheduler in this process.
    """
    acc = cellmath.CellSums(k, selection.grid.cells)
    if client is None:
        threads = available_cores()
        tasks = tasks_of(blocks, threads)
        threaded = _Threaded(tasks, selection, batch=2 * threads)
        for i in range(len(tasks)):
            for part in threaded.result(i):
                acc.merge(part)
            raise_if_stopped()
        return acc
    threads = max(1, sum(client.nthreads().values()))
    tasks = tasks_of(blocks, threads)
    window = 2 * threads
    pending: list = []
    following = 0
    try:
        while following < len(tasks) or pending:
            while following < len(tasks) and len(pending) < window:
                pending.append(client.submit(task_sums, tasks[following], selection, pure=False))
                following += 1
            future = pending.pop(0)
            for part in future.result():
                acc.merge(part)
            raise_if_stopped()
            future.release()
    except BaseException:
        for future in pending:
            future.cancel()
        raise
    return acc


@dataclass
class Inputs:
    """The products to grid, checked: their layouts and time coverage, the
    quantities of SCALARS gridded (those every product has) and, of those
    left out, the first product that lacks it."""

    paths: list
    layouts: list
    start: object  # datetime64[ms] or None
    end: object
    wavelengths: tuple
    scalars: tuple = SCALARS
    left_out: dict = field(default_factory=dict)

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
    """The Inputs of the product paths; raises GridError for the first that
    is not a product or whose bands differ from the first's. Of
    fine_mode_fraction_550 and angstrom_exponent_550_870, those that every
    product has are gridded."""
    if not paths:
        raise GridError("no products to grid")
    layouts, starts, ends = [], [], []
    for path in paths:
        layout, coverage = describe(path)
        if layouts and not np.allclose(layout.wavelengths, layouts[0].wavelengths, atol=1.0):
            raise GridError(f"{path}: bands {', '.join(f'{w:g}' for w in layout.wavelengths)} nm differ from "
                            f"{paths[0]}'s {', '.join(f'{w:g}' for w in layouts[0].wavelengths)} nm")
        layouts.append(layout)
        if coverage is not None:
            starts.append(coverage[0])
            ends.append(coverage[1])
    scalars = tuple(name for name in SCALARS if all(name in layout.scalars for layout in layouts))
    left_out = {name: next(path for path, layout in zip(paths, layouts) if name not in layout.scalars)
                for name in SCALARS if name not in scalars}
    return Inputs(paths=list(paths), layouts=[replace(layout, scalars=scalars) for layout in layouts],
                  start=min(starts) if starts else None, end=max(ends) if ends else None,
                  wavelengths=layouts[0].wavelengths, scalars=scalars, left_out=left_out)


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
        blocks = blocks_of(inputs.layouts, chunk_rows)
        try:
            acc = reduce_blocks(blocks, selection, inputs.quantities, client)
        except GridError:
            raise
        except Exception as exc:
            raise GridError(one_line(exc)) from None
        if timings is not None:
            timings["startup"] = t1 - t0
            timings["reduce"] = time.monotonic() - t1
        return acc
    finally:
        try:
            if client is not None:
                client.close()
        finally:  # a signal while the client closes: the local cluster stops all the same
            if cluster is not None:
                cluster.close()
