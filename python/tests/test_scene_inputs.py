"""A satpy Scene as the granule command's input: Scenes made here from
DataArrays with satpy's DataIDs (bands at two resolutions in percent,
angle datasets, modifiers), their inputs against this file's own
computation of the documented conversions, their products against the
granule command's on a CF file of those inputs, and satpy's cf writer read
back through the command with --reader satpy_cf_nc."""

import datetime
import os

import numpy as np
import pytest
import xarray as xr

from conftest import package_command as command, same_bits
from test_granule import read_batch_output, write_batch_input
from ocean_retrieval import granule
from ocean_retrieval._demo import demo_chunk_rows
from ocean_retrieval._errors import InputError

satpy = pytest.importorskip("satpy")
from pyresample.geometry import AreaDefinition  # noqa: E402
from satpy.dataset.dataid import DataID, WavelengthRange, default_id_keys_config  # noqa: E402
from satpy.resample import resample_dataset  # noqa: E402

from ocean_retrieval.scene import inputs_from_scene, read_scene  # noqa: E402

ROWS, COLS = 16, 24
BANDS = (470, 550, 660, 870, 1240, 1640, 2130)
FINE_BANDS = (470, 550)  # at twice the resolution of the others
SUNZ_CORRECTED = (660,)  # divided by cos(solar zenith) already
START, END = datetime.datetime(2026, 1, 1, 0, 0), datetime.datetime(2026, 1, 1, 0, 5)
WIND = (np.float32(5.5), np.float32(-2.25))
F32 = np.float32
DEGREE = F32(np.pi / 180)
EXTENT = (-150.0, 10.0, -150.0 + 0.25 * COLS, 10.0 + 0.25 * ROWS)
#: Products compared bit for bit: what the retrieval makes.
RETRIEVED = ("aot", "error_code", "quality_level", "retrieval_performed", "fine_mode_fraction_550",
             "small_mode_weighting", "fitting_error", "reflectance")

pytestmark = [pytest.mark.filterwarnings("ignore::FutureWarning"), pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]


def area(factor):
    return AreaDefinition(f"grid{factor}", "test grid", "latlon", "+proj=latlong +datum=WGS84",
                          COLS * factor, ROWS * factor, EXTENT)


@pytest.fixture(scope="module")
def demo(tables):
    return granule.make_demo_granule(tables, ROWS, COLS, seed=5)


def band_values(demo, band, solar_zenith):
    """A band as satpy's reflectance calibration gives it: percent, not
    divided by cos(solar zenith) unless the band says so; the fine bands
    replicated with a ripple that their average takes out."""
    r = demo["reflectance"].isel(band=BANDS.index(band)).values.astype(F32)
    if band not in SUNZ_CORRECTED:
        r = r * np.cos(solar_zenith * DEGREE)
    r = (r * F32(100)).astype(F32)
    if band in FINE_BANDS:
        r = np.repeat(np.repeat(r, 2, axis=0), 2, axis=1)
        ripple = np.where((np.indices(r.shape).sum(axis=0) % 2) == 0, F32(1.001), F32(0.999))
        r = (r * ripple).astype(F32)
    return r


def make_scene(demo, *, angles=True, orbit=False, solar_azimuth=None, drop=(), units="%"):
    """A Scene of the demo granule's bands (in units, FINE_BANDS at twice
    the resolution) and angle datasets (solar_azimuth: one value for
    all)."""
    import dask.array as da
    scene = satpy.Scene()
    coarse, fine = area(1), area(2)
    solar_zenith = demo["solar_zenith"].values

    def put(name, values, grid, **attrs):
        attrs = dict(name=name, area=grid, start_time=START, end_time=END, platform_name="Aqua", sensor="modis",
                     resolution=500 if grid is fine else 1000, **attrs)
        if orbit:
            attrs["orbital_parameters"] = {"satellite_actual_longitude": -147.0, "satellite_actual_latitude": 12.0,
                                           "satellite_actual_altitude": 705000.0}
        keys = {k: attrs[k] for k in ("name", "wavelength", "resolution", "calibration", "modifiers") if k in attrs}
        scene[DataID(default_id_keys_config, **keys)] = xr.DataArray(
            da.from_array(values, chunks=8), dims=("y", "x"), attrs=attrs)

    for band in BANDS:
        if band in drop:
            continue
        um = band / 1000
        put(f"b{band}", band_values(demo, band, solar_zenith), fine if band in FINE_BANDS else coarse,
            wavelength=WavelengthRange(um - 0.01, um, um + 0.01, unit="µm"), calibration="reflectance",
            units=units, modifiers=("sunz_corrected",) if band in SUNZ_CORRECTED else ())
    if angles:
        azimuth = demo["solar_azimuth"].values if solar_azimuth is None else \
            np.full((ROWS, COLS), solar_azimuth, dtype=F32)
        put("solar_zenith_angle", solar_zenith, coarse, units="degrees")
        put("solar_azimuth_angle", azimuth, coarse, units="degrees")
        put("satellite_zenith_angle", demo["sensor_zenith"].values, coarse, units="degrees")
        put("satellite_azimuth_angle", demo["sensor_azimuth"].values, coarse, units="degrees")
    return scene


def write_scene(scene, directory):
    """The Scene by satpy's cf writer: a file for each resolution, named as
    satpy's satpy_cf_nc reader takes them."""
    directory.mkdir(exist_ok=True)
    files = []
    for label, shape in (("500m", (2 * ROWS, 2 * COLS)), ("1km", (ROWS, COLS))):
        names = [k["name"] for k in scene.keys() if scene[k].shape == shape]
        path = directory / f"Aqua-modis-{label}-20260101000000-20260101000500.nc"
        scene.save_datasets(datasets=names, writer="cf", filename=str(path))
        files.append(path)
    return files


def write_cf_granule(ds, path):
    """The inputs as --make-demo stores a granule."""
    granule.write_granule(ds.load(), path, chunk_rows=demo_chunk_rows(ds.sizes["x"]))
    return path


def stored(path, name):
    with xr.open_dataset(path, decode_times=False, mask_and_scale=False) as p:
        return p[name].values


# ---------------------------------------------------------------------------
# The conversions

def expected_reflectance(scene, band, target, solar_zenith):
    """The documented float32 operations, by this test: on the grid by
    satpy's own native resampler, / 100, / cos(z * pi / 180) once."""
    arr = scene[f"b{band}"]
    if arr.shape != target.shape:
        arr = resample_dataset(arr, target, resampler="native")
    r = arr.values.astype(F32) / F32(100)
    if band not in SUNZ_CORRECTED:
        r = r / np.cos(solar_zenith * DEGREE)
    return r


@pytest.mark.parametrize("resolution, factor", [("coarsest", 1), ("finest", 2)])
def test_inputs_follow_the_documented_float32_operations(demo, resolution, factor):
    scene = make_scene(demo)
    ds = inputs_from_scene(scene, WIND, resolution=resolution).load()
    target = area(factor)
    sza = np.repeat(np.repeat(demo["solar_zenith"].values, factor, axis=0), factor, axis=1)
    assert ds.sizes["y"] == ROWS * factor and ds.sizes["x"] == COLS * factor
    assert same_bits(ds["solar_zenith"].values, sza)
    for k, band in enumerate(BANDS):
        got = ds["reflectance"].isel(band=k).values
        assert got.dtype == np.float32
        want = expected_reflectance(scene, band, target, sza)
        if band in SUNZ_CORRECTED:  # no cosine: exactly the value / 100
            assert same_bits(got, want), band
        else:  # numpy's float32 cosine may round its last bit by the block's layout
            np.testing.assert_allclose(got, want, rtol=3e-7, err_msg=str(band))
    # Back to the demo's own reflectance (a fraction, sun-zenith divided), within the round trip's rounding.
    if factor == 1:
        np.testing.assert_allclose(ds["reflectance"].values, demo["reflectance"].values, rtol=3e-6)
    lons, lats = target.get_lonlats()
    assert same_bits(ds["latitude"].values, lats.astype(F32)) and same_bits(ds["longitude"].values, lons.astype(F32))
    times = ds["time"].values
    assert ds["time"].attrs["units"].startswith("seconds since 2026-01-01 00:00:00")
    assert times[0] == 0 and times[-1] == 300 and np.all(np.diff(times) > 0)
    for name in ("solar_azimuth", "sensor_azimuth"):
        assert ((ds[name].values >= 0) & (ds[name].values < 360)).all()
    assert same_bits(ds["wind_u"].values, np.full(ds["latitude"].shape, WIND[0], F32))
    assert ds.attrs["platform_name"] == "Aqua" and ds.attrs["sensor"] == "modis"
    assert ds.attrs["band_mapping"] == " ".join(f"{b}=b{b}" for b in BANDS)
    assert granule.read_inputs(ds).band_order == tuple(range(7))


def test_the_inputs_stay_lazy_in_whole_row_chunks(demo):
    ds = inputs_from_scene(make_scene(demo), WIND)
    for name in ("reflectance", "solar_zenith", "wind_u", "latitude"):
        assert ds[name].chunks is not None, name
        assert ds[name].chunksizes["x"] == (COLS,), name


def test_sun_angles_without_angle_datasets_are_pyorbital_s(demo):
    from pyorbital.astronomy import get_alt_az, sun_zenith_angle
    ds = inputs_from_scene(make_scene(demo, angles=False, orbit=True), WIND).load()
    start = np.datetime64(START, "ns")
    for row, col in ((0, 0), (7, 11), (ROWS - 1, COLS - 1)):
        when = start + np.timedelta64(int(ds["time"].values[row] * 1e9), "ns")
        lon, lat = (float(ds[n].values[row, col]) for n in ("longitude", "latitude"))
        zenith = sun_zenith_angle(when, lon, lat)
        azimuth = np.rad2deg(get_alt_az(when, lon, lat)[1]) % 360
        np.testing.assert_allclose(ds["solar_zenith"].values[row, col], zenith, atol=1e-4)
        np.testing.assert_allclose(ds["solar_azimuth"].values[row, col], azimuth, atol=1e-4)
    assert ((ds["sensor_zenith"].values >= 0) & (ds["sensor_zenith"].values < 90)).all()
    assert ((ds["sensor_azimuth"].values >= 0) & (ds["sensor_azimuth"].values < 360)).all()


def test_a_scene_without_angles_or_a_satellite_position_is_one_line(demo):
    with pytest.raises(InputError, match=r"no sensor angles .* satellite position") as info:
        inputs_from_scene(make_scene(demo, angles=False), WIND)
    assert "\n" not in str(info.value)


# ---------------------------------------------------------------------------
# Products

@pytest.fixture(scope="module")
def cf_product(demo, tables_dir, tmp_path_factory):
    """(inputs Dataset, the granule command's product on a CF file of them)."""
    d = tmp_path_factory.mktemp("cf")
    ds = inputs_from_scene(make_scene(demo), WIND).load()
    write_cf_granule(ds, d / "in.nc")
    status, _, err = command("granule", d / "in.nc", d / "out.nc", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    return ds, d / "out.nc"


def test_product_of_the_scene_equals_the_command_on_a_cf_file_of_its_inputs(demo, tables, cf_product):
    _, path = cf_product
    product = granule.product_dataset(inputs_from_scene(make_scene(demo), WIND), tables).load()
    for name in RETRIEVED:
        want = stored(path, name)
        got = product[name].values.astype(want.dtype)
        assert same_bits(got, want), name
    assert (product["retrieval_performed"].values == 1).sum() > ROWS * COLS // 4


@pytest.mark.parametrize("workers", ["0", "2"])
def test_satpy_cf_files_through_the_command_give_the_same_product(demo, tables_dir, cf_product, tmp_path, workers):
    files = write_scene(make_scene(demo), tmp_path / "l1")
    out = tmp_path / "p.nc"
    status, line, err = command("granule", "--reader", "satpy_cf_nc", "--wind", "5.5,-2.25", *files, out,
                                "--tables", tables_dir, "--workers", workers, "--chunks", "3", "--no-cloud-screen")
    assert status == 0, err
    assert f"{ROWS * COLS} pixels" in line
    _, path = cf_product
    for name in RETRIEVED:
        assert same_bits(stored(out, name), stored(path, name)), name
    np.testing.assert_allclose(stored(out, "latitude"), stored(path, "latitude"), atol=1e-4)
    with xr.open_dataset(out) as p:
        assert p.attrs["satpy_reader"] == "satpy_cf_nc"
        assert p.attrs["input_files"].split() == [str(f) for f in files]
        assert p.attrs["band_mapping"] == " ".join(f"{b}=b{b}" for b in BANDS)
        assert p.attrs["wind_source"] == "u=5.5 v=-2.25 m s-1"
        assert "--reader satpy_cf_nc" in p.attrs["history"] and p.attrs["platform_name"] == "Aqua"


def test_a_sun_azimuth_of_minus_170_is_190(demo, tables):
    products = [granule.product_dataset(inputs_from_scene(make_scene(demo, solar_azimuth=F32(a)), WIND), tables)
                .load() for a in (-170, 190)]
    for name in RETRIEVED + ("relative_azimuth_angle",):
        assert same_bits(products[0][name].values, products[1][name].values), name


def test_a_named_missing_band_is_the_marker_with_the_batch_program_s_codes(demo, tables_dir, tmp_path):
    import subprocess
    scene = make_scene(demo, drop=(1240,))
    ds = inputs_from_scene(scene, WIND, missing_bands=(1240,)).load()
    assert (ds["reflectance"].isel(band=4).values == F32(99999)).all()
    assert "1240=missing" in ds.attrs["band_mapping"]
    write_cf_granule(ds, tmp_path / "in.nc")
    status, _, err = command("granule", tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir,
                             "--workers", "0")
    assert status == 0, err
    write_batch_input(tmp_path / "in.nc", tmp_path / "pixels.csv")
    subprocess.run([os.environ["OCEAN_RETRIEVAL_BATCH"], "--tables", str(tables_dir), "--all-quantities",
                    str(tmp_path / "pixels.csv"), str(tmp_path / "batch.csv")], check=True, capture_output=True)
    batch = read_batch_output(tmp_path / "batch.csv")
    assert np.array_equal(stored(tmp_path / "out.nc", "error_code").ravel(), np.array(batch["Q"], dtype=int))
    assert np.array_equal(stored(tmp_path / "out.nc", "quality_level").ravel(), np.array(batch["QC"], dtype=int))


@pytest.mark.parametrize("change, message", [
    ({"drop": (1240,)}, r"no dataset with calibration 'reflectance' within 10 nm of the 1240 nm band.*"
                        r"b470 \(470 nm, reflectance\)"),
    ({"units": "W m-2 sr-1 um-1"}, r"has units 'W m-2 sr-1 um-1'; reflectance in '%' or '1' is needed"),
])
def test_a_scene_it_cannot_read_is_one_line(demo, change, message):
    with pytest.raises(InputError, match=message) as info:
        inputs_from_scene(make_scene(demo, **change), WIND)
    assert "\n" not in str(info.value)


def test_a_fraction_in_units_1_keeps_its_scale(demo):
    scene = make_scene(demo, units="1")
    ds = inputs_from_scene(scene, WIND).load()
    got = ds["reflectance"].isel(band=BANDS.index(660)).values
    assert same_bits(got, scene["b660"].values.astype(F32))


# ---------------------------------------------------------------------------
# The command's bad input: one line, exit 2, nothing written

@pytest.fixture(scope="module")
def scene_files(demo, tmp_path_factory):
    d = tmp_path_factory.mktemp("files")
    return {"whole": write_scene(make_scene(demo), d / "whole"),
            "no1240": write_scene(make_scene(demo, drop=(1240,)), d / "no1240")}


@pytest.mark.parametrize("files, options, message", [
    ("no1240", ["--wind", "5,2"], "within 10 nm of the 1240 nm band"),
    ("whole", ["--wind", "5,2", "--bands", "1240=nothing"], "the Scene has no dataset 'nothing'"),
    ("whole", ["--wind", "5,2", "--bands", "999=b470"], "band 999: one of the bands"),
    ("whole", [], "--reader needs --wind"),
    ("whole", ["--wind", "5,2", "--reader-kwargs", "[1]"], "a JSON object is needed"),
    ("whole", ["--wind", "no-such-wind.grib"], "wind"),
    ("none", ["--wind", "5,2"], "--reader needs the reader's files and OUTPUT"),
])
def test_bad_scene_input_is_one_line_exit_2_and_nothing_written(scene_files, tables_dir, tmp_path, files, options,
                                                               message):
    out = tmp_path / "out" / "p.nc"
    out.parent.mkdir()
    paths = scene_files[files] if files != "none" else []
    status, line, err = command("granule", "--reader", "satpy_cf_nc", *options, *paths, out, "--tables", tables_dir,
                                "--workers", "0")
    assert status == 2, (line, err)
    assert message in err and len(err.strip().splitlines()) == 1, err
    assert list(out.parent.iterdir()) == []


@pytest.mark.parametrize("args, message", [
    (["--wind", "5,2"], "--wind go with --reader NAME"),
    (["--missing-bands", "1240"], "--missing-bands go with --reader NAME"),
    (["a.nc", "b.nc", "c.nc"], "one INPUT and OUTPUT are needed, not 3 paths"),
])
def test_scene_options_without_reader_are_refused(tmp_path, tables_dir, args, message):
    status, _, err = command("granule", *[tmp_path / a if a.endswith(".nc") else a for a in args],
                             *([] if any(a.endswith(".nc") for a in args) else [tmp_path / "in.nc", tmp_path / "o.nc"]),
                             "--tables", tables_dir)
    assert status == 2 and message in err, err
    assert list(tmp_path.iterdir()) == []


def test_unpickled_float32_inputs_retrieve_as_the_originals(tables, observations, expected):
    # A block sent to a worker arrives with an equal float32 dtype that is not numpy's own object.
    import pickle

    import ocean_retrieval
    moved = {name: pickle.loads(pickle.dumps(np.ascontiguousarray(v, dtype=F32))) for name, v in observations.items()}
    assert any(v.dtype is not np.dtype(F32) for v in moved.values())
    got = ocean_retrieval.retrieve(tables, **moved)
    for name in expected:
        assert same_bits(got[name], expected[name]), name


# ---------------------------------------------------------------------------
# The wind from a weather model's field, through the command

def linear_wind(lat, lon, hours):
    """A field linear in latitude, longitude and time, which bilinear and
    linear interpolation give back exactly (to float64 rounding)."""
    return 3.0 + 0.5 * lat - 0.25 * (lon + 150.0) + 0.125 * hours, -1.0 + 0.2 * lat + 0.1 * hours


def write_wind_field(path, first_hour):
    lats, lons = np.arange(8.0, 16.01, 1.0), np.arange(-152.0, -140.99, 1.0)
    hours = np.array([first_hour, first_hour + 6.0])
    lat, lon = np.meshgrid(lats, lons, indexing="ij")
    u, v = zip(*(linear_wind(lat, lon, h) for h in hours))
    times = np.datetime64("2026-01-01T00:00", "ns") + (hours * 3600e9).astype("timedelta64[ns]")
    ds = xr.Dataset({"u10": (("time", "latitude", "longitude"), np.array(u), {"units": "m s-1"}),
                     "v10": (("time", "latitude", "longitude"), np.array(v), {"units": "m s-1"})},
                    coords={"time": times, "latitude": ("latitude", lats, {"units": "degrees_north"}),
                            "longitude": ("longitude", lons, {"units": "degrees_east"})})
    ds.to_netcdf(path)
    return path


def test_wind_from_a_model_field_through_the_command(demo, scene_files, tables_dir, tmp_path):
    field = write_wind_field(tmp_path / "wind.nc", -3.0)
    out = tmp_path / "p.nc"
    status, line, err = command("granule", "--reader", "satpy_cf_nc", "--wind", field, *scene_files["whole"], out,
                                "--tables", tables_dir, "--workers", "0", "--no-cloud-screen")
    assert status == 0, err
    with xr.open_dataset(out) as p:
        assert p.attrs["wind_source"] == str(field)
    ds = inputs_from_scene(read_scene("satpy_cf_nc", [str(f) for f in scene_files["whole"]]), field)
    ds = ds.load()
    when = xr.decode_cf(ds[["time"]])["time"].values  # a time for each row
    hours = ((when - np.datetime64("2026-01-01T00:00", "ns")) / np.timedelta64(3600, "s"))[:, np.newaxis]
    u, v = linear_wind(ds["latitude"].values.astype(np.float64), ds["longitude"].values.astype(np.float64), hours)
    np.testing.assert_allclose(ds["wind_u"].values, u, rtol=0, atol=1e-5)
    np.testing.assert_allclose(ds["wind_v"].values, v, rtol=0, atol=1e-5)
    assert ds["wind_u"].dtype == np.float32
    cf = write_cf_granule(ds, tmp_path / "cf.nc")
    status, _, err = command("granule", cf, tmp_path / "cf_product.nc", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    for name in RETRIEVED:
        assert same_bits(stored(out, name), stored(tmp_path / "cf_product.nc", name)), name


def test_a_scene_outside_the_wind_field_s_times_is_one_line_and_nothing_written(scene_files, tables_dir, tmp_path):
    field = write_wind_field(tmp_path / "wind.nc", -12.0)  # ends 6 hours before the scene
    out = tmp_path / "out" / "p.nc"
    out.parent.mkdir()
    status, _, err = command("granule", "--reader", "satpy_cf_nc", "--wind", field, *scene_files["whole"], out,
                             "--tables", tables_dir, "--workers", "0")
    assert status == 2, err
    assert "2025-12-31T12:00:00Z to 2025-12-31T18:00:00Z" in err and len(err.strip().splitlines()) == 1, err
    assert list(out.parent.iterdir()) == []


@pytest.mark.parametrize("workers", ["0", "2"])
def test_the_cloud_screen_is_on_for_a_scene_and_flags_as_on_a_cf_file(scene_files, tables_dir, tmp_path, workers):
    out = tmp_path / "p.nc"
    status, line, err = command("granule", "--reader", "satpy_cf_nc", "--wind", "5,2", *scene_files["whole"], out,
                                "--tables", tables_dir, "--workers", workers, "--chunks", "3", "--cloud-adjacent", "1",
                                "--cloud-variability-threshold", "0.012")
    assert status == 0, err
    assert "screened out" in line
    ds = inputs_from_scene(read_scene("satpy_cf_nc", [str(f) for f in scene_files["whole"]]), (5.0, 2.0))
    cf = write_cf_granule(ds, tmp_path / "cf.nc")
    status, _, err = command("granule", cf, tmp_path / "cf_product.nc", "--tables", tables_dir, "--workers", "0",
                             "--cloud-screen", "--cloud-adjacent", "1", "--cloud-variability-threshold", "0.012",
                             "--chunks", "7")
    assert status == 0, err
    flags = stored(out, "pixel_screening")
    assert 0 < np.count_nonzero(flags) < flags.size  # some pixels screened, some retrieved
    for name in RETRIEVED + ("pixel_screening",):
        assert same_bits(stored(out, name), stored(tmp_path / "cf_product.nc", name)), name


def test_a_scene_s_land_sea_mask_screens_its_pixels_as_a_cf_granule_s_own(demo, tables_dir, tmp_path):
    """A sea_binary_mask on the fine grid becomes the land fraction of each
    pixel, and the screening reads it as a granule's own land mask."""
    import dask.array as da
    scene = make_scene(demo)
    sea = np.ones((2 * ROWS, 2 * COLS), dtype=np.uint8)
    sea[:8, :12] = 0  # land: 4 x 6 whole pixels
    sea[8, 12] = 0  # a quarter of pixel (4, 6)
    scene[DataID(default_id_keys_config, name="lsm", resolution=500)] = xr.DataArray(
        da.from_array(sea, chunks=8), dims=("y", "x"),
        attrs=dict(name="lsm", area=area(2), standard_name="sea_binary_mask", start_time=START, end_time=END))
    ds = inputs_from_scene(scene, WIND)
    land = ds["land_fraction"].values
    assert ds["land_fraction"].attrs["standard_name"] == "land_area_fraction"
    assert land.dtype == np.float32 and land[:4, :6].min() == 1 and land[4, 6] == np.float32(0.25)
    assert np.count_nonzero(land) == 4 * 6 + 1
    write_cf_granule(ds, tmp_path / "in.nc")
    status, _, err = command("granule", tmp_path / "in.nc", tmp_path / "p.nc", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    flags = stored(tmp_path / "p.nc", "pixel_screening")
    assert (flags[:4, :6] == 1).all() and np.count_nonzero(flags) == 4 * 6  # a quarter is not above 0.5
    assert (stored(tmp_path / "p.nc", "retrieval_performed")[:4, :6] == 0).all()
