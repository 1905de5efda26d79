"""A synthetic input granule simulated from the tables."""


import re
import warnings

import numpy as np
import xarray as xr

from . import _core
from ._bands import BANDS_NM
from ._errors import CommonError


#: Pixels of a block of rows of the demo scene, made at once.
DEMO_BLOCK_PIXELS = 262144
#: The largest demo granule: rows and columns each at most MAX_DEMO_SIDE (a
#: block of rows stays small), and at most MAX_DEMO_PIXELS pixels (32768 x
#: 32768, some 60 GB of inputs; memory stays bounded whatever the size).
MAX_DEMO_SIDE = 65536
MAX_DEMO_PIXELS = 2**30
#: The years a start time may have: those of the times numpy and xarray
#: hold in nanoseconds, which the granule's readers decode it to.
DEMO_YEARS = (1678, 2261)
#: Pixels of a stored chunk of the demo granule (whole rows): the granule
#: command's default chunk, so that each of its blocks reads whole chunks.
DEMO_CHUNK_PIXELS = 32768


def demo_chunk_rows(cols):
    """Rows of a stored chunk of a demo granule cols pixels wide."""
    return max(1, DEMO_CHUNK_PIXELS // cols)


def demo_block_rows(cols):
    """Rows of a block of the demo scene: a whole number of stored chunks."""
    chunk = demo_chunk_rows(cols)
    return chunk * max(1, DEMO_BLOCK_PIXELS // (chunk * cols))


def _demo_mixture(yy, xx, phase, features=None):
    """The demo scene's wind and aerosol on grids of the scene's fractions
    yy (along) and xx (across the swath): (wind_u, wind_v, small_mode,
    big_mode, weighting, aot_550); ``features`` (``_cloud_scenes.DemoFeatures``):
    with the dust plume's thickness, where the scene has one."""
    f32 = np.float32
    wind_u = (f32(4.0) + f32(3.0) * np.sin(f32(2.0 * np.pi) * (yy + f32(0.3) * xx))).astype(np.float32)
    wind_v = (f32(2.5) + f32(2.0) * np.cos(f32(np.pi) * xx)).astype(np.float32)
    bumps = (np.sin(f32(2.0 * np.pi) * xx * f32(1.3) + phase[0]) * np.cos(f32(2.0 * np.pi) * yy * f32(0.9) + phase[1])
             + f32(0.5) * np.sin(f32(2.0 * np.pi) * (xx + yy) * f32(2.1) + phase[2]))
    aot_550 = (f32(0.04) + f32(0.75) * (f32(0.5) + f32(0.34) * bumps) ** 2).astype(np.float32)
    if features is not None:
        aot_550 = (aot_550 + features.dust(yy, xx)).astype(np.float32)
    weighting = (f32(0.9) - f32(0.8) * xx).astype(np.float32)
    small_mode = (1 + np.minimum(3, (yy * 4).astype(np.int32))).astype(np.int32)
    big_mode = (1 + np.minimum(4, ((xx + f32(0.25) * yy) * 5).astype(np.int32) % 5)).astype(np.int32)
    return wind_u, wind_v, small_mode, big_mode, weighting, aot_550


def _demo_grids(rows, cols, start, stop):
    """(yy, xx): the fractions of the scene along and across the swath of
    rows start..stop, at the pixels' centres."""
    f32 = np.float32
    y = (np.arange(start, stop, dtype=np.float32) + f32(0.5)) / f32(rows)
    x = (np.arange(cols, dtype=np.float32) + f32(0.5)) / f32(cols)
    return np.meshgrid(y, x, indexing="ij")


def _demo_rows(tables, rows, cols, seed, phase, start, stop, features=None):
    """The demo scene's variables on rows start..stop (name -> array): each
    block of rows draws its noise and missing bands from a generator of its
    own (seed, first row), so the scene is the same whatever the blocks it
    is made in are read in. ``features`` (``_cloud_scenes.DemoFeatures``):
    the island, clouds and dust plume, where the scene has them."""
    f32 = np.float32
    yy, xx = _demo_grids(rows, cols, start, stop)
    scan = f32(2.0) * xx - f32(1.0)  # -1 .. 1 across the swath
    view_zenith = (f32(76.0) * np.abs(scan)).astype(np.float32)
    view_azimuth = np.where(scan < 0, f32(100.0), f32(250.0)).astype(np.float32)
    solar_zenith = (f32(22.0) + f32(28.0) * yy + f32(4.0) * xx).astype(np.float32)
    solar_azimuth = (f32(128.0) + f32(8.0) * yy).astype(np.float32)
    wind_u, wind_v, small_mode, big_mode, weighting, aot_550 = _demo_mixture(yy, xx, phase, features)
    flat = [a.ravel() for a in (solar_zenith, solar_azimuth, view_zenith, view_azimuth, wind_u, wind_v)]
    spectrum = _core.simulate_mixtures(tables._handle, *flat, small_mode.ravel(), big_mode.ravel(),
                                       weighting.ravel(), aot_550.ravel())
    rng = np.random.default_rng([seed, start])
    noise = (f32(1.0) + f32(0.01) * rng.standard_normal(spectrum.shape).astype(np.float32)).astype(np.float32)
    spectrum = (spectrum * noise).astype(np.float32).reshape(stop - start, cols, len(BANDS_NM))
    if features is not None:
        spectrum = features.apply(spectrum, yy, xx)
    missing = rng.random((stop - start, cols)) < 0.002
    spectrum[missing, rng.integers(0, len(BANDS_NM), size=int(missing.sum()))] = np.nan
    return {
        "solar_zenith": solar_zenith, "solar_azimuth": solar_azimuth, "sensor_zenith": view_zenith,
        "sensor_azimuth": view_azimuth, "wind_u": wind_u, "wind_v": wind_v,
        "reflectance": np.ascontiguousarray(np.moveaxis(spectrum, -1, 0)),  # (band, y, x), as many instruments store it
    }


def _demo_position(rows, cols, start, stop):
    """The demo scene's latitude and longitude on rows start..stop."""
    f32 = np.float32
    y = (np.arange(start, stop, dtype=np.float32) + f32(0.5)) / f32(rows)
    x = (np.arange(cols, dtype=np.float32) + f32(0.5)) / f32(cols)
    yy, xx = np.meshgrid(y, x, indexing="ij")
    return {"latitude": (f32(12.0) + f32(6.0) * yy - f32(0.5) * xx).astype(np.float32),
            "longitude": (f32(-140.0) + f32(7.0) * xx + f32(0.8) * yy).astype(np.float32)}


def _demo_features(seed):
    """The island, clouds and dust plume of the demo scene of a seed."""
    from ._cloud_scenes import DemoFeatures
    return DemoFeatures.of_seed(seed)


def demo_granule(tables, rows=512, cols=512, seed=1, clouds=False):
    """The synthetic input granule of ``make_demo_granule``, Dask-backed:
    made block by block of rows (``demo_block_rows``) as it is read or
    written, in memory bounded by a few blocks. ``clouds``: with an island
    (its land mask from ``_cloud_scenes.island_mask``), broken cumulus and
    a smooth dust plume (``_cloud_scenes.DemoFeatures``)."""
    import dask
    import dask.array as da

    phase = np.random.default_rng(seed).uniform(0, 2 * np.pi, size=3).astype(np.float32)
    step = demo_block_rows(cols)
    blocks = [(start, min(rows, start + step)) for start in range(0, rows, step)]
    features = _demo_features(seed) if clouds else None
    made = [dask.delayed(_demo_rows, pure=False)(tables, rows, cols, seed, phase, a, b, features)
            for a, b in blocks]
    placed = [dask.delayed(_demo_position, pure=True)(rows, cols, a, b) for a, b in blocks]

    def lazy(name, band=False):
        source = placed if name in ("latitude", "longitude") else made
        parts = [da.from_delayed(m[name], shape=((len(BANDS_NM),) if band else ()) + (b - a, cols),
                                 dtype=np.float32) for m, (a, b) in zip(source, blocks)]
        return da.concatenate(parts, axis=1 if band else 0)

    def angle(name, standard_name, long_name):
        return (("y", "x"), lazy(name), {"standard_name": standard_name, "long_name": long_name, "units": "degree"})

    t = (np.arange(rows, dtype=np.float64) * 0.15).astype(np.float64)
    ds = xr.Dataset(
        {
            "solar_zenith": angle("solar_zenith", "solar_zenith_angle", "solar zenith angle"),
            "solar_azimuth": angle("solar_azimuth", "solar_azimuth_angle", "solar azimuth angle"),
            "sensor_zenith": angle("sensor_zenith", "sensor_zenith_angle", "sensor zenith angle"),
            "sensor_azimuth": angle("sensor_azimuth", "sensor_azimuth_angle", "sensor azimuth angle"),
            "wind_u": (("y", "x"), lazy("wind_u"), {"standard_name": "eastward_wind", "units": "m s-1"}),
            "wind_v": (("y", "x"), lazy("wind_v"), {"standard_name": "northward_wind", "units": "m s-1"}),
            "reflectance": (("band", "y", "x"), lazy("reflectance", band=True), {
                "standard_name": "toa_bidirectional_reflectance", "units": "1",
                "long_name": "top-of-atmosphere bidirectional reflectance"}),
        },
        coords={
            "wavelength": (("band",), np.array(BANDS_NM, dtype=np.float32), {
                "standard_name": "radiation_wavelength", "units": "nm"}),
            "latitude": (("y", "x"), lazy("latitude"), {"standard_name": "latitude", "units": "degrees_north"}),
            "longitude": (("y", "x"), lazy("longitude"), {"standard_name": "longitude", "units": "degrees_east"}),
            "time": (("y",), t, {"standard_name": "time", "units": "seconds since 2026-01-01 00:00:00",
                                 "calendar": "standard"}),
        },
        attrs={"Conventions": "CF-1.10",
               "title": f"Synthetic ocean granule {rows} x {cols} (seed {seed}) simulated from the lookup tables",
               "source": f"ocean_retrieval {_core.library_version()} make-demo"},
    )
    for name in ds.variables:
        ds[name].encoding = {"_FillValue": np.float32(np.nan) if name == "reflectance" else None}
    return ds


def _truth_rows(tables, rows, cols, phase, start, stop, features=None):
    """The aerosol optical thickness (band, rows, cols) of rows start..stop
    of the demo scene: that of the mixture its reflectances are simulated
    from."""
    yy, xx = _demo_grids(rows, cols, start, stop)
    wind_u, wind_v, small_mode, big_mode, weighting, aot_550 = _demo_mixture(yy, xx, phase, features)
    tau = _core.mixture_thickness(tables._handle, wind_u.ravel(), wind_v.ravel(), small_mode.ravel(),
                                  big_mode.ravel(), weighting.ravel(), aot_550.ravel())
    return np.ascontiguousarray(np.moveaxis(tau.reshape(stop - start, cols, len(BANDS_NM)), -1, 0))


def demo_truth(tables, rows=512, cols=512, seed=1, clouds=False):
    """The simulated truth of the demo scene of ``demo_granule`` (the same
    size and seed), Dask-backed: ``aot`` (band, y, x), float32, the
    aerosol optical thickness in each band that its reflectances are
    simulated from, on the granule's latitude, longitude and time (which
    ``place_granule`` moves as it moves the granule). ``clouds``: of the
    scene with its island, clouds and dust plume (the plume's thickness
    included; the clouds are not aerosol)."""
    import dask
    import dask.array as da

    granule = demo_granule(tables, rows, cols, seed, clouds)
    features = _demo_features(seed) if clouds else None
    phase = np.random.default_rng(seed).uniform(0, 2 * np.pi, size=3).astype(np.float32)
    step = demo_block_rows(cols)
    parts = [da.from_delayed(dask.delayed(_truth_rows, pure=True)(tables, rows, cols, phase, a, min(rows, a + step),
                                                                 features),
                             shape=(len(BANDS_NM), min(rows, a + step) - a, cols), dtype=np.float32)
             for a in range(0, rows, step)]
    truth = xr.Dataset(
        {"aot": (("band", "y", "x"), da.concatenate(parts, axis=1), {
            "standard_name": "atmosphere_optical_thickness_due_to_ambient_aerosol_particles", "units": "1",
            "long_name": "simulated aerosol optical thickness (the truth of the synthetic granule)"})},
        coords={name: granule[name] for name in ("wavelength", "latitude", "longitude", "time")},
        attrs={"Conventions": "CF-1.10", "title": f"Truth of the synthetic ocean granule {rows} x {cols} (seed {seed})",
               "source": granule.attrs["source"]})
    for name in truth.variables:
        truth[name].encoding = {"_FillValue": None}
    return truth


def write_demo_truth(truth, path):
    """Writes the truth of ``demo_truth`` to the netCDF file at path, under
    a temporary name beside it renamed into place; raises CommonError."""
    from ._errors import write_reason
    from ._files import check_writable_beside, publish, remove_path, store_kind, temporary_beside
    if store_kind(path) != "netcdf":
        raise CommonError(f"{path}: the truth is written to a netCDF-4 file (.nc)")
    check_writable_beside(path)
    temporary = temporary_beside(path)
    try:
        truth.to_netcdf(temporary, engine="netcdf4", format="NETCDF4",
                        encoding={"aot": {"zlib": True, "complevel": 1, "_FillValue": None}})
        publish(temporary, path)
    except OSError as exc:
        raise CommonError(f"{path}: cannot write: {write_reason(exc, temporary)}") from None
    finally:
        remove_path(temporary)


def make_demo_granule(tables, rows=512, cols=512, seed=1):
    """A synthetic input granule (an ``xarray.Dataset`` on (y, x)) made from
    the tables: reflectances simulated for a smooth 0.55 µm optical-thickness
    field with a fine/coarse mixture varying across the scene, mode pairs
    changing along the swath, a sun-glint region on the right of the swath,
    swath edges beyond the tables' view zenith of 72 degrees, a few pixels
    with a missing band (NaN, the variable's fill value), and latitude,
    longitude and time. In memory; ``demo_granule`` is the same scene made
    as it is written."""
    return demo_granule(tables, rows, cols, seed).compute(scheduler="threads")


def _by_standard_name(ds, standard_name):
    for name, var in ds.variables.items():
        if var.attrs.get("standard_name") == standard_name:
            return name
    raise CommonError(f"no variable with standard_name '{standard_name}'")


def parse_placement(position, start):
    """(latitude, longitude, start) of the texts "LAT,LON" (degrees, LAT -90
    to 90, LON -180 to 360) and an ISO 8601 time (UTC, a trailing Z
    allowed) in the years ``DEMO_YEARS``; raises CommonError naming
    --position or --time."""
    try:
        latitude, longitude = (float(v) for v in position.split(","))
    except ValueError:
        raise CommonError(f"--position {position}: LAT,LON in degrees is needed, for example -20,179.5") from None
    if not (-90.0 <= latitude <= 90.0 and -180.0 <= longitude <= 360.0):
        raise CommonError(f"--position {position}: the latitude must be from -90 to 90 and the longitude from "
                           "-180 to 360 degrees")
    first, last = DEMO_YEARS
    when = np.datetime64("NaT")
    if re.match(r"\d{4}(?!\d)", start):  # a year of four digits, so that no larger one wraps around
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # a time zone, which numpy only warns about
                when = np.datetime64(start.rstrip("Z"), "ms")
        except (ValueError, OverflowError, DeprecationWarning):
            pass
    if np.isnat(when) or not np.datetime64(f"{first}-01-01", "ms") <= when < np.datetime64(f"{last + 1}-01-01", "ms"):
        raise CommonError(f"--time {start}: an ISO 8601 time (UTC) from the year {first} to {last} is needed, for "
                           "example 2026-01-02T10:00:00Z")
    return latitude, longitude, start


def place_granule(ds, latitude, longitude, start):
    """The granule ds moved to a position and a time.

    Parameters
    ----------
    ds : xarray.Dataset
        An input granule with latitude, longitude and (optionally) time
        variables found by standard name, times as stored (not decoded);
        Dask-backed latitude and longitude stay lazy.
    latitude, longitude : float
        Where the centre of the granule's latitude and longitude ranges goes,
        degrees; the scene keeps its shape (latitudes must stay within
        [-90, 90]).
    start : str or numpy.datetime64
        The time of the granule's first time value (UTC).

    Returns
    -------
    xarray.Dataset
        A copy with new latitude, longitude (float32, in [-180, 180)) and
        time values; time units "seconds since" the new start.
    """
    out = ds.copy()
    lat_name = _by_standard_name(ds, "latitude")
    lon_name = _by_standard_name(ds, "longitude")
    lat = ds[lat_name].variable.astype(np.float64)
    lon = ds[lon_name].variable.astype(np.float64)
    new_lat = lat + (float(latitude) - 0.5 * (float(lat.min()) + float(lat.max())))
    if float(new_lat.min()) < -90.0 or float(new_lat.max()) > 90.0:
        raise CommonError(f"--position {latitude},{longitude}: the granule would reach beyond the poles")
    new_lon = np.mod(lon + (float(longitude) - 0.5 * (float(lon.min()) + float(lon.max()))) + 180.0, 360.0) - 180.0
    out[lat_name] = ds[lat_name].copy(data=new_lat.astype(np.float32).data)
    out[lon_name] = ds[lon_name].copy(data=new_lon.astype(np.float32).data)
    try:
        time_name = _by_standard_name(ds, "time")
    except CommonError:
        return out
    var = ds[time_name]
    start = np.datetime64(str(start).rstrip("Z"), "ms")
    values = np.asarray(var.values, dtype=np.float64)
    offsets = values - np.nanmin(values)
    scale = {"second": 1.0, "seconds": 1.0, "s": 1.0, "minutes": 60.0, "minute": 60.0, "hours": 3600.0,
             "hour": 3600.0, "days": 86400.0, "day": 86400.0}.get(str(var.attrs.get("units", "s")).split()[0], 1.0)
    attrs = dict(var.attrs, units=f"seconds since {np.datetime_as_string(start, unit='ms').replace('T', ' ')}")
    out[time_name] = xr.DataArray(offsets * scale, dims=var.dims, attrs=attrs)
    out[time_name].encoding = dict(var.encoding)
    for key in ("units", "calendar"):
        out[time_name].encoding.pop(key, None)
    return out
