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

Partial sums: for each of k quantities and each cell, the pixels counted
(int64), their sum, the sum of squared deviations from their own mean
(float64), their minimum and maximum (float32, exact), and the
quality-weighted sum and the sum of the weights (float64). Those of two sets
of pixels combine exactly as the sums of their union up to rounding
(Chan, Golub and LeVeque's pairwise update of the squared deviations), and
combining the same parts in the same order gives the same bits, wherever
each part was computed.
"""

import math
from dataclasses import dataclass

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


@dataclass
class PartialSums:
    """Partial sums of k quantities over a set of cells.

    Attributes
    ----------
    cells : ndarray of int64, (m,)
        The window cells the sums belong to (sorted, distinct), or None for
        every cell of a window (then m is the window's cell count).
    count : ndarray of int64, (k, m)
    total : ndarray of float64, (k, m)
        Sum of the values.
    m2 : ndarray of float64, (k, m)
        Sum of the squared deviations from the cell's mean.
    minimum, maximum : ndarray of float32, (k, m)
        NaN where the count is 0.
    qa_total, qa_weight : ndarray of float64, (k, m)
        Sum of quality level times value, and of the quality levels.
    missing_flags : int
        Pixels left out because their flags are missing (the flags' fill
        value, as a chunk the store lacks reads).
    """

    cells: object
    count: np.ndarray
    total: np.ndarray
    m2: np.ndarray
    minimum: np.ndarray
    maximum: np.ndarray
    qa_total: np.ndarray
    qa_weight: np.ndarray
    missing_flags: int = 0

    @property
    def pixels(self):
        """Pixels counted, over all cells, per quantity."""
        return self.count.sum(axis=1)


def empty_sums(k, cells):
    """Dense partial sums of k quantities over `cells` cells, none counted."""
    shape = (k, cells)
    return PartialSums(cells=None, count=np.zeros(shape, np.int64), total=np.zeros(shape), m2=np.zeros(shape),
                       minimum=np.full(shape, np.nan, np.float32), maximum=np.full(shape, np.nan, np.float32),
                       qa_total=np.zeros(shape), qa_weight=np.zeros(shape))


def partial_sums(cells, quality, values):
    """The partial sums of one block of pixels, over the cells it touches.

    Parameters
    ----------
    cells : ndarray of int64, (p,)
        Window cell of each pixel, -1 for a pixel that does not count (outside
        the window, not retrieved, below the minimum quality).
    quality : ndarray, (p,)
        Quality level of each pixel (the weight of the weighted mean).
    values : ndarray of float32, (k, p)
        The k quantities; a value that is not finite does not count.

    Returns
    -------
    PartialSums
        Over the touched cells in increasing order; the pixels of a cell are
        summed in their order in the block (numpy's pairwise sums over each
        cell's run of pixels).
    """
    values = np.asarray(values)
    k = values.shape[0]
    keep = np.flatnonzero(cells >= 0)
    if keep.size == 0:
        empty = np.zeros((k, 0))
        return PartialSums(cells=np.zeros(0, np.int64), count=np.zeros((k, 0), np.int64), total=empty, m2=empty,
                           minimum=np.zeros((k, 0), np.float32), maximum=np.zeros((k, 0), np.float32),
                           qa_total=empty, qa_weight=empty)
    order = np.argsort(cells[keep], kind="stable")
    pixel = keep[order]
    cell = cells[pixel]
    starts = np.flatnonzero(np.concatenate(([True], cell[1:] != cell[:-1])))
    lengths = np.diff(np.append(starts, cell.size))
    q = np.asarray(quality)[pixel].astype(np.float64)
    shape = (k, starts.size)
    sums = PartialSums(cells=cell[starts], count=np.empty(shape, np.int64), total=np.empty(shape),
                       m2=np.empty(shape), minimum=np.empty(shape, np.float32), maximum=np.empty(shape, np.float32),
                       qa_total=np.empty(shape), qa_weight=np.empty(shape))
    runs = _Runs(starts, lengths, q)
    for r in range(k):
        _row_sums(sums, r, values[r].take(pixel), runs)
    return sums


class _Runs:
    """The runs of pixels of each cell in a block sorted by cell, and the
    weights of its pixels (their sums computed once)."""

    def __init__(self, starts, lengths, weight):
        self.starts, self.lengths, self.weight = starts, lengths, weight
        self.run = np.repeat(np.arange(starts.size), lengths)  # each pixel's run
        self._weight_sums = None

    def weight_sums(self):
        if self._weight_sums is None:
            self._weight_sums = np.add.reduceat(self.weight, self.starts)
        return self._weight_sums


def _row_sums(sums, r, v, runs):
    """Fills quantity r of sums from its values v (float32, sorted by cell).

    One quantity at a time, so that the float64 temporaries of a block stay
    in the processor's caches; the values that are all finite (the usual
    case) skip the masking.
    """
    starts, lengths = runs.starts, runs.lengths
    finite = np.isfinite(v)
    if finite.all():
        v64 = v.astype(np.float64)
        count = lengths
        weight = runs.weight
        sums.qa_weight[r] = runs.weight_sums()
        masked = v
    else:
        v64 = np.where(finite, v, np.float32(0.0)).astype(np.float64)
        count = np.add.reduceat(finite.astype(np.int64), starts)
        weight = np.where(finite, runs.weight, 0.0)
        sums.qa_weight[r] = np.add.reduceat(weight, starts)
        masked = np.where(finite, v, np.float32(np.nan))
    sums.count[r] = count
    total = np.add.reduceat(v64, starts)
    sums.total[r] = total
    sums.qa_total[r] = np.add.reduceat(v64 * weight, starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
    deviation = np.subtract(v64, mean.take(runs.run), out=v64)
    if not finite.all():
        deviation[~finite] = 0.0
    sums.m2[r] = np.add.reduceat(np.multiply(deviation, deviation, out=deviation), starts)
    sums.minimum[r] = np.fmin.reduceat(masked, starts)
    sums.maximum[r] = np.fmax.reduceat(masked, starts)


def add_into(acc, part):
    """Adds the sparse partial sums `part` into the dense sums `acc`, in place.

    For the cells of part, with counts na, nb, n = na + nb and sums sa, sb:
    m2 = m2a + m2b + (sb / nb - sa / na)^2 na nb / n (the correction only
    where both are counted); min and max ignore NaN; the pixels with
    missing flags add up.
    """
    acc.missing_flags += part.missing_flags
    i = part.cells
    if i.size == 0:
        return acc
    na = acc.count[:, i]
    nb = part.count
    n = na + nb
    sa = acc.total[:, i]
    sb = part.total
    with np.errstate(invalid="ignore", divide="ignore"):
        delta = sb / nb - sa / na
        correction = np.where((na > 0) & (nb > 0), delta * delta * (na * nb / n), 0.0)
    acc.m2[:, i] = acc.m2[:, i] + part.m2 + correction
    acc.count[:, i] = n
    acc.total[:, i] = sa + sb
    acc.minimum[:, i] = np.fmin(acc.minimum[:, i], part.minimum)
    acc.maximum[:, i] = np.fmax(acc.maximum[:, i], part.maximum)
    acc.qa_total[:, i] = acc.qa_total[:, i] + part.qa_total
    acc.qa_weight[:, i] = acc.qa_weight[:, i] + part.qa_weight
    return acc


def statistics(acc):
    """The cell statistics of dense partial sums.

    Returns
    -------
    dict of ndarray, each (k, cells)
        ``count`` (int32), ``mean``, ``std`` (population standard deviation),
        ``min``, ``max``, ``qa_mean`` (float32): NaN where nothing was counted
        (``qa_mean`` also where the weights sum to 0).
    """
    counted = acc.count > 0
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(counted, acc.total / acc.count, np.nan)
        std = np.where(counted, np.sqrt(np.maximum(acc.m2, 0.0) / acc.count), np.nan)
        qa_mean = np.where(counted & (acc.qa_weight > 0), acc.qa_total / acc.qa_weight, np.nan)
    if acc.count.size and acc.count.max() > np.iinfo(np.int32).max:
        raise GridError("more than 2147483647 pixels in one cell")
    return {
        "count": acc.count.astype(np.int32),
        "mean": mean.astype(np.float32),
        "std": std.astype(np.float32),
        "min": acc.minimum.copy(),
        "max": acc.maximum.copy(),
        "qa_mean": qa_mean.astype(np.float32),
    }
