"""The grid command end to end: cell arithmetic on hand-made products (poles,
the 180 degree meridian, windows across it, the quality filter, missing
values), the statistics against a direct computation, the product read by
GDAL, cdo and xarray, a two-process local cluster against the threaded
scheduler, many inputs against their concatenation, the quicklook, and every
bad input."""

import os
import subprocess
import sys

import matplotlib
import numpy as np
import pytest
import xarray as xr

from ocean_retrieval.grid import cells, cli, demo, inputs
from ocean_retrieval.plot import grid as picture

BANDS_NM = np.array([470, 550, 660, 870, 1240, 1640, 2130], dtype=np.float32)
STATISTICS = ("count", "mean", "std", "min", "max", "qa_mean")
QUANTITIES = ("aot", "fine_mode_fraction_550", "angstrom_exponent_550_870")
ROWS, COLS = 48, 40


def granule_command(*args):
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return p


def grid_command(*args):
    """python3 -m ocean_retrieval grid ARGS: (status, stdout, stderr)."""
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", "grid", *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint32) if a.dtype == np.float32 else a


def same_grids(a, b):
    """The same variables with the same values, bit for bit."""
    assert sorted(a.variables) == sorted(b.variables)
    for name in a.variables:
        assert a[name].dims == b[name].dims, name
        assert np.array_equal(bits(a[name].values), bits(b[name].values)), name


def open_grid(path):
    return xr.open_zarr(path, decode_times=False).load() if str(path).endswith(".zarr") else \
        xr.load_dataset(path, decode_times=False)



@pytest.fixture(scope="module")
def products(tables_dir, tmp_path_factory):
    """Two real products: the demo granule as made, and the same scene moved
    across the 180 degree meridian a day later, each retrieved by the
    granule command."""
    d = tmp_path_factory.mktemp("products")
    granule_command("--make-demo", d / "a_in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}")
    granule_command("--make-demo", d / "b_in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}",
                    "--position=-20,179.5", "--time", "2026-01-02T10:00:00Z")
    assert demo.main([str(d / "a_in.nc"), str(d / "moved_in.nc"), "--position=-20,179.5",
                      "--time", "2026-01-02T10:00:00Z"]) == 0
    for name in ("a", "b"):
        granule_command(d / f"{name}_in.nc", d / f"{name}.nc", "--tables", tables_dir, "--workers", "0")
    return d / "a.nc", d / "b.nc"


@pytest.fixture(scope="module")
def gridded(products, tmp_path_factory):
    """The two products gridded at 0.5 degree with the threaded scheduler."""
    d = tmp_path_factory.mktemp("gridded")
    status, out, err = grid_command(*products, d / "grid.nc", "--resolution", "0.5", "--workers", "0",
                                    "--quicklook", d / "q.png")
    assert status == 0, err
    assert err == ""
    return d


# ---------------------------------------------------------------------------
# Hand-made products


def hand_product(path, lat, lon, aot, fmf, ang, retrieved, quality, layout="y_x_band", attrs=None, time=None):
    """A product with just what the grid reads. lat ... quality: (rows, cols);
    aot: (rows, cols, 7). layout: "y_x_band" (today's granule product),
    "band_y_x" (band first) or "band_obs" (a list of pixels)."""
    lat, lon, fmf, ang = (np.asarray(a, dtype=np.float32) for a in (lat, lon, fmf, ang))
    aot = np.asarray(aot, dtype=np.float32)
    flags = {"retrieval_performed": np.asarray(retrieved, dtype=np.int8),
             "quality_level": np.asarray(quality, dtype=np.int8)}
    if layout == "band_obs":
        pix = ("obs",)
        lat, lon, fmf, ang = (a.reshape(-1) for a in (lat, lon, fmf, ang))
        flags = {k: v.reshape(-1) for k, v in flags.items()}
        aot_dims, aot = ("band", "obs"), aot.reshape(-1, 7).T
    elif layout == "band_y_x":
        pix = ("y", "x")
        aot_dims, aot = ("band", "y", "x"), np.moveaxis(aot, -1, 0)
    else:
        pix = ("y", "x")
        aot_dims = ("y", "x", "band")
    data = {"aot": (aot_dims, aot, {"units": "1"}), "fine_mode_fraction_550": (pix, fmf),
            "angstrom_exponent_550_870": (pix, ang)}
    data.update({k: (pix, v) for k, v in flags.items()})
    coords = {"latitude": (pix, lat, {"standard_name": "latitude", "units": "degrees_north"}),
              "longitude": (pix, lon, {"standard_name": "longitude", "units": "degrees_east"}),
              "radiation_wavelength": ("band", BANDS_NM, {"standard_name": "radiation_wavelength", "units": "nm"})}
    if time is not None:
        coords.update(time)
    ds = xr.Dataset(data, coords=coords, attrs=attrs or {})
    ds.to_netcdf(path, engine="netcdf4", format="NETCDF4")
    return path


def scattered(seed, rows=30, cols=20, *, lat=(-90, 90), lon=(-180, 180)):
    """Random pixels: values, missing values, flags and qualities."""
    rng = np.random.default_rng(seed)
    shape = (rows, cols)
    fields = {
        "lat": rng.uniform(*lat, shape), "lon": rng.uniform(*lon, shape),
        "aot": rng.gamma(2.0, 0.1, shape + (7,)), "fmf": rng.uniform(0, 1, shape), "ang": rng.normal(1, 0.5, shape),
        "retrieved": rng.random(shape) < 0.8, "quality": rng.integers(0, 4, shape),
    }
    fields["aot"][rng.random(shape + (7,)) < 0.05] = np.nan
    fields["fmf"][rng.random(shape) < 0.05] = np.inf
    return fields


def expected_statistics(f, grid, min_quality):
    """The statistics of every cell, computed directly pixel by pixel."""
    k = 9
    values = np.concatenate([f["aot"].astype(np.float32).reshape(-1, 7).T,
                             f["fmf"].astype(np.float32).reshape(1, -1), f["ang"].astype(np.float32).reshape(1, -1)])
    lat = f["lat"].astype(np.float32).astype(np.float64).ravel()
    lon = f["lon"].astype(np.float32).astype(np.float64).ravel()
    quality = f["quality"].ravel()
    out = {s: np.full((k, grid.cells), np.nan) for s in STATISTICS}
    out["count"] = np.zeros((k, grid.cells), np.int64)
    members = {}
    for p in range(lat.size):
        if not f["retrieved"].ravel()[p] or quality[p] < min_quality:
            continue
        i = min(int(np.floor((lat[p] + 90) * grid.n / 180)), grid.n - 1)
        wrapped = (lon[p] + 180) % 360 - 180
        j = min(int(np.floor((wrapped + 180) * grid.n / 180)), 2 * grid.n - 1)
        r, c = i - grid.row0, (j - grid.col0) % (2 * grid.n)
        if 0 <= r < grid.rows and c < grid.cols:
            members.setdefault(r * grid.cols + c, []).append(p)
    for cell, pixels in members.items():
        for q in range(k):
            v = values[q, pixels].astype(np.float64)
            w = quality[pixels].astype(np.float64)
            ok = np.isfinite(v)
            if not ok.any():
                continue
            v, w = v[ok], w[ok]
            out["count"][q, cell] = v.size
            out["mean"][q, cell] = v.mean()
            out["std"][q, cell] = v.std()
            out["min"][q, cell] = v.min()
            out["max"][q, cell] = v.max()
            out["qa_mean"][q, cell] = (v * w).sum() / w.sum() if w.sum() > 0 else np.nan
    return out


def grid_fields(ds, grid):
    """The grid's statistics as (9, cells) arrays in the cells' order."""
    out = {}
    for s in STATISTICS:
        out[s] = np.concatenate([ds[f"aot_{s}"].values.reshape(7, -1)] +
                                [ds[f"{q}_{s}"].values.reshape(1, -1) for q in QUANTITIES[1:]])
    return out


# ---------------------------------------------------------------------------
# Cell arithmetic


@pytest.mark.parametrize("resolution, bounds, lat, lon, cell", [
    (1, None, 90.0, 0.0, 179 * 360 + 180),            # latitude 90 in the last row
    (1, None, -90.0, -180.0, 0),                      # the south-west corner
    (1, None, 0.0, 180.0, 90 * 360 + 0),             # 180 is -180
    (1, None, 0.0, 179.99, 90 * 360 + 359),
    (1, None, 0.0, 540.5, 90 * 360 + 0),             # any longitude, brought into [-180, 180)
    (1, None, 0.0, -180.5, 90 * 360 + 359),
    (1, None, 90.5, 0.0, -1),                         # beyond the pole: nowhere
    (1, None, np.nan, 0.0, -1),
    (1, None, 0.0, np.inf, -1),
    (0.25, None, -89.8, -179.8, 0),
    (1, "10,20,170,-170", 10.0, 170.0, 0),            # across 180 degrees
    (1, "10,20,170,-170", 10.5, -170.5, 19),
    (1, "10,20,170,-170", 19.9, 180.0, 9 * 20 + 10),
    (1, "10,20,170,-170", 15.0, -169.5, -1),          # east of the window
    (1, "10,20,170,-170", 20.0, 175.0, -1),           # north of it (its edge belongs to the next row)
    (0.5, "-10,10,-180,180", 10.0, 0.0, -1),
    (0.5, "-10,10,-180,180", 9.99, 0.0, 39 * 720 + 360),
    (1, "80,90,180,10", 90.0, -180.0, 9 * 190),       # a window beginning at 180 begins at -180
])
def test_cell_of_a_pixel(resolution, bounds, lat, lon, cell):
    grid = cells.make_grid(resolution, bounds)
    assert cells.cell_index(grid, np.array([lat]), np.array([lon]))[0] == cell


@pytest.mark.parametrize("resolution, bounds, n, row0, rows, col0, cols", [
    ("1", None, 180, 0, 180, 0, 360),
    ("0.1", None, 1800, 0, 1800, 0, 3600),
    ("0.25", "-30,30,-180,180", 720, 240, 240, 0, 1440),
    ("1", "10,20,170,-170", 180, 100, 10, 350, 20),
    ("0.1", "-0.3,0.2,10.1,-179.9", 1800, 897, 5, 1901, 1700),
    ("180", None, 1, 0, 1, 0, 2),
])
def test_grid_of_a_resolution_and_window(resolution, bounds, n, row0, rows, col0, cols):
    grid = cells.make_grid(resolution, bounds)
    assert (grid.n, grid.row0, grid.rows, grid.col0, grid.cols) == (n, row0, rows, col0, cols)
    lon = grid.lon_edges()
    assert np.all(np.diff(lon) > 0) and np.allclose(np.diff(lon), 180.0 / n)


@pytest.mark.parametrize("layout", ["y_x_band", "band_y_x", "band_obs"])
@pytest.mark.parametrize("bounds, min_quality", [(None, 1), ("-60,60,150,-120", 2), ("-90,90,-180,180", 0)])
def test_statistics_of_hand_made_products(layout, bounds, min_quality, tmp_path):
    f = scattered(7, lon=(100, 260)) if bounds else scattered(7)
    f["lat"][0, :4] = (90.0, -90.0, 89.999, 45.0)
    f["lon"][0, :4] = (180.0, -180.0, 0.0, 540.0)
    f["retrieved"][0, :4] = True
    f["quality"][0, :4] = 3
    product = hand_product(tmp_path / "p.nc", f["lat"], f["lon"], f["aot"], f["fmf"], f["ang"], f["retrieved"],
                           f["quality"], layout=layout)
    resolution = 30 if bounds else 20
    cli.grid([product], tmp_path / "g.nc", resolution=resolution, bounds=bounds, min_quality=min_quality,
             workers=0, chunk_rows=7)
    grid = cells.make_grid(resolution, bounds)
    got = grid_fields(open_grid(tmp_path / "g.nc"), grid)
    want = expected_statistics(f, grid, min_quality)
    assert want["count"].sum() > 100
    assert np.array_equal(got["count"], want["count"])
    for s in ("min", "max"):
        assert np.array_equal(got[s], want[s].astype(np.float32), equal_nan=True), s
    for s in ("mean", "std", "qa_mean"):
        np.testing.assert_allclose(got[s], want[s].astype(np.float32), rtol=2e-6, atol=1e-7, err_msg=s)
        assert got[s].dtype == np.float32


def test_identical_values_have_no_spread_and_nan_cells_count_nothing(tmp_path):
    shape = (4, 5)
    lat = np.full(shape, 10.5)
    lon = np.full(shape, 20.5)
    lon[3] = -100.5  # a cell with only missing values
    aot = np.full(shape + (7,), 0.3)
    aot[3] = np.nan
    fmf = np.full(shape, 0.25)
    fmf[3] = np.nan
    product = hand_product(tmp_path / "p.nc", lat, lon, aot, fmf, fmf, np.ones(shape), np.full(shape, 3))
    cli.grid([product], tmp_path / "g.nc", workers=0, chunk_rows=1)
    ds = open_grid(tmp_path / "g.nc")
    cell = ds.isel(lat=100, lon=200)
    assert cell["aot_count"].values.tolist() == [15] * 7
    assert cell["aot_mean"].values[1] == np.float32(0.3)
    assert cell["aot_std"].values[1] == 0.0
    assert float(cell["fine_mode_fraction_550_qa_mean"]) == 0.25
    empty = ds["aot_mean"].isel(lat=100, lon=79).values
    assert np.isnan(empty).all() and ds["aot_count"].isel(lat=100, lon=79).values.sum() == 0
    assert int(ds["aot_count"].sum()) == 15 * 7


# ---------------------------------------------------------------------------
# The product as the gridded-data tools read it


def test_product_is_cf_with_bounds_time_and_provenance(gridded, products):
    ds = xr.open_dataset(gridded / "grid.nc", decode_times=False)
    assert ds.attrs["Conventions"] == "CF-1.10, ACDD-1.3"
    assert (ds.attrs["processing_level"], ds.attrs["cdm_data_type"]) == ("L3", "Grid")
    assert ds.attrs["time_coverage_duration"].startswith("P1DT10H0M7")
    assert ds.attrs["geospatial_bounds"] == "POLYGON((-180 -90, 180 -90, 180 90, -180 90, -180 -90))"
    assert ds.attrs["input_products"] == "a.nc b.nc" and ds.attrs["input_product_count"] == 2
    assert ds.attrs["grid_resolution"] == "0.5 degree" and ds.attrs["minimum_quality_level"] == 1
    assert "ocean-retrieval-grid" in ds.attrs["history"]
    assert ds.attrs["time_coverage_start"] == "2026-01-01T00:00:00Z"
    assert ds.attrs["time_coverage_end"].startswith("2026-01-02T10:00:07")
    assert (ds.attrs["geospatial_lat_min"], ds.attrs["geospatial_lat_max"]) == (-90.0, 90.0)
    assert ds["lat"].attrs["bounds"] == "lat_bnds" and ds["lon"].attrs["bounds"] == "lon_bnds"
    assert np.array_equal(ds["lat_bnds"].values[:, 1] - ds["lat_bnds"].values[:, 0], np.full(360, 0.5))
    assert ds["time"].dims == ("time",) and ds["time"].attrs["bounds"] == "time_bnds"
    assert ds["time_bnds"].dims == ("time", "nv")
    assert ds["time_bnds"].values[0, 0] <= ds["time"].values[0] <= ds["time_bnds"].values[0, 1]
    for q in QUANTITIES:
        assert ds[f"{q}_count"].dtype == np.int32
        assert ds[f"{q}_mean"].attrs["cell_methods"] == "area: mean"
        assert ds[f"{q}_std"].attrs["cell_methods"] == "area: standard_deviation"
        for s in STATISTICS[1:]:
            assert ds[f"{q}_{s}"].attrs["ancillary_variables"] == f"{q}_count"
            assert ds[f"{q}_{s}"].dtype == np.float32
    assert ds["aot_mean"].dims == ("time", "band", "lat", "lon")
    assert ds["fine_mode_fraction_550_mean"].dims == ("time", "lat", "lon")
    assert ds["band"].values.tolist() == BANDS_NM.tolist() and "radiation_wavelength" not in ds.variables
    assert "_FillValue" not in ds["band"].encoding
    for name in ds.data_vars:
        if name.startswith(QUANTITIES):
            assert ds[name].attrs["grid_mapping"] == "crs", name
    assert ds["crs"].attrs["grid_mapping_name"] == "latitude_longitude"
    both = ds["aot_count"].sel(band=550).isel(time=0)
    assert int((both.sel(lon=slice(-150, -120)) > 0).sum()) > 0       # the first scene
    assert int((both.sel(lon=slice(170, 180)) > 0).sum()) > 0         # the second, on both sides of 180
    assert int((both.sel(lon=slice(-180, -170)) > 0).sum()) > 0


def test_gdal_reads_a_regular_grid_of_every_band(gridded):
    gdal = pytest.importorskip("osgeo.gdal")
    gdal.UseExceptions()
    ds = xr.load_dataset(gridded / "grid.nc")
    for name, layers in (("aot_mean", 7), ("fine_mode_fraction_550_qa_mean", 1), ("aot_count", 7)):
        raster = gdal.Open(f'NETCDF:"{gridded / "grid.nc"}":{name}')
        assert (raster.RasterXSize, raster.RasterYSize, raster.RasterCount) == (720, 360, layers)
        assert raster.GetGeoTransform() == pytest.approx((-180.0, 0.5, 0.0, 90.0, 0.0, -0.5), abs=1e-9)
        assert 'AUTHORITY["EPSG","4326"]' in raster.GetProjection()
        values = ds[name].values.reshape(layers, 360, 720)
        for k in range(layers):
            band = raster.GetRasterBand(k + 1).ReadAsArray()
            assert np.array_equal(band, values[k][::-1], equal_nan=True), (name, k)  # GDAL reads north first


def test_cdo_lists_a_lonlat_grid(gridded):
    if not shutil_which("cdo"):
        pytest.skip("cdo is not installed (Debian's cdo)")
    p = subprocess.run(["cdo", "sinfon", str(gridded / "grid.nc")], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    assert "lonlat" in p.stdout and "points=259200 (720x360)" in p.stdout
    assert "aot_mean" in p.stdout and "levels=7" in p.stdout
    assert "2026-01-01" in p.stdout  # the middle of the coverage as its one time step


def shutil_which(name):
    import shutil
    return shutil.which(name)


def test_zarr_output_and_zarr_input_give_the_same_grid(gridded, products, tmp_path):
    a, b = products
    xr.open_dataset(b, decode_times=False).to_zarr(tmp_path / "b.zarr")
    cli.grid([a, tmp_path / "b.zarr"], tmp_path / "grid.zarr", resolution=0.5, workers=0)
    same_grids(open_grid(gridded / "grid.nc"), open_grid(tmp_path / "grid.zarr"))


# ---------------------------------------------------------------------------
# On the cluster


def test_two_process_cluster_gives_the_threaded_bits(gridded, products, tmp_path):
    status, out, err = grid_command(*products, tmp_path / "grid.nc", "--resolution", "0.5", "--workers", "2")
    assert status == 0, err
    same_grids(open_grid(gridded / "grid.nc"), open_grid(tmp_path / "grid.nc"))


def test_many_inputs_equal_their_concatenation(products, tmp_path):
    a, b = (xr.open_dataset(p) for p in products)
    joined = xr.concat([a, b], dim="y", data_vars="minimal", coords="minimal", compat="override")
    joined.to_netcdf(tmp_path / "ab.nc")
    cli.grid(list(products), tmp_path / "two.nc", resolution=0.5, workers=0, chunk_rows=16)
    cli.grid([tmp_path / "ab.nc"], tmp_path / "one.nc", resolution=0.5, workers=0, chunk_rows=16)
    one = open_grid(tmp_path / "one.nc")
    # The concatenation carries one granule's time only: the cells must agree.
    untimed = ["time", "time_bnds"]
    same_grids(open_grid(tmp_path / "two.nc").drop_vars(untimed), one.drop_vars(untimed))
    # Another chunking: the same counts, minima and maxima; means to rounding.
    cli.grid([tmp_path / "ab.nc"], tmp_path / "other.nc", resolution=0.5, workers=0, chunk_rows=5)
    other = open_grid(tmp_path / "other.nc")
    for q in QUANTITIES:
        for s in ("count", "min", "max"):
            assert np.array_equal(bits(one[f"{q}_{s}"].values), bits(other[f"{q}_{s}"].values))
        np.testing.assert_allclose(other[f"{q}_mean"].values, one[f"{q}_mean"].values, rtol=1e-6)
    # One product twice: twice the counts, the same means.
    os.link(products[0], tmp_path / "again.nc")
    cli.grid([products[0], tmp_path / "again.nc"], tmp_path / "twice.nc", resolution=0.5, workers=0)
    cli.grid([products[0]], tmp_path / "once.nc", resolution=0.5, workers=0)
    twice, once = open_grid(tmp_path / "twice.nc"), open_grid(tmp_path / "once.nc")
    assert np.array_equal(twice["aot_count"].values, 2 * once["aot_count"].values)
    np.testing.assert_allclose(twice["aot_mean"].values, once["aot_mean"].values, rtol=1e-6)
    np.testing.assert_allclose(twice["aot_std"].values, once["aot_std"].values, rtol=1e-5, atol=1e-7)


# ---------------------------------------------------------------------------
# Time


@pytest.mark.parametrize("attrs, time, want", [
    ({"time_coverage_start": "2026-03-01T10:00:00Z", "time_coverage_end": "2026-03-01T10:05:00.5Z"}, None,
     ("2026-03-01T10:00:00Z", "2026-03-01T10:05:00.500Z")),
    ({}, {"time": (("y",), np.array([30.0, 0.0, 60.0]), {"standard_name": "time",
                                                         "units": "minutes since 2026-02-01 00:00"})},
     ("2026-02-01T00:00:00Z", "2026-02-01T01:00:00Z")),
    ({}, {"time": ((), 10.0, {"units": "hours since 2026-01-01", "bounds": "time_bnds"}),
          "time_bnds": (("nv",), np.array([9.5, 10.5]))},
     ("2026-01-01T09:30:00Z", "2026-01-01T10:30:00Z")),
    ({}, None, None),
])
def test_time_coverage_from_attributes_or_time_variables(attrs, time, want, tmp_path):
    f = scattered(3, rows=3, cols=2)
    product = hand_product(tmp_path / "p.nc", f["lat"], f["lon"], f["aot"], f["fmf"], f["ang"], f["retrieved"],
                           f["quality"], attrs=attrs, time=time)
    cli.grid([product], tmp_path / "g.nc", workers=0)
    ds = xr.open_dataset(tmp_path / "g.nc", decode_times=False)
    if want is None:
        assert "time" not in ds.variables and "time_coverage_start" not in ds.attrs
        return
    assert (ds.attrs["time_coverage_start"], ds.attrs["time_coverage_end"]) == want
    decoded = xr.decode_cf(ds)
    middle = np.datetime64(want[0][:-1]) + (np.datetime64(want[1][:-1]) - np.datetime64(want[0][:-1])) / 2
    assert decoded["time"].values == middle


def test_demo_granule_moved_to_a_place_and_time(products):
    a, b = (xr.open_dataset(str(p).replace(".nc", "_in.nc"), decode_times=False) for p in products)
    lat, lon = b["latitude"].values, b["longitude"].values
    assert lat.dtype == np.float32 and -180 <= lon.min() and lon.max() < 180
    assert (lon > 170).any() and (lon < -170).any()
    assert np.isclose(0.5 * (lat.min() + lat.max()), -20.0, atol=1e-4)
    assert np.array_equal(b["reflectance"].values, a["reflectance"].values, equal_nan=True)
    t = xr.decode_cf(b)["time"].values
    assert t[0] == np.datetime64("2026-01-02T10:00:00")
    with xr.open_dataset(products[0].parent / "moved_in.nc", decode_times=False) as moved:
        for name in ("latitude", "longitude", "time", "reflectance"):
            assert np.array_equal(moved[name].values, b[name].values, equal_nan=True), name


# ---------------------------------------------------------------------------
# The picture


def test_quicklook_shows_the_grid_and_leaves_the_backend_alone(gridded):
    assert (gridded / "q.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    backend = matplotlib.get_backend()
    ds = xr.load_dataset(gridded / "grid.nc")
    fig = picture.grid_quicklook(ds)
    assert matplotlib.get_backend() == backend
    meshes = {c.get_gid(): c for ax in fig.axes for c in ax.collections if c.get_gid()}
    assert set(meshes) == {"aot_mean", "aot_qa_mean", "aot_count"}
    for name in ("aot_mean", "aot_qa_mean"):
        shown = np.ma.masked_invalid(meshes[name].get_array()).filled(np.nan).reshape(360, 720)
        assert np.array_equal(shown, ds[name].isel(time=0, band=1).values, equal_nan=True)
    axes = [ax for ax in fig.axes if ax.collections and ax.collections[0].get_gid() == "aot_mean"][0]
    assert axes.get_xlim() == (-180.0, 180.0) and axes.get_ylim() == (-90.0, 90.0)


# ---------------------------------------------------------------------------
# Bad input


@pytest.fixture(scope="module")
def bad_products(products, tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    ds = xr.open_dataset(products[0], decode_times=False)
    for name in ("retrieval_performed", "quality_level", "latitude"):
        ds.drop_vars(name).to_netcdf(d / f"no_{name}.nc")
    (d / "not_netcdf.nc").write_text("not a product\n")
    (d / "directory").mkdir()
    (d / "directory" / "file").write_text("x")
    return d


@pytest.mark.parametrize("args, message", [
    (["{bad}/no_retrieval_performed.nc", "{out}"], "no variable 'retrieval_performed'"),
    (["{bad}/no_quality_level.nc", "{out}"], "no variable 'quality_level'"),
    (["{bad}/no_latitude.nc", "{out}"], "no latitude"),
    (["{bad}/not_netcdf.nc", "{out}"], "cannot read"),
    (["{bad}/missing.nc", "{out}"], "no such file"),
    (["{a}", "{out}", "--resolution", "0"], "positive"),
    (["{a}", "{out}", "--resolution", "-1"], "positive"),
    (["{a}", "{out}", "--resolution", "7"], "whole number of cells"),
    (["{a}", "{out}", "--resolution", "nan"], "positive"),
    (["{a}", "{out}", "--resolution", "one"], "a number"),
    (["{a}", "{out}", "--bounds", "-95,0,0,10"], "[-90, 90]"),
    (["{a}", "{out}", "--bounds", "0,10,0,190"], "[-180, 180]"),
    (["{a}", "{out}", "--bounds", "10,10,0,10"], "empty"),
    (["{a}", "{out}", "--bounds", "20,10,0,10"], "empty"),
    (["{a}", "{out}", "--bounds", "0,10,5,5"], "empty"),
    (["{a}", "{out}", "--bounds", "0,10.5,0,10"], "cell edge"),
    (["{a}", "{out}", "--bounds", "0,10,0"], "LAT0,LAT1,LON0,LON1"),
    (["{a}", "{out}", "--min-quality", "4"], "0 to 3"),
    (["{a}", "{out}", "--workers", "-1"], "0 or more"),
    (["{out}"], "no products"),
    ([], "PRODUCT... OUTPUT"),
    (["{a}", "{bad}/nowhere/g.nc"], "no directory"),
    (["{a}", "{bad}/directory"], "netCDF-4 file (.nc) or a Zarr store"),
    (["{a}", "{bad}/directory.zarr"], "not a Zarr store"),
    (["{a}", "{a}"], "is the input"),
    (["{a}", "{out}", "--quicklook", "{bad}/nowhere/q.png"], "no directory"),
    (["{a}", "{out}", "--scheduler", "tcp://127.0.0.1:9"], "scheduler"),
])
def test_bad_input_is_one_line_and_status_2_with_nothing_written(args, message, products, bad_products, capsys):
    if "{bad}/directory.zarr" in args:
        os.makedirs(bad_products / "directory.zarr", exist_ok=True)
    out = bad_products / "out.nc"
    argv = [a.format(bad=bad_products, out=out, a=products[0]) for a in args]
    before = {p: os.stat(p).st_mtime_ns for p in map(str, products)}
    assert cli.main(argv) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("ocean-retrieval-grid: "), captured.err
    assert message in lines[0]
    assert not out.exists()
    assert not [n for n in os.listdir(bad_products) if "-tmp." in n]
    assert {p: os.stat(p).st_mtime_ns for p in map(str, products)} == before


def test_bad_input_through_the_command(bad_products, tmp_path):
    status, out, err = grid_command(bad_products / "no_quality_level.nc", tmp_path / "g.nc")
    assert status == 2 and len(err.splitlines()) == 1 and not (tmp_path / "g.nc").exists()


def test_unwritable_directory_is_refused(products, tmp_path, capsys):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only directories")
    d = tmp_path / "locked"
    d.mkdir()
    d.chmod(0o500)
    try:
        assert cli.main([str(products[0]), str(d / "g.nc")]) == 2
        assert "not writable" in capsys.readouterr().err
    finally:
        d.chmod(0o700)
