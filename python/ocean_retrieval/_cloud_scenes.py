"""Simulated scenes for the cloud screen: clear ocean reflectances from the
tables' forward model, with broken cumulus, thin cirrus-like sheets or a
smooth heavy-dust plume, and where each lies (the truth the screen is
measured against)."""

from __future__ import annotations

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
    ky = np.fft.fftfreq(rows)[:, None]
    kx = np.fft.fftfreq(cols)[None, :]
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
