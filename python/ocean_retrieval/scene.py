"""A satpy ``Scene`` as the granule command's input: the seven bands'
reflectance, the four angles, the wind, latitude, longitude and time on one
pixel grid, in the CF layout the granule command reads, lazily on Dask.

    from satpy import Scene
    from ocean_retrieval.scene import inputs_from_scene
    scn = Scene(reader="modis_l1b", filenames=files)
    scn.load([...], calibration="reflectance")
    ds = inputs_from_scene(scn, (5.0, 2.0))       # wind u, v in m s-1
    product = granule.product_dataset(ds, tables)

The float32 operations, for a band's value ``r`` (its dtype cast to float32
once) and the pixel's solar zenith ``z`` (degrees, float32), in this order:

    r = r / 100                      # units "%" ("1": left as it is)
    r = r / cos(z * (pi / 180))      # unless "sunz_corrected" is among the
                                     # band's modifiers
    azimuth = azimuth mod 360        # numpy's float32 remainder; 360 -> 0

every operation numpy's on float32 operands (``np.float32(100)``,
``np.float32(np.pi / 180)``, ``np.cos`` of a float32 array), each rounded to
float32. Nothing is clipped: a solar zenith beyond the tables' is left to
the retrieval's screening. satpy is imported when a Scene is read, not with
this module.
"""

from __future__ import annotations

import datetime
import os
from typing import Any, Dict, Hashable, Iterable, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import xarray as xr

from . import _schema
from ._bands import BANDS_NM
from ._errors import InputError, one_line
from ._files import limit_input_chunk_cache
from .wind import Wind, describe_wind, wind_for_pixels

#: A band matches a dataset whose central wavelength is this close, nm.
BAND_TOLERANCE_NM = 10.0
MISSING_REFLECTANCE = np.float32(_schema.MISSING_REFLECTANCE)
#: The calibration the bands are taken in.
REFLECTANCE_CALIBRATION = "reflectance"
#: The modifier that has divided a band by the cosine of the solar zenith.
SUN_ZENITH_MODIFIER = "sunz_corrected"
#: Units of a band's reflectance read, and the divisor to a fraction.
REFLECTANCE_UNITS = {"%": np.float32(100), "percent": np.float32(100), "1": None}
#: The Scene's angle datasets by the retrieval's names: the first present.
ANGLE_DATASETS = {
    "solar_zenith": ("solar_zenith_angle",),
    "solar_azimuth": ("solar_azimuth_angle",),
    "view_zenith": ("satellite_zenith_angle", "sensor_zenith_angle"),
    "view_azimuth": ("satellite_azimuth_angle", "sensor_azimuth_angle"),
}
AZIMUTHS = ("solar_azimuth", "view_azimuth")
#: The variables of the inputs Dataset, with their standard names.
ANGLE_VARIABLES = {
    "solar_zenith": ("solar_zenith", "solar_zenith_angle"),
    "solar_azimuth": ("solar_azimuth", "solar_azimuth_angle"),
    "view_zenith": ("sensor_zenith", "sensor_zenith_angle"),
    "view_azimuth": ("sensor_azimuth", "sensor_azimuth_angle"),
}
RESOLUTIONS = ("coarsest", "finest")
#: Rows per chunk satpy's readers take when PYTROLL_CHUNK_SIZE is not set by
#: the user (the command sets it before satpy is imported): a row of chunks
#: of a 4096-pixel-wide scene is 1 Mi pixels.
SCENE_CHUNK_SIZE = 256
_F32_DEGREE = np.float32(np.pi / 180)
_F32_360 = np.float32(360)


def set_chunk_size() -> None:
    """Sets PYTROLL_CHUNK_SIZE to SCENE_CHUNK_SIZE unless the environment
    has it; satpy reads it once, when it is imported."""
    os.environ.setdefault("PYTROLL_CHUNK_SIZE", str(SCENE_CHUNK_SIZE))


# ---------------------------------------------------------------------------
# The Scene's datasets

def _central_nm(data_id: Any) -> Optional[float]:
    """The central wavelength of a DataID (or a DataArray's attributes) in
    nm, or None when it has none."""
    wavelength = data_id.get("wavelength") if hasattr(data_id, "get") else None
    if wavelength is None:
        return None
    unit = str(getattr(wavelength, "unit", "µm"))
    central = float(wavelength[1]) if len(wavelength) > 1 else float(wavelength[0])
    return central if unit == "nm" else central * 1e3


def _described(data_id: Any) -> str:
    """A dataset in an error's list: name (wavelength, calibration)."""
    parts = []
    central = _central_nm(data_id)
    if central is not None:
        parts.append(f"{central:g} nm")
    if _calibration(data_id) is not None:
        parts.append(str(_calibration(data_id)))
    if data_id.get("modifiers"):
        parts.append("+".join(data_id.get("modifiers")))
    return f"{data_id['name']}" + (f" ({', '.join(parts)})" if parts else "")


def _listing(data_ids: Sequence[Any]) -> str:
    return ", ".join(_described(d) for d in data_ids) or "no datasets"


def _calibration(data_id: Any) -> Optional[str]:
    calibration = data_id.get("calibration")
    return None if calibration is None else str(getattr(calibration, "name", calibration))


def _band_key(text: Any) -> int:
    """The band (nm) a key of a band mapping names, within the tolerance."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        value = float("nan")
    near = [b for b in BANDS_NM if abs(b - value) <= BAND_TOLERANCE_NM]
    if not near:
        raise InputError(f"band {text}: one of the bands {', '.join(map(str, BANDS_NM))} nm is needed", "scene")
    return near[0]


def _auto_band(band: int, data_ids: Sequence[Any]) -> Optional[Any]:
    """The DataID of the reflectance dataset for a band: the nearest
    central wavelength within the tolerance, then the fewest modifiers,
    then the finest resolution; None when no dataset matches."""
    found = []
    for data_id in data_ids:
        central = _central_nm(data_id)
        if central is None or _calibration(data_id) != REFLECTANCE_CALIBRATION:
            continue
        if abs(central - band) <= BAND_TOLERANCE_NM:
            found.append((abs(central - band), len(data_id.get("modifiers") or ()),
                          data_id.get("resolution") or 0, data_id))
    if not found:
        return None
    found.sort(key=lambda f: (f[0], f[1], f[2]))
    return found[0][3]


def _named(name: str, data_ids: Sequence[Any]) -> Optional[Any]:
    """The DataID of the dataset called name: the reflectance one, the
    fewest modifiers, the finest resolution."""
    found = [d for d in data_ids if d["name"] == name]
    if not found:
        return None
    found.sort(key=lambda d: (_calibration(d) not in (None, REFLECTANCE_CALIBRATION),
                              _calibration(d) != REFLECTANCE_CALIBRATION, len(d.get("modifiers") or ()),
                              d.get("resolution") or 0))
    return found[0]


def _missing_keys(missing_bands: Iterable[Any]) -> Tuple[int, ...]:
    return tuple(sorted({_band_key(b) for b in missing_bands}))


def choose_bands(data_ids: Sequence[Any], bands: Optional[Mapping[Any, str]] = None,
                 missing_bands: Iterable[Any] = ()) -> Dict[int, Any]:
    """The dataset of each band 470 ... 2130 nm among a Scene's DataIDs.

    Parameters
    ----------
    data_ids : sequence of DataID
        The Scene's datasets (loaded, or those its readers can load).
    bands : mapping, optional
        The user's mapping of bands (nm) to dataset names; the other bands
        are matched by wavelength and calibration.
    missing_bands : iterable of int
        Bands (nm) that are missing where nothing matches them.

    Returns
    -------
    dict
        Band (nm) -> DataID, or None for a missing band.

    Raises
    ------
    InputError
        A band nothing matches and not named missing, or a mapping naming
        a dataset the Scene lacks: one line listing the Scene's datasets.
    """
    mapped = {_band_key(k): str(v) for k, v in (bands or {}).items()}
    missing = _missing_keys(missing_bands)
    chosen: Dict[int, Any] = {}
    for band in BANDS_NM:
        if band in mapped:
            data_id = _named(mapped[band], data_ids)
            if data_id is None:
                raise InputError(f"the {band} nm band: the Scene has no dataset '{mapped[band]}'; it has "
                                 f"{_listing(data_ids)}", "scene")
        else:
            data_id = _auto_band(band, data_ids)
        if data_id is None and band not in missing:
            raise InputError(f"no dataset with calibration '{REFLECTANCE_CALIBRATION}' within "
                             f"{BAND_TOLERANCE_NM:g} nm of the {band} nm band (give it with --bands {band}=NAME "
                             f"or name it in --missing-bands); the Scene has {_listing(data_ids)}", "scene")
        chosen[band] = data_id
    return chosen


def angle_datasets(data_ids: Sequence[Any]) -> Dict[str, Any]:
    """The DataIDs of the Scene's angle datasets (ANGLE_DATASETS) by the
    retrieval's names, those present (the finest of each name)."""
    found = {}
    for arg, names in ANGLE_DATASETS.items():
        for name in names:
            data_id = _named(name, data_ids)
            if data_id is not None:
                found[arg] = data_id
                break
    return found


#: The Scene's land/sea and cloud masks carried into the inputs, by their
#: standard_name: (the inputs' variable and standard_name, whether the
#: mask is of sea rather than land). On the pixel grid a binary mask becomes
#: the fraction of its pixels that are land (or cloud), which the
#: screening reads as it reads a granule's own masks.
SCENE_MASKS = {
    "land_binary_mask": ("land_fraction", "land_area_fraction", False),
    "sea_binary_mask": ("land_fraction", "land_area_fraction", True),
    "land_area_fraction": ("land_fraction", "land_area_fraction", False),
    "cloud_binary_mask": ("cloud_fraction", "cloud_area_fraction", False),
    "cloud_area_fraction": ("cloud_fraction", "cloud_area_fraction", False),
}


def mask_datasets(scene: Any, data_ids: Sequence[Any]) -> Dict[str, xr.DataArray]:
    """The Scene's mask datasets (SCENE_MASKS), by the standard_name they
    carry; the first of each kind (land or cloud)."""
    found: Dict[str, xr.DataArray] = {}
    for data_id in data_ids:
        arr = scene[data_id]
        standard_name = arr.attrs.get("standard_name")
        if standard_name in SCENE_MASKS and arr.ndim == 2 and "area" in arr.attrs:
            found.setdefault(SCENE_MASKS[standard_name][0], arr)
    return found


def _mask_on_grid(arr: xr.DataArray, area: Any) -> Tuple[Any, dict]:
    """(values, attributes) of a mask on the pixel grid: a fraction of land
    or cloud (float32, its units kept for a fraction given, "1" for a binary
    mask averaged)."""
    standard_name = arr.attrs["standard_name"]
    _, out_name, of_sea = SCENE_MASKS[standard_name]
    values = _float32(_on_grid(_lazy(arr).astype(np.float32), area, f"the mask '{arr.attrs.get('name', arr.name)}'")
                      .data)
    if of_sea:
        values = (np.float32(1) - values).astype(np.float32)
    units = str(arr.attrs.get("units", "1")) if standard_name.endswith("fraction") else "1"
    return values, {"standard_name": out_name, "units": units,
                    "comment": f"from the Scene's {standard_name} '{arr.attrs.get('name', arr.name)}'"}


# ---------------------------------------------------------------------------
# One pixel grid

def _pixels(area: Any) -> int:
    return int(np.prod(area.shape))


def _target_area(arrays: Sequence[xr.DataArray], resolution: str) -> Any:
    areas = [a.attrs["area"] for a in arrays]
    pick = min if resolution == "coarsest" else max
    return pick(areas, key=_pixels)


def _on_grid(arr: xr.DataArray, area: Any, what: str) -> xr.DataArray:
    """arr on the target area: as it is, or by satpy's native resampler
    (aggregation, or replication)."""
    if tuple(arr.shape[-2:]) == tuple(area.shape):
        return arr
    from satpy.resample import resample_dataset
    try:
        return resample_dataset(arr, area, resampler="native")
    except ValueError as exc:
        raise InputError(f"{what} ({arr.shape[-2]} x {arr.shape[-1]} pixels) does not go to the grid of "
                         f"{area.shape[0]} x {area.shape[1]} pixels: {exc}", "scene") from None


def _lazy(arr: xr.DataArray) -> xr.DataArray:
    """arr on Dask (in one chunk where it is in memory)."""
    if arr.chunks is not None:
        return arr
    import dask.array as da
    return arr.copy(data=da.from_array(arr.values, chunks=arr.shape))


def _float32(arr: Any) -> Any:
    return arr if arr.dtype == np.float32 else arr.astype(np.float32)


def _azimuth_360(values: Any) -> Any:
    """Azimuths in [0, 360): the float32 remainder, 360 (a tiny negative
    azimuth's remainder rounded) as 0."""
    import dask.array as da
    turned = values % _F32_360
    return da.where(turned == _F32_360, np.float32(0), turned)


def _azimuth_on_grid(arr: xr.DataArray, area: Any, what: str) -> Any:
    """An azimuth dataset on the target area, in [0, 360): replicated as
    it is, or aggregated as the direction of the mean of its unit vectors
    (its cosine and sine aggregated by the native resampler)."""
    import dask.array as da
    values = _azimuth_360(_float32(arr.data))
    if _pixels(arr.attrs["area"]) <= _pixels(area):
        return _on_grid(arr.copy(data=values), area, what).data
    radians = values * _F32_DEGREE
    cos = _on_grid(arr.copy(data=np.cos(radians)), area, what).data
    sin = _on_grid(arr.copy(data=np.sin(radians)), area, what).data
    return _azimuth_360(da.arctan2(sin, cos) / _F32_DEGREE)


def _lonlats(area: Any, chunks: tuple) -> Tuple[Any, Any]:
    """The area's longitudes and latitudes as float32 Dask arrays (each
    rounded once), satpy's 1e30 and beyond as NaN."""
    import dask.array as da
    lons, lats = area.get_lonlats(chunks=chunks)
    out = []
    for values in (lons, lats):
        values = getattr(values, "data", values)
        values = values if isinstance(values, da.Array) else da.from_array(np.asarray(values), chunks=chunks)
        values = values.rechunk(chunks)
        out.append(_float32(da.where(values >= 1e30, np.nan, values)))
    return out[0], out[1]


# ---------------------------------------------------------------------------
# Time

def _datetime64(value: Any) -> np.datetime64:
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return np.datetime64(value, "ns")


def _row_times(arrays: Sequence[xr.DataArray], rows: int, start: Any, end: Any) -> np.ndarray:
    """Each row's time, datetime64[ns]: a reader's per-row times (a
    datetime64 coordinate along ``y`` of a dataset on the grid), else
    start + (end - start) * i / (rows - 1) for row i, in whole
    nanoseconds."""
    for arr in arrays:
        for coord in arr.coords.values():
            if coord.dims == ("y",) and coord.dtype.kind == "M" and coord.size == rows:
                return np.asarray(coord.values).astype("datetime64[ns]")
    first, last = _datetime64(start), _datetime64(end)
    span = (last - first).astype(np.int64)
    steps = np.arange(rows, dtype=np.int64)
    return first + (span * steps // max(rows - 1, 1)).astype("timedelta64[ns]")


# ---------------------------------------------------------------------------
# Angles where the Scene has none

def _sun_block(times: np.ndarray, lons: np.ndarray, lats: np.ndarray) -> np.ndarray:
    """(zenith, azimuth) in degrees as float32, each rounded once from
    pyorbital's float64, at each pixel's time and position."""
    from pyorbital.astronomy import get_alt_az, sun_zenith_angle
    when = np.broadcast_to(times.reshape(-1, 1), lons.shape)
    lon64, lat64 = lons.astype(np.float64), lats.astype(np.float64)
    with np.errstate(invalid="ignore"):
        zenith = sun_zenith_angle(when, lon64, lat64)
        azimuth = np.rad2deg(get_alt_az(when, lon64, lat64)[1])
    return np.stack([zenith, azimuth]).astype(np.float32)


def _sun_angles(times: Any, lons: Any, lats: Any) -> Tuple[Any, Any]:
    import dask.array as da
    times = da.from_array(times, chunks=(lons.chunks[0],))
    both = da.map_blocks(_sun_block, times[:, None], lons, lats, dtype=np.float32, new_axis=[0],
                         chunks=((2,),) + lons.chunks)
    return both[0], both[1]


def _sensor_angles(arr: xr.DataArray) -> Tuple[Any, Any]:
    """(zenith, azimuth) of the sensor by satpy's angle utilities, from the
    satellite's position the dataset carries (``orbital_parameters``)."""
    from satpy.modifiers.angles import get_angles
    try:
        azimuth, zenith = get_angles(arr)[:2]
    except KeyError as exc:
        raise InputError(f"the Scene has no sensor angles ({', '.join(ANGLE_DATASETS['view_zenith'])}, "
                         f"{', '.join(ANGLE_DATASETS['view_azimuth'])}) and its bands carry no satellite position "
                         f"to compute them from: {exc.args[0] if exc.args else exc}", "scene") from None
    return _float32(zenith.data), _float32(azimuth.data)


# ---------------------------------------------------------------------------
# The reflectance

def _modifiers(arr: xr.DataArray) -> Tuple[str, ...]:
    mods = arr.attrs.get("modifiers") or ()
    return tuple(mods.split()) if isinstance(mods, str) else tuple(mods)


def _reflectance(arr: xr.DataArray, solar_zenith: Any, band: int) -> Any:
    """A band as the retrieval's reflectance: the documented float32
    operations."""
    units = str(arr.attrs.get("units", "")).strip()
    if units not in REFLECTANCE_UNITS:
        raise InputError(f"the {band} nm band '{arr.attrs.get('name', arr.name)}' has units {units!r}; "
                         f"reflectance in '%' or '1' is needed", "scene")
    calibration = arr.attrs.get("calibration")
    if calibration is not None and str(calibration) != REFLECTANCE_CALIBRATION:
        raise InputError(f"the {band} nm band '{arr.attrs.get('name', arr.name)}' has calibration "
                         f"'{calibration}'; '{REFLECTANCE_CALIBRATION}' is needed", "scene")
    others = [m for m in _modifiers(arr) if m != SUN_ZENITH_MODIFIER]
    if others:
        raise InputError(f"the {band} nm band '{arr.attrs.get('name', arr.name)}' has the modifiers "
                         f"{', '.join(others)}; the retrieval takes the top-of-atmosphere reflectance, "
                         f"at most divided by the cosine of the solar zenith ({SUN_ZENITH_MODIFIER})", "scene")
    values = _float32(arr.data)
    divisor = REFLECTANCE_UNITS[units]
    if divisor is not None:
        values = values / divisor
    if SUN_ZENITH_MODIFIER not in _modifiers(arr):
        values = values / np.cos(solar_zenith * _F32_DEGREE)
    return values


def _conversion(arr: Optional[xr.DataArray]) -> str:
    if arr is None:
        return "missing"
    steps = []
    if REFLECTANCE_UNITS.get(str(arr.attrs.get("units", "")).strip()) is not None:
        steps.append("/ 100")
    steps.append(f"{SUN_ZENITH_MODIFIER} (already divided by cos(solar zenith))"
                 if SUN_ZENITH_MODIFIER in _modifiers(arr) else "/ cos(solar zenith)")
    return ", ".join(steps)


# ---------------------------------------------------------------------------
# The inputs Dataset

def _scene_ids(scene: Any) -> List[Any]:
    return list(scene.keys())


def _text(value: Any) -> str:
    if isinstance(value, (set, frozenset, list, tuple)):
        return ", ".join(sorted(map(str, value)))
    return str(value)


def _scene_attribute(scene: Any, arrays: Sequence[xr.DataArray], name: str) -> Optional[str]:
    for arr in arrays:
        if arr.attrs.get(name):
            return _text(arr.attrs[name])
    return None


def band_mapping_text(mapping: Mapping[int, Optional[Any]]) -> str:
    """The band mapping as the product records it: ``470=NAME ...``, a
    missing band as ``1240=missing``."""
    return " ".join(f"{band}={'missing' if d is None else d['name']}" for band, d in mapping.items())


def inputs_from_scene(scene: Any, wind: Wind, *, bands: Optional[Mapping[Any, str]] = None,
                      missing_bands: Iterable[Any] = (), resolution: str = "coarsest") -> xr.Dataset:
    """The granule command's input Dataset of a satpy Scene, lazily on Dask.

    Parameters
    ----------
    scene : satpy.Scene
        The Scene, its bands loaded (calibration ``reflectance``) with
        their angle datasets where the reader has them.
    wind : (u, v), path or xarray.Dataset
        The surface wind: ``wind.wind_for_pixels`` takes it to each pixel.
    bands : mapping, optional
        Bands (nm) to the Scene's dataset names, for those that are not
        found by wavelength (within 10 nm) and calibration.
    missing_bands : iterable of int
        Bands (nm) left missing (the marker 99999, which the retrieval
        screens) where the Scene has nothing for them.
    resolution : {"coarsest", "finest"}
        The pixel grid: the coarsest band's (others aggregated, satpy's
        ``native`` resampler) or the finest's (others replicated).

    Returns
    -------
    xarray.Dataset
        ``reflectance`` (band, y, x) with a ``radiation_wavelength``
        coordinate, the four angles in degrees (azimuths in [0, 360)),
        ``wind_u`` and ``wind_v``, all float32 with their CF standard
        names; ``latitude``, ``longitude`` (float32) and ``time`` (per row,
        seconds since the first row's) carried; ``platform_name``,
        ``sensor``, ``band_mapping``, ``reflectance_conversion`` and
        ``wind_source`` as attributes; ``land_fraction`` and
        ``cloud_fraction`` where the Scene has a dataset of a mask's
        standard_name (SCENE_MASKS), which the granule command's screening
        applies. Chunks of whole rows.

    Raises
    ------
    InputError
        One line: a band or an angle the Scene lacks, units that are not
        read, a wind that cannot be taken to the pixels.

    Notes
    -----
    The conversions are the module's float32 operations: percent divided
    by 100, the cosine of the solar zenith divided once (not where
    ``sunz_corrected`` is among a band's modifiers), the azimuths to
    [0, 360). The angles the Scene lacks: the sun's by pyorbital at each
    pixel's time and position, the sensor's by satpy's angle utilities
    from the satellite position the bands carry. A pixel's time: the
    reader's per-row times, else linear from the Scene's start to its end
    along the rows.
    """
    if resolution not in RESOLUTIONS:
        raise InputError(f"resolution {resolution!r}: one of {', '.join(RESOLUTIONS)} is needed", "scene")
    import dask.array as da
    data_ids = _scene_ids(scene)
    chosen = choose_bands(data_ids, bands, missing_bands)
    band_arrays = {band: _lazy(scene[d]) for band, d in chosen.items() if d is not None}
    if not band_arrays:
        raise InputError(f"every band is missing; the Scene has {_listing(data_ids)}", "scene")
    for band, arr in band_arrays.items():
        if "area" not in arr.attrs or arr.ndim != 2:
            raise InputError(f"the {band} nm band '{arr.attrs.get('name', arr.name)}' is not a 2-D dataset on "
                             "an area", "scene")
    angle_ids = angle_datasets(data_ids)
    angle_arrays = {arg: _lazy(scene[d]) for arg, d in angle_ids.items()}
    area = _target_area(list(band_arrays.values()), resolution)
    on_grid = {band: _on_grid(arr, area, f"the {band} nm band") for band, arr in band_arrays.items()}
    reference = next(iter(on_grid.values()))
    rows, cols = area.shape
    row_chunks = reference.data.chunks[0]
    chunks = (row_chunks, (cols,))

    def grid(values: Any) -> Any:
        return values.rechunk(chunks)

    start = getattr(scene, "start_time", None) or reference.attrs.get("start_time")
    end = getattr(scene, "end_time", None) or reference.attrs.get("end_time") or start
    if start is None:
        raise InputError("the Scene has no start_time, which each pixel's time needs", "scene")
    times = _row_times([*on_grid.values(), *angle_arrays.values()], rows, start, end)
    lons, lats = _lonlats(area, chunks)

    angles: Dict[str, Any] = {}
    for arg, arr in angle_arrays.items():
        what = f"the angle dataset '{arr.attrs.get('name', arr.name)}'"
        if arg in AZIMUTHS:
            angles[arg] = grid(_azimuth_on_grid(arr, area, what))
        else:
            angles[arg] = grid(_float32(_on_grid(arr, area, what).data))
    if "solar_zenith" not in angles or "solar_azimuth" not in angles:
        zenith, azimuth = _sun_angles(times, lons, lats)
        angles.setdefault("solar_zenith", zenith)
        angles.setdefault("solar_azimuth", grid(_azimuth_360(azimuth)))
    if "view_zenith" not in angles or "view_azimuth" not in angles:
        zenith, azimuth = _sensor_angles(reference)
        angles.setdefault("view_zenith", grid(zenith))
        angles.setdefault("view_azimuth", grid(_azimuth_360(azimuth)))

    layers = []
    for band in BANDS_NM:
        band_arr = on_grid.get(band)
        if band_arr is None:
            layers.append(da.full((rows, cols), MISSING_REFLECTANCE, dtype=np.float32, chunks=chunks))
        else:
            layers.append(grid(_reflectance(band_arr, angles["solar_zenith"], band)))
    reflectance = da.stack(layers, axis=0)

    pixel_dims = ("y", "x")
    masks = {name: _mask_on_grid(arr, area) for name, arr in mask_datasets(scene, data_ids).items()}
    latitude = xr.DataArray(lats, dims=pixel_dims)
    longitude = xr.DataArray(lons, dims=pixel_dims)
    when = xr.DataArray(da.broadcast_to(da.from_array(times, chunks=(row_chunks,))[:, None], (rows, cols),
                                        chunks=chunks), dims=pixel_dims)
    try:
        wind_u, wind_v = wind_for_pixels(wind, latitude, longitude, when)
    except InputError:
        raise
    first = times[0]
    seconds = (times - first).astype(np.int64).astype(np.float64) / 1e9
    stamp = np.datetime_as_string(first, unit="ns").replace("T", " ")

    def angle(arg: str) -> Tuple[Tuple[Hashable, ...], Any, dict]:
        standard_name = ANGLE_VARIABLES[arg][1]
        return pixel_dims, angles[arg], {"standard_name": standard_name,
                                         "long_name": standard_name.replace("_", " "), "units": "degree"}

    arrays = list(band_arrays.values())
    attrs = {"Conventions": "CF-1.10",
             "title": "Inputs of the ocean aerosol retrieval made from a satpy Scene",
             "band_mapping": band_mapping_text(chosen),
             "reflectance_conversion": "; ".join(f"{band}: {_conversion(on_grid.get(band))}" for band in BANDS_NM),
             "wind_source": describe_wind(wind),
             "pixel_grid": f"{resolution} band's, {rows} x {cols}"}
    for name in ("platform_name", "sensor"):
        value = _scene_attribute(scene, arrays, name)
        if value is not None:
            attrs[name] = value
    ds = xr.Dataset(
        {
            **{ANGLE_VARIABLES[arg][0]: angle(arg) for arg in ANGLE_VARIABLES},
            "wind_u": (pixel_dims, wind_u.data, {"standard_name": "eastward_wind", "units": "m s-1"}),
            "wind_v": (pixel_dims, wind_v.data, {"standard_name": "northward_wind", "units": "m s-1"}),
            "reflectance": (("band",) + pixel_dims, reflectance, {
                "standard_name": "toa_bidirectional_reflectance", "units": "1",
                "long_name": "top-of-atmosphere bidirectional reflectance"}),
            **{name: (pixel_dims, grid(values), attrs) for name, (values, attrs) in masks.items()},
        },
        coords={
            "wavelength": (("band",), np.array(BANDS_NM, dtype=np.float32), {
                "standard_name": "radiation_wavelength", "units": "nm"}),
            "latitude": (pixel_dims, lats, {"standard_name": "latitude", "units": "degrees_north"}),
            "longitude": (pixel_dims, lons, {"standard_name": "longitude", "units": "degrees_east"}),
            "time": (("y",), seconds, {"standard_name": "time", "units": f"seconds since {stamp}",
                                       "calendar": "standard"}),
        },
        attrs=attrs,
    )
    for var in ds.variables.values():
        var.encoding = {"_FillValue": np.float32(np.nan) if var is ds.variables["reflectance"] else None}
    return ds


# ---------------------------------------------------------------------------
# A Scene read from a reader's files

def read_scene(reader: str, files: Sequence[str], *, reader_kwargs: Optional[Mapping[str, Any]] = None,
               bands: Optional[Mapping[Any, str]] = None, missing_bands: Iterable[Any] = ()) -> Any:
    """A satpy Scene of a reader's files with what ``inputs_from_scene``
    needs loaded: each band's dataset (``choose_bands`` among the datasets
    the reader has) and the angle datasets it has.

    Raises
    ------
    InputError
        One line: a reader satpy does not have, files it does not read, or
        a band the files lack.
    """
    set_chunk_size()
    limit_input_chunk_cache()  # the netCDF readers': chunks of rows are read once, in order
    from satpy import Scene
    try:
        scene = Scene(reader=reader, filenames=list(files), reader_kwargs=dict(reader_kwargs or {}))
        available = list(scene.available_dataset_ids(composites=False))
    except Exception as exc:  # satpy raises anything from ValueError to KeyError for files it cannot read
        raise InputError(f"satpy's reader {reader} cannot read {', '.join(files)}: {one_line(exc)}",
                         "scene") from None
    chosen = choose_bands(available, bands, missing_bands)
    wanted = [d for d in chosen.values() if d is not None] + list(angle_datasets(available).values())
    try:
        scene.load(wanted)
    except Exception as exc:
        raise InputError(f"satpy's reader {reader} cannot load {_listing(wanted)}: {one_line(exc)}",
                         "scene") from None
    lost = [d for d in wanted if d not in scene]
    if lost:
        raise InputError(f"satpy's reader {reader} did not load {_listing(lost)}", "scene")
    return scene
