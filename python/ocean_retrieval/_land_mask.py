"""Land masks: a latitude-longitude grid of land fraction or 0/1 read from
a netCDF file, a Zarr store or a GeoTIFF (through GDAL), and the masks a
granule carries itself, found by their standard names."""

from __future__ import annotations

import os
from typing import Optional, Tuple

import numpy as np
import xarray as xr

from ._errors import CommonError
from ._screening import LandGrid

#: The standard names of a land mask and how each gives the land fraction.
LAND_STANDARD_NAMES = ("land_binary_mask", "sea_binary_mask", "land_area_fraction")
#: The standard names of a cloud mask.
CLOUD_STANDARD_NAMES = ("cloud_binary_mask", "cloud_area_fraction")
#: Units of a fraction, and the factor that makes it 0 to 1.
FRACTION_UNITS = {"": 1.0, "1": 1.0, "%": 0.01, "percent": 0.01}
#: Cells beyond the granule's extent kept when a mask is cut to it.
MARGIN_CELLS = 2


class MaskError(CommonError):
    """A mask that cannot be used: the file and the reason."""


def fraction_factor(units: object, what: str) -> float:
    """The factor of a fraction's units (``1``, ``%``; none for 0/1);
    MaskError for any other."""
    text = "" if units is None else str(units).strip()
    if text.lower() not in FRACTION_UNITS:
        raise MaskError(f"{what} has units '{text}'; a fraction in '1' or '%' (or 0/1 without units) is needed")
    return FRACTION_UNITS[text.lower()]


def as_land_fraction(values: np.ndarray, standard_name: str, factor: float) -> np.ndarray:
    """Land fraction (0 to 1, float32, NaN where missing) of a mask's values."""
    fraction = np.asarray(values, dtype=np.float32) * np.float32(factor)
    if standard_name == "sea_binary_mask":
        fraction = np.float32(1) - fraction
    return fraction.astype(np.float32)


# ---------------------------------------------------------------------------
# A mask file

def _axis(ds: xr.Dataset, kind: str) -> Optional[str]:
    """The 1-D coordinate of latitude or longitude of a grid, by standard
    name, units or name."""
    units = {"latitude": ("degrees_north", "degree_north", "degree_n", "degrees_n"),
             "longitude": ("degrees_east", "degree_east", "degree_e", "degrees_e")}[kind]
    names = {"latitude": ("lat", "latitude", "y"), "longitude": ("lon", "longitude", "x")}[kind]
    for by in (lambda n, v: v.attrs.get("standard_name") == kind,
               lambda n, v: str(v.attrs.get("units", "")).lower() in units,
               lambda n, v: str(n).lower() in names[:2]):
        found = [n for n, v in ds.variables.items() if v.ndim == 1 and by(n, v)]
        if found:
            return str(found[0])
    return None


def _mask_variable(ds: xr.Dataset, lat: str, lon: str, path: str) -> Tuple[str, str]:
    """(name, standard_name) of the mask's variable: the one with a land
    mask's standard name, else the only variable on latitude and longitude."""
    lat_dim, lon_dim = ds[lat].dims[0], ds[lon].dims[0]
    for standard_name in LAND_STANDARD_NAMES:
        found = [n for n, v in ds.data_vars.items() if v.attrs.get("standard_name") == standard_name]
        if found:
            return str(found[0]), standard_name
    gridded = [n for n, v in ds.data_vars.items() if set(v.dims) == {lat_dim, lon_dim}]
    if len(gridded) != 1:
        raise MaskError(f"{path}: no land mask: a variable with standard_name {', '.join(LAND_STANDARD_NAMES)}, or "
                        f"a single variable on ({lat_dim}, {lon_dim}), is needed")
    return str(gridded[0]), "land_area_fraction"


def _dataset_grid(path: str) -> Tuple[np.ndarray, np.ndarray, xr.DataArray, float, str]:
    from ._files import open_granule
    try:
        ds = open_granule(path)
    except Exception as exc:
        raise MaskError(f"{path}: cannot read: {str(exc).splitlines()[0] if str(exc) else type(exc).__name__}") \
            from None
    lat, lon = _axis(ds, "latitude"), _axis(ds, "longitude")
    if lat is None or lon is None:
        raise MaskError(f"{path}: not a latitude-longitude grid: no {'latitude' if lat is None else 'longitude'} "
                        "coordinate (1-D, standard_name latitude/longitude or units degrees_north/east)")
    name, standard_name = _mask_variable(ds, lat, lon, path)
    var = ds[name]
    factor = fraction_factor(var.attrs.get("units"), f"{path}: {name}")
    var = var.transpose(ds[lat].dims[0], ds[lon].dims[0])
    return (np.asarray(ds[lat].values, dtype=np.float64), np.asarray(ds[lon].values, dtype=np.float64), var, factor,
            standard_name)


class _Raster:
    """A GeoTIFF's first band on its latitudes and longitudes (GDAL)."""

    def __init__(self, path: str) -> None:
        from osgeo import gdal, osr
        gdal.UseExceptions()
        try:
            self.ds = gdal.Open(path)
        except RuntimeError as exc:
            raise MaskError(f"{path}: cannot read: {exc}") from None
        transform = self.ds.GetGeoTransform(can_return_null=True)
        wkt = self.ds.GetProjection()
        geographic = True
        if wkt:
            srs = osr.SpatialReference(wkt=wkt)
            geographic = bool(srs.IsGeographic())
        if transform is None or transform[2] != 0 or transform[4] != 0 or not geographic:
            raise MaskError(f"{path}: not a latitude-longitude grid: a GeoTIFF in geographic coordinates (EPSG:4326) "
                            "without rotation is needed")
        x0, dx, _, y0, _, dy = transform
        band = self.ds.GetRasterBand(1)
        self.band = band
        self.nodata = band.GetNoDataValue()
        self.units = band.GetUnitType()
        self.lon = x0 + dx * (np.arange(self.ds.RasterXSize) + 0.5)
        self.lat = y0 + dy * (np.arange(self.ds.RasterYSize) + 0.5)

    def read(self, rows: slice, cols: np.ndarray) -> np.ndarray:
        c0, c1 = int(cols.min()), int(cols.max()) + 1
        values = self.band.ReadAsArray(c0, rows.start, c1 - c0, rows.stop - rows.start).astype(np.float32)
        if self.nodata is not None:
            values[values == np.float32(self.nodata)] = np.nan
        return values[:, cols - c0]


def _is_geotiff(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in (".tif", ".tiff", ".gtiff")


def _columns(lon: np.ndarray, west: float, east: float, margin: int) -> np.ndarray:
    """Indices of the (ascending) longitudes lon on the arc west..east
    (west > east across 180 degrees), margin cells on, wrapped when the
    grid goes round the globe."""
    start = lon[0]
    length = (east - west) % 360.0
    first = (west - start) % 360.0  # the arc from the grid's first longitude
    offset = (lon - start)
    inside = ((offset - first) % 360.0) <= length
    inside |= ((offset - first) % 360.0) >= 360.0 - 1e-9
    index = np.flatnonzero(inside)
    if index.size == 0:
        return index
    n = lon.size
    wraps = (lon[-1] - lon[0]) + (lon[1] - lon[0] if n > 1 else 0) >= 360.0 - 1e-6
    # Contiguous runs in the order of the arc (across the grid's end when it wraps).
    steps = np.flatnonzero(np.diff(index) > 1)
    if steps.size and wraps:
        index = np.concatenate([index[steps[0] + 1:], index[:steps[0] + 1]])
    lo, hi = index[0], index[-1]
    before = [(lo - k) % n if wraps else lo - k for k in range(margin, 0, -1)]
    after = [(hi + k) % n if wraps else hi + k for k in range(1, margin + 1)]
    full = [i for i in before if 0 <= i < n] + list(index) + [i for i in after if 0 <= i < n]
    return np.array(list(dict.fromkeys(full)), dtype=np.intp)


def _rows(lat: np.ndarray, south: float, north: float, margin: int) -> slice:
    inside = np.flatnonzero((lat >= south) & (lat <= north))
    if inside.size == 0:
        return slice(0, 0)
    return slice(max(0, int(inside[0]) - margin), min(lat.size, int(inside[-1]) + 1 + margin))


def read_land_mask(path: "str | os.PathLike", latitude_range: Tuple[float, float],
                   longitude_arc: Tuple[float, float], margin_km: float = 0.0) -> Tuple[LandGrid, bool]:
    """The part of a land mask file over a granule, and whether it covers
    the whole granule.

    Parameters
    ----------
    path : str or os.PathLike
        A CF latitude-longitude grid (netCDF or Zarr) or a GeoTIFF: land
        fraction in ``1`` or ``%``, or 0/1 (a ``sea_binary_mask`` turned
        round); latitudes ascending or descending, longitudes in -180..180
        or 0..360.
    latitude_range : (south, north)
    longitude_arc : (west, east)
        The granule's extent (west > east across 180 degrees).
    margin_km : float
        Kept beyond the extent (the coast buffer reaches that far).

    Returns
    -------
    (LandGrid, bool)
        The cells over the extent (a margin of MARGIN_CELLS cells and
        margin_km beyond), and whether the grid holds the whole extent.

    Raises
    ------
    MaskError
        No latitude-longitude grid, units that are not a fraction, a grid
        that does not reach the granule at all.
    """
    path = os.fspath(path)
    if not os.path.exists(path):
        raise MaskError(f"{path}: no such file")
    raster = _Raster(path) if _is_geotiff(path) else None
    if raster is not None:
        lat, lon, factor, standard_name = raster.lat, raster.lon, fraction_factor(raster.units, path), \
            "land_area_fraction"
    else:
        lat, lon, var, factor, standard_name = _dataset_grid(path)
    lat_order = np.argsort(lat, kind="stable")
    lon_wrapped = ((lon + 180.0) % 360.0) - 180.0 if lon.max() > 180.0 else lon
    lon_order = np.argsort(lon_wrapped, kind="stable")
    lat_sorted, lon_sorted = lat[lat_order], lon_wrapped[lon_order]
    margin_deg = np.degrees(margin_km / 6371.0088)
    south, north = latitude_range[0] - margin_deg, latitude_range[1] + margin_deg
    cos = max(np.cos(np.radians(min(89.0, max(abs(south), abs(north))))), 1e-3)
    west, east = longitude_arc[0] - margin_deg / cos, longitude_arc[1] + margin_deg / cos
    if (east - west) % 360.0 + 2 * margin_deg / cos >= 360.0:
        west, east = -180.0, 180.0 - 1e-9
    dlat = abs(lat_sorted[1] - lat_sorted[0]) if lat_sorted.size > 1 else 1.0
    dlon = abs(lon_sorted[1] - lon_sorted[0]) if lon_sorted.size > 1 else 1.0
    rows = _rows(lat_sorted, south - dlat, north + dlat, MARGIN_CELLS)
    cols = _columns(lon_sorted, west - dlon, east + dlon, MARGIN_CELLS)
    if rows.stop <= rows.start or cols.size == 0:
        raise MaskError(f"{path}: the mask does not overlap the granule (latitudes {lat_sorted[0]:g} to "
                        f"{lat_sorted[-1]:g}, longitudes {lon_sorted[0]:g} to {lon_sorted[-1]:g}; the granule "
                        f"{latitude_range[0]:g} to {latitude_range[1]:g}, {longitude_arc[0]:g} to "
                        f"{longitude_arc[1]:g})")
    src_rows, src_cols = lat_order[rows], lon_order[cols]
    if raster is not None:
        r0 = int(src_rows.min())
        values = raster.read(slice(r0, int(src_rows.max()) + 1), np.sort(src_cols))
        values = values[src_rows - r0][:, np.searchsorted(np.sort(src_cols), src_cols)]
    else:
        r0, c0 = int(src_rows.min()), int(src_cols.min())
        box = var.isel({var.dims[0]: slice(r0, int(src_rows.max()) + 1),
                        var.dims[1]: slice(c0, int(src_cols.max()) + 1)}).values
        values = np.asarray(box)[np.ix_(src_rows - r0, src_cols - c0)]
    fraction = as_land_fraction(values, standard_name, factor)
    part_lon = lon_sorted[cols]
    part_lon = part_lon[0] + np.mod(part_lon - part_lon[0], 360.0)  # ascending across 180 degrees
    wraps = lon_sorted.size > 1 and (lon_sorted[-1] - lon_sorted[0]) + dlon >= 360.0 - 1e-6 and \
        cols.size == lon_sorted.size
    grid = LandGrid(lat_sorted[rows], part_lon, fraction, wraps)
    lat_half, lon_half = 0.5 * dlat, 0.5 * dlon
    covers_lat = lat_sorted[0] - lat_half <= latitude_range[0] and latitude_range[1] <= lat_sorted[-1] + lat_half
    full_lon = (lon_sorted[-1] - lon_sorted[0]) + dlon >= 360.0 - 1e-6
    arc_start = lon_sorted[0] - lon_half
    arc = (longitude_arc[1] - longitude_arc[0]) % 360.0
    covers_lon = full_lon or (((longitude_arc[0] - arc_start) % 360.0) + arc
                              <= (lon_sorted[-1] - lon_sorted[0]) + dlon + 1e-9)
    return grid, bool(covers_lat and covers_lon)


# ---------------------------------------------------------------------------
# A granule's own masks

def own_mask(ds: xr.Dataset, standard_names: Tuple[str, ...], pixel_dims: tuple) -> Optional[Tuple[str, str, float]]:
    """(name, standard_name, factor) of a granule's own mask variable on its
    pixel dimensions, the first of the standard names it has; None for
    none. MaskError for a fraction whose units are not a fraction."""
    for standard_name in standard_names:
        for name, var in ds.variables.items():
            if var.attrs.get("standard_name") == standard_name and set(var.dims) == set(pixel_dims):
                factor = 1.0
                if standard_name.endswith("fraction"):
                    factor = fraction_factor(var.attrs.get("units"), f"{standard_name} '{name}'")
                return str(name), standard_name, factor
    return None


def cloud_of_values(values: np.ndarray, standard_name: str, factor: float) -> np.ndarray:
    """Cloud where a binary mask is set or a cloud fraction above 0.5."""
    values = np.asarray(values, dtype=np.float32) * np.float32(factor)
    with np.errstate(invalid="ignore"):
        return values > np.float32(0.5)
