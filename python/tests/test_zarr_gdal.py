"""The Zarr stores as GDAL reads them: the granule product (each band a
raster, every variable through the multidimensional API, the flags with
their fill values, a missing chunk), the demo granule and the grid product,
each against its netCDF twin bit for bit; and the Blosc frames of the
product's chunks against numcodecs, which decodes them for zarr-python."""

import json
import shutil
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import _core
from ocean_retrieval import _writers as writers

gdal = pytest.importorskip("osgeo.gdal")
gdal.UseExceptions()

ROWS, COLS = 24, 20
CHUNK_ROWS = 7  # four chunks of rows, the last one short
#: The flags: their fill values, and their type as GDAL 3.6 names it (it has
#: no signed byte type and reads int8 as Int16).
FLAGS = {"error_code": (-32767, "Int16"), "quality_level": (-127, "Int16"), "retrieval_performed": (-127, "Int16")}


def command(name, *args):
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", name, *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return p


@pytest.fixture(scope="module")
def stores(tables_dir, tmp_path_factory):
    """The demo granule as netCDF and as Zarr, its products in both formats
    (from the Zarr granule, several chunks of rows) and the grids of both."""
    d = tmp_path_factory.mktemp("zarr_gdal")
    for suffix in ("nc", "zarr"):
        command("granule", "--make-demo", d / f"in.{suffix}", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}")
    for suffix in ("nc", "zarr"):
        command("granule", d / "in.zarr", d / f"out.{suffix}", "--tables", tables_dir, "--workers", "0",
                "--chunks", CHUNK_ROWS)
        command("grid", d / f"out.{suffix}", d / f"grid.{suffix}", "--resolution", "0.5", "--workers", "0")
    return d


def stored(path, name):
    """The stored values of a variable of a netCDF file (no fill value or
    scaling applied)."""
    with xr.open_dataset(path, decode_times=False, mask_and_scale=False) as ds:
        return ds[name].values


def variables(path):
    with xr.open_dataset(path, decode_times=False) as ds:
        return sorted(ds.variables)


def assert_same(got, want, name):
    """Equal values, bit for bit; GDAL 3.6 has no signed byte type and reads
    int8 as Int16."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape, name
    if want.dtype == np.int8 and got.dtype == np.int16:
        want = want.astype(np.int16)
    assert got.dtype == want.dtype, name
    if want.dtype.kind == "f":
        got, want = np.ascontiguousarray(got).view(np.uint8), np.ascontiguousarray(want).view(np.uint8)
    assert np.array_equal(got, want), name


def raster_layers(store, name, layers, leading=""):
    """Each layer of an array of the store as GDAL's raster driver opens it:
    ZARR:"store":/name for a 2-D array, ZARR:"store":/name:K for layer K of
    one with a dimension before its rows and columns (``leading`` the
    indices of dimensions before that one, as "0:"); (values, nodata value,
    dataset) of each, the dataset kept open while its band is read."""
    paths = [f'ZARR:"{store}":/{name}{":" + leading.rstrip(":") if leading else ""}'] if layers is None else \
        [f'ZARR:"{store}":/{name}:{leading}{k}' for k in range(layers)]
    out = []
    for path in paths:
        dataset = gdal.Open(path)
        assert dataset.RasterCount == 1, path
        band = dataset.GetRasterBand(1)
        out.append((band.ReadAsArray(), band.GetNoDataValue(), dataset))
    return out


@pytest.mark.parametrize("name", ["aot", "reflectance", "model_reflectance", "fine_mode_fraction_550", "latitude",
                                  "scan_time_offset", *FLAGS])
def test_each_band_of_the_granule_product_is_a_raster_equal_to_the_netcdf_product(stores, name):
    want = stored(stores / "out.nc", name)
    layers = want.shape[0] if want.ndim == 3 else None
    read = raster_layers(stores / "out.zarr", name, layers)
    assert len(read) == (layers or 1)
    for k, (values, nodata, _) in enumerate(read):
        assert values.shape == (ROWS, COLS)
        assert_same(values, want[k] if layers else want, f"{name}:{k}")
        if name in FLAGS:
            assert nodata == FLAGS[name][0], name
        else:  # NaN: the product's fill value, and Zarr's for the coordinates
            assert np.isnan(nodata), name


def test_a_band_needs_its_index_and_a_scalar_is_no_raster(stores):
    for path, message in ((f'ZARR:"{stores / "out.zarr"}":/aot', "Indices of extra dimensions must be specified"),
                          (f'ZARR:"{stores / "out.zarr"}":/time', "Unsupported number of dimensions")):
        with pytest.raises(RuntimeError, match=message):
            gdal.Open(path)


def multidim_arrays(store):
    """{name: (values, dimension names, nodata, unit, attributes)} of every
    array of the store through GDAL's multidimensional API."""
    dataset = gdal.OpenEx(str(store), gdal.OF_MULTIDIM_RASTER)
    root = dataset.GetRootGroup()
    arrays = {}
    for name in root.GetMDArrayNames():
        array = root.OpenMDArray(name)
        attributes = {a.GetName(): a.Read() for a in array.GetAttributes()}
        arrays[name] = (array.ReadAsArray(), [d.GetName() for d in array.GetDimensions()],
                        array.GetNoDataValueAsDouble(), array.GetUnit(), attributes)
    return arrays


@pytest.mark.parametrize("zarr_name, netcdf_name", [("out.zarr", "out.nc"), ("in.zarr", "in.nc"),
                                                    ("grid.zarr", "grid.nc")],
                         ids=["granule_product", "demo_granule", "grid_product"])
def test_every_variable_through_the_multidimensional_api_equals_the_netcdf_twin(stores, zarr_name, netcdf_name):
    """Values bit for bit, dimensions, fill values and attributes (GDAL
    gives the units apart, and takes the standard names of the grid's
    latitude and longitude for the dimensions' types)."""
    arrays = multidim_arrays(stores / zarr_name)
    assert sorted(arrays) == variables(stores / netcdf_name)
    with xr.open_dataset(stores / netcdf_name, decode_times=False, mask_and_scale=False, decode_coords=False) as nc:
        for name, (values, dims, nodata, unit, attributes) in arrays.items():
            var = nc[name]
            assert dims == list(var.dims), name
            assert_same(values, var.values, name)
            attrs = dict(var.attrs)
            fill = attrs.pop("_FillValue", None)
            if fill is not None:  # Zarr gives the coordinates' floats a NaN fill value of its own
                assert nodata == fill or (np.isnan(fill) and np.isnan(nodata)), name
            assert unit == attrs.pop("units", ""), name
            assert set(attrs) - set(attributes) <= {"standard_name"}, name
            for key, value in attributes.items():
                if key == "coordinates":  # the same names in xarray's order; xarray also names time on bounds
                    if not name.endswith("_bnds"):
                        assert sorted(value.split()) == sorted(attrs[key].split()), name
                else:
                    assert np.array_equal(np.atleast_1d(value), np.atleast_1d(attrs[key])), (name, key)


@pytest.mark.parametrize("zarr_name", ["out.zarr", "in.zarr", "grid.zarr"])
def test_gdal_tools_open_the_stores_without_an_error(stores, zarr_name):
    store = stores / zarr_name
    info = subprocess.run(["gdalinfo", store], capture_output=True, text=True, timeout=120)
    assert info.returncode == 0 and info.stderr == "", info.stderr
    with xr.open_zarr(store, decode_times=False) as ds:
        names = sorted(ds.variables)
    listed = sorted(line.split(":/", 1)[1] for line in info.stdout.splitlines() if "_NAME=ZARR:" in line)
    assert listed == names
    dump = subprocess.run(["gdalmdiminfo", store], capture_output=True, text=True, timeout=120)
    assert dump.returncode == 0 and dump.stderr == "", dump.stderr
    arrays = json.loads(dump.stdout)["arrays"]
    assert sorted(arrays) == names
    if zarr_name == "out.zarr":
        for name, (fill, gdal_type) in FLAGS.items():
            assert (arrays[name]["datatype"], arrays[name]["nodata_value"]) == (gdal_type, fill), name


def test_grid_statistic_is_a_raster_on_the_grid(stores):
    """A band of the grid's Zarr store: the netCDF grid's values, with the
    geotransform of the cells (south at the top: the latitudes ascend)."""
    want = stored(stores / "grid.nc", "aot_mean")[0]  # (time, band, lat, lon): the one time step
    lat, lon = stored(stores / "grid.nc", "lat"), stored(stores / "grid.nc", "lon")
    for k, (values, nodata, dataset) in enumerate(raster_layers(stores / "grid.zarr", "aot_mean", want.shape[0],
                                                                leading="0:")):
        assert_same(values, want[k], f"aot_mean:{k}")
        assert np.isnan(nodata)
        x0, dx, _, y0, _, dy = dataset.GetGeoTransform()
        assert (x0 + dx / 2, dx, y0 + dy / 2, dy) == pytest.approx((lon[0], lon[1] - lon[0], lat[0], lat[1] - lat[0]))
    ((count, nodata, _),) = raster_layers(stores / "grid.zarr", "fine_mode_fraction_550_count", None, leading="0:")
    assert_same(count, stored(stores / "grid.nc", "fine_mode_fraction_550_count")[0], "count")


@pytest.mark.parametrize("flag", list(FLAGS))
def test_a_missing_flag_chunk_reads_as_gdals_nodata(stores, flag, tmp_path):
    store = tmp_path / "product.zarr"
    shutil.copytree(stores / "out.zarr", store)
    (store / flag / "1.0").unlink()  # rows 7-13
    ((values, nodata, _),) = raster_layers(store, flag, None)
    want = stored(stores / "out.nc", flag).astype(values.dtype)
    want[CHUNK_ROWS:2 * CHUNK_ROWS] = FLAGS[flag][0]
    assert nodata == FLAGS[flag][0]
    assert_same(values, want, flag)


# ---------------------------------------------------------------------------
# The chunks' Blosc frames


@pytest.mark.parametrize("values", [
    np.arange(7 * 5 * 3, dtype=np.float32).reshape(7, 5, 3) * np.float32(1.1),
    np.array([[np.nan, -0.0, 1e-45], [np.inf, -1.0, 3.4e38]], dtype=np.float32),
    np.arange(-9, 21, dtype=np.int8).reshape(5, 6),
    np.array([-32767, -9, 0, 20] * 50, dtype=np.int16),
    np.linspace(0, 1, 13, dtype=np.float64),
    np.random.default_rng(1).random((3, 300, 700)).astype(np.float32),  # several of Blosc's blocks
], ids=["float32", "special_floats", "int8", "int16", "float64", "many_blocks"])
def test_blosc_frames_decode_through_the_stores_compressor(values):
    import numcodecs
    compressor = writers.zarr_codecs(values.dtype)["compressor"]
    assert compressor == numcodecs.Blosc(**writers.ZARR_BLOSC)
    frame = _core.blosc_chunk(values, **writers.ZARR_BLOSC)
    assert bytes(compressor.decode(frame)) == values.tobytes()
    typesize, shuffle, _ = numcodecs.blosc.cbuffer_metainfo(frame)
    assert (typesize, shuffle) == (values.dtype.itemsize, writers.ZARR_BLOSC["shuffle"])


def test_stored_zarr_chunk_is_padded_to_whole_rows():
    import numcodecs
    values = np.arange(2 * 3 * 4, dtype=np.float32).reshape(2, 3, 4)
    frame = writers.stored_chunk(values, 1, 5, "zarr")
    decoded = np.frombuffer(numcodecs.Blosc().decode(frame), np.float32).reshape(2, 5, 4)
    assert np.array_equal(decoded[:, :3], values) and not decoded[:, 3:].any()


@pytest.mark.parametrize("args, message", [
    (("zstd", 1, 2), "C-contiguous"),
    (("brotli", 1, 2), "not a compressor"),
    (("zstd", 10, 2), "outside 0-9"),
    (("zstd", -1, 2), "outside 0-9"),
    (("zstd", 1, 3), "none of 0"),
])
def test_blosc_codec_refuses_strided_arrays_and_unknown_settings(args, message):
    a = np.zeros((4, 6), dtype=np.float32)
    with pytest.raises(ValueError, match=message):
        _core.blosc_chunk(a[:, ::2] if message == "C-contiguous" else a, *args)
