"""Daily grids as the field's tools read them: two days joined along time by
cdo, NCO and xarray, the coordinate reference system found by GDAL and
rioxarray, and a reprojection that lands where the cells are. Each tool runs
on grids the real command wrote, and the values it reads are checked."""

import json
import math
import shutil
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

ROWS, COLS = 24, 20
WINDOW = ("0", "30", "-150", "-120")  # LAT0, LAT1, LON0, LON1
EARTH_RADIUS = 6378137.0


def command(name, *args):
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", name, *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return p.stdout


def tool(*args):
    if shutil.which(args[0]) is None:
        pytest.skip(f"{args[0]} is not installed")
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    return p.stdout


@pytest.fixture(scope="module")
def days(tables_dir, tmp_path_factory):
    """Grids of one scene on two days, at 0.25 degree in WINDOW."""
    d = tmp_path_factory.mktemp("days")
    paths = []
    for day, start in ((1, "2026-01-01T06:00:00Z"), (2, "2026-01-02T06:30:00Z")):
        command("granule", "--make-demo", d / f"in{day}.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}",
                "--seed", day, "--position=15,-136", "--time", start)
        command("granule", d / f"in{day}.nc", d / f"p{day}.nc", "--tables", tables_dir, "--workers", "0")
        command("grid", d / f"p{day}.nc", d / f"day{day}.nc", "--resolution", "0.25",
                "--bounds=" + ",".join(WINDOW), "--workers", "0")
        paths.append(d / f"day{day}.nc")
    return paths


def decoded(path):
    return xr.load_dataset(path)


def joined_by_cdo(days, tmp):
    tool("cdo", "-s", "mergetime", *days, tmp / "joined.nc")
    return decoded(tmp / "joined.nc")


def joined_by_ncrcat(days, tmp):
    tool("ncrcat", "-O", *days, tmp / "joined.nc")
    return decoded(tmp / "joined.nc")


def joined_by_xarray(days, tmp):
    with xr.open_mfdataset(days, combine="by_coords") as joined:
        return joined.load()


@pytest.mark.parametrize("join", [joined_by_cdo, joined_by_ncrcat, joined_by_xarray],
                         ids=["cdo_mergetime", "ncrcat", "xarray_open_mfdataset"])
def test_two_days_join_along_time(join, days, tmp_path):
    joined = join(days, tmp_path)
    one, two = decoded(days[0]), decoded(days[1])
    assert joined["aot_mean"].dims == ("time", "band", "lat", "lon")
    want = np.array([one["time"].values[0], two["time"].values[0]])
    # cdo keeps whole milliseconds of the middle time.
    assert np.abs(joined["time"].values - want).max() <= np.timedelta64(1, "ms")
    for k, day in enumerate((one, two)):
        for name in ("aot_mean", "aot_count", "fine_mode_fraction_550_std"):
            got = joined[name].isel(time=k).values
            assert np.array_equal(got, day[name].isel(time=0).values, equal_nan=True), (join.__name__, k, name)
    assert joined["aot_mean"].sel(band=550).shape == (2, 120, 120)


def mercator(lon, lat):
    return (EARTH_RADIUS * math.radians(lon),
            EARTH_RADIUS * math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)))


def warped_by_gdal(day, tmp):
    """(bounds, values) of the 0.55 µm mean warped to EPSG:3857 by gdalwarp."""
    tool("gdalwarp", "-q", "-t_srs", "EPSG:3857", "-r", "near", f'NETCDF:"{day}":aot_mean', tmp / "warped.tif")
    info = json.loads(tool("gdalinfo", "-json", tmp / "warped.tif"))
    corners = info["cornerCoordinates"]
    gdal = pytest.importorskip("osgeo.gdal")
    warped = gdal.Open(str(tmp / "warped.tif"))  # held: its bands do not keep it alive
    values = warped.GetRasterBand(2).ReadAsArray()
    return (corners["upperLeft"][0], corners["lowerRight"][1], corners["lowerRight"][0], corners["upperLeft"][1]), \
        values


def test_gdal_finds_the_crs_and_warps_the_grid_where_its_cells_are(days, tmp_path):
    info = json.loads(tool("gdalinfo", "-json", f'NETCDF:"{days[0]}":aot_mean'))
    assert 'ID["EPSG",4326]' in info["coordinateSystem"]["wkt"]
    assert info["geoTransform"] == pytest.approx([-150.0, 0.25, 0.0, 30.0, 0.0, -0.25])
    (west, south, east, north), warped = warped_by_gdal(days[0], tmp_path)
    want_west, want_south = mercator(-150.0, 0.0)
    want_east, want_north = mercator(-120.0, 30.0)
    cell = EARTH_RADIUS * math.radians(0.25)
    for got, want in ((west, want_west), (south, want_south), (east, want_east), (north, want_north)):
        assert abs(got - want) < cell, (got, want)
    source = decoded(days[0])["aot_mean"].sel(band=550).values
    # Nearest-neighbour warping moves the cells' values, bit for bit.
    warped = warped[np.isfinite(warped)]
    assert warped.size and np.isin(warped, source[np.isfinite(source)]).all()
    assert np.nanmax(warped) == np.nanmax(source)


def test_rioxarray_finds_the_crs_and_reprojects(days):
    rioxarray = pytest.importorskip("rioxarray")
    assert rioxarray
    with xr.open_dataset(days[0], decode_coords="all") as ds:
        mean = ds["aot_mean"].isel(time=0).sel(band=550)
        assert mean.rio.crs.to_epsg() == 4326
        assert mean.rio.bounds() == pytest.approx((-150.0, 0.0, -120.0, 30.0))
        projected = mean.rio.reproject("EPSG:3857")
        west, south, east, north = projected.rio.bounds()
        assert (west, north) == pytest.approx(mercator(-150.0, 30.0), rel=1e-3)
        assert np.nanmax(projected.values) == np.nanmax(mean.values)
