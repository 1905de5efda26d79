"""Simulated scenes for the cloud screen: clear ocean reflectances from the
tables' forward model, with broken cumulus, thin cirrus-like sheets or a
smooth heavy-dust plume, and where each lies (the truth the screen is
measured against)."""

from __future__ import annotations

import dataclasses
from typing import Dict

import numpy as np

from ._simulate import simulate_reflectance
from ._tables import Tables

#: Relative noise of every band (one standard deviation), as the demo's.
NOISE = np.float32(0.01)
#: The spectral shape of a water cloud's and an ice sheet's reflectance
#: (0.47 ... 2.13 µm): flat in the visible, absorbing in the infrared.
CUMULUS_SPECTRUM = np.array([1.0, 1.0, 0.99, 0.98, 0.93, 0.8, 0.6], dtype=np.float32)
CIRRUS_SPECTRUM = np.array([1.0, 1.0, 1.0, 1.0, 0.95, 0.6, 0.45], dtype=np.float32)
#: Scene kinds.
KINDS = ("clear", "cumulus", "cirrus", "dust")


def _grid(rows: int, cols: int):
    f32 = np.float32
    y = (np.arange(rows, dtype=np.float32) + f32(0.5)) / f32(rows)
    x = (np.arange(cols, dtype=np.float32) + f32(0.5)) / f32(cols)
    return np.meshgrid(y, x, indexing="ij")


def _smooth_noise(rng: np.random.Generator, rows: int, cols: int, scale: float, stretch: float = 1.0) -> np.ndarray:
    """A random field of unit spread smooth over about `scale` pixels
    (`stretch` times that along the columns): white noise filtered in
    Fourier space."""
    white = rng.standard_normal((rows, cols))
    ky = np.fft.fftfreq(rows, 1.0)[:, None]
    kx = np.fft.fftfreq(cols, 1.0)[None, :]
    field = np.real(np.fft.ifft2(np.fft.fft2(white) * np.exp(-0.5 * ((ky * scale) ** 2 + (kx * scale * stretch) ** 2)
                                                             * (2 * np.pi) ** 2)))
    return (field - field.mean()) / max(field.std(), 1e-12)


def ocean_reflectance(tables: Tables, rows: int, cols: int, aot_550: np.ndarray, seed: int,
                      big_mode: int = 2, weighting: float = 0.6) -> np.ndarray:
    """(rows, cols, 7) float32 reflectance of the ocean under aerosol of
    thickness aot_550, off the glint, with the demo's 1 % noise."""
    yy, xx = _grid(rows, cols)
    f32 = np.float32
    solar_zenith = f32(25.0) + f32(20.0) * yy
    view_zenith = f32(5.0) + f32(45.0) * xx
    shape = (rows, cols)
    r = simulate_reflectance(tables, solar_zenith, np.full(shape, f32(130.0)), view_zenith,
                             np.full(shape, f32(100.0)), np.full(shape, f32(4.0)), np.full(shape, f32(3.0)),
                             np.full(shape, 2, dtype=np.int32), np.full(shape, big_mode, dtype=np.int32),
                             np.full(shape, f32(weighting)), aot_550.astype(np.float32))
    rng = np.random.default_rng([seed, 7])
    noise = (f32(1) + NOISE * rng.standard_normal(r.shape).astype(np.float32)).astype(np.float32)
    return (r * noise).astype(np.float32)


def background_aot(rows: int, cols: int, seed: int) -> np.ndarray:
    """A smooth background thickness, 0.05 to 0.3."""
    rng = np.random.default_rng([seed, 1])
    return (0.15 + 0.05 * _smooth_noise(rng, rows, cols, 40.0)).clip(0.05, 0.3).astype(np.float32)


#: The dust plume's half-width (one standard deviation across it) and its
#: meander, pixels: a plume some hundred kilometres wide at 1 km pixels.
PLUME_WIDTH, PLUME_MEANDER = 45.0, 15.0


def dust_plume(rows: int, cols: int, peak: float = 2.5) -> np.ndarray:
    """A smooth heavy-dust plume's thickness: a Gaussian tongue up to peak
    across the scene, PLUME_WIDTH pixels wide whatever the scene's size."""
    y = np.arange(rows, dtype=np.float64)[:, None] - 0.5 * rows
    x = np.arange(cols, dtype=np.float64)[None, :]
    centre = PLUME_MEANDER * np.sin(2 * np.pi * x / 256.0)
    return (peak * np.exp(-0.5 * ((y - centre) / PLUME_WIDTH) ** 2)).astype(np.float32)


def cumulus_fraction(rows: int, cols: int, seed: int, cover: float = 0.3) -> np.ndarray:
    """Broken cumulus: the cloud fraction of each pixel, 0 to 1, cells of a
    few pixels with soft edges covering about `cover` of the scene."""
    rng = np.random.default_rng([seed, 2])
    field = _smooth_noise(rng, rows, cols, 2.5)
    level = np.quantile(field, 1.0 - cover)
    return np.clip((field - level) / 0.6, 0.0, 1.0).astype(np.float32)


def cirrus_reflectance(rows: int, cols: int, seed: int) -> np.ndarray:
    """Thin cirrus-like sheets: the sheet's own 0.55 µm reflectance, 0 to
    about 0.08, fibrous (streaks along the columns) over half the scene."""
    rng = np.random.default_rng([seed, 3])
    sheet = _smooth_noise(rng, rows, cols, 30.0)
    fibres = _smooth_noise(rng, rows, cols, 1.5, stretch=6.0)
    thickness = np.clip(sheet, 0.0, None) * (1.0 + 0.6 * fibres)
    return np.clip(0.03 * thickness, 0.0, 0.12).astype(np.float32)


def cloud_scene(tables: Tables, kind: str, rows: int = 256, cols: int = 256, seed: int = 1) -> Dict[str, np.ndarray]:
    """A simulated scene of a kind of KINDS.

    Returns
    -------
    dict
        ``reflectance`` (rows, cols, 7) float32; ``cloud``: the pixels of a
        cloud (a cumulus fraction above 0.05, a sheet above 0.005); ``dust``:
        the plume's pixels (thickness above 0.5); ``clear``: the others.
    """
    aot = background_aot(rows, cols, seed)
    cloud = np.zeros((rows, cols), dtype=bool)
    dust = np.zeros((rows, cols), dtype=bool)
    big_mode, weighting = 2, 0.6
    if kind == "dust":
        plume = dust_plume(rows, cols)
        aot = (aot + plume).astype(np.float32)
        dust = plume > 0.5
        big_mode, weighting = 4, 0.1
    r = ocean_reflectance(tables, rows, cols, aot, seed, big_mode, weighting)
    if kind == "cumulus":
        fraction = cumulus_fraction(rows, cols, seed)
        brightness = np.float32(0.55) * CUMULUS_SPECTRUM
        r = ((np.float32(1) - fraction[..., None]) * r + fraction[..., None] * brightness).astype(np.float32)
        cloud = fraction > 0.05
    elif kind == "cirrus":
        sheet = cirrus_reflectance(rows, cols, seed)
        r = (r + sheet[..., None] * CIRRUS_SPECTRUM).astype(np.float32)
        cloud = sheet > 0.005
    elif kind not in ("clear", "dust"):
        raise ValueError(f"kind {kind!r}: one of {', '.join(KINDS)}")
    return {"reflectance": r, "cloud": cloud, "dust": dust, "clear": ~cloud & ~dust}


# ---------------------------------------------------------------------------
# The demo granule's island, broken clouds and dust plume

#: The island of the demo scene: centre and half-axes in the scene's
#: fractions of rows and columns.
ISLAND = (0.3, 0.3, 0.07, 0.06)
#: The island's reflectance (0.47 ... 2.13 µm): vegetated land, dark in the
#: blue and bright in the near infrared.
LAND_SPECTRUM = np.array([0.06, 0.08, 0.07, 0.30, 0.28, 0.22, 0.12], dtype=np.float32)
#: Cumulus cells of the demo scene and their radius (fractions of the side).
DEMO_CLOUDS, DEMO_CLOUD_RADIUS = 90, (0.004, 0.014)


@dataclasses.dataclass(frozen=True)
class DemoFeatures:
    """The island, cumulus cells and dust plume of the demo scene, each a
    function of a pixel's place in the scene (fractions yy, xx of its rows
    and columns): the same on a pixel whatever block of rows makes it."""

    clouds: np.ndarray  # (n, 3): yy, xx, radius

    @classmethod
    def of_seed(cls, seed: int) -> "DemoFeatures":
        rng = np.random.default_rng([seed, 101])
        n = DEMO_CLOUDS
        where = np.stack([rng.uniform(0.45, 1.0, n), rng.uniform(0.0, 0.5, n),
                          rng.uniform(*DEMO_CLOUD_RADIUS, n)], axis=1)
        return cls(where)

    @staticmethod
    def island(yy: np.ndarray, xx: np.ndarray) -> np.ndarray:
        cy, cx, ry, rx = ISLAND
        return ((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1.0

    @staticmethod
    def dust(yy: np.ndarray, xx: np.ndarray) -> np.ndarray:
        """The plume's 0.55 µm thickness: a smooth band across the scene."""
        centre = 0.62 + 0.06 * np.sin(2 * np.pi * xx)
        return (1.8 * np.exp(-0.5 * ((yy - centre) / 0.07) ** 2) * np.clip(xx / 0.35 - 0.6, 0.0, 1.0)
                ).astype(np.float32)

    def cloud_fraction(self, yy: np.ndarray, xx: np.ndarray) -> np.ndarray:
        field = np.zeros(yy.shape, dtype=np.float32)
        for cy, cx, r in self.clouds:
            near = (np.abs(yy - cy) < 3 * r) & (np.abs(xx - cx) < 3 * r)
            if near.any():
                d2 = ((yy[near] - cy) ** 2 + (xx[near] - cx) ** 2) / (r * r)
                field[near] += np.exp(-0.5 * d2).astype(np.float32)
        return np.clip((field - np.float32(0.35)) / np.float32(0.4), 0, 1).astype(np.float32)

    def apply(self, spectrum: np.ndarray, yy: np.ndarray, xx: np.ndarray) -> np.ndarray:
        """A block's simulated spectrum (rows, cols, 7) with the island's
        land and the clouds over it."""
        spectrum = np.where(self.island(yy, xx)[..., None], LAND_SPECTRUM, spectrum).astype(np.float32)
        c = self.cloud_fraction(yy, xx)[..., None]
        cloud = np.float32(0.55) * CUMULUS_SPECTRUM
        return ((np.float32(1) - c) * spectrum + c * cloud).astype(np.float32)


def island_mask(ds, cell_degrees: float = 0.01):
    """The demo granule's land mask: a CF latitude-longitude grid (0/1,
    ``land_binary_mask``) over the granule, the island where its pixels
    lie (the granule's latitude and longitude are affine in the pixel's
    place, moved by ``place_granule`` as it may be)."""
    import xarray as xr
    lat, lon = ds["latitude"], ds["longitude"]
    rows, cols = lat.shape
    corners = [(0, 0), (0, cols - 1), (rows - 1, 0)]
    place = np.array([[(i + 0.5) / rows, (j + 0.5) / cols] for i, j in corners])
    la = np.array([float(lat[i, j]) for i, j in corners])
    lo = np.array([float(lon[i, j]) for i, j in corners])
    lo = lo[0] + (lo - lo[0] + 180.0) % 360.0 - 180.0
    basis = np.column_stack([np.ones(3), place])
    a_lat, a_lon = np.linalg.solve(basis, la), np.linalg.solve(basis, lo)
    box = np.array([[y, x] for y in (0.0, 1.0) for x in (0.0, 1.0)])  # the whole granule
    lats = a_lat[0] + box @ a_lat[1:]
    lons = a_lon[0] + box @ a_lon[1:]
    grid_lat = np.arange(np.floor(lats.min() / cell_degrees) - 2, np.ceil(lats.max() / cell_degrees) + 3) * \
        cell_degrees
    grid_lon = np.arange(np.floor(lons.min() / cell_degrees) - 2, np.ceil(lons.max() / cell_degrees) + 3) * \
        cell_degrees
    glat, glon = np.meshgrid(grid_lat, grid_lon, indexing="ij")
    m = np.array([[a_lat[1], a_lat[2]], [a_lon[1], a_lon[2]]])
    yy, xx = np.linalg.solve(m, np.stack([glat.ravel() - a_lat[0], glon.ravel() - a_lon[0]])).reshape(2, *glat.shape)
    land = DemoFeatures.island(yy, xx).astype(np.int8)
    wrapped = (grid_lon + 180.0) % 360.0 - 180.0
    return xr.Dataset({"land": (("lat", "lon"), land, {"standard_name": "land_binary_mask",
                                                        "long_name": "land of the demo scene's island"})},
                      coords={"lat": ("lat", grid_lat, {"standard_name": "latitude", "units": "degrees_north"}),
                              "lon": ("lon", wrapped, {"standard_name": "longitude", "units": "degrees_east"})},
                      attrs={"Conventions": "CF-1.10", "title": "land mask of the synthetic granule's island"})
