"""Match-ups of granule products with ground stations and platforms.

A product is described once here (its scalar time, its footprint from its
geospatial attributes, its bands); the stations and ships that come within
the radius of a footprint at the product's time are its targets. A task on
the cluster then reads the product's geolocation in blocks of rows and the
other variables of only the blocks with a pixel within the radius of a
target, and returns each target's pixel statistics: memory is a block and
the small results, whatever the number of products and stations.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import xarray as xr

from .. import _files
from .._errors import ValidationError, one_line

#: Radius of the sphere of the great-circle distances, km.
EARTH_RADIUS_KM = 6371.0
#: Pixels per block of rows read by a task.
BLOCK_PIXELS = 1 << 18
FLAGS = ("retrieval_performed", "quality_level")
UNCERTAINTY = "aot_uncertainty"
ANGSTROM = "angstrom_exponent_550_870"
FINE_MODE_FRACTION = "fine_mode_fraction_550"
SCAN_TIME = "scan_time_offset"
#: The band of the overpass time and of the pixel count a match-up needs.
REFERENCE_NM = 550.0


@dataclass(frozen=True)
class Settings:
    """What counts as a match-up (the command's options)."""

    radius_km: float = 25.0
    window_minutes: float = 30.0
    min_pixels: int = 5
    min_quality: int = 1


@dataclass(frozen=True)
class Product:
    """What the match-ups need of a product (small: it goes to workers).

    Attributes
    ----------
    path : str
    time : numpy.datetime64
        The scalar ``time`` (the granule's middle), ms.
    start, end : numpy.datetime64
        The product's time coverage (its time bounds, else ``time``).
    footprint : tuple of float or None
        (lat_min, lat_max, lon_min, lon_max) of its geospatial attributes,
        lon_min > lon_max across 180 degrees; None: anywhere.
    wavelengths : tuple of float
        nm, in the stored order of ``aot``'s bands.
    rows : int
        Length of the first pixel dimension.
    pixel_dims : tuple of str
    band_dim : str
    optional : tuple of str
        Of UNCERTAINTY, ANGSTROM, FINE_MODE_FRACTION and SCAN_TIME, those
        the product has.
    identity : tuple or None
        ``_files.input_identity`` when it was described.
    """

    path: str
    time: np.datetime64
    start: np.datetime64
    end: np.datetime64
    footprint: "tuple | None"
    wavelengths: tuple
    rows: int
    pixel_dims: tuple
    band_dim: str
    optional: tuple
    identity: "tuple | None" = None


def great_circle_km(lat1, lon1, lat2, lon2):
    """Great-circle distances (haversine), km, on a sphere of
    EARTH_RADIUS_KM; degrees in, float64 out, broadcast."""
    p1, p2 = np.radians(np.asarray(lat1, dtype=np.float64)), np.radians(np.asarray(lat2, dtype=np.float64))
    dp = p2 - p1
    dl = np.radians(np.asarray(lon2, dtype=np.float64) - np.asarray(lon1, dtype=np.float64))
    h = np.sin(dp / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(dl / 2) ** 2
    return 2.0 * EARTH_RADIUS_KM * np.arcsin(np.sqrt(np.clip(h, 0.0, 1.0)))


def _decoded_time(var, like=None):
    """The values of a CF time variable (of bounds, with the attributes of
    the variable `like` they bound) as datetime64[ms]."""
    attrs = {k: v for k, v in (like if like is not None else var).attrs.items() if k in ("units", "calendar")}
    attrs.update({k: var.attrs[k] for k in ("units", "calendar") if k in var.attrs})
    decoded = xr.decode_cf(xr.Dataset({"t": (var.dims, np.asarray(var.values), attrs)}))["t"].values
    return np.asarray(decoded).astype("datetime64[ms]")


def _footprint(attrs):
    try:
        box = tuple(float(attrs[f"geospatial_{k}"]) for k in ("lat_min", "lat_max", "lon_min", "lon_max"))
    except (KeyError, TypeError, ValueError):
        return None
    return box if all(math.isfinite(v) for v in box) else None


def describe(path) -> Product:
    """The Product of the granule product at path.

    Raises
    ------
    ValidationError
        Naming the path: not readable, not a granule product, no scalar time.
    """
    path = str(path)
    identity = _files.input_identity(path)
    if identity is None:
        raise ValidationError(f"{path}: no such file or store")
    ds = _files.open_product(path)
    try:
        for name in FLAGS + ("aot",):
            if name not in ds.variables:
                raise ValidationError(f"{path}: not a granule product: no variable '{name}'")
        pixel_dims = tuple(ds["retrieval_performed"].dims)
        extra = [d for d in ds["aot"].dims if d not in pixel_dims]
        if not pixel_dims or len(extra) != 1:
            raise ValidationError(f"{path}: aot is not on the pixel dimensions and one band dimension")
        for name in ("latitude", "longitude"):
            if name not in ds.variables or not set(ds[name].dims) <= set(pixel_dims):
                raise ValidationError(f"{path}: no {name} on the pixel dimensions")
        if "time" not in ds.variables or ds["time"].ndim != 0:
            raise ValidationError(f"{path}: no scalar time (the granule's middle)")
        try:
            when = _decoded_time(ds["time"].variable)[()]
            bounds = ds["time"].attrs.get("bounds")
            span = (_decoded_time(ds[bounds].variable, ds["time"].variable).ravel() if bounds in ds.variables
                    else np.array([when, when]))
        except Exception as exc:
            raise ValidationError(f"{path}: time does not decode: {one_line(exc)}") from None
        if np.isnat(when):
            raise ValidationError(f"{path}: time is missing")
        band_dim = extra[0]
        band = next((n for n in (band_dim, "band", "radiation_wavelength") if n in ds.variables
                     and ds[n].dims == (band_dim,)), None)
        if band is None:
            raise ValidationError(f"{path}: aot has no wavelength coordinate along '{band_dim}'")
        from .._bands import wavelengths_nm
        try:
            wavelengths = tuple(float(w) for w in wavelengths_nm(ds[band].variable, band))
        except ValueError as exc:
            raise ValidationError(f"{path}: {exc}") from None
        optional = tuple(n for n in (UNCERTAINTY, ANGSTROM, FINE_MODE_FRACTION, SCAN_TIME) if n in ds.variables)
        return Product(path=path, time=when, start=min(span.min(), when), end=max(span.max(), when),
                       footprint=_footprint(ds.attrs), wavelengths=wavelengths,
                       rows=int(ds["retrieval_performed"].shape[0]), pixel_dims=pixel_dims, band_dim=band_dim,
                       optional=optional, identity=identity)
    finally:
        ds.close()


def near_footprint(footprint, lat, lon, radius_km):
    """Whether positions lie within radius_km of a footprint box (a box
    widened by the radius, which never misses a position within it)."""
    lat = np.asarray(lat, dtype=np.float64)
    lon = np.asarray(lon, dtype=np.float64)
    if footprint is None:
        return np.isfinite(lat) & np.isfinite(lon)
    lat0, lat1, lon0, lon1 = footprint
    dlat = math.degrees(radius_km / EARTH_RADIUS_KM)
    inside = (lat >= lat0 - dlat) & (lat <= lat1 + dlat)
    widest = max(abs(lat0), abs(lat1)) + dlat
    if widest >= 89.0:
        return inside
    dlon = min(180.0, dlat / math.cos(math.radians(widest)))
    width = (lon1 - lon0) % 360.0
    if width == 0.0 and lon1 != lon0:
        width = 360.0
    offset = (lon - (lon0 - dlon)) % 360.0
    return inside & (offset <= width + 2 * dlon)


# ---------------------------------------------------------------------------
# On the workers


def open_quietly(path):
    """A product opened lazily in a worker's thread: a netCDF-4 file through
    h5py (h5netcdf), which keeps HDF5's diagnostics quiet in every thread,
    else as ``_files.open_product`` opens it."""
    if _files.store_kind(path) == "netcdf":
        try:
            return xr.open_dataset(path, engine="h5netcdf", decode_times=False, cache=False)
        except Exception:  # not HDF5, or no h5netcdf
            pass
    try:
        return _files.open_product(path)
    except Exception as exc:
        raise ValidationError(f"{path}: cannot read: {one_line(exc)}") from None


def _rows(ds, name, product, start, stop, leading=()):
    """Rows start..stop of a variable on (leading..., pixel dims), with the
    pixel dimensions it lacks broadcast."""
    var = ds[name].variable
    row_dim = product.pixel_dims[0]
    if row_dim in var.dims:
        var = var[{row_dim: slice(start, stop)}]
    dims = tuple(leading) + tuple(d for d in product.pixel_dims if d in var.dims)
    values = np.asarray(var.transpose(*dims).values)
    shape = [values.shape[dims.index(d)] if d in dims else 1 for d in tuple(leading) + product.pixel_dims]
    return values.reshape(shape)


def _pixels(values, leading):
    """Pixels of rows as a 2-D (leading, p) or 1-D (p) array."""
    return values.reshape((values.shape[0], -1) if leading else (-1,))


def _block_rows(product, ds):
    row_pixels = int(np.prod(ds["retrieval_performed"].shape[1:], dtype=np.int64)) or 1
    return max(1, BLOCK_PIXELS // row_pixels)


def target_pixels(product: Product, targets: list, settings: Settings) -> list:
    """The pixel statistics of each target of a product (runs on a worker).

    Parameters
    ----------
    product : Product
    targets : list of (key, latitude, longitude)
    settings : Settings

    Returns
    -------
    list of dict or None
        For each target, in order, ``pixel_summary``'s statistics of the
        pixels counted within the radius, or None when there are fewer than
        ``min_pixels`` at 550 nm.
    """
    if not _files.is_unchanged(product.path, product.identity):
        raise ValidationError(f"{product.path}: changed while it was being read; nothing written")
    ds = open_quietly(product.path)
    parts: list = [[] for _ in targets]
    try:
        step = _block_rows(product, ds)
        for start in range(0, product.rows, step):
            stop = min(product.rows, start + step)
            shape = ds["retrieval_performed"][{product.pixel_dims[0]: slice(start, stop)}].shape
            lat = np.broadcast_to(_rows(ds, "latitude", product, start, stop), shape).reshape(-1)
            lon = np.broadcast_to(_rows(ds, "longitude", product, start, stop), shape).reshape(-1)
            near = [np.flatnonzero(great_circle_km(t_lat, t_lon, lat, lon) <= settings.radius_km)
                    for _, t_lat, t_lon in targets]
            if not any(n.size for n in near):
                continue
            block = _read_block(ds, product, start, stop, shape)
            for i, index in enumerate(near):
                if index.size:
                    parts[i].append({k: v[..., index] for k, v in block.items()})
    except ValidationError:
        raise
    except Exception as exc:
        raise ValidationError(f"{product.path}: cannot read: {one_line(exc)}") from None
    finally:
        ds.close()
    if not _files.is_unchanged(product.path, product.identity):
        raise ValidationError(f"{product.path}: changed while it was being read; nothing written")
    out = []
    for chunks in parts:
        pixels = {k: np.concatenate([c[k] for c in chunks], axis=-1) for k in chunks[0]} if chunks else None
        out.append(None if pixels is None else pixel_summary(pixels, product, settings))
    return out


def _read_block(ds, product, start, stop, shape):
    """The variables of rows start..stop as pixels."""
    def scalar(name):
        return np.broadcast_to(_rows(ds, name, product, start, stop), shape).reshape(-1)

    def banded(name):
        return _pixels(_rows(ds, name, product, start, stop, leading=(product.band_dim,)), True)

    block = {"retrieved": scalar("retrieval_performed"), "quality": scalar("quality_level"), "aot": banded("aot")}
    if UNCERTAINTY in product.optional:
        block["uncertainty"] = banded(UNCERTAINTY)
    for name in (ANGSTROM, FINE_MODE_FRACTION, SCAN_TIME):
        if name in product.optional:
            block[name] = scalar(name)
    return block


def reference_band(wavelengths) -> int:
    """Index of the band nearest REFERENCE_NM."""
    return int(np.argmin(np.abs(np.asarray(wavelengths, dtype=np.float64) - REFERENCE_NM)))


def _median(values):
    return float(np.median(values)) if values.size else float("nan")


def pixel_summary(pixels: dict, product: Product, settings: Settings) -> "dict | None":
    """The satellite's statistics of the pixels within the radius.

    Pixels are counted at a band where ``retrieval_performed`` is 1,
    ``quality_level`` at least the minimum and the band's value finite;
    None when fewer than ``min_pixels`` are counted at 550 nm. Returns
    float64 arrays over the bands: ``mean``, ``median``, ``std`` (sample,
    NaN for one pixel), ``count`` and ``uncertainty`` (the RMS of the
    counted pixels' finite uncertainty, NaN without one), the overpass
    ``time`` (the mean time of the pixels counted at 550 nm), and the means
    of the 550 nm Ångström exponent and fine-mode fraction over those
    pixels.
    """
    with np.errstate(invalid="ignore"):
        good = (pixels["retrieved"] == 1) & (pixels["quality"] >= settings.min_quality)
    aot = pixels["aot"].astype(np.float64)
    counted = good[None, :] & np.isfinite(aot)
    ref = reference_band(product.wavelengths)
    if int(counted[ref].sum()) < settings.min_pixels:
        return None
    k = aot.shape[0]
    summary: dict = {name: np.full(k, np.nan) for name in ("mean", "median", "std", "uncertainty")}
    summary["count"] = counted.sum(axis=1).astype(np.int64)
    for b in range(k):
        values = aot[b, counted[b]]
        if values.size:
            summary["mean"][b] = values.mean()
            summary["median"][b] = _median(values)
            summary["std"][b] = values.std(ddof=1) if values.size > 1 else np.nan
        if "uncertainty" in pixels:
            u = pixels["uncertainty"][b, counted[b]].astype(np.float64)
            u = u[np.isfinite(u)]
            if u.size:
                summary["uncertainty"][b] = np.sqrt(np.mean(u * u))
    at_ref = counted[ref]
    offset = 0.0
    if SCAN_TIME in pixels:
        seconds = pixels[SCAN_TIME][at_ref].astype(np.float64)
        seconds = seconds[np.isfinite(seconds)]
        offset = float(seconds.mean()) if seconds.size else 0.0
    summary["time"] = product.time + np.timedelta64(int(round(offset * 1000.0)), "ms")
    for name in (ANGSTROM, FINE_MODE_FRACTION):
        values = pixels[name][at_ref].astype(np.float64) if name in pixels else np.empty(0)
        values = values[np.isfinite(values)]
        summary[name] = float(values.mean()) if values.size else float("nan")
    return summary
