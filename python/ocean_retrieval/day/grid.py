"""The grid gathered while a run over many granules makes its products: each
block's partial sums made on the worker that retrieved it, from the block in
memory, the product's own sums added in input order once it is published;
the products a resumed run skips read back in their place. The grid written
at the end is the grid command's of the same products in the same order,
bit for bit, the float64 sums included.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field, replace
from typing import Any

from .._bands import nearest_band
from .._errors import CommonError, one_line
from ..granule.run import _block_product, _counts
from ..grid import cells as cellmath
from ..grid.cli import _source_attrs
from ..grid.inputs import SCALARS, describe_any
from ..grid.product import check_outputs, grid_dataset, write_product
from ..grid.run import Inputs, Selection, blocks_of, dataset_sums, task_sums


@dataclass
class GridOptions:
    """--grid OUT --resolution R [--bounds ...] [--min-quality Q] [--sums]."""

    output: str
    resolution: str = "1"
    bounds: str | None = None
    min_quality: int = 1
    sums: bool = False


def retrieve_and_sum(selection: Selection, scalars: tuple, store_block: Any, input_path: str, identity: Any,
                     inputs: Any, start: int, stop: int, tables: Any, threads: Any, time_bounds: Any, ensemble: Any,
                     variables: Any, screening: Any = None) -> tuple:
    """``retrieve_block``'s (stored, counts) of rows start..stop, and the
    grid's partial sums of the block (runs where the block is retrieved)."""
    product, _, missing = _block_product(input_path, identity, inputs, start, stop, tables, threads, time_bounds,
                                         ensemble, variables, screening)
    return store_block(product, start), _counts(product, missing), dataset_sums(product, selection, scalars)


@dataclass
class StreamedGrid:
    """The grid of a run: its window and the sums in their order."""

    options: GridOptions
    variables: Any
    selection: Selection = field(init=False)
    scalars: tuple = field(init=False)
    ordered: cellmath.OrderedSums = field(init=False)
    products: list = field(default_factory=list)
    described: list = field(default_factory=list)

    def __post_init__(self) -> None:
        o = self.options
        grid = cellmath.make_grid(o.resolution, o.bounds)
        if not 0 <= o.min_quality <= 3:
            raise CommonError(f"--min-quality {o.min_quality}: a quality level 0 to 3 is needed")
        if self.variables is not None and "aot" not in self.variables:
            raise CommonError("--grid needs aot among --variables")
        self.selection = Selection(grid=grid, min_quality=int(o.min_quality))
        self.scalars = tuple(n for n in SCALARS if self.variables is None or n in self.variables)
        self.ordered = cellmath.OrderedSums(7 + len(self.scalars), grid.cells)

    def check_output(self, inputs: list[str]) -> None:
        check_outputs(self.options.output, inputs)

    def new_sums(self) -> cellmath.TouchedSums:
        """The sums of one product, its blocks added in block order."""
        return cellmath.TouchedSums(self.ordered.k, self.selection.grid.cells)

    def add_product(self, path: str, sums: cellmath.TouchedSums) -> None:
        """Adds a published product's sums, in input order."""
        kind, layout, coverage = describe_any(path)
        day = None if coverage is None else coverage[0].astype("datetime64[D]")
        self.ordered.add_product(day, sums.sums())
        self.products.append(path)
        self.described.append((layout, coverage))

    def read_back_tasks(self, path: str) -> list:
        """The grid's tasks of a product done by an earlier run, one block
        each (``task_sums``'s argument), in block order: read and summed on
        the workers as the grid command reads it."""
        try:
            kind, layout, _ = describe_any(path)
        except CommonError as exc:
            raise CommonError(f"--grid: {exc}") from None
        if kind != "product":
            raise CommonError(f"--grid: {path}: not a granule product")
        return [[block] for block in blocks_of([replace(layout, scalars=self.scalars)])]

    def write(self, command_line: str) -> str:
        """Writes the grid of the products added; its summary line."""
        t0 = time.monotonic()
        if not self.products:
            raise CommonError(f"{self.options.output}: no product to grid: every granule failed")
        acc = self.ordered.finish()
        starts = [c[0] for _, c in self.described if c is not None]
        ends = [c[1] for _, c in self.described if c is not None]
        inputs = Inputs(paths=list(self.products), layouts=[layout for layout, _ in self.described],
                        start=min(starts) if starts else None, end=max(ends) if ends else None,
                        wavelengths=self.described[0][0].wavelengths, scalars=self.scalars)
        ds = grid_dataset(acc, self.selection.grid, inputs, min_quality=self.options.min_quality,
                          source_attrs=_source_attrs(self.products[0]), history=command_line,
                          sums=self.options.sums)
        try:
            write_product(ds, self.options.output)
        except Exception as exc:
            raise CommonError(one_line(exc)) from None
        count = ds["aot_count"].isel(band=nearest_band(ds)).values
        return (f"{self.options.output}: {len(self.products)} products, {inputs.pixels} pixels, "
                f"{acc.missing_flags} with missing flags, {int(count.sum())} counted at 0.55 µm in "
                f"{int((count > 0).sum())} of {self.selection.grid.cells} cells; {time.monotonic() - t0:.1f} s")


__all__ = ["GridOptions", "StreamedGrid", "retrieve_and_sum", "task_sums"]
