"""Land/sea and cloud screening of a swath before the retrieval: the flags
of ``pixel_screening``, computed from arrays (numpy, or Dask chunk by chunk
with their neighbourhood); no file is read here (``_land_mask`` reads the
mask files).

Every flag is a bit of ``pixel_screening``; a pixel carries every reason
that applies to it, and a pixel with any bit set is not retrieved.

The cloud tests look at a pixel's 3 x 3 neighbourhood, and the adjacency
test at the pixels within ``adjacent`` rows and columns of it, so a block
of rows computed on its own needs ``halo_rows(settings)`` rows of the swath
on either side of it to give the same bits as the whole swath.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from ._schema import MISSING_REFLECTANCE, SCREENING_FLAGS

# ---------------------------------------------------------------------------
# The flags

#: (bit, word of flag_meanings, what it says) of every reason a pixel is left out.
FLAGS = tuple((c.value, c.meaning, c.comment) for c in SCREENING_FLAGS)
LAND, COAST, CLOUD_INPUT, CLOUD_VARIABILITY, CLOUD_BRIGHTNESS, CLOUD_ADJACENT = (bit for bit, _, _ in FLAGS)
#: The bits of a cloud flag (dilated by the adjacency test).
CLOUD = CLOUD_INPUT | CLOUD_VARIABILITY | CLOUD_BRIGHTNESS
#: The type of ``pixel_screening``.
FLAG_DTYPE = np.uint8

#: Fewest finite reflectances of a neighbourhood (the pixel's own among
#: them) for its standard deviation: a corner pixel's clipped
#: neighbourhood has four.
MIN_NEIGHBOURHOOD = 4

#: Defaults of the built-in cloud screen, chosen by measurement on simulated
#: scenes (``bench/measure_cloud_thresholds.py``; the figures are in the
#: README): the lowest thresholds that keep at least 99 % of the pixels of
#: a smooth heavy-dust plume and flag at most 5 % of clear ocean (0.003979
#: and 0.31 on the search's grid; the variability's rounded up).
DEFAULT_VARIABILITY_THRESHOLD = np.float32(0.004)
DEFAULT_BRIGHTNESS_THRESHOLD = np.float32(0.31)
#: Pixels around a cloud pixel flagged cloud_adjacent by default.
DEFAULT_ADJACENT = 1
#: A land fraction above this is land.
DEFAULT_LAND_THRESHOLD = np.float32(0.5)
#: The Earth's mean radius, km, for the coast buffer's distances.
EARTH_RADIUS_KM = 6371.0088


@dataclasses.dataclass(frozen=True)
class ScreeningSettings:
    """What a run screens out before the retrieval.

    Parameters
    ----------
    land_mask : str, optional
        A land mask file (a CF latitude-longitude grid of land fraction or
        0/1 in netCDF or Zarr, or a GeoTIFF); None: the input's own land
        mask only, where it has one.
    land_threshold : float32
        A fraction above this is land.
    coast_buffer_km : float
        Sea pixels within this distance of the nearest land cell (or land
        pixel of the input's own mask) are flagged ``coast``; 0: none.
    cloud_screen : bool
        Whether the built-in cloud screen (variability and brightness) runs;
        an input's own cloud mask applies anyway.
    variability_threshold, brightness_threshold : float32
        The cloud screen's thresholds (reflectance, units 1).
    adjacent : int
        Pixels around every cloud flag (the input's included) flagged
        ``cloud_adjacent``; applied with any cloud flag.
    """

    land_mask: Optional[str] = None
    land_threshold: np.float32 = DEFAULT_LAND_THRESHOLD
    coast_buffer_km: float = 0.0
    cloud_screen: bool = False
    variability_threshold: np.float32 = DEFAULT_VARIABILITY_THRESHOLD
    brightness_threshold: np.float32 = DEFAULT_BRIGHTNESS_THRESHOLD
    adjacent: int = DEFAULT_ADJACENT

    def __post_init__(self) -> None:
        object.__setattr__(self, "land_threshold", np.float32(self.land_threshold))
        object.__setattr__(self, "variability_threshold", np.float32(self.variability_threshold))
        object.__setattr__(self, "brightness_threshold", np.float32(self.brightness_threshold))
        object.__setattr__(self, "adjacent", int(self.adjacent))
        object.__setattr__(self, "coast_buffer_km", float(self.coast_buffer_km))

    @classmethod
    def for_scene(cls, **options) -> "ScreeningSettings":
        """The settings of the sensor front end: the cloud screen on unless
        ``cloud_screen=False`` is given, the land mask of a given file or of
        the Scene's own land/sea dataset."""
        options.setdefault("cloud_screen", True)
        return cls(**options)

    def attributes(self) -> dict:
        """The settings as ``pixel_screening`` records them."""
        attrs = {"land_threshold": np.float32(self.land_threshold),
                 "coast_buffer_km": np.float32(self.coast_buffer_km),
                 "cloud_screen": "on" if self.cloud_screen else "off",
                 "cloud_adjacent_pixels": np.int32(self.adjacent)}
        if self.cloud_screen:
            attrs["cloud_variability_threshold"] = np.float32(self.variability_threshold)
            attrs["cloud_brightness_threshold"] = np.float32(self.brightness_threshold)
        return attrs


#: No screening: the product of today.
NO_SCREENING = ScreeningSettings()


def halo_rows(settings: ScreeningSettings) -> int:
    """Rows on either side of a block that its cloud flags depend on: one
    for the 3 x 3 neighbourhood, and the adjacency's."""
    return 1 + settings.adjacent


def withheld(flags: ArrayLike) -> np.ndarray:
    """Where a pixel is left out of the retrieval: any flag set."""
    return np.asarray(flags) != 0


# ---------------------------------------------------------------------------
# The cloud tests

def _shifted(padded: np.ndarray, rows: int, cols: int):
    """The nine views of a padded array (one pixel on every side) that hold
    each pixel's neighbours, in a fixed order."""
    for dy in range(3):
        for dx in range(3):
            yield padded[dy:dy + rows, dx:dx + cols]


def neighbourhood_std(reflectance: ArrayLike) -> np.ndarray:
    """The population standard deviation of each pixel's 3 x 3 neighbourhood
    of a swath (rows, cols), float32.

    The neighbourhood is clipped to the swath at its edges (six pixels on an
    edge, four at a corner); missing values (NaN, or 99999 and more) are
    left out of it. NaN where the pixel itself is missing or fewer than
    MIN_NEIGHBOURHOOD of its neighbourhood are finite. Computed in float32,
    the mean first and then the squared deviations from it, summed in a
    fixed order: the same bits for a pixel whatever part of the swath it is
    computed in, as long as its neighbours are there.
    """
    values = np.asarray(reflectance, dtype=np.float32)
    values = np.where(values < np.float32(MISSING_REFLECTANCE), values, np.float32(np.nan))
    rows, cols = values.shape
    padded = np.pad(values, 1, constant_values=np.float32(np.nan))
    count = np.zeros((rows, cols), dtype=np.float32)
    total = np.zeros((rows, cols), dtype=np.float32)
    for view in _shifted(padded, rows, cols):
        finite = np.isfinite(view)
        count += finite
        total += np.where(finite, view, np.float32(0))
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
        squares = np.zeros((rows, cols), dtype=np.float32)
        for view in _shifted(padded, rows, cols):
            deviation = view - mean
            squares += np.where(np.isfinite(view), deviation * deviation, np.float32(0))
        std = np.sqrt(squares / count)
    usable = np.isfinite(values) & (count >= MIN_NEIGHBOURHOOD)
    return np.where(usable, std, np.float32(np.nan)).astype(np.float32)


def dilated(mask: ArrayLike, pixels: int) -> np.ndarray:
    """mask (rows, cols) grown by `pixels` rows and columns (a square of
    2 pixels + 1 around every set pixel), clipped to the swath."""
    out = np.asarray(mask, dtype=bool).copy()
    for axis in (0, 1):
        grown = out.copy()
        n = out.shape[axis]
        for step in range(1, min(pixels, n - 1) + 1):
            ahead = [slice(None)] * 2
            behind = [slice(None)] * 2
            ahead[axis], behind[axis] = slice(step, None), slice(None, n - step)
            grown[tuple(behind)] |= out[tuple(ahead)]
            grown[tuple(ahead)] |= out[tuple(behind)]
        out = grown
    return out


def cloud_flags(reflectance_470: ArrayLike, reflectance_550: ArrayLike, settings: ScreeningSettings,
                cloud_input: Optional[ArrayLike] = None) -> np.ndarray:
    """The cloud bits of ``pixel_screening`` of a swath (rows, cols).

    Parameters
    ----------
    reflectance_470, reflectance_550 : array_like (rows, cols)
        The 0.47 and 0.55 µm reflectance (units 1; missing NaN or 99999).
    settings : ScreeningSettings
        With ``cloud_screen`` the variability and brightness tests run;
        ``adjacent`` dilates every cloud flag.
    cloud_input : array_like of bool (rows, cols), optional
        The input's own cloud mask.

    Returns
    -------
    numpy.ndarray of uint8
        CLOUD_INPUT, CLOUD_VARIABILITY, CLOUD_BRIGHTNESS and CLOUD_ADJACENT
        bits. The array's edges are the swath's: a part of a swath gives the
        bits of the whole swath on its rows ``halo_rows`` away from a cut.
    """
    r550 = np.asarray(reflectance_550, dtype=np.float32)
    flags = np.zeros(r550.shape, dtype=FLAG_DTYPE)
    if cloud_input is not None:
        flags |= np.where(np.asarray(cloud_input, dtype=bool), CLOUD_INPUT, 0).astype(FLAG_DTYPE)
    if settings.cloud_screen:
        with np.errstate(invalid="ignore"):
            variable = neighbourhood_std(r550) > settings.variability_threshold
            r470 = np.asarray(reflectance_470, dtype=np.float32)
            bright = (r470 > settings.brightness_threshold) & (r470 < np.float32(MISSING_REFLECTANCE))
        flags |= np.where(variable, CLOUD_VARIABILITY, 0).astype(FLAG_DTYPE)
        flags |= np.where(bright, CLOUD_BRIGHTNESS, 0).astype(FLAG_DTYPE)
    cloud = (flags & CLOUD) != 0
    if settings.adjacent > 0 and cloud.any():
        near = dilated(cloud, settings.adjacent) & ~cloud
        flags |= np.where(near, CLOUD_ADJACENT, 0).astype(FLAG_DTYPE)
    return flags


def cloud_flags_lazy(reflectance_470, reflectance_550, settings: ScreeningSettings, cloud_input=None):
    """``cloud_flags`` of Dask arrays (rows, cols), chunk by chunk: each
    chunk with ``halo_rows`` of its neighbours' rows and columns
    (``dask.array.map_overlap``, nothing beyond the swath's edges), so the
    bits are those of the whole swath whatever the chunks."""
    import dask.array as da
    depth = halo_rows(settings)
    r470 = da.asarray(reflectance_470).astype(np.float32)
    r550 = da.asarray(reflectance_550).astype(np.float32).rechunk(r470.chunks)
    arrays = [r470, r550]
    if cloud_input is not None:
        arrays.append(da.asarray(cloud_input).astype(bool).rechunk(r470.chunks))

    def chunk(a470, a550, *given):
        return cloud_flags(a470, a550, settings, given[0] if given else None)
    return da.map_overlap(chunk, *arrays, depth=depth, boundary="none", dtype=FLAG_DTYPE, trim=True)


# ---------------------------------------------------------------------------
# Land and sea

@dataclasses.dataclass(frozen=True)
class LandGrid:
    """A latitude-longitude grid of land fraction (0 to 1), the part of a
    mask a run looks up.

    Parameters
    ----------
    latitude : ndarray (n,)
        Cell centres, degrees north, ascending.
    longitude : ndarray (m,)
        Cell centres, degrees east, ascending, spanning less than 360 + a cell.
    fraction : ndarray (n, m) float32
        Land fraction, NaN where the mask has none (taken as sea).
    wraps : bool
        Whether the longitudes go round the globe (no cell is beyond them).
    """

    latitude: np.ndarray
    longitude: np.ndarray
    fraction: np.ndarray
    wraps: bool = False


def _half_cells(centres: np.ndarray) -> Tuple[float, float]:
    if centres.size < 2:
        return 0.5, 0.5
    return 0.5 * float(centres[1] - centres[0]), 0.5 * float(centres[-1] - centres[-2])


def _nearest(centres: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Index of the nearest centre (ascending) to each value."""
    if centres.size == 1:
        return np.zeros(values.shape, dtype=np.intp)
    middles = 0.5 * (centres[1:] + centres[:-1])
    return np.searchsorted(middles, values, side="left")


def grid_cells(grid: LandGrid, latitude: ArrayLike, longitude: ArrayLike) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(row, column, inside) of the cell of grid nearest each pixel: inside
    False for a pixel beyond the grid's edge cells (more than half a cell
    out), a missing position included."""
    lat = np.asarray(latitude, dtype=np.float64)
    lon = np.asarray(longitude, dtype=np.float64)
    low, high = _half_cells(grid.latitude)
    inside = (lat >= grid.latitude[0] - low) & (lat <= grid.latitude[-1] + high)
    west_half, east_half = _half_cells(grid.longitude)
    west = grid.longitude[0] - west_half
    with np.errstate(invalid="ignore"):
        lon = west + np.mod(lon - west, 360.0)  # into [west, west + 360)
    if grid.wraps:
        # Beyond the last centre by more than half a cell: the first cell's,
        # a turn later.
        lon = np.where(lon > grid.longitude[-1] + east_half, lon - 360.0, lon)
    else:
        inside &= lon <= grid.longitude[-1] + east_half
    inside &= np.isfinite(lat) & np.isfinite(lon)
    row = np.clip(_nearest(grid.latitude, np.where(inside, lat, grid.latitude[0])), 0, grid.latitude.size - 1)
    col = np.clip(_nearest(grid.longitude, np.where(inside, lon, grid.longitude[0])), 0, grid.longitude.size - 1)
    return row, col, inside


def land_of_grid(grid: LandGrid, latitude: ArrayLike, longitude: ArrayLike,
                 threshold: np.float32 = DEFAULT_LAND_THRESHOLD) -> Tuple[np.ndarray, np.ndarray]:
    """(land, inside) of each pixel: its nearest cell's fraction above
    threshold, and whether the pixel lies on the grid (a pixel off it is
    sea)."""
    row, col, inside = grid_cells(grid, latitude, longitude)
    with np.errstate(invalid="ignore"):
        land = inside & (grid.fraction[row, col] > np.float32(threshold))
    return land, inside


def land_of_fraction(fraction: ArrayLike, threshold: np.float32 = DEFAULT_LAND_THRESHOLD) -> np.ndarray:
    """Land where a fraction (0 to 1; NaN: sea) is above threshold."""
    with np.errstate(invalid="ignore"):
        return np.asarray(fraction, dtype=np.float32) > np.float32(threshold)


def shore_cells(land: np.ndarray) -> np.ndarray:
    """The land cells (or pixels) of a 2-D mask with a cell that is not land
    among their eight neighbours: the nearest land to any sea point is one
    of them."""
    land = np.asarray(land, dtype=bool)
    padded = np.pad(land, 1, constant_values=True)
    rows, cols = land.shape
    inland = np.ones_like(land)
    for view in _shifted(padded, rows, cols):
        inland &= view
    return land & ~inland


def unit_vectors(latitude: ArrayLike, longitude: ArrayLike) -> np.ndarray:
    """Points (n, 3) on the unit sphere of positions in degrees."""
    lat = np.radians(np.asarray(latitude, dtype=np.float64).ravel())
    lon = np.radians(np.asarray(longitude, dtype=np.float64).ravel())
    return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=-1)


class CoastBuffer:
    """The sea within a distance of a set of shore points: the
    ``coast`` test.

    Parameters
    ----------
    latitude, longitude : array_like (n,)
        The shore cells' (``shore_cells``) positions, degrees.
    km : float
        The buffer's width along the great circle.
    """

    def __init__(self, latitude: ArrayLike, longitude: ArrayLike, km: float) -> None:
        self.points = unit_vectors(latitude, longitude)
        self.km = float(km)
        self._tree: Any = None

    def __getstate__(self) -> dict:
        return {"points": self.points, "km": self.km, "_tree": None}

    def near(self, latitude: ArrayLike, longitude: ArrayLike) -> np.ndarray:
        """Whether each position lies within the buffer of a shore point."""
        shape = np.shape(latitude)
        if self.km <= 0 or not len(self.points):
            return np.zeros(shape, dtype=bool)
        if self._tree is None:
            from scipy.spatial import cKDTree
            self._tree = cKDTree(self.points)
        tree = self._tree
        where = unit_vectors(latitude, longitude)
        finite = np.isfinite(where).all(axis=1)
        chord = 2.0 * np.sin(min(self.km / EARTH_RADIUS_KM, np.pi) / 2.0)
        distance = np.full(where.shape[0], np.inf)
        distance[finite], _ = tree.query(where[finite], k=1, distance_upper_bound=chord * (1 + 1e-12))
        return (distance <= chord).reshape(shape)


def land_flags(land: ArrayLike, coast: Optional[ArrayLike] = None) -> np.ndarray:
    """The LAND and COAST bits of pixels: coast only on sea pixels."""
    land = np.asarray(land, dtype=bool)
    flags = np.where(land, LAND, 0).astype(FLAG_DTYPE)
    if coast is not None:
        flags |= np.where(np.asarray(coast, dtype=bool) & ~land, COAST, 0).astype(FLAG_DTYPE)
    return flags


def flag_counts(flags: ArrayLike) -> dict:
    """{word: pixels with the bit} of every flag, and "masked": pixels with
    any."""
    flags = np.asarray(flags)
    counts = {word: int(np.count_nonzero(flags & bit)) for bit, word, _ in FLAGS}
    counts["masked"] = int(np.count_nonzero(flags))
    return counts
