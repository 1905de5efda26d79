"""A run over many granules on one cluster: each granule planned as the
granule command plans it, the blocks of all of them in one stream, so that
the next granule's blocks are retrieved while the last one's are written,
each product published, then recorded in the manifest.

A granule that fails (unreadable, a missing variable, a block that failed)
gets a ``failed`` record and the run goes on; one whose ``done`` record
still holds is ``skipped``. What fails the run itself (the tables, the
directory, the cluster, a scheduler lost midway) ends it with exit status
2, the manifest holding what was done.
"""

from __future__ import annotations

import concurrent.futures
import os
import sys
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable

from .. import __version__
from .._codes import ERROR_CODES, CodeCounts
from .._errors import CommonError, WriteFailed, one_line
from .._cluster import close_cluster
from .._files import check_writable_beside, remove_leftovers
from .._retrieve import NO_ENSEMBLE, Cancellation, EnsembleSettings
from .._screening import NO_SCREENING, ScreeningSettings
from .._signals import raise_if_stopped
from ..granule.errors import SOME_FAILED, GranuleError
from ..granule.run import (PROGRAM, GranulePlan, block_submitter, check_format, chunk_rows_for, cluster_slots,
                           connect, finish_product, load_run_tables, plan_granule, retrieve_block, start_product,
                           summary_line)
from ..granule.schema import table_hashes, table_set_hash
from .inputs import DEFAULT_NAMES, check_name_template, expand_inputs, product_name
from .manifest import DONE, FAILED, SKIPPED, Manifest, input_record, utc_now



@dataclass
class DayOptions:
    """What a run over many granules is asked to do (the command's options)."""

    output_dir: str
    tables_dir: str = "."
    scheduler: str | None = None
    workers: int | None = None
    threads: int | None = None
    chunk_rows: int | None = None
    ensemble: EnsembleSettings = NO_ENSEMBLE
    variables: list[str] | tuple[str, ...] | None = None
    output_format: str | None = None
    name: str | None = None
    force: bool = False
    command_line: str | None = None
    grid: Any = None  # GridOptions of the grid gathered on the way, or None
    screening: ScreeningSettings = NO_SCREENING

    @property
    def template(self) -> str:
        return self.name or DEFAULT_NAMES[self.output_format or "netcdf"]

    def value_options(self) -> dict[str, Any]:
        """The options that change a product's values or form, as the
        manifest records them."""
        ensemble = None
        if self.ensemble.members:
            ensemble = {"members": self.ensemble.members, "seed": str(self.ensemble.seed),
                        "reflectance_noise_relative": [float(v) for v in self.ensemble.relative],
                        "reflectance_noise_absolute": [float(v) for v in self.ensemble.absolute]}
        return {"format": self.output_format or "netcdf",
                "variables": None if self.variables is None else list(self.variables), "ensemble": ensemble,
                "screening": screening_record(self.screening)}


def screening_record(settings: ScreeningSettings) -> dict[str, Any] | None:
    """The screening options as the manifest records them; None for a run
    given none (an input's own masks apply alike in every run)."""
    if settings == NO_SCREENING:
        return None
    return {"land_mask": None if settings.land_mask is None else os.path.abspath(settings.land_mask),
            "land_threshold": float(settings.land_threshold), "coast_buffer_km": settings.coast_buffer_km,
            "cloud_screen": settings.cloud_screen, "variability_threshold": float(settings.variability_threshold),
            "brightness_threshold": float(settings.brightness_threshold), "adjacent": settings.adjacent}


@dataclass
class DaySummary:
    """How the run ended: the records it appended, and its line."""

    done: int = 0
    skipped: int = 0
    failed: int = 0
    line: str = ""

    @property
    def status(self) -> int:
        return SOME_FAILED if self.failed else 0


@dataclass
class _Granule:
    """A granule of the run while its blocks are in flight; with a grid,
    the product's own sums."""

    path: str
    source: dict
    plan: GranulePlan
    nblocks: int
    started: str
    t0: float
    following: int = 0
    counts: CodeCounts = field(default_factory=CodeCounts)
    failed: bool = False
    finished: bool = False
    sums: Any = None


@dataclass
class _ReadBack:
    """A product done by an earlier run, read back for the grid: its blocks
    summed on the workers in its place in the input order."""

    product: str
    tasks: list
    sums: Any
    following: int = 0
    failed: bool = False

    @property
    def nblocks(self) -> int:
        return len(self.tasks)


class SchedulerLost(CommonError):
    """The scheduler went away in the middle of the run."""


class DayProgress:
    """One progress bar over the run, naming the granule; drawn only on a
    terminal."""

    def __init__(self, total: int, stream: Any = None) -> None:
        self.total, self.t0 = total, time.monotonic()
        self.stream = stream or sys.stderr
        self.shown = self.stream.isatty()
        self.granules = 0

    def show(self, index: int, name: str, block: int, nblocks: int) -> None:
        if not self.shown:
            return
        width = 30
        filled = width * index // max(self.total, 1)
        self.stream.write(f"\r[{'#' * filled}{' ' * (width - filled)}] granule {index + 1}/{self.total} {name} | "
                          f"chunk {block}/{nblocks} | {time.monotonic() - self.t0:.1f}s\x1b[K")
        self.stream.flush()

    def close(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _record(path: str, source: dict | None, product: str | None, run: dict, status: str, *, started: str,
            counts: CodeCounts | None = None, reason: str | None = None) -> dict[str, Any]:
    record: dict[str, Any] = {"input": source or {"path": path}, "product": product}
    record.update(run)
    if counts is not None:
        record["counts"] = {"pixels": counts.pixels, "retrieved": counts.retrieved,
                            "missing_geometry_or_wind": counts.missing_inputs,
                            "codes": {str(code): counts.count(code) for code, _ in ERROR_CODES}}
    record.update(start=started, end=utc_now(), status=status)
    if reason is not None:
        record["reason"] = reason
    return record


def _scheduler_lost(client: Any, exc: BaseException) -> bool:
    """Whether a block's failure is the cluster's: the scheduler gone (the
    client no longer running, its futures cancelled)."""
    if client is None:
        return False
    return isinstance(exc, (concurrent.futures.CancelledError, OSError)) or client.status not in ("running",)


def _lost(exc: BaseException) -> SchedulerLost:
    return SchedulerLost(f"the scheduler was lost: {one_line(exc)}; the manifest holds the products done, run "
                         "again to go on")


def run_day(arguments: list[str], options: DayOptions, out: Any = None) -> DaySummary:
    """Retrieves the granules of the arguments (paths, globs, directories,
    @FILE) into products in ``options.output_dir`` on one cluster.

    Returns
    -------
    DaySummary
        Its ``status``: 0, or SOME_FAILED when a granule failed.

    Raises
    ------
    GranuleError
        A failure of the run itself, before any granule (the inputs, the
        directory, the tables, the lock, the cluster), or a scheduler lost
        midway (``SchedulerLost``); the manifest holds what was done.
    """
    out = out or sys.stdout
    t0 = time.monotonic()
    check_format(options.output_format)
    check_name_template(options.template)
    paths = expand_inputs(list(arguments))
    directory = os.path.abspath(options.output_dir)
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as exc:
        raise CommonError(f"--output-dir {options.output_dir}: cannot make the directory: "
                          f"{exc.strerror or one_line(exc)}") from None
    check_writable_beside(os.path.join(directory, "manifest.jsonl"))
    tables = load_run_tables(options.tables_dir)
    try:
        tables_sha256 = table_set_hash(table_hashes(tables))
    except OSError as exc:
        raise GranuleError(one_line(exc)) from None
    run = {"lookup_tables_sha256": tables_sha256, "version": __version__,
           "options": options.value_options()}
    streamed = None
    if options.grid is not None:
        from .grid import StreamedGrid
        streamed = StreamedGrid(options.grid, options.variables)
        streamed.check_output(paths)
    summary = DaySummary()
    with Manifest(directory) as manifest:
        _Day(paths, directory, tables, run, options, manifest, summary, out, streamed).run()
        if streamed is not None:
            raise_if_stopped()
            print(streamed.write(options.command_line or PROGRAM), file=out, flush=True)
    summary.line = (f"{directory}: {len(paths)} granules: {summary.done} done, {summary.skipped} skipped, "
                    f"{summary.failed} failed; {time.monotonic() - t0:.1f} s")
    return summary


class _Day:
    """The stream of blocks of a run's granules on one client."""

    def __init__(self, paths: list[str], directory: str, tables: Any, run: dict, options: DayOptions,
                 manifest: Manifest, summary: DaySummary, out: Any, streamed: Any = None) -> None:
        self.paths, self.directory, self.tables, self.run_record = paths, directory, tables, run
        self.streamed = streamed
        self.options, self.manifest, self.summary, self.out = options, manifest, summary, out
        self.names: set[str] = set()
        self.progress = DayProgress(len(paths))
        self.following = 0  # the next input to plan
        self.open: list[_Granule] = []  # planned, not yet published or failed

    def run(self) -> None:
        o = self.options
        client = cluster = None
        cancellation = Cancellation()
        try:
            client, cluster, self.threads = connect(o.scheduler, o.workers, o.threads)
            self.client = client
            self.slots = cluster_slots(client)
            submit, window = block_submitter(client, cancellation)
            self._stream(submit, window)
        except (GranuleError, KeyboardInterrupt):
            raise
        except Exception as exc:
            if client is not None and _scheduler_lost(client, exc):
                raise _lost(exc) from None
            raise CommonError(one_line(exc)) from None
        finally:
            cancellation.cancel()
            try:
                close_cluster(client, cluster)
            finally:
                for granule in self.open:
                    granule.plan.writer.abort()
                self.progress.close()

    def _stream(self, submit: Callable, window: int) -> None:
        pending: deque = deque()
        current: _Granule | _ReadBack | None = None
        try:
            while True:
                while len(pending) < window:
                    if current is None or current.following >= current.nblocks:
                        current = self._next_granule()
                        if current is None:
                            break
                    i = current.following
                    current.following += 1
                    pending.append((current, i, submit(*self._task(current, i))))
                if not pending:
                    return
                granule, i, future = pending.popleft()
                if granule.failed:
                    future.cancel()
                    continue
                self._take(granule, i, future, pending)
                raise_if_stopped()
        except BaseException:
            for _, _, future in pending:
                future.cancel()
            raise

    def _task(self, granule: "_Granule | _ReadBack", i: int) -> tuple:
        """(function, *arguments) of block i of a granule, or of a product
        read back."""
        if isinstance(granule, _ReadBack):
            from .grid import task_sums
            return (task_sums, granule.tasks[i], self.streamed.selection)
        arguments = granule.plan.block_arguments(i, self.threads)
        if self.streamed is None:
            return (retrieve_block, *arguments)
        from .grid import retrieve_and_sum
        return (retrieve_and_sum, self.streamed.selection, self.streamed.scalars, *arguments)

    def _take(self, granule: "_Granule | _ReadBack", i: int, future: Any, pending: deque) -> None:
        """Writes block i of a granule, publishing the product after its
        last; adds a product's sums to the grid once it is published."""
        if isinstance(granule, _ReadBack):
            (part,) = future.result()  # a failure is the run's: the product was done
            granule.sums.merge(part)
            if i == granule.nblocks - 1:
                self.streamed.add_product(granule.product, granule.sums)
            return
        try:
            stored, counts, *part = future.result()
            granule.plan.writer.write(granule.plan.bounds[i][0], stored)
            if part:
                granule.sums.merge(part[0])
        except WriteFailed as exc:
            return self._fail(granule, f"{granule.plan.output_path}: cannot write: {exc}", pending)
        except GranuleError as exc:
            return self._fail(granule, str(exc), pending)
        except Exception as exc:
            if _scheduler_lost(self.client, exc):
                raise _lost(exc) from None
            return self._fail(granule, f"{granule.path} -> {granule.plan.output_path}: {one_line(exc)}", pending)
        granule.counts.add(counts)
        self.progress.show(self.paths.index(granule.path), os.path.basename(granule.path), i + 1, granule.nblocks)
        raise_if_stopped()
        if i == granule.nblocks - 1:
            try:
                finish_product(granule.plan)
            except WriteFailed as exc:
                return self._fail(granule, f"{granule.plan.output_path}: cannot write: {exc}", pending)
            except GranuleError as exc:
                return self._fail(granule, str(exc), pending)
            granule.finished = True
            self.open.remove(granule)
            if self.streamed is not None:
                self.streamed.add_product(granule.plan.output_path, granule.sums)
            self._append(_record(granule.path, granule.source, granule.plan.output_path, self.run_record, DONE,
                                 started=granule.started, counts=granule.counts))
            self.summary.done += 1
            print(summary_line(granule.counts, granule.plan.output_path, time.monotonic() - granule.t0),
                  file=self.out, flush=True)

    def _fail(self, granule: _Granule, reason: str, pending: deque) -> None:
        granule.failed = True
        for other, _, future in pending:
            if other is granule:
                future.cancel()
        granule.following = granule.nblocks  # no more of its blocks
        granule.plan.writer.abort()
        if granule in self.open:
            self.open.remove(granule)
        self._failed(granule.path, granule.source, granule.plan.output_path, reason, granule.started)

    def _failed(self, path: str, source: dict | None, product: str | None, reason: str, started: str) -> None:
        self._append(_record(path, source, product, self.run_record, FAILED, started=started, reason=reason))
        self.summary.failed += 1
        print(f"{PROGRAM}: {reason}", file=sys.stderr, flush=True)

    def _append(self, record: dict) -> None:
        try:
            self.manifest.append(record)
        except OSError as exc:
            raise CommonError(f"{self.manifest.path}: cannot write: {exc.strerror or one_line(exc)}") from None

    def _next_granule(self) -> "_Granule | _ReadBack | None":
        """The next input's granule planned and laid out, after recording
        those skipped or failed on the way; None after the last."""
        while self.following < len(self.paths):
            path = self.paths[self.following]
            self.following += 1
            granule = self._plan(path)
            if granule is not None:
                return granule
            raise_if_stopped()
        return None

    def _product_path(self, path: str, extent: dict | None) -> str:
        start = None if extent is None or "time" not in extent else extent["time"][0]
        name = product_name(self.options.template, path, start)
        return os.path.join(self.directory, name)

    def _plan(self, path: str) -> "_Granule | _ReadBack | None":
        o = self.options
        started, t0 = utc_now(), time.monotonic()
        source: dict | None = None
        product = None
        plan = None
        try:
            try:
                source = input_record(path)
            except OSError as exc:
                raise GranuleError(f"{path}: cannot read: {exc.strerror or one_line(exc)}") from None
            timed = "{start" in o.template
            if not timed:
                product = self._product_path(path, None)
                if self._skipped(path, source, product, started):
                    return self._read_back(product)
            plan = plan_granule(path, product or "", self.tables, output_format=o.output_format,
                                command_line=o.command_line, ensemble=o.ensemble, variables=o.variables,
                                screening=o.screening,
                                named=None if not timed else (lambda extent: self._product_path(path, extent)))
            product = plan.output_path
            if timed and self._skipped(path, source, product, started):
                return self._read_back(product)
            if product in self.names:
                raise GranuleError(f"{path}: its product {product} is an earlier input's too; --name {o.template} "
                                   "must tell them apart")
            self.names.add(product)
            remove_leftovers(product)
            nblocks = start_product(plan, chunk_rows_for(plan, o.chunk_rows, self.slots))
        except (GranuleError, OSError) as exc:
            if plan is not None:
                plan.writer.abort()
            reason = (f"{product}: cannot write: {exc}" if isinstance(exc, WriteFailed) else
                      f"{path} -> {product}: {one_line(exc)}" if isinstance(exc, OSError) else str(exc))
            self._failed(path, source, product, reason, started)
            return None
        assert source is not None
        granule = _Granule(path=path, source=source, plan=plan, nblocks=nblocks, started=started, t0=t0,
                           sums=None if self.streamed is None else self.streamed.new_sums())
        self.open.append(granule)
        return granule

    def _read_back(self, product: str) -> "_ReadBack | None":
        """The product of a skipped granule, to read back for the grid."""
        if self.streamed is None:
            return None
        return _ReadBack(product=product, tasks=self.streamed.read_back_tasks(product),
                         sums=self.streamed.new_sums())

    def _skipped(self, path: str, source: dict, product: str, started: str) -> bool:
        """Records the input as skipped when its product's done record still
        holds (and --force is not given)."""
        if self.options.force or self.manifest.done_record(product, self.run_record, source) is None:
            return False
        self.names.add(product)
        self._append(_record(path, source, product, self.run_record, SKIPPED, started=started))
        self.summary.skipped += 1
        print(f"{product}: skipped, done by an earlier run from the same input, tables, version and options",
              file=self.out, flush=True)
        return True
