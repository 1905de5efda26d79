"""Land/sea and cloud screening before the retrieval: the variability test
against a computation of its own, the same bits whatever the chunks, a land
mask made by GMT over a real coast, the granule's own masks, bad masks, the
defaults' detection on simulated scenes, and every pixel left in retrieved
bit for bit as without screening."""

import shutil
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import _cloud_scenes, _screening, granule

FLAG = {word: bit for bit, word, _ in _screening.FLAGS}


def command(*args):
    return [sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args)]


def run_command(*args):
    p = subprocess.run(command(*args), capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def retrieve(tables_dir, source, out, *options):
    status, stdout, err = run_command(source, out, "--tables", tables_dir, "--workers", "0", *options)
    assert status == 0, err
    return stdout


def raw(path):
    return xr.open_dataset(path, mask_and_scale=False, decode_times=False)


def assert_kept_pixels_identical(plain_path, screened_path):
    """Every pixel not screened out has the bits of the run without screening,
    and every screened pixel is not retrieved, its fields the fill."""
    with raw(plain_path) as plain, raw(screened_path) as screened:
        flags = screened["pixel_screening"].values
        kept = flags == 0
        assert "pixel_screening" not in plain
        for name, var in plain.data_vars.items():
            got = np.ascontiguousarray(screened[name].values)
            want = np.ascontiguousarray(var.values)
            if got.shape[-2:] != kept.shape:
                continue
            assert got[..., kept].tobytes() == want[..., kept].tobytes(), name
        masked = ~kept
        assert (screened["retrieval_performed"].values[masked] == 0).all()
        assert (screened["error_code"].values[masked] == screened["error_code"].attrs["_FillValue"]).all()
        assert np.isnan(screened["aot"].values[:, masked]).all()
    return flags


@pytest.fixture(scope="module")
def demo(tables):
    return granule.make_demo_granule(tables, 48, 40, seed=3)


# ---------------------------------------------------------------------------
# The variability test against a computation of its own

def reference_std(r):
    """Each pixel's standard deviation over the finite values of its 3 x 3
    window clipped to the array, window by window (float64)."""
    rows, cols = r.shape
    out = np.full(r.shape, np.nan)
    for i in range(rows):
        for j in range(cols):
            window = r[max(0, i - 1):i + 2, max(0, j - 1):j + 2].astype(np.float64).ravel()
            window = window[np.isfinite(window) & (window < 99999)]
            if np.isfinite(r[i, j]) and r[i, j] < 99999 and window.size >= 4:
                out[i, j] = window.std()
    return out


@pytest.fixture(scope="module")
def patchy():
    """Reflectances with clouds, missing values (NaN and the 99999 marker)
    in the interior and on the edges, on an odd shape."""
    rng = np.random.default_rng(4)
    r = (0.05 + 0.002 * rng.standard_normal((37, 23))).astype(np.float32)
    r[rng.random(r.shape) < 0.08] = np.float32(0.5)
    r[rng.random(r.shape) < 0.05] = np.nan
    r[0, :3] = np.nan
    r[-1, -1] = np.float32(99999)
    r[10, 0] = np.nan
    return r


def test_neighbourhood_std_matches_a_window_by_window_computation(patchy):
    got = _screening.neighbourhood_std(patchy)
    want = reference_std(patchy)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got[np.isfinite(got)], want[np.isfinite(want)], rtol=2e-5, atol=1e-7)
    # A corner with its own value and three neighbours: four values, computed.
    assert np.isfinite(got[0, -1]) and np.isnan(got[-1, -1])


@pytest.mark.parametrize("adjacent", [0, 2])
def test_cloud_flags_the_same_bits_whatever_the_chunks(patchy, adjacent):
    import dask.array as da
    settings = _screening.ScreeningSettings(cloud_screen=True, variability_threshold=0.01, brightness_threshold=0.3,
                                            adjacent=adjacent)
    r470 = (patchy * np.float32(1.1)).astype(np.float32)
    given = np.zeros(patchy.shape, dtype=bool)
    given[20, 5] = True
    whole = _screening.cloud_flags(r470, patchy, settings, given)
    for chunks in [(5, 23), (7, 4), (37, 23)]:
        lazy = _screening.cloud_flags_lazy(da.from_array(r470, chunks=chunks), da.from_array(patchy, chunks=chunks),
                                           settings, da.from_array(given, chunks=chunks))
        np.testing.assert_array_equal(lazy.compute(scheduler="sync"), whole)
    std = reference_std(patchy)
    with np.errstate(invalid="ignore"):
        want_variable = std > 0.01
        decided = ~(np.abs(std - 0.01) < 1e-6)  # float32 and float64 may differ at the threshold itself
    assert want_variable.sum() > 20
    np.testing.assert_array_equal(((whole & FLAG["cloud_variability"]) != 0)[decided], want_variable[decided])
    with np.errstate(invalid="ignore"):
        bright = (r470 > 0.3) & (r470 < 99999)  # the missing marker is no cloud
    np.testing.assert_array_equal((whole & FLAG["cloud_brightness"]) != 0, bright)
    assert whole[20, 5] & FLAG["cloud_input"]
    cloud = (whole & _screening.CLOUD) != 0
    adjacent_flags = (whole & FLAG["cloud_adjacent"]) != 0
    assert not (adjacent_flags & cloud).any()
    if adjacent == 0:
        assert not adjacent_flags.any()
    else:
        i, j = np.argwhere(cloud)[0]
        near = np.zeros_like(cloud)
        near[max(0, i - 2):i + 3, max(0, j - 2):j + 3] = True
        assert (adjacent_flags | cloud)[near].all()


# ---------------------------------------------------------------------------
# The defaults on simulated scenes: the measurement's first seed, on a
# smaller part of the sky (the defaults are the lowest thresholds that meet
# the 99 % on its scenes, so an unseen scene lands within a percent of it)

def test_defaults_detect_clouds_and_keep_the_dust_plume(tables):
    settings = _screening.ScreeningSettings(cloud_screen=True)
    rates = {}
    for kind in _cloud_scenes.KINDS:
        scene = _cloud_scenes.cloud_scene(tables, kind, 160, 160, seed=1)
        r = scene["reflectance"]
        flagged = _screening.cloud_flags(r[..., 0], r[..., 1], settings) != 0
        truth = scene["dust"] if kind == "dust" else scene["cloud"] if kind in ("cumulus", "cirrus") else \
            scene["clear"]
        rates[kind] = np.count_nonzero(flagged & truth) / np.count_nonzero(truth)
    assert rates["cumulus"] >= 0.9
    assert rates["cirrus"] >= 0.3
    assert 1 - rates["dust"] >= 0.99
    assert rates["clear"] <= 0.05


# ---------------------------------------------------------------------------
# Through the command: clouds, the granule's own masks, every kept pixel unchanged

@pytest.fixture(scope="module")
def cloudy(demo, tables, tables_dir, tmp_path_factory):
    """The demo granule under broken cumulus, with its own land fraction (%)
    and cloud mask, and the product without any screening (plain.nc, its
    summary line in plain.txt)."""
    d = tmp_path_factory.mktemp("cloudy")
    rows, cols = demo.sizes["y"], demo.sizes["x"]
    fraction = _cloud_scenes.cumulus_fraction(rows, cols, seed=2, cover=0.2)
    ds = demo.copy()
    r = ds["reflectance"].values
    cloud = (np.float32(0.55) * _cloud_scenes.CUMULUS_SPECTRUM)[:, None, None]
    ds["reflectance"].values = ((1 - fraction) * r + fraction * cloud).astype(np.float32)
    plain = d / "plain.nc"
    ds.to_netcdf(d / "cumulus.nc")
    land = np.zeros((rows, cols), dtype=np.float32)
    land[:6, :10] = 100.0
    land[6, :10] = 40.0
    own_cloud = np.zeros((rows, cols), dtype=np.int8)
    own_cloud[30, 30] = 1
    ds["land"] = (("y", "x"), land, {"standard_name": "land_area_fraction", "units": "%"})
    ds["cloud"] = (("y", "x"), own_cloud, {"standard_name": "cloud_binary_mask"})
    ds.to_netcdf(d / "own_masks.nc")
    (d / "plain.txt").write_text(retrieve(tables_dir, d / "cumulus.nc", plain))
    return d


@pytest.mark.parametrize("source,options,expect", [
    ("cumulus.nc", ["--cloud-screen", "--chunks", "5"], {"cloud_variability", "cloud_brightness",
                                                         "cloud_adjacent"}),
    ("own_masks.nc", ["--chunks", "7"], {"land", "cloud_input", "cloud_adjacent"}),
    ("own_masks.nc", ["--no-cloud-screen", "--cloud-adjacent", "0"], {"land", "cloud_input"}),
])
def test_screened_runs_keep_every_other_pixel_bit_for_bit(tables_dir, cloudy, tmp_path, source, options, expect):
    out = tmp_path / "screened.nc"
    summary = retrieve(tables_dir, cloudy / source, out, *options)
    flags = assert_kept_pixels_identical(cloudy / "plain.nc", out)
    present = {word for word, bit in FLAG.items() if (flags & bit).any()}
    assert present == expect
    assert f"{np.count_nonzero(flags)} screened out" in summary
    if "land" in expect:
        assert (flags[:6, :10] & FLAG["land"]).all() and not (flags[6:, :] & FLAG["land"]).any()
    if "cloud_input" in expect:
        assert flags[30, 30] & FLAG["cloud_input"]
        assert bool(flags[29, 31] & FLAG["cloud_adjacent"]) == ("cloud_adjacent" in expect)
    with xr.open_dataset(out) as product:
        attrs = product["pixel_screening"].attrs
        assert attrs["flag_meanings"].split() == [w for _, w, _ in _screening.FLAGS]
        assert ("cloud_variability_threshold" in attrs) == ("--cloud-screen" in options)
        assert "pixel_screening" in product["aot"].attrs["ancillary_variables"]


def test_the_flags_are_the_same_bits_whatever_the_chunks(tables_dir, cloudy, tmp_path):
    products = []
    for chunks in ("3", "48"):
        out = tmp_path / f"c{chunks}.nc"
        retrieve(tables_dir, cloudy / "own_masks.nc", out, "--cloud-screen", "--cloud-adjacent", "2", "--chunks",
                 chunks)
        with raw(out) as product:
            products.append(product["pixel_screening"].values)
    np.testing.assert_array_equal(*products)


def test_no_mask_and_no_option_writes_no_screening(cloudy):
    assert "screened out" not in (cloudy / "plain.txt").read_text()
    with raw(cloudy / "plain.nc") as product:
        assert "pixel_screening" not in product
        assert "pixel_screening" not in product["aot"].attrs["ancillary_variables"]


# ---------------------------------------------------------------------------
# A land mask made by GMT over a known coast

@pytest.fixture(scope="module")
def gmt_coast(tables_dir, tmp_path_factory):
    """A demo granule placed on the coast of Portugal, a 1 arc-minute land
    mask of the region from GMT's coastlines, and each pixel's cell as
    GMT's own nearest-node lookup (grdtrack) reads it."""
    if shutil.which("gmt") is None:
        pytest.skip("GMT is not installed")
    d = tmp_path_factory.mktemp("gmt")
    status, _, err = run_command("--make-demo", d / "coast.nc", "--tables", tables_dir, "--size", "24x28",
                                 "--position", "38.5,-9.0", "--time", "2026-01-02T10:00:00Z")
    assert status == 0, err
    r = subprocess.run(["gmt", "grdlandmask", "-R-14/-4/33/44", "-I1m", "-Dl", "-N0/1/0/1/0",
                        f"-G{d / 'land.nc'}"], capture_output=True, text=True, cwd=d)
    assert r.returncode == 0, r.stderr
    with xr.open_dataset(d / "coast.nc") as g:
        lat, lon = g["latitude"].values, g["longitude"].values
    points = "\n".join(f"{x:.7f} {y:.7f}" for x, y in zip(lon.ravel(), lat.ravel()))
    r = subprocess.run(["gmt", "grdtrack", f"-G{d / 'land.nc'}", "-nn"], input=points, capture_output=True,
                       text=True, cwd=d)
    assert r.returncode == 0, r.stderr
    land = np.array([float(line.split()[2]) for line in r.stdout.splitlines()]).reshape(lat.shape) > 0.5
    return d, land


def test_gmt_land_mask_over_a_coast(tables_dir, gmt_coast, tmp_path):
    d, gmt_land = gmt_coast
    assert 0 < gmt_land.mean() < 1  # the granule straddles the coast
    retrieve(tables_dir, d / "coast.nc", tmp_path / "plain.nc")
    out = tmp_path / "masked.nc"
    summary = retrieve(tables_dir, d / "coast.nc", out, "--land-mask", d / "land.nc", "--chunks", "5")
    flags = assert_kept_pixels_identical(tmp_path / "plain.nc", out)
    np.testing.assert_array_equal((flags & FLAG["land"]) != 0, gmt_land)
    assert flags[~gmt_land].max(initial=0) == 0
    assert f"land {int(gmt_land.sum())}," in summary
    buffered = tmp_path / "buffered.nc"
    retrieve(tables_dir, d / "coast.nc", buffered, "--land-mask", d / "land.nc", "--coast-buffer", "25")
    with raw(buffered) as product:
        coast = (product["pixel_screening"].values & FLAG["coast"]) != 0
    assert coast.any() and not (coast & gmt_land).any()


# ---------------------------------------------------------------------------
# Masks that cannot be used: one line, exit 2, nothing written

def _mask(path, kind):
    lat = np.linspace(-89.5, 89.5, 180)
    lon = np.linspace(-179.5, 179.5, 360)
    values = np.zeros((lat.size, lon.size), dtype=np.float32)
    if kind == "no_coordinates":
        xr.Dataset({"mask": (("a", "b"), values)}).to_netcdf(path)
    elif kind == "no_overlap":
        xr.Dataset({"mask": (("lat", "lon"), values[:10, :10], {"units": "1"})},
                   coords={"lat": ("lat", lat[:10], {"units": "degrees_north"}),
                           "lon": ("lon", lon[:10], {"units": "degrees_east"})}).to_netcdf(path)
    elif kind == "units":
        xr.Dataset({"mask": (("lat", "lon"), values, {"standard_name": "land_area_fraction", "units": "K"})},
                   coords={"lat": ("lat", lat[::-1], {"units": "degrees_north"}),
                           "lon": ("lon", lon + 180, {"units": "degrees_east"})}).to_netcdf(path)


@pytest.mark.parametrize("kind,words", [
    ("no_coordinates", "not a latitude-longitude grid"),
    ("no_overlap", "does not overlap the granule"),
    ("units", "units 'K'"),
])
def test_bad_masks_fail_with_one_line(tables_dir, cloudy, tmp_path, kind, words):
    mask = tmp_path / "mask.nc"
    _mask(mask, kind)
    out = tmp_path / "out" / "product.nc"
    out.parent.mkdir()
    status, stdout, err = run_command(cloudy / "cumulus.nc", out, "--tables", tables_dir, "--workers", "0",
                                      "--land-mask", mask)
    assert status == 2
    assert len(err.strip().splitlines()) == 1 and words in err and str(mask) in err
    assert list(out.parent.iterdir()) == [] and stdout == ""


@pytest.mark.parametrize("options,words", [
    (["--cloud-variability-threshold", "0.01"], "give --cloud-screen"),
    (["--cloud-screen", "--cloud-brightness-threshold", "-1"], "--cloud-brightness-threshold -1"),
    (["--land-threshold", "1.5"], "--land-threshold 1.5"),
    (["--cloud-adjacent", "99"], "--cloud-adjacent"),
])
def test_screening_options_out_of_range(tables_dir, cloudy, tmp_path, options, words):
    status, _, err = run_command(cloudy / "cumulus.nc", tmp_path / "p.nc", "--tables", tables_dir, *options)
    assert status == 2 and words in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "p.nc").exists()


# ---------------------------------------------------------------------------
# The demo: an island with its own land mask, clouds and a dust plume

def test_demo_scene_with_its_island_mask_and_without(tables_dir, tables, tmp_path):
    status, out, err = run_command("--make-demo", tmp_path / "d.nc", "--tables", tables_dir, "--size", "96x80")
    assert status == 0, err
    mask = tmp_path / "d_land.nc"
    assert str(mask) in out
    product = tmp_path / "p.nc"
    summary = retrieve(tables_dir, tmp_path / "d.nc", product, "--land-mask", mask, "--cloud-screen")
    assert "warning" not in summary
    with xr.open_dataset(tmp_path / "p.nc") as p:
        flags = p["pixel_screening"].values.astype(np.int64)
    yy, xx = np.meshgrid((np.arange(96) + 0.5) / 96, (np.arange(80) + 0.5) / 80, indexing="ij")
    def island(scale):  # the island grown or shrunk about its centre (the mask's cells are not the pixels)
        return _cloud_scenes.DemoFeatures.island(0.3 + (yy - 0.3) / scale, 0.3 + (xx - 0.3) / scale)
    inner, outer = island(0.85), island(1.15)
    assert (flags[inner] & FLAG["land"]).all() and inner.any()
    assert not (flags[~outer] & FLAG["land"]).any()
    assert ((flags & _screening.CLOUD) != 0).any()
    status, _, err = run_command("--make-demo", tmp_path / "plain.nc", "--tables", tables_dir, "--size", "96x80",
                                 "--no-clouds")
    assert status == 0, err
    assert not (tmp_path / "plain_land.nc").exists()
    with xr.open_dataset(tmp_path / "plain.nc") as plain:
        today = granule.make_demo_granule(tables, 96, 80, seed=1)
        assert plain["reflectance"].values.tobytes() == today["reflectance"].values.tobytes()


# ---------------------------------------------------------------------------
# Mask files of every layout: the same land at each pixel as a brute-force lookup

def _write_mask(path, kind, lat, lon, land):
    if kind == "geotiff":
        from osgeo import gdal, osr
        driver = gdal.GetDriverByName("GTiff")
        ds = driver.Create(str(path), lon.size, lat.size, 1, gdal.GDT_Byte)
        step = lon[1] - lon[0]
        ds.SetGeoTransform((lon[0] - step / 2, step, 0, lat[-1] + step / 2, 0, -step))
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(4326)
        ds.SetProjection(srs.ExportToWkt())
        ds.GetRasterBand(1).WriteArray(land[::-1].astype(np.uint8))
        ds = None
        return
    lat_order = slice(None, None, -1) if "descending" in kind else slice(None)
    lon_values = np.mod(lon, 360.0) if "360" in kind else lon
    lon_order = np.argsort(lon_values)
    values = land[lat_order][:, lon_order].astype(np.float32)
    attrs = {"standard_name": "land_area_fraction", "units": "1"}
    if "percent" in kind:
        values, attrs = values * 100, {"standard_name": "land_area_fraction", "units": "%"}
    ds = xr.Dataset({"f": (("lat", "lon"), values, attrs)},
                    coords={"lat": ("lat", lat[lat_order], {"standard_name": "latitude"}),
                            "lon": ("lon", lon_values[lon_order], {"standard_name": "longitude"})})
    if kind.startswith("zarr"):
        ds.to_zarr(path)
    else:
        ds.to_netcdf(path)


@pytest.mark.parametrize("kind,suffix", [("netcdf", ".nc"), ("netcdf_descending_360", ".nc"),
                                         ("zarr_percent", ".zarr"), ("geotiff", ".tif")])
def test_mask_layouts_give_the_nearest_cell(tmp_path, kind, suffix):
    from ocean_retrieval import _land_mask
    lat = np.arange(-20.0, 20.01, 0.5)
    lon = np.arange(-180.0 + 0.25, 180.0, 0.5)  # global: the granule crosses 180 degrees
    rng = np.random.default_rng(1)
    land = rng.random((lat.size, lon.size)) < 0.3
    path = tmp_path / f"mask{suffix}"
    _write_mask(path, kind, lat, lon, land)
    plat = rng.uniform(-5, 5, (30, 20))
    plon = np.mod(rng.uniform(170, 190, (30, 20)) + 180, 360) - 180
    grid, covers = _land_mask.read_land_mask(path, (-5.0, 5.0), (170.0, -170.0))
    assert covers
    got, inside = _screening.land_of_grid(grid, plat, plon)
    assert inside.all()
    i = np.abs(plat[..., None] - lat).argmin(axis=-1)
    j = np.abs(((plon[..., None] - lon) + 180) % 360 - 180).argmin(axis=-1)
    np.testing.assert_array_equal(got, land[i, j])


def test_a_mask_over_part_of_the_granule_warns_and_leaves_the_rest_sea(tables_dir, cloudy, tmp_path):
    with xr.open_dataset(cloudy / "cumulus.nc") as g:
        lat, lon = g["latitude"].values, g["longitude"].values
    middle = float(np.median(lat))
    cells_lat = np.arange(np.floor(lat.min()) - 1, middle, 0.02)
    cells_lon = np.arange(np.floor(lon.min()) - 1, np.ceil(lon.max()) + 1, 0.02)
    mask = tmp_path / "south.nc"
    xr.Dataset({"land": (("lat", "lon"), np.ones((cells_lat.size, cells_lon.size), dtype=np.int8),
                         {"standard_name": "land_binary_mask"})},
               coords={"lat": ("lat", cells_lat, {"units": "degrees_north"}),
                       "lon": ("lon", cells_lon, {"units": "degrees_east"})}).to_netcdf(mask)
    status, _, err = run_command(cloudy / "cumulus.nc", tmp_path / "p.nc", "--tables", tables_dir, "--workers",
                                 "0", "--land-mask", mask)
    assert status == 0, err
    assert err.count("warning") == 1 and "only in part" in err
    with raw(tmp_path / "p.nc") as p:
        land = (p["pixel_screening"].values & FLAG["land"]) != 0
    np.testing.assert_array_equal(land[lat < middle - 0.02], True)
    np.testing.assert_array_equal(land[lat > middle + 0.02], False)
