"""Granule products as the field's tools read them: cdo, NCO, ncdump, GDAL
and xarray pick a band by its wavelength, cdo regrids the swath
conservatively on its pixel corners (across 180 degrees too), the ACDD
attributes say where, when and what; the corners do not depend on the
chunks; and the package's readers read products of the older layout. Each
tool runs on products the real command wrote, and the values it reads are
checked."""

import json
import re
import shutil
import subprocess
import sys

import netCDF4
import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule
from ocean_retrieval.granule import schema
from ocean_retrieval.grid import cli as grid_cli

ROWS, COLS = 24, 20
ACROSS = ("--position=-20,179.5", "--time", "2026-01-02T10:00:00Z")
#: What a maker says of a granule, and the product carries.
MAKER = {"institution": "Ocean Aerosol Group", "creator_name": "A. Maker", "creator_email": "maker@example.org",
         "creator_url": "https://example.org/maker", "license": "CC-BY-4.0", "naming_authority": "org.example",
         "platform_name": "EOS-Aqua", "sensor": "modis"}


def command(*args):
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return p.stdout


def tool(*args):
    """(stdout, stderr) of a tool that must succeed; skips when it is missing."""
    if shutil.which(str(args[0])) is None:
        pytest.skip(f"{args[0]} is not installed")
    p = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr[-2000:]
    return p.stdout, p.stderr


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint32) if a.dtype == np.float32 else a


@pytest.fixture(scope="module")
def made(tables_dir, tmp_path_factory):
    """The demo granule (with its maker's attributes) and the same scene
    across 180 degrees, each retrieved in chunks of 7 rows."""
    d = tmp_path_factory.mktemp("products")
    command("--make-demo", d / "swath_in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}", "--no-clouds")
    with netCDF4.Dataset(d / "swath_in.nc", "a") as nc:
        nc.setncatts(MAKER)
    command("--make-demo", d / "across_in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}", "--no-clouds",
            *ACROSS)
    for name in ("swath", "across"):
        command(d / f"{name}_in.nc", d / f"{name}.nc", "--tables", tables_dir, "--workers", "0", "--chunks", "7")
    return d


@pytest.fixture(scope="module")
def swath(made):
    return made / "swath.nc"


@pytest.fixture(scope="module")
def across(made):
    return made / "across.nc"


def stored(path, name):
    with netCDF4.Dataset(path) as nc:
        v = nc[name]
        v.set_auto_mask(False)
        return np.asarray(v[:])


# ---------------------------------------------------------------------------
# The 0.55 µm layer, picked by its wavelength


def by_xarray(path, tmp):
    with xr.open_dataset(path) as ds:
        return ds["aot"].sel(band=550).values


def by_cdo_sellevel(path, tmp):
    tool("cdo", "-s", "sellevel,550", "-selname,aot", path, tmp / "picked.nc")
    return stored(tmp / "picked.nc", "aot").reshape(ROWS, COLS)


def by_ncks_hyperslab(path, tmp):
    tool("ncks", "-O", "-d", "band,550.0,550.0", "-v", "aot", path, tmp / "picked.nc")
    return stored(tmp / "picked.nc", "aot").reshape(ROWS, COLS)


def by_gdal_translate(path, tmp):
    """The raster band gdalinfo labels 550 nm, on the latitude and longitude
    arrays, cut out by gdal_translate and turned back to the product's rows
    (GDAL puts north up)."""
    gdal = pytest.importorskip("osgeo.gdal")
    gdal.UseExceptions()
    stdout, _ = tool("gdalinfo", "-json", f'NETCDF:"{path}":aot')
    info = json.loads(stdout)
    geolocation = info["metadata"]["GEOLOCATION"]
    assert (geolocation["X_DATASET"], geolocation["Y_DATASET"]) == (f'NETCDF:"{path}":longitude',
                                                                  f'NETCDF:"{path}":latitude')
    labels = [band["metadata"][""]["NETCDF_DIM_band"] for band in info["bands"]]
    assert labels == [str(nm) for nm in granule.BANDS_NM]
    tool("gdal_translate", "-q", "-b", labels.index("550") + 1, f'NETCDF:"{path}":aot', tmp / "picked.tif")
    values = gdal.Open(str(tmp / "picked.tif")).ReadAsArray()
    latitude = stored(path, "latitude")
    gdal_latitude = gdal.Open(f'NETCDF:"{path}":latitude').ReadAsArray()
    flipped = not np.array_equal(gdal_latitude, latitude)
    assert np.array_equal(gdal_latitude[::-1] if flipped else gdal_latitude, latitude)
    return values[::-1] if flipped else values


@pytest.mark.parametrize("pick", [by_xarray, by_cdo_sellevel, by_ncks_hyperslab, by_gdal_translate],
                         ids=["xarray_sel", "cdo_sellevel", "ncks_hyperslab", "gdal_translate"])
def test_tools_pick_the_550_nm_layer_by_its_wavelength(pick, swath, tmp_path):
    got = pick(swath, tmp_path)
    want = stored(swath, "aot")[1]
    assert got.shape == (ROWS, COLS) and np.isfinite(want).any()
    assert np.array_equal(bits(got), bits(want))


def test_cdo_reads_the_bands_as_levels_of_wavelength_and_the_corners(swath):
    listing, warnings = tool("cdo", "sinfon", swath)
    levels, _ = tool("cdo", "-s", "showlevel", "-selname,aot", swath)
    assert levels.split() == [str(nm) for nm in granule.BANDS_NM]
    assert re.search(r"band : 470 to 2130 nm", listing)
    assert re.search(r"available : cellbounds", listing)
    # Only the scalar time, which CF asks to be named in coordinates, is
    # left for cdo to warn of.
    others = [line for line in warnings.splitlines() if "Warning" in line and "variable time can't" not in line]
    assert others == [] and "radiation_wavelength" not in warnings


def remapped_550(path, tmp, west):
    """The 0.55 µm thickness remapped conservatively by cdo onto 0.5 degree
    cells from `west` eastwards: (cell longitudes, values (lat, lon))."""
    grid = tmp / "target.txt"
    with xr.open_dataset(path) as ds:
        south = np.floor(float(ds.attrs["geospatial_lat_min"])) - 1.0
    grid.write_text(f"gridtype = lonlat\nxsize = 32\nysize = 20\nxfirst = {west + 0.25}\nxinc = 0.5\n"
                    f"yfirst = {south + 0.25}\nyinc = 0.5\n")
    tool("cdo", "-s", f"remapcon,{grid}", "-sellevel,550", "-selname,aot", path, tmp / "remapped.nc")
    with xr.open_dataset(tmp / "remapped.nc") as out:
        aot = out["aot"].squeeze()
        return np.asarray(out["lon"].values), np.asarray(aot.values)


@pytest.mark.parametrize("name, west", [("swath", -142.0), ("across", 173.0)])
def test_cdo_remaps_the_swath_conservatively(name, west, made, tmp_path):
    lon, remapped = remapped_550(made / f"{name}.nc", tmp_path, west)
    source = stored(made / f"{name}.nc", "aot")[1]
    source = source[np.isfinite(source)]
    covered = np.isfinite(remapped)
    # A swath of about 6 by 7.5 degrees, partly not retrieved, on 0.5 degree cells.
    assert 80 < covered.sum() < 200
    values = remapped[covered]
    # Conservative remapping averages: every cell within the swath's range,
    # their mean near the swath's.
    assert values.min() >= source.min() * (1 - 1e-5) and values.max() <= source.max() * (1 + 1e-5)
    assert abs(values.mean() - source.mean()) < 0.05 * source.mean()
    if name == "across":  # cells on both sides of the date line
        cells = np.broadcast_to(lon, remapped.shape)[covered]
        assert (cells < 180).any() and (cells > 180).any()


def test_ncdump_shows_the_band_coordinate_the_corners_and_the_acdd_attributes(swath):
    header, _ = tool("ncdump", "-h", swath)
    for declaration in ("float band(band) ;", 'band:standard_name = "radiation_wavelength" ;', 'band:units = "nm" ;',
                        "\tnv4 = 4 ;", "float latitude_bnds(y, x, nv4) ;", "float longitude_bnds(y, x, nv4) ;",
                        'latitude:bounds = "latitude_bnds" ;', 'longitude:bounds = "longitude_bnds" ;',
                        'aot:coordinates = "time latitude longitude" ;',
                        'asymmetry_factor:standard_name = "asymmetry_factor_of_ambient_aerosol_particles" ;',
                        'small_mode_index:units = "1" ;', 'big_mode_index:units = "1" ;',
                        ':summary = "Aerosol optical thickness in seven bands', ':id = "swath" ;',
                        ':cdm_data_type = "Swath" ;', ':standard_name_vocabulary = "CF Standard Name Table v79" ;',
                        ':geospatial_bounds = "POLYGON((', ':geospatial_bounds_crs = "EPSG:4326" ;',
                        ':time_coverage_duration = "PT0H0M'):
        assert declaration in header, declaration
    assert "radiation_wavelength(" not in header and "string " not in header
    assert "latitude_bnds:coordinates" not in header  # bounds have no coordinates of their own


# ---------------------------------------------------------------------------
# Where and when: the ACDD extent


def shortest_arc(longitudes):
    """(west, east) of the shortest arc holding the longitudes, the long way:
    the complement of the widest gap between neighbours on the circle."""
    lon = np.unique(longitudes)
    gaps = np.diff(np.append(lon, lon[0] + 360.0))
    widest = int(np.argmax(gaps))
    return lon[(widest + 1) % lon.size], lon[widest]


def wkt_boxes(text):
    """The boxes (west, south, east, north) of a WKT POLYGON or MULTIPOLYGON
    of longitude-latitude boxes."""
    boxes = []
    for ring in re.findall(r"\(\(([^()]*)\)\)", text):
        points = np.array([[float(v) for v in point.split()] for point in ring.split(",")])
        assert np.array_equal(points[0], points[-1]) and len(points) == 5
        boxes.append((points[:, 0].min(), points[:, 1].min(), points[:, 0].max(), points[:, 1].max()))
    return boxes


@pytest.mark.parametrize("name, kind", [("swath", "POLYGON"), ("across", "MULTIPOLYGON")])
def test_geospatial_extent_is_the_swaths_westernmost_and_easternmost_longitude(name, kind, made):
    path = made / f"{name}.nc"
    lat, lon = stored(path, "latitude"), stored(path, "longitude")
    west, east = shortest_arc(lon.ravel())
    with netCDF4.Dataset(path) as nc:
        attrs = {k: nc.getncattr(k) for k in nc.ncattrs()}
    assert (attrs["geospatial_lon_min"], attrs["geospatial_lon_max"]) == (west, east)
    assert (attrs["geospatial_lat_min"], attrs["geospatial_lat_max"]) == (lat.min(), lat.max())
    assert (west > east) == (name == "across")
    assert attrs["geospatial_bounds_crs"] == "EPSG:4326"
    bounds = attrs["geospatial_bounds"]
    assert bounds.startswith(kind + "(")
    south, north = float(lat.min()), float(lat.max())
    want = [(west, south, east, north)] if west <= east else [(west, south, 180.0, north), (-180.0, south, east, north)]
    assert np.allclose(wkt_boxes(bounds), want, rtol=0, atol=1e-8)


def test_time_coverage_duration_is_the_span_of_the_coverage(across):
    with netCDF4.Dataset(across) as nc:
        start, end, duration = nc.time_coverage_start, nc.time_coverage_end, nc.time_coverage_duration
    assert start == "2026-01-02T10:00:00Z"
    span = np.datetime64(end.rstrip("Z")) - np.datetime64(start.rstrip("Z"))
    seconds = re.fullmatch(r"PT0H0M(\d+(?:\.\d+)?)S", duration)
    assert seconds and np.timedelta64(int(round(float(seconds.group(1)) * 1000)), "ms") == span
    assert span > np.timedelta64(3, "s")  # 23 rows of 0.15 s


def one_block(values):
    return xr.DataArray(np.asarray(values, dtype=np.float32).reshape(1, -1), dims=("y", "x"))


@pytest.mark.parametrize("longitudes, want", [
    ([-10.0, 10.0, 0.0], (-10.0, 10.0)),
    ([170.0, -170.0, 179.5, -179.5], (170.0, -170.0)),
    ([350.0, 10.0, 359.0], (-10.0, 10.0)),           # 0-360 longitudes, given in [-180, 180)
    ([-179.0, 179.0, 90.0], (90.0, -179.0)),          # the shortest way round, across 180
    ([-180.0, 0.0, 120.0], (0.0, -180.0)),
    ([5.0, np.nan, 6.0], (5.0, 6.0)),
    ([np.nan], None),
], ids=["around_0", "across_180", "from_0_360", "three_quarters", "half_circle_ends", "nan_left_out", "none"])
def test_longitude_arc(longitudes, want):
    assert schema.longitude_arc(one_block(longitudes)) == want


def test_longitude_arc_is_the_shortest_over_blocks(monkeypatch):
    rng = np.random.default_rng(7)
    monkeypatch.setattr(schema, "RANGE_BLOCK_VALUES", 16)  # many blocks of rows
    for _ in range(200):
        centre, span = rng.uniform(-180, 180), rng.uniform(0.01, 300)
        lon = np.float32((centre + span * (rng.random(12 * 9) - 0.5) + 180.0) % 360.0 - 180.0)
        got = schema.longitude_arc(xr.DataArray(lon.reshape(12, 9), dims=("y", "x")))
        assert got == tuple(float(v) for v in shortest_arc(lon.astype(np.float64))), (centre, span)


# ---------------------------------------------------------------------------
# What only the granule's maker knows


@pytest.mark.parametrize("name, carried", [
    ("swath", dict(MAKER, platform="EOS-Aqua", instrument="modis")),
    ("across", {}),
])
def test_the_makers_attributes_are_carried_where_the_granule_has_them(name, carried, made):
    with netCDF4.Dataset(made / f"{name}.nc") as nc:
        attrs = {k: nc.getncattr(k) for k in nc.ncattrs()}
    assert attrs["id"] == name
    for key in schema.CARRIED_ATTRIBUTES + tuple(schema.SATPY_ATTRIBUTES):
        assert attrs.get(key) == carried.get(key), key


@pytest.mark.parametrize("given, want", [
    ({"platform": "Aqua", "platform_name": "EOS-Aqua", "title": "a granule"},
     {"platform": "Aqua", "platform_name": "EOS-Aqua"}),
    ({"sensor": "modis", "instrument": "MODIS"}, {"instrument": "MODIS", "sensor": "modis"}),
    ({"sensor": ["modis", "viirs"]}, {"instrument": "modis, viirs", "sensor": "modis, viirs"}),
    ({"institution": " ", "license": "CC0-1.0"}, {"license": "CC0-1.0"}),
    ({}, {}),
], ids=["acdd_platform_kept", "acdd_instrument_kept", "satpy_sensor_list", "empty_left_out", "none"])
def test_carried_attributes(given, want):
    assert schema.carried_attributes(given) == want


# ---------------------------------------------------------------------------
# Pixel corners


def corners_of(lat, lon, parts=None):
    """pixel_corners of the whole swath, or of its rows in parts, joined."""
    lat, lon = np.asarray(lat, dtype=np.float32), np.asarray(lon, dtype=np.float32)
    if parts is None:
        return schema.pixel_corners(lat, lon)
    out = []
    for start, stop in parts:
        above = (lat[start - 1:start], lon[start - 1:start]) if start > 0 else None
        below = (lat[stop:stop + 1], lon[stop:stop + 1]) if stop < lat.shape[0] else None
        out.append(schema.pixel_corners(lat[start:stop], lon[start:stop], above, below))
    return tuple(np.concatenate([o[k] for o in out]) for k in range(2))


def regular(rows, cols, lat0, lat_step, lon0, lon_step):
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    lon = (lon0 + lon_step * j + 180.0) % 360.0 - 180.0
    return lat0 + lat_step * i, lon


@pytest.mark.parametrize("lat_step, lon_step, lon0", [(0.5, 0.5, 10.0), (-0.5, 0.5, 10.0), (0.5, -0.5, 10.0),
                                                       (0.5, 0.5, 178.25)],
                         ids=["ascending", "descending", "westward", "across_180"])
def test_corners_of_a_regular_swath_are_its_cells_anticlockwise(lat_step, lon_step, lon0):
    lat, lon = regular(4, 5, -10.0, lat_step, lon0, lon_step)
    lat_b, lon_b = corners_of(lat, lon)
    assert lat_b.shape == lon_b.shape == (4, 5, 4) and lat_b.dtype == lon_b.dtype == np.float32
    own = lon.astype(np.float32)[..., None]
    # Each corner a quarter of a degree from its centre in latitude and in
    # longitude (next to the pixel's own longitude, across 180 too) ...
    assert np.array_equal(np.abs(lat_b - lat[..., None].astype(np.float32)), np.full((4, 5, 4), 0.25, np.float32))
    assert np.allclose(np.abs(lon_b - own), 0.25, rtol=0, atol=1e-4)
    # ... in the order south-west, south-east, north-east, north-west, from
    # some corner on.
    east, north = lon_b > own, lat_b > lat[..., None]
    for first in range(4):
        order = [(k + first) % 4 for k in range(4)]
        if (east[..., order] == [False, True, True, False]).all() and \
                (north[..., order] == [False, False, True, True]).all():
            break
    else:
        pytest.fail("corners not anticlockwise")


def test_corners_do_not_depend_on_the_parts_they_are_made_in():
    rng = np.random.default_rng(3)
    lat = 60.0 + np.cumsum(rng.uniform(0.2, 0.4, (11, 1)), axis=0) + rng.uniform(-0.1, 0.1, (11, 7))
    lon = (179.0 + np.cumsum(rng.uniform(0.2, 0.4, (1, 7)), axis=1) + rng.uniform(-0.1, 0.1, (11, 7)) + 180.0) \
        % 360.0 - 180.0
    whole = corners_of(lat, lon)
    for parts in ([(0, 11)], [(k, k + 1) for k in range(11)], [(0, 3), (3, 6), (6, 9), (9, 11)], [(0, 7), (7, 11)]):
        split = corners_of(lat, lon, parts)
        for a, b in zip(whole, split):
            assert np.array_equal(bits(a), bits(b)), parts


def test_corners_of_a_lazy_granule_are_those_of_it_in_memory(tables):
    demo = granule.make_demo_granule(tables, 9, 7)
    eager = granule.product_dataset(demo, tables, threads=1)
    lazy = granule.product_dataset(demo.chunk({"y": 4}), tables, threads=1)
    for name in ("latitude_bnds", "longitude_bnds"):
        assert lazy[name].chunks == ((4, 4, 1), (7,), (4,)), name
        assert np.array_equal(bits(lazy[name].values), bits(eager[name].values)), name


@pytest.mark.parametrize("chunks, suffix", [("3", ".nc"), ("5", ".zarr")])
def test_product_corners_are_the_same_bits_whatever_the_chunks(chunks, suffix, made, tables_dir, tmp_path):
    out = tmp_path / f"across{suffix}"
    command(made / "across_in.nc", out, "--tables", tables_dir, "--workers", "0", "--chunks", chunks)
    with xr.open_dataset(made / "across.nc") as seven, granule.open_product(out) as other:
        for name in ("latitude_bnds", "longitude_bnds", "aot"):
            assert np.array_equal(bits(seven[name].values), bits(other[name].values)), name
        lat_b, lon_b = corners_of(seven["latitude"].values, seven["longitude"].values)
        assert np.array_equal(bits(seven["latitude_bnds"].values), bits(lat_b))
        assert np.array_equal(bits(seven["longitude_bnds"].values), bits(lon_b))
        # Across 180 degrees each pixel's corners lie about it.
        assert np.abs(seven["longitude_bnds"].values - seven["longitude"].values[..., None]).max() < 1.0


# ---------------------------------------------------------------------------
# Products of the older layout: a radiation_wavelength variable, no corners


def older_layout(path, out):
    with xr.open_dataset(path, decode_times=False) as ds:
        old = ds.drop_vars(["band", "latitude_bnds", "longitude_bnds"])
        old = old.assign_coords(radiation_wavelength=("band", ds["band"].values, dict(ds["band"].attrs)))
        for name in ("latitude", "longitude"):
            del old[name].attrs["bounds"]
        old.to_netcdf(out)
    return out


def test_the_grid_reads_either_layout_alike(swath, tmp_path):
    old = older_layout(swath, tmp_path / "old.nc")
    for product, grid in ((swath, "new_grid.nc"), (old, "old_grid.nc")):
        grid_cli.grid([product], tmp_path / grid, resolution=0.5, workers=0)
    with xr.open_dataset(tmp_path / "new_grid.nc") as new, xr.open_dataset(tmp_path / "old_grid.nc") as former:
        assert new["aot_count"].values.sum() > 0
        for name in new.data_vars:
            assert np.array_equal(bits(new[name].values), bits(former[name].values)), name


@pytest.mark.parametrize("layout", ["current", "older"])
def test_spectra_read_the_wavelengths_of_either_layout(layout, swath, tmp_path):
    from matplotlib.figure import Figure
    from ocean_retrieval import plot
    path = swath if layout == "current" else older_layout(swath, tmp_path / "old.nc")
    with granule.open_product(path) as product:
        assert list(plot.band_wavelengths(product)) == list(granule.BANDS_NM)
        ax = Figure().subplots()
        pixels = plot.spectra(product, ax)
        assert len(pixels)
        measured = ax.get_lines()[0]
        assert list(measured.get_xdata()) == list(granule.BANDS_NM)
        assert [t.get_text() for t in ax.get_xticklabels()] == [str(nm) for nm in granule.BANDS_NM]
