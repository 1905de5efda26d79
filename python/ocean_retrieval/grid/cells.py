"""The regular latitude-longitude grid and the per-cell partial sums.

A resolution r divides 180 degrees into n = 180 / r cells (n an integer
within 1e-9); cell (i, j) of the globe covers latitudes
[-90 + i r, -90 + (i + 1) r) and longitudes [-180 + j r, -180 + (j + 1) r),
i in 0 .. n - 1, j in 0 .. 2n - 1. A pixel's row is
floor((lat + 90) n / 180), latitude 90 falling in the last row; its column
is floor((lon + 180) n / 180) once the longitude is brought into
[-180, 180). For a float32 latitude or longitude every step before the
division is exact in float64, so the cell depends on the pixel's value alone.

A window is a rectangle of whole cells: rows row0 .. row0 + rows - 1 and
columns col0, col0 + 1, ... (cols of them, counted modulo 2n, so that a
window may run across 180 degrees). Its cells are numbered
local_row * cols + local_col.

Cell sums: each statistic of the grid is an accumulator (Accumulator) of
its state per cell and quantity: the pixels counted (int64), their sum, the
sum of squared deviations from their own mean (float64), their minimum and
maximum (float32, exact), and the quality-weighted sum and the sum of the
weights (float64); CellSums holds one of each. A block's partial (over the
cells it touches) is made where the block is read; the partials merge into
the window's sums as the union's sums would be, up to rounding (Chan, Golub
and LeVeque's pairwise update of the squared deviations), and merging
the same partials in the same order gives the same bits, wherever each was
computed. A new statistic is one subclass of Accumulator.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property
from typing import Any, ClassVar

import numpy as np

from .._errors import GridError

#: How close 180 / r must be to an integer for r to be a resolution.
RESOLUTION_TOLERANCE = 1e-9
#: How close (in cells) a window's edge must be to a cell edge.
EDGE_TOLERANCE = 1e-6
#: The most cells of a window: the globe at 0.1 degrees. Each is reduced in
#: memory, about 0.5 kB of sums, and written.
MAX_CELLS = 6_480_000


@dataclass(frozen=True)
class Grid:
    """A window of the global grid of resolution 180 / n degrees.

    Attributes
    ----------
    n : int
        Cells per 180 degrees: n rows of latitude, 2n columns of longitude
        on the globe.
    row0, rows : int
        First global row of the window and the number of its rows.
    col0, cols : int
        First global column (0 .. 2n - 1) and the number of columns, counted
        eastwards modulo 2n.
    """

    n: int
    row0: int
    rows: int
    col0: int
    cols: int

    @property
    def resolution(self):
        """Cell size in degrees."""
        return 180.0 / self.n

    @property
    def cells(self):
        return self.rows * self.cols

    @property
    def crosses_180(self):
        """True when the window runs across the 180 degree meridian."""
        return self.col0 + self.cols > 2 * self.n

    def lat_edges(self):
        """Latitudes of the rows' edges, south to north (rows + 1 values)."""
        return -90.0 + np.arange(self.row0, self.row0 + self.rows + 1, dtype=np.float64) * 180.0 / self.n

    def lon_edges(self):
        """Longitudes of the columns' edges, west to east (cols + 1 values),
        increasing through 180 degrees (beyond it) for a window across it."""
        return -180.0 + np.arange(self.col0, self.col0 + self.cols + 1, dtype=np.float64) * 180.0 / self.n

    def bounds(self):
        """(lat0, lat1, lon0, lon1) of the window, longitudes in [-180, 180]:
        lon0 > lon1 for a window across 180 degrees."""
        lat = self.lat_edges()
        lon = self.lon_edges()
        lon1 = lon[-1] - 360.0 if lon[-1] > 180.0 else lon[-1]
        return float(lat[0]), float(lat[-1]), float(lon[0]), float(lon1)


def cells_per_180(resolution):
    """n = 180 / resolution for a valid resolution; raises GridError."""
    try:
        r = float(resolution)
    except (TypeError, ValueError):
        raise GridError(f"--resolution {resolution}: a number of degrees is needed") from None
    if not math.isfinite(r) or r <= 0.0:
        raise GridError(f"--resolution {resolution}: the resolution must be a positive number of degrees")
    ratio = 180.0 / r
    if not ratio <= MAX_CELLS:
        raise GridError(f"--resolution {resolution}: finer than the finest grid, of {MAX_CELLS} cells per 180 "
                        "degrees")
    n = round(ratio)
    if n < 1 or abs(ratio - n) > RESOLUTION_TOLERANCE:
        raise GridError(f"--resolution {resolution}: 180 degrees is not a whole number of cells "
                        f"({ratio:.12g}); 1, 0.5, 0.25 or 0.1 divide it")
    return int(n)


def _edge(value, origin, n, name, text):
    """The index of the cell edge at value (degrees from origin)."""
    position = (value - origin) * n / 180.0
    index = round(position)
    if abs(position - index) > EDGE_TOLERANCE:
        raise GridError(f"--bounds {text}: {name} {value:g} is not on a cell edge of the "
                        f"{180.0 / n:g} degree grid")
    return int(index)


def make_grid(resolution=1.0, bounds=None):
    """The grid of a resolution (degrees) and a window.

    Parameters
    ----------
    resolution : float or str
        Cell size in degrees; 180 / resolution must be an integer within 1e-9.
    bounds : sequence of four numbers or str, optional
        (lat0, lat1, lon0, lon1) in degrees, or the text "LAT0,LAT1,LON0,LON1";
        edges on cell edges, -90 <= lat0 < lat1 <= 90, longitudes in
        [-180, 180], lon0 > lon1 for a window across 180 degrees. None: the
        globe. The window has at most ``MAX_CELLS`` cells (the globe at 0.1
        degrees).

    Returns
    -------
    Grid

    Raises
    ------
    GridError
    """
    n = cells_per_180(resolution)
    grid = _window(n, bounds)
    if grid.cells > MAX_CELLS:
        where = "the globe" if bounds is None else f"the window {bounds if isinstance(bounds, str) else tuple(bounds)}"
        raise GridError(f"--resolution {resolution}: {grid.cells} cells over {where}, more than the {MAX_CELLS} a "
                        "grid may have")
    return grid


def _window(n, bounds):
    """The grid of n cells per 180 degrees over the window bounds."""
    if bounds is None:
        return Grid(n=n, row0=0, rows=n, col0=0, cols=2 * n)
    text = bounds if isinstance(bounds, str) else ",".join(f"{b:g}" for b in bounds)
    try:
        values = [float(v) for v in (bounds.split(",") if isinstance(bounds, str) else bounds)]
    except (TypeError, ValueError):
        raise GridError(f"--bounds {text}: LAT0,LAT1,LON0,LON1 in degrees is needed") from None
    if len(values) != 4 or not all(math.isfinite(v) for v in values):
        raise GridError(f"--bounds {text}: LAT0,LAT1,LON0,LON1 in degrees is needed")
    lat0, lat1, lon0, lon1 = values
    if not (-90.0 <= lat0 <= 90.0 and -90.0 <= lat1 <= 90.0):
        raise GridError(f"--bounds {text}: latitudes must lie in [-90, 90]")
    if not (-180.0 <= lon0 <= 180.0 and -180.0 <= lon1 <= 180.0):
        raise GridError(f"--bounds {text}: longitudes must lie in [-180, 180]")
    if lat0 >= lat1:
        raise GridError(f"--bounds {text}: the window is empty (LAT0 must be below LAT1)")
    i0 = _edge(lat0, -90.0, n, "LAT0", text)
    i1 = _edge(lat1, -90.0, n, "LAT1", text)
    j0 = _edge(lon0, -180.0, n, "LON0", text)
    j1 = _edge(lon1, -180.0, n, "LON1", text)
    if j0 == 2 * n:  # a window that starts at 180 starts at -180
        j0 = 0
    if lon0 == lon1 or j0 == j1:
        raise GridError(f"--bounds {text}: the window is empty (LON0 equals LON1)")
    cols = j1 - j0 if j1 > j0 else 2 * n - j0 + j1
    return Grid(n=n, row0=i0, rows=i1 - i0, col0=j0, cols=cols)


def cell_index(grid, lat, lon):
    """The window cell of each pixel, -1 outside the window.

    Parameters
    ----------
    grid : Grid
    lat, lon : array_like
        Latitude and longitude in degrees (any shape, the same); pixels with
        a latitude outside [-90, 90] or a non-finite value fall nowhere.

    Returns
    -------
    numpy.ndarray of int64, the shape of lat
    """
    n = grid.n
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        placed = (lat >= -90.0) & (lat <= 90.0) & np.isfinite(lon)
        lat = np.where(placed, lat, 0.0)
        lon = np.where(placed, lon, 0.0)
        row = np.minimum(np.floor((lat + 90.0) * n / 180.0).astype(np.int64), n - 1)
        lon = np.mod(lon + 180.0, 360.0) - 180.0  # [-180, 180)
        col = np.minimum(np.floor((lon + 180.0) * n / 180.0).astype(np.int64), 2 * n - 1)
    local_row = row - grid.row0
    local_col = col - grid.col0
    if grid.col0:
        local_col = np.where(local_col < 0, local_col + 2 * n, local_col)  # modulo 2n, col being in 0 .. 2n - 1
    inside = placed & (local_row >= 0) & (local_row < grid.rows) & (local_col < grid.cols)
    return np.where(inside, local_row * grid.cols + local_col, -1)


class Block:
    """The pixels of a block that count, sorted by cell into runs.

    The sort is stable: the pixels of a cell keep their order in the block.

    Parameters
    ----------
    cells : ndarray of int64, (p,)
        Window cell of each pixel of the block, -1 for one that does not count.
    quality : ndarray, (p,)
        Quality level of each pixel.

    Attributes
    ----------
    cells : ndarray of int64, (m,)
        The window cells the block touches, increasing.
    pixel : ndarray of int64, (c,)
        The block's c pixels that count, by cell.
    starts, lengths : ndarray of int64, (m,)
        Where each cell's run of pixels begins in ``pixel``, and its length.
    run : ndarray of int64, (c,)
        The run of each pixel of ``pixel``.
    weight : ndarray of float64, (c,)
        The quality level of each pixel of ``pixel``.
    """

    def __init__(self, cells: np.ndarray, quality: np.ndarray) -> None:
        keep = np.flatnonzero(cells >= 0)
        self.pixel = keep[np.argsort(cells[keep], kind="stable")]
        cell = cells[self.pixel]
        self.starts = np.flatnonzero(np.concatenate(([cell.size > 0], cell[1:] != cell[:-1])))
        self.lengths = np.diff(np.append(self.starts, cell.size))
        self.cells = cell[self.starts]
        self.run = np.repeat(np.arange(self.starts.size), self.lengths)
        self.weight = np.asarray(quality)[self.pixel].astype(np.float64)

    @cached_property
    def weight_sums(self) -> np.ndarray:
        """The sum of the weights of each run (every pixel's value finite)."""
        return np.add.reduceat(self.weight, self.starts)

    def quantity(self, values: np.ndarray) -> "Quantity":
        """One quantity of the block, from its values (float32, (p,))."""
        return Quantity(self, np.asarray(values).take(self.pixel))


class Quantity:
    """One quantity over a block's runs: the arrays that several statistics
    reduce, each computed once, when first asked for.

    A value that is not finite does not count. When all are finite (the usual
    case) no array is masked.

    Attributes
    ----------
    block : Block
    values : ndarray of float32, (c,)
        The values of the pixels of ``block.pixel``, in that order.
    finite : ndarray of bool, (c,)
    all_finite : bool
    """

    def __init__(self, block: Block, values: np.ndarray) -> None:
        self.block = block
        self.values = values
        self.finite = np.isfinite(values)
        self.all_finite = bool(self.finite.all())

    def reduce(self, ufunc: Any, a: np.ndarray) -> np.ndarray:
        """A binary ufunc (np.add, np.fmin, ...) over each cell's run of a,
        (c,) -> (m,): numpy's reduceat, the pixels of a run in their order."""
        return ufunc.reduceat(a, self.block.starts)

    @cached_property
    def values64(self) -> np.ndarray:
        """The values in float64, 0 where they do not count."""
        if self.all_finite:
            return self.values.astype(np.float64)
        return np.where(self.finite, self.values, np.float32(0.0)).astype(np.float64)

    @cached_property
    def masked(self) -> np.ndarray:
        """The values in float32, NaN where they do not count."""
        return self.values if self.all_finite else np.where(self.finite, self.values, np.float32(np.nan))

    @cached_property
    def counts(self) -> np.ndarray:
        """The pixels counted in each cell (int64)."""
        return self.block.lengths if self.all_finite else self.reduce(np.add, self.finite.astype(np.int64))

    @cached_property
    def sums(self) -> np.ndarray:
        """The sum of the values of each cell (float64)."""
        return self.reduce(np.add, self.values64)

    @cached_property
    def weights(self) -> np.ndarray:
        """The quality weight of each pixel, 0 where its value does not count."""
        return self.block.weight if self.all_finite else np.where(self.finite, self.block.weight, 0.0)

    @cached_property
    def weight_sums(self) -> np.ndarray:
        """The sum of the weights counted in each cell."""
        return self.block.weight_sums if self.all_finite else self.reduce(np.add, self.weights)


#: The statistics the grid accumulates, name -> class, in the order their
#: classes are defined: every subclass of Accumulator with a name joins.
ACCUMULATORS: dict[str, type["Accumulator"]] = {}


class Accumulator:
    """The state of one statistic of k quantities over a set of cells.

    A subclass is a statistic: it joins ACCUMULATORS, and every CellSums
    holds one. Its four steps:

    - ``__init__(k, cells, read)``: nothing counted in `cells` cells;
    - ``update(r, quantity)``: quantity r of a block's partial, from the
      block's pixels (the state of a new partial over the block's cells);
    - ``merge(other, where)``: adds the partial `other` over the cells
      `where` of this state (an index array, or every cell);
    - ``finalise()``: the statistic, (k, cells), as the grid holds it.

    A statistic may read the state of those named in ``reads`` (defined
    before it), in the same CellSums: ``self.read[name]``. What it reads
    always describes the same pixels as its own state: updates run in the
    order of ACCUMULATORS and merges in the reverse order, so that a merge
    sees both sides of what it reads before they are merged.

    Merging is in float64 with a fixed sequence of operations, so that the
    same partials merged in the same order give the same bits wherever
    each was computed.
    """

    #: The statistic's name: the suffix of its variables in the product.
    name: ClassVar[str] = ""
    #: The statistics whose state this one reads.
    reads: ClassVar[tuple[str, ...]] = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if not cls.name:
            return
        unknown = [name for name in cls.reads if name not in ACCUMULATORS]
        if unknown:
            raise TypeError(f"{cls.__name__} reads {', '.join(unknown)}: not a statistic defined before it")
        ACCUMULATORS[cls.name] = cls

    def __init__(self, k: int, cells: int, read: dict[str, Any]) -> None:
        self.read = read

    def update(self, r: int, quantity: Quantity) -> None:
        """Sets row r of this (new) partial of a block from its pixels;
        nothing for a statistic of others' state alone."""

    def merge(self, other: "Accumulator", where: np.ndarray | slice) -> None:
        """Adds the partial `other` into the cells `where` of this state;
        nothing for a statistic of others' state alone."""

    def finalise(self) -> np.ndarray:
        """The statistic of each quantity and cell, (k, cells)."""
        raise NotImplementedError


class Count(Accumulator):
    """Pixels counted (int64; int32 in the grid)."""

    name = "count"

    def __init__(self, k: int, cells: int, read: dict[str, Any]) -> None:
        super().__init__(k, cells, read)
        self.values = np.zeros((k, cells), np.int64)

    def update(self, r: int, quantity: Quantity) -> None:
        self.values[r] = quantity.counts

    def merge(self, other: Accumulator, where: np.ndarray | slice) -> None:
        assert isinstance(other, Count)
        self.values[:, where] = self.values[:, where] + other.values

    def finalise(self) -> np.ndarray:
        if self.values.size and self.values.max() > np.iinfo(np.int32).max:
            raise GridError("more than 2147483647 pixels in one cell")
        return self.values.astype(np.int32)


class Mean(Accumulator):
    """The mean: the sum of the values (float64); NaN where nothing counted."""

    name = "mean"
    reads = ("count",)

    def __init__(self, k: int, cells: int, read: dict[str, Any]) -> None:
        super().__init__(k, cells, read)
        self.total = np.zeros((k, cells))

    def update(self, r: int, quantity: Quantity) -> None:
        self.total[r] = quantity.sums

    def merge(self, other: Accumulator, where: np.ndarray | slice) -> None:
        assert isinstance(other, Mean)
        self.total[:, where] = self.total[:, where] + other.total

    def finalise(self) -> np.ndarray:
        count = self.read["count"].values
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(count > 0, self.total / count, np.nan).astype(np.float32)


class StandardDeviation(Accumulator):
    """The population standard deviation: the sum of the squared deviations
    from the cell's mean (float64).

    Two partials with counts na, nb (n = na + nb) and sums sa, sb merge as
    m2 = m2a + m2b + (sb / nb - sa / na)^2 na nb / n, the correction only
    where both are counted (Chan, Golub and LeVeque's pairwise update).
    """

    name = "std"
    reads = ("count", "mean")

    def __init__(self, k: int, cells: int, read: dict[str, Any]) -> None:
        super().__init__(k, cells, read)
        self.m2 = np.zeros((k, cells))

    def update(self, r: int, quantity: Quantity) -> None:
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = quantity.sums / quantity.counts
        deviation = mean.take(quantity.block.run)
        np.subtract(quantity.values64, deviation, out=deviation)
        if not quantity.all_finite:
            deviation[~quantity.finite] = 0.0
        self.m2[r] = quantity.reduce(np.add, np.multiply(deviation, deviation, out=deviation))

    def merge(self, other: Accumulator, where: np.ndarray | slice) -> None:
        assert isinstance(other, StandardDeviation)
        na = self.read["count"].values[:, where]
        nb = other.read["count"].values
        sa = self.read["mean"].total[:, where]
        sb = other.read["mean"].total
        n = na + nb
        with np.errstate(invalid="ignore", divide="ignore"):
            delta = sb / nb - sa / na
            correction = np.where((na > 0) & (nb > 0), delta * delta * (na * nb / n), 0.0)
        self.m2[:, where] = self.m2[:, where] + other.m2 + correction

    def finalise(self) -> np.ndarray:
        count = self.read["count"].values
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(count > 0, np.sqrt(np.maximum(self.m2, 0.0) / count), np.nan).astype(np.float32)


class Minimum(Accumulator):
    """The smallest value (float32, exact); NaN where nothing counted."""

    name = "min"
    reduction: ClassVar[np.ufunc] = np.fmin

    def __init__(self, k: int, cells: int, read: dict[str, Any]) -> None:
        super().__init__(k, cells, read)
        self.values = np.full((k, cells), np.nan, np.float32)

    def update(self, r: int, quantity: Quantity) -> None:
        self.values[r] = quantity.reduce(self.reduction, quantity.masked)

    def merge(self, other: Accumulator, where: np.ndarray | slice) -> None:
        assert isinstance(other, Minimum)
        self.values[:, where] = self.reduction(self.values[:, where], other.values)

    def finalise(self) -> np.ndarray:
        return self.values.copy()


class Maximum(Minimum):
    """The largest value (float32, exact); NaN where nothing counted."""

    name = "max"
    reduction = np.fmax


class QualityWeightedMean(Accumulator):
    """The mean weighted by the quality level: the sums of weight times
    value and of the weights (float64); NaN where the weights sum to 0."""

    name = "qa_mean"
    reads = ("count",)

    def __init__(self, k: int, cells: int, read: dict[str, Any]) -> None:
        super().__init__(k, cells, read)
        self.total = np.zeros((k, cells))
        self.weight = np.zeros((k, cells))

    def update(self, r: int, quantity: Quantity) -> None:
        self.total[r] = quantity.reduce(np.add, quantity.values64 * quantity.weights)
        self.weight[r] = quantity.weight_sums

    def merge(self, other: Accumulator, where: np.ndarray | slice) -> None:
        assert isinstance(other, QualityWeightedMean)
        self.total[:, where] = self.total[:, where] + other.total
        self.weight[:, where] = self.weight[:, where] + other.weight

    def finalise(self) -> np.ndarray:
        counted = self.read["count"].values > 0
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(counted & (self.weight > 0), self.total / self.weight, np.nan).astype(np.float32)


class CellSums:
    """The grid's sums: one accumulator of each statistic of ACCUMULATORS,
    for k quantities over the cells of a window or of a block.

    Parameters
    ----------
    k : int
        Quantities per pixel.
    cells : int or ndarray of int64
        The number of cells of a window (dense sums), or the window cells of
        a partial (sorted, distinct; sparse sums).

    Attributes
    ----------
    index : ndarray of int64 or None
        The window cells of sparse sums; None for dense ones.
    statistics : dict of Accumulator
        Name -> accumulator, in the order of ACCUMULATORS.
    missing_flags : int
        Pixels left out because their flags are missing (the flags' fill
        value, as a chunk the store lacks reads).
    """

    def __init__(self, k: int, cells: int | np.ndarray) -> None:
        self.k = k
        self.index = None if np.ndim(cells) == 0 else np.asarray(cells, dtype=np.int64)
        size = int(cells) if self.index is None else self.index.size
        self.missing_flags = 0
        self.statistics: dict[str, Accumulator] = {}
        for name, kind in ACCUMULATORS.items():
            self.statistics[name] = kind(k, size, {r: self.statistics[r] for r in kind.reads})

    def __getitem__(self, name: str) -> Accumulator:
        return self.statistics[name]

    @classmethod
    def of_block(cls, cells: np.ndarray, quality: np.ndarray, values: np.ndarray) -> "CellSums":
        """The partial sums of one block of pixels, over the cells it touches.

        Parameters
        ----------
        cells : ndarray of int64, (p,)
            Window cell of each pixel, -1 for a pixel that does not count
            (outside the window, not retrieved, below the minimum quality).
        quality : ndarray, (p,)
            Quality level of each pixel (the weight of the weighted mean).
        values : ndarray of float32, (k, p)
            The k quantities; a value that is not finite does not count.

        Returns
        -------
        CellSums
            Sparse, over the touched cells in increasing order; the pixels
            of a cell are reduced in their order in the block. One quantity
            at a time, every statistic in turn, so that the float64
            temporaries of a block stay in the processor's caches.
        """
        values = np.asarray(values)
        k = values.shape[0]
        block = Block(cells, quality)
        sums = cls(k, block.cells)
        accumulators = list(sums.statistics.values())
        for r in range(k if block.cells.size else 0):
            quantity = block.quantity(values[r])
            for accumulator in accumulators:
                accumulator.update(r, quantity)
        return sums

    def update(self, cells: np.ndarray, quality: np.ndarray, values: np.ndarray) -> "CellSums":
        """Adds the pixels of a block (as in ``of_block``) into these dense
        sums, in place: the block's partial merged."""
        return self.merge(CellSums.of_block(cells, quality, values))

    def merge(self, part: "CellSums", where: np.ndarray | None = None) -> "CellSums":
        """Adds the partial sums `part` (sparse, or dense over the same
        window) into these sums, in place; returns them.

        `where`: the positions in these sums of part's cells, for sums that
        are not dense (``TouchedSums``); dense sums find them from part's
        cells. Merging the same partials in the same order gives the same
        bits; so does merging a dense partial that holds the same partials
        in order (a day's grid into a month's).
        """
        if where is None and self.index is not None:
            raise ValueError("partial sums merge into the dense sums of a window")
        if list(part.statistics) != list(self.statistics):
            raise ValueError(f"partial sums of {', '.join(part.statistics)} do not merge into sums of "
                             f"{', '.join(self.statistics)}")
        self.missing_flags += part.missing_flags
        if part.index is not None and part.index.size == 0:
            return self
        at: np.ndarray | slice = where if where is not None else (slice(None) if part.index is None else part.index)
        for name in reversed(list(self.statistics)):
            self.statistics[name].merge(part.statistics[name], at)
        return self

    def state(self) -> dict[str, dict[str, np.ndarray]]:
        """The arrays of each statistic's state, (k, cells) each: statistic
        name -> attribute -> array (what a grid with sums stores)."""
        return {name: {attr: value for attr, value in vars(acc).items() if isinstance(value, np.ndarray)}
                for name, acc in self.statistics.items()}

    def taken(self, positions: np.ndarray | slice, index: np.ndarray) -> "CellSums":
        """New sums over the cells `index`: the state of these sums at
        `positions` (copies)."""
        out = CellSums(self.k, index)
        out.missing_flags = self.missing_flags
        for name, arrays in self.state().items():
            for attr, value in arrays.items():
                setattr(out.statistics[name], attr, value[:, positions].copy())
        return out

    def finalise(self) -> dict[str, np.ndarray]:
        """The cell statistics of dense sums.

        Returns
        -------
        dict of ndarray, each (k, cells)
            Statistic name -> values: ``count`` (int32), ``mean``, ``std``
            (population standard deviation), ``min``, ``max``, ``qa_mean``
            (float32), NaN where nothing was counted (``qa_mean`` also where
            the weights sum to 0), and any statistic added.

        Raises
        ------
        GridError
            More than 2**31 - 1 pixels in one cell.
        """
        return {name: accumulator.finalise() for name, accumulator in self.statistics.items()}


class TouchedSums:
    """Sums over the cells of a window touched so far, each cell given a
    place when first touched: what one product's blocks, or one day's
    products, add up to, without the window's dense arrays.

    Every statistic merges cell by cell, so these sums hold, cell for cell,
    the bits that dense sums of the same partials merged in the same order
    hold; ``sums()`` merged into dense sums is their merge.

    Parameters
    ----------
    k : int
        Quantities per pixel.
    cells : int
        Cells of the window.
    """

    def __init__(self, k: int, cells: int) -> None:
        self.k = k
        self.slot = np.full(cells, -1, dtype=np.int64)
        self.used = 0
        self._sums = CellSums(k, np.zeros(0, dtype=np.int64))

    def merge(self, part: CellSums) -> "TouchedSums":
        """Adds partial sums (sparse, or dense over the window) in place."""
        cells = part.index if part.index is not None else np.arange(self.slot.size, dtype=np.int64)
        new = cells[self.slot[cells] < 0]
        if new.size:
            self._grow(new)
        self._sums.merge(part, where=self.slot[cells])
        return self

    def _grow(self, new: np.ndarray) -> None:
        """Places for the cells `new` (distinct, untouched), the room
        doubled when it runs out."""
        needed = self.used + new.size
        index = self._index()
        if needed > index.size:
            fresh = CellSums(self.k, np.zeros(max(needed, 2 * index.size, 64) - index.size, dtype=np.int64))
            for name, arrays in self._sums.state().items():
                for attr, value in arrays.items():
                    setattr(self._sums.statistics[name], attr,
                            np.concatenate([value, getattr(fresh.statistics[name], attr)], axis=1))
            index = self._sums.index = np.concatenate([index, self._index(fresh)])
        index[self.used:needed] = new
        self.slot[new] = np.arange(self.used, needed)
        self.used = needed

    def _index(self, sums: "CellSums | None" = None) -> np.ndarray:
        index = (sums or self._sums).index
        assert index is not None  # sparse sums
        return index

    def sums(self) -> CellSums:
        """The sums over the cells touched, sorted (sparse ``CellSums``)."""
        cells = self._index()[:self.used]
        order = np.argsort(cells, kind="stable")
        return self._sums.taken(order, cells[order])


class OrderedSums:
    """The grid's sums in their fixed order: each product's blocks summed
    on their own, in block order; the products of a day (consecutive
    products of one UTC date of their first time) summed in their order;
    the days added into the window's sums in order. A grid's stored sums
    come in as one day.

    A month gridded from daily grids with sums is thus, bit for bit, the
    month gridded from all their products, given in the same order.

    Parameters
    ----------
    k : int
        Quantities per pixel.
    cells : int
        Cells of the window.
    """

    def __init__(self, k: int, cells: int) -> None:
        self.k, self.cells = k, cells
        self.total = CellSums(k, cells)
        self._product: TouchedSums | None = None
        self._day: TouchedSums | None = None
        self._keys: tuple[Any, Any] | None = None

    def add_block(self, product: Any, day: Any, part: CellSums) -> None:
        """Adds the next block's partial sums of the product `product` (any
        key telling products apart) of the day `day` (a date, or None)."""
        if self._keys is None or self._keys[0] != product:
            self._end_product()
            if self._keys is None or self._keys[1] != day:
                self._end_day()
            self._keys = (product, day)
            self._product = TouchedSums(self.k, self.cells)
        assert self._product is not None
        self._product.merge(part)

    def add_product(self, day: Any, sums: CellSums) -> None:
        """Adds a product's own sums (its blocks summed in block order, as
        ``add_block`` sums them: ``TouchedSums.sums()``) of the day `day`."""
        self._end_product()
        if self._keys is None or self._keys[1] != day:
            self._end_day()
        self._keys = (object(), day)
        if self._day is None:
            self._day = TouchedSums(self.k, self.cells)
        self._day.merge(sums)

    def add_day(self, sums: CellSums) -> None:
        """Adds the stored sums of a grid (dense over the window) as a day."""
        self._end_product()
        self._end_day()
        self._keys = None
        self.total.merge(sums)

    def _end_product(self) -> None:
        if self._product is not None:
            if self._day is None:
                self._day = TouchedSums(self.k, self.cells)
            self._day.merge(self._product.sums())
            self._product = None

    def _end_day(self) -> None:
        if self._day is not None:
            self.total.merge(self._day.sums())
            self._day = None

    def finish(self) -> CellSums:
        """The window's sums (dense), every block and day added."""
        self._end_product()
        self._end_day()
        self._keys = None
        return self.total


def statistics(sums: CellSums) -> dict[str, np.ndarray]:
    """The cell statistics of dense sums: ``sums.finalise()``."""
    return sums.finalise()
