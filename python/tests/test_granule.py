"""The granule command end to end: a small synthetic granule, its CF product,
the values against the batch program, Zarr against netCDF, a two-worker
local cluster against the threaded scheduler, and every bad input."""

import hashlib
import os
import re
import subprocess
import sys

import netCDF4
import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule

ROWS, COLS = 32, 40
RETRIEVED_FIELDS = ("aot", "aot_small_mode", "aot_big_mode", "small_mode_weighting", "fine_mode_fraction_550",
                    "angstrom_exponent_550_870", "angstrom_exponent_870_2130", "asymmetry_factor", "fitting_error",
                    "aot_spread", "good_solutions", "small_mode_index", "big_mode_index", "model_reflectance")
FLAGS = ("error_code", "quality_level", "retrieval_performed")


def run_command(*args, cwd=None):
    """Runs python3 -m ocean_retrieval granule ARGS; (status, stdout, stderr)."""
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args)], cwd=cwd,
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr



@pytest.fixture(scope="module")
def scene(tables_dir, tmp_path_factory):
    """The demo granule, and its product with the threaded scheduler."""
    d = tmp_path_factory.mktemp("scene")
    status, out, err = run_command("--make-demo", d / "in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}")
    assert status == 0, err
    status, out, err = run_command(d / "in.nc", d / "out.nc", "--tables", tables_dir, "--workers", "0",
                                   "--chunks", "7", "--quicklook", d / "q.png")
    assert status == 0, err
    return d, out


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint32) if a.dtype == np.float32 else a


def same_variables(a, b, names):
    for name in names:
        assert a[name].dtype == b[name].dtype, name
        assert np.array_equal(bits(a[name].values), bits(b[name].values)), name


# ---------------------------------------------------------------------------
# The product's structure


def test_product_is_cf_with_flags_fills_and_coordinates(scene, tables_dir):
    d, summary = scene
    with netCDF4.Dataset(d / "out.nc") as nc:
        assert nc.Conventions == "CF-1.10, ACDD-1.3"
        for attr in ("title", "source", "history", "date_created", "processing_level", "product_version",
                     "keywords"):
            assert getattr(nc, attr)
        assert "ocean-retrieval-granule" in nc.history and "in.nc" in nc.history
        for name in os.listdir(tables_dir):
            digest = hashlib.sha256((tables_dir / name).read_bytes()).hexdigest()
            assert getattr(nc, "sha256_" + name.replace(".", "_")) == digest
        aot = nc["aot"]
        assert aot.standard_name == "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
        assert aot.units == "1" and aot.dimensions == ("band", "y", "x")
        wl = nc["band"]
        assert wl.dimensions == ("band",) and wl.dtype == np.float32
        assert wl.standard_name == "radiation_wavelength" and wl.units == "nm"
        assert list(wl[:]) == [470, 550, 660, 870, 1240, 1640, 2130]
        assert "radiation_wavelength" not in nc.variables
        for name in ("angstrom_exponent_550_870", "angstrom_exponent_870_2130"):
            assert nc[name].standard_name == "angstrom_exponent_of_ambient_aerosol_in_air"
            assert "nm" in nc[name].comment
        assert nc["scattering_angle"].standard_name == "scattering_angle"
        rel = nc["relative_azimuth_angle"]
        assert "standard_name" not in rel.ncattrs() and rel.long_name and rel.comment
        assert nc["reflectance"].standard_name == "toa_bidirectional_reflectance"
        assert "not an uncertainty" in nc["aot_spread"].long_name
        assert nc["fitting_error"].units == "percent"

        code = nc["error_code"]
        assert code.standard_name == "status_flag" and code.dtype == np.int16
        assert list(code.flag_values) == [-9, -8, -6, 0, 3, 8, 9, 10, 12, 14, 20]
        assert code.flag_values.dtype == np.int16
        assert len(code.flag_meanings.split()) == 11
        qc = nc["quality_level"]
        assert qc.standard_name == "quality_flag" and list(qc.flag_values) == [0, 1, 2, 3]
        assert len(qc.flag_meanings.split()) == 4 and "not retrieved" in qc.comment
        assert list(nc["retrieval_performed"].flag_values) == [0, 1]
        # Fill values outside every flag table: a chunk never written reads
        # as missing, not as a code.
        for flag, dtype, fill in (("error_code", np.int16, -32767), ("quality_level", np.int8, -127),
                                  ("retrieval_performed", np.int8, -127)):
            assert nc[flag].dtype == dtype and nc[flag]._FillValue == fill, flag
            assert fill not in list(nc[flag].flag_values), flag

        performed = nc["retrieval_performed"][:] == 1
        for name in RETRIEVED_FIELDS:
            v = nc[name]
            v.set_auto_mask(False)
            assert v.dtype == np.float32, name
            assert np.isnan(v._FillValue), name
            for absent in ("valid_range", "valid_min", "valid_max", "scale_factor", "add_offset"):
                assert absent not in v.ncattrs(), (name, absent)
            assert v.filters()["zlib"] and v.filters()["shuffle"], name
            assert v.ancillary_variables == "error_code quality_level retrieval_performed"
            values = v[:]
            assert v.dimensions[-2:] == ("y", "x") and values.shape[:-2] in ((), (7,)), name
            assert np.all(np.isnan(values[..., ~performed])), name
        # Retrieved pixels carry numbers (NaN thickness only with code -9).
        aot550 = nc["aot"][1]
        codes = nc["error_code"][:]
        assert np.all(np.isfinite(aot550[performed]) | (codes[performed] == -9))
        for name in ("band", "latitude", "longitude", "latitude_bnds", "longitude_bnds", "time", "time_bnds",
                     "scan_time_offset"):
            assert "_FillValue" not in nc[name].ncattrs(), name
        assert nc["aot"].coordinates.split() == ["time", "latitude", "longitude"]
        # Text as a reader writes it, stored as characters.
        for v in [nc, *nc.variables.values()]:
            for key in v.ncattrs():
                value = v.getncattr(key)
                assert not (isinstance(value, str) and re.search(r"\bum\b", value)), (key, value)
        assert "µm" in nc["fine_mode_fraction_550"].long_name

    # The granule's time: a scalar at its middle, its bounds, and the offset
    # of each observation on the pixels, in seconds.
    with netCDF4.Dataset(d / "out.nc") as nc:
        time, bounds, offset = nc["time"], nc["time_bnds"], nc["scan_time_offset"]
        assert time.dimensions == () and time.bounds == "time_bnds" and time.standard_name == "time"
        assert bounds.dimensions == ("nv",) and "coordinates" not in bounds.ncattrs()
        assert offset.dimensions == ("y", "x") and offset.units == "s" and "since" not in offset.units
        for name, v in nc.variables.items():
            assert not (v.dimensions and getattr(v, "units", "").find("since") >= 0), name
        start, end = float(bounds[0]), float(bounds[1])
        assert time[...] == start + (end - start) / 2
        lat, lon, scan = nc["latitude"][:], nc["longitude"][:], time[...] + offset[:]
        assert (nc.geospatial_lat_min, nc.geospatial_lat_max) == (lat.min(), lat.max())
        assert (nc.geospatial_lon_min, nc.geospatial_lon_max) == (lon.min(), lon.max())
    with netCDF4.Dataset(d / "in.nc") as inp:
        t = inp["time"][:]
        assert (start, end) == (t.min(), t.max())
        assert np.allclose(scan, t[:, None], rtol=0, atol=1e-9)
        first, last = netCDF4.num2date([start, end], inp["time"].units, only_use_cftime_datetimes=False)
    for attr, when in (("time_coverage_start", first), ("time_coverage_end", last)):
        with netCDF4.Dataset(d / "out.nc") as nc:
            stamp = getattr(nc, attr)
        assert stamp.endswith("Z") and stamp.startswith(when.strftime("%Y-%m-%dT%H:%M:%S")), (attr, stamp)

    with xr.open_dataset(d / "in.nc", decode_times=False) as inp, xr.open_dataset(d / "out.nc",
                                                                                   decode_times=False) as out:
        for name in ("latitude", "longitude"):
            assert np.array_equal(out[name].values, inp[name].values)
        # The demo granule holds what it promises: a swath edge beyond the
        # tables, a glint region, missing bands, retrieved and unretrieved pixels.
        codes = out["error_code"].values
        assert (codes == -6).any() and np.isin(codes, (10, 12)).any()
        assert np.isnan(inp["reflectance"].values).any()
        assert 0 < out["retrieval_performed"].values.sum() < codes.size
    assert summary.startswith(f"{d / 'out.nc'}: {ROWS * COLS} pixels, ")
    assert (d / "q.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------------------
# The product as other tools read it: GDAL (and so QGIS), ncdump, cdo


def gdal_open(path, name):
    from osgeo import gdal
    gdal.UseExceptions()
    return gdal.Open(f'NETCDF:"{path}":{name}')


@pytest.mark.parametrize("name, bands", [("aot", 7), ("fine_mode_fraction_550", 1), ("error_code", 1)])
def test_gdal_reads_each_band_as_a_layer_on_the_geolocation_arrays(scene, name, bands):
    d, _ = scene
    raster = gdal_open(d / "out.nc", name)
    assert (raster.RasterCount, raster.RasterYSize, raster.RasterXSize) == (bands, ROWS, COLS)
    geolocation = raster.GetMetadata("GEOLOCATION")
    assert geolocation["X_DATASET"] == f'NETCDF:"{d / "out.nc"}":longitude'
    assert geolocation["Y_DATASET"] == f'NETCDF:"{d / "out.nc"}":latitude'
    with xr.open_dataset(d / "out.nc", decode_times=False, mask_and_scale=False) as product:
        latitude = product["latitude"].values
        values = product[name].values.reshape(bands, ROWS, COLS)
    # GDAL turns the rows so that north is up; the data turn with the latitudes.
    gdal_latitude = gdal_open(d / "out.nc", "latitude").ReadAsArray()
    flip = not np.array_equal(gdal_latitude, latitude)
    assert flip == (latitude[0, 0] < latitude[-1, 0])
    assert np.array_equal(gdal_latitude, latitude[::-1] if flip else latitude)
    for k in range(bands):
        band = raster.GetRasterBand(k + 1)
        expected = values[k][::-1] if flip else values[k]
        assert np.array_equal(bits(band.ReadAsArray()), bits(expected)), (name, k)
        if name == "aot":
            assert band.GetMetadata()["NETCDF_DIM_band"] == str(granule.BANDS_NM[k])
            assert np.isnan(band.GetNoDataValue())


def test_ncdump_and_cdo_read_the_product(scene):
    d, _ = scene
    header = subprocess.run(["ncdump", "-h", str(d / "out.nc")], capture_output=True, text=True, check=True).stdout
    assert f"\ty = {ROWS} ;" in header and f"\tx = {COLS} ;" in header and "\tband = 7 ;" in header
    for declaration in ("float aot(band, y, x) ;", "float reflectance(band, y, x) ;", "short error_code(y, x) ;",
                        "double time ;", "double time_bnds(nv) ;", "double scan_time_offset(y, x) ;",
                        "float latitude(y, x) ;", ':Conventions = "CF-1.10, ACDD-1.3" ;', ":geospatial_lat_min = ",
                        ':processing_level = "L2" ;', ":time_coverage_start = "):
        assert declaration in header, declaration
    assert "string " not in header  # every text an array of characters
    assert re.search(r"\bum\b", header) is None and "0.55 µm" in header

    listing = subprocess.run(["cdo", "sinfon", str(d / "out.nc")], capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in listing.splitlines() if re.match(r"\s+\d+ : unknown ", line)]
    listed = {row[-1]: row for row in rows}
    with xr.open_dataset(d / "out.nc", decode_times=False) as product:
        expected = {name for name in product.data_vars if not name.endswith("_bnds")}
        banded = {name for name in expected if "band" in product[name].dims}
    assert set(listed) == expected
    for name, row in listed.items():
        levels, points, grid = row[6], row[8], row[9]
        assert (grid, points) == ("1", str(ROWS * COLS)), name
        assert levels == ("7" if name in banded else "1"), name
    grids = listing[listing.index("Grid coordinates"):listing.index("Vertical coordinates")]
    assert re.search(rf"1 : curvilinear\s+: points={ROWS * COLS} \({COLS}x{ROWS}\)", grids)
    assert "longitude" in grids and "latitude" in grids and " 2 : " not in grids
    assert re.search(r"time : 1 step", listing)


# ---------------------------------------------------------------------------
# Values against the batch program


def exact(v):
    return np.format_float_positional(np.float32(v), unique=True, trim="-")


def write_batch_input(granule_path, path):
    """The granule's pixels as the command passes them to the retrieval, one
    observation line each, in text that reads back as the same floats."""
    with xr.open_dataset(granule_path, decode_times=False) as ds:
        variables, pixel_dims, band_dim, order, _ = granule.find_inputs(ds)
        inputs = granule.retrieval_inputs(variables, pixel_dims, band_dim, order).load()
    columns = [inputs[name].values.reshape(-1) for name in
               ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v")]
    refl = inputs["reflectance"].values.reshape(-1, 7)
    with open(path, "w") as f:
        f.write("sza,saz,vza,vaz,u,v,r1,r2,r3,r4,r5,r6,r7\n")
        for i in range(refl.shape[0]):
            f.write(",".join(exact(c[i]) for c in columns) + "," + ",".join(exact(r) for r in refl[i]) + "\n")


def read_batch_output(path):
    with open(path) as f:
        header = f.readline().strip().split(",")
        rows = [line.rstrip("\n").split(",") for line in f]
    return {name: [r[k].strip() for r in rows] for k, name in enumerate(header)}


def fixed(values, decimals):
    """Product values as the result line writes them: %7.Nf, correctly rounded
    from the binary value; zero where the product has its fill."""
    out = []
    for v in np.asarray(values, dtype=np.float32).ravel():
        v = 0.0 if np.isnan(v) else float(v)
        text = f"{v:7.{decimals}f}"
        out.append(text.strip() if len(text) <= 7 else "*" * 7)
    return out


def test_values_bit_for_bit_against_the_batch_program(scene, tables_dir):
    d, _ = scene
    write_batch_input(d / "in.nc", d / "pixels.csv")
    subprocess.run([os.environ["OCEAN_RETRIEVAL_BATCH"], "--tables", str(tables_dir), "--threads", "2",
                    "--all-quantities", str(d / "pixels.csv"), str(d / "batch.csv")], check=True, capture_output=True)
    batch = read_batch_output(d / "batch.csv")
    n = ROWS * COLS
    assert len(batch["Q"]) == n

    def from_netcdf4(name):
        with netCDF4.Dataset(d / "out.nc") as nc:
            v = nc[name]
            v.set_auto_mask(False)
            return np.asarray(v[:])

    def from_xarray(name):
        with xr.open_dataset(d / "out.nc", decode_times=False) as ds:
            return ds[name].values

    for read in (from_netcdf4, from_xarray):
        performed = read("retrieval_performed").ravel() == 1
        assert np.array_equal(read("error_code").ravel(), np.array(batch["Q"], dtype=int))
        assert np.array_equal(read("quality_level").ravel(), np.array(batch["QC"], dtype=int))
        aot = read("aot").reshape(7, n).T
        for b, column in enumerate(("T470", "T550", "T660", "T870", "T1240", "T1640", "T2140")):
            assert fixed(aot[:, b], 4) == batch[column], column
        assert fixed(read("small_mode_weighting"), 4) == batch["SMW"]
        assert fixed(read("fitting_error"), 4) == batch["ERR"]
        assert fixed(read("relative_azimuth_angle"), 2) == batch["PHI"]
        assert fixed(read("scattering_angle"), 2) == batch["SCAT"]
        isml = np.nan_to_num(read("small_mode_index").ravel()).astype(int)
        ibig = np.where(performed, read("big_mode_index").ravel() + 4, 0).astype(int)
        assert np.array_equal(isml, np.array(batch["ISML"], dtype=int))
        assert np.array_equal(ibig, np.array(batch["IBIG"], dtype=int))

        # The reported quantities beyond the line, to the bit; the batch's
        # zeros where nothing was retrieved are the product's fills.
        banded = {"aot_small_mode": "TAU_SMALL", "aot_big_mode": "TAU_BIG", "asymmetry_factor": "ASYM"}
        scalar = {"fine_mode_fraction_550": "FMF_550", "angstrom_exponent_550_870": "ANG_550_870",
                  "angstrom_exponent_870_2130": "ANG_870_2140"}
        pairs = [(read(name).reshape(7, n)[b], f"{prefix}_{suffix}") for name, prefix in banded.items()
                 for b, suffix in enumerate(granule.BAND_SUFFIXES)]
        pairs += [(read(name).ravel(), column) for name, column in scalar.items()]
        for values, column in pairs:
            expected = np.array([np.float32(t) for t in batch[column]], dtype=np.float32)
            assert np.all(expected[~performed] == 0), column
            assert np.all(np.isnan(values[~performed])), column
            assert np.array_equal(bits(values[performed]), bits(expected[performed])), column


# ---------------------------------------------------------------------------
# Zarr, and a two-worker local cluster


PRODUCT_VARIABLES = RETRIEVED_FIELDS + FLAGS + ("scattering_angle", "relative_azimuth_angle", "reflectance", "band",
                                                "latitude", "longitude", "latitude_bnds", "longitude_bnds", "time",
                                                "time_bnds", "scan_time_offset")


def test_zarr_output_equals_netcdf_output(scene, tables_dir):
    d, _ = scene
    status, out, err = run_command(d / "in.nc", d / "out.zarr", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    with xr.open_dataset(d / "out.nc", decode_times=False) as nc, \
            xr.open_zarr(d / "out.zarr", decode_times=False) as z:
        same_variables(nc, z, PRODUCT_VARIABLES)
        def attrs(var):  # a list in JSON, an array in netCDF
            return {k: np.asarray(v).tolist() for k, v in var.attrs.items()}
        for name in PRODUCT_VARIABLES:
            assert attrs(nc[name]) == attrs(z[name]), name
        assert np.isnan(z["aot"].encoding["_FillValue"])
    # A Zarr granule reads as the netCDF one does.
    status, _, err = run_command(d / "out.zarr", d / "again.nc", "--tables", tables_dir, "--workers", "0")
    assert status == 2 and "standard_name 'solar_zenith_angle'" in err


@pytest.mark.parametrize("values", [
    np.arange(7 * 5 * 3, dtype=np.float32).reshape(7, 5, 3) * np.float32(1.1),
    np.array([[np.nan, -0.0, 1e-45], [np.inf, -1.0, 3.4e38]], dtype=np.float32),
    np.arange(-9, 21, dtype=np.int8).reshape(5, 6),
    np.linspace(0, 1, 13, dtype=np.float64),
    np.arange(11, dtype=np.uint16),
    np.zeros((0, 4), dtype=np.float32),
], ids=["float32", "special_floats", "int8", "float64", "uint16", "empty"])
def test_stored_chunks_read_back_through_both_formats_codecs(values):
    """The compressed chunks are shuffled zlib streams: the filters of
    netCDF-4 and Zarr (numcodecs, as the Zarr reader decodes them) give the
    bytes back exactly."""
    import zlib

    import numcodecs
    from ocean_retrieval import _core
    stored = _core.deflate_chunk(values, 1)
    raw = zlib.decompress(stored)
    size = values.dtype.itemsize
    unshuffled = np.frombuffer(raw, np.uint8).reshape(size, -1).T.tobytes() if values.size else raw
    assert unshuffled == values.tobytes()
    filters = [numcodecs.Shuffle(elementsize=size)] if size > 1 else []
    decoded = numcodecs.Zlib(level=1).decode(stored)
    for f in reversed(filters):
        decoded = f.decode(decoded)
    assert bytes(decoded) == values.tobytes()


def test_chunk_codec_refuses_strided_arrays_and_unknown_levels():
    from ocean_retrieval import _core
    a = np.zeros((4, 6), dtype=np.float32)
    with pytest.raises(ValueError, match="C-contiguous"):
        _core.deflate_chunk(a[:, ::2], 1)
    for level in (0, 13):
        with pytest.raises(ValueError, match="outside 1-12"):
            _core.deflate_chunk(a, level)


def test_two_worker_local_cluster_equals_threaded_scheduler(scene, tables_dir, tmp_path):
    from distributed import LocalCluster
    d, _ = scene
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      local_directory=str(tmp_path)) as cluster:
        for out in (tmp_path / "cluster.nc", tmp_path / "cluster.zarr"):
            status, _, err = run_command(d / "in.nc", out, "--tables", tables_dir, "--scheduler",
                                         cluster.scheduler_address, "--chunks", "5")
            assert status == 0, err
    with xr.open_dataset(d / "out.nc", decode_times=False) as threaded, \
            xr.open_dataset(tmp_path / "cluster.nc", decode_times=False) as nc, \
            xr.open_zarr(tmp_path / "cluster.zarr", decode_times=False) as z:
        same_variables(threaded, nc, PRODUCT_VARIABLES)
        same_variables(threaded, z, PRODUCT_VARIABLES)


def test_own_local_cluster_runs_the_product(scene, tables_dir, tmp_path):
    d, _ = scene
    status, out, err = run_command(d / "in.nc", tmp_path / "own.nc", "--tables", tables_dir, "--workers", "2")
    assert status == 0, err
    assert f"{ROWS * COLS} pixels" in out
    with xr.open_dataset(d / "out.nc", decode_times=False) as a, xr.open_dataset(tmp_path / "own.nc",
                                                                                 decode_times=False) as b:
        same_variables(a, b, RETRIEVED_FIELDS + FLAGS)


def test_own_local_cluster_keeps_no_records_that_grow_with_the_granule(cluster_scratch):
    """The workers of the command's own cluster take no statistical profile
    (a record of every second of work, kept for an hour) and its scheduler
    keeps a short transition log: the settings reach the spawned workers."""
    from ocean_retrieval.granule import connect
    client, cluster, _ = connect(workers=1)
    try:
        profiling = client.run(lambda dask_worker: "profile" in dask_worker.periodic_callbacks)
        assert list(profiling.values()) == [False]
        assert cluster.scheduler.transition_log.maxlen == 1000
    finally:
        client.close()
        cluster.close()


def test_zarr_runs_in_one_process_into_one_path_with_other_variables(scene, tables_dir, tmp_path):
    """A second in-process run into the same Zarr path lays out other arrays
    (those of the ensemble): each worker reads the new layout, not the one it
    kept from the first run."""
    from ocean_retrieval._retrieve import EnsembleSettings
    d, _ = scene
    out = tmp_path / "twice.zarr"
    granule.run(str(d / "in.nc"), str(out), tables_dir=str(tables_dir), workers=0, chunk_rows=9)
    ensemble = EnsembleSettings(3, (0.02,) * 7, (0.001,) * 7, 5)
    granule.run(str(d / "in.nc"), str(out), tables_dir=str(tables_dir), workers=0, chunk_rows=9, ensemble=ensemble)
    with xr.open_zarr(out, decode_times=False) as z, xr.open_dataset(d / "out.nc", decode_times=False) as nc:
        same_variables(nc, z, RETRIEVED_FIELDS + FLAGS)
        assert np.isfinite(z["aot_uncertainty"].values).any()


# ---------------------------------------------------------------------------
# Bad input: one line on standard error, status 2, no output


def set_attr(name, key, value):
    def change(ds):
        ds[name].attrs[key] = value
        return ds
    return change


def drop_attr(name, key):
    def change(ds):
        del ds[name].attrs[key]
        return ds
    return change


def bands(wavelengths):
    def change(ds):
        refl = ds["reflectance"]
        k = len(wavelengths)
        values = np.concatenate([refl.values, refl.values])[:k]
        ds = ds.drop_vars(["reflectance", "wavelength"])
        ds["reflectance"] = (("band", "y", "x"), values, refl.attrs)
        ds = ds.assign_coords(wavelength=("band", np.array(wavelengths, dtype=np.float32),
                                          {"standard_name": "radiation_wavelength", "units": "nm"}))
        return ds
    return change


def narrower_wind(ds):
    u = ds["wind_u"]
    ds = ds.drop_vars("wind_u")
    ds["wind_u"] = (("y", "x2"), u.values[:, :-1], u.attrs)
    return ds


BAD_INPUTS = [
    ("missing variable", drop_attr("solar_zenith", "standard_name"), "standard_name 'solar_zenith_angle'"),
    ("six bands", bands([470, 550, 660, 870, 1240, 1640]), "6 bands"),
    ("eight bands", bands([470, 550, 660, 870, 1240, 1640, 2130, 412]), "8 bands"),
    ("unmatched wavelength", bands([470, 550, 660, 905, 1240, 1640, 2130]), "870 nm band"),
    ("percent", set_attr("reflectance", "units", "%"), "percent"),
    ("shapes", narrower_wind, "shapes do not match"),
]


@pytest.fixture(scope="module")
def demo(scene):
    d, _ = scene
    with xr.open_dataset(d / "in.nc", decode_times=False) as ds:
        return ds.load()


def expect_clean_failure(status, err, directory, what):
    assert status == 2, err
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert what in lines[0], err
    assert lines[0].startswith("ocean-retrieval-granule: ")
    left = sorted(p.name for p in directory.iterdir() if "-tmp." in p.name)
    assert not left, left


@pytest.mark.parametrize("case, change, what", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_granule_is_refused(case, change, what, demo, tables_dir, tmp_path):
    bad = change(demo.copy(deep=True))
    bad.to_netcdf(tmp_path / "bad.nc")
    status, _, err = run_command(tmp_path / "bad.nc", tmp_path / "out.nc", "--tables", tables_dir, "--workers", "0")
    expect_clean_failure(status, err, tmp_path, what)
    assert "bad.nc" in err
    assert not (tmp_path / "out.nc").exists()


def _no_rows(ds):
    return ds.isel(y=slice(0, 0))


def _no_columns(ds):
    return ds.isel(x=slice(0, 0))


def _no_pixels_in_a_list(ds):
    return ds.stack(obs=("y", "x")).reset_index("obs", drop=True).isel(obs=slice(0, 0))


@pytest.mark.parametrize("out", ["out.nc", "out.zarr"])
@pytest.mark.parametrize("empty", [_no_rows, _no_columns, _no_pixels_in_a_list],
                         ids=lambda f: f.__name__.strip("_"))
def test_granule_without_pixels_is_refused(empty, out, demo, tables_dir, tmp_path):
    granule_path = tmp_path / "empty.nc"
    empty(demo).to_netcdf(granule_path)
    status, _, err = run_command(granule_path, tmp_path / out, "--tables", tables_dir, "--workers", "0")
    expect_clean_failure(status, err, tmp_path, "the granule has no pixels")
    assert ": 0)" in err and not (tmp_path / out).exists()


OPTION_ERRORS = [
    (["--workers", "two"], "argument --workers: invalid int value: 'two'"),
    (["--workers", "-1"], "--workers must be 0 or more"),
    (["--chunks", "0"], "--chunks must be 1 or more"),
    (["--bogus"], "unrecognized arguments: --bogus"),
    (["--scheduler", "tcp://127.0.0.1:9", "--workers", "2"], "argument --workers: not allowed with argument --scheduler"),
    (["--tables"], "argument --tables: expected one argument"),
]


@pytest.mark.parametrize("options, what", OPTION_ERRORS, ids=[" ".join(o) for o, _ in OPTION_ERRORS])
def test_option_errors_are_one_line(options, what, tmp_path):
    status, out, err = run_command(tmp_path / "in.nc", tmp_path / "out.nc", *options)
    expect_clean_failure(status, err, tmp_path, what)
    assert out == "" and "usage" not in err and not (tmp_path / "out.nc").exists()


def test_missing_operands_and_a_bad_demo_size_are_one_line(tables_dir, tmp_path):
    for args, what in (([tmp_path / "in.nc"], "INPUT and OUTPUT are needed"),
                       (["--make-demo", tmp_path / "d.nc", "--tables", tables_dir, "--size", "3"], "--size 3"),
                       (["--make-demo", tmp_path / "d.nc", tmp_path / "in.nc"], "--make-demo takes no INPUT")):
        status, _, err = run_command(*args)
        expect_clean_failure(status, err, tmp_path, what)
        assert "usage" not in err and not (tmp_path / "d.nc").exists()


def test_quicklook_of_a_product_with_nothing_retrieved(demo, tables_dir, tmp_path):
    outside = demo.isel(y=slice(0, 1), x=slice(0, 1)).copy(deep=True)
    outside["sensor_zenith"][:] = np.float32(80.0)
    outside.to_netcdf(tmp_path / "outside.nc")
    status, out, err = run_command(tmp_path / "outside.nc", tmp_path / "out.nc", "--tables", tables_dir,
                                   "--workers", "0", "--quicklook", tmp_path / "q.png")
    assert status == 0 and err == "", err
    assert "1 pixels, 0 retrieved" in out
    assert (tmp_path / "q.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_quicklook_failure_is_one_line_and_keeps_the_product(scene, tables_dir, tmp_path, monkeypatch, capsys):
    from ocean_retrieval import plot

    def broken(product, **kwargs):
        raise ValueError("no room\nfor the legend")

    monkeypatch.setattr(plot, "quicklook", broken)
    d, _ = scene
    status = granule.main([str(d / "in.nc"), str(tmp_path / "out.nc"), "--tables", str(tables_dir), "--workers", "0",
                           "--quicklook", str(tmp_path / "q.png")])
    out, err = capsys.readouterr()
    expect_clean_failure(status, err, tmp_path, "q.png: cannot draw the quicklook")
    assert "no room for the legend" in err and "the product is written" in err
    assert out.startswith(f"{tmp_path / 'out.nc'}: {ROWS * COLS} pixels")
    assert not (tmp_path / "q.png").exists()
    with xr.open_dataset(tmp_path / "out.nc", decode_times=False) as a, \
            xr.open_dataset(d / "out.nc", decode_times=False) as b:
        same_variables(a, b, RETRIEVED_FIELDS + FLAGS)


def test_unreadable_and_truncated_inputs_are_refused(scene, tables_dir, tmp_path):
    d, _ = scene
    (tmp_path / "garbage.nc").write_bytes(b"this is not a netCDF file\n" * 100)
    whole = (d / "in.nc").read_bytes()
    (tmp_path / "truncated.nc").write_bytes(whole[: len(whole) // 2])
    (tmp_path / "old.nc").write_bytes(b"an earlier product")
    for name in ("garbage.nc", "truncated.nc", "absent.nc"):
        status, _, err = run_command(tmp_path / name, tmp_path / "old.nc", "--tables", tables_dir, "--workers", "0")
        expect_clean_failure(status, err, tmp_path, name)
        assert (tmp_path / "old.nc").read_bytes() == b"an earlier product"


def test_unwritable_output_and_unreachable_scheduler_are_refused(scene, tables_dir, tmp_path):
    d, _ = scene
    (tmp_path / "a_file").write_text("")
    for out in (tmp_path / "no" / "such" / "dir" / "out.nc", tmp_path / "a_file" / "out.zarr"):
        status, _, err = run_command(d / "in.nc", out, "--tables", tables_dir, "--workers", "0")
        expect_clean_failure(status, err, tmp_path, "cannot write")
    status, _, err = run_command(d / "in.nc", tmp_path / "out.nc", "--tables", tables_dir, "--scheduler",
                                 "tcp://127.0.0.1:9")
    expect_clean_failure(status, err, tmp_path, "cannot reach the scheduler at tcp://127.0.0.1:9")
    assert not (tmp_path / "out.nc").exists()
    status, _, err = run_command(d / "in.nc", tmp_path / "out.txt", "--tables", tables_dir)
    expect_clean_failure(status, err, tmp_path, ".zarr")
    status, _, err = run_command(d / "in.nc", tmp_path / "out.nc", "--tables", tmp_path)
    expect_clean_failure(status, err, tmp_path, "small_v1c1.dat.v6")


def test_list_of_pixels_from_zarr_equals_the_swath(scene, demo, tables_dir, tmp_path):
    """A granule on one pixel dimension (obs), read from Zarr, with the bands
    in another order and the reflectance's band axis last."""
    d, _ = scene
    flat = demo.stack(obs=("y", "x")).reset_index("obs", drop=True)
    order = [3, 0, 6, 1, 5, 2, 4]
    flat = flat.isel(band=order).transpose("obs", "band")
    flat = flat.assign_coords(wavelength=flat["wavelength"] / np.float32(1000))
    flat["wavelength"].attrs.update(standard_name="radiation_wavelength", units="um")
    for name in flat.variables:
        flat[name].encoding = {}
    flat.to_zarr(tmp_path / "list.zarr")
    status, out, err = run_command(tmp_path / "list.zarr", tmp_path / "list.nc", "--tables", tables_dir,
                                   "--workers", "0", "--chunks", "300")
    assert status == 0, err
    with xr.open_dataset(d / "out.nc", decode_times=False) as swath, \
            xr.open_dataset(tmp_path / "list.nc", decode_times=False) as listed:
        assert listed["aot"].dims == ("band", "obs")
        for name in RETRIEVED_FIELDS + FLAGS + ("reflectance", "latitude", "longitude", "scan_time_offset"):
            expected = swath[name].stack(obs=("y", "x")).transpose(..., "obs").values
            assert np.array_equal(bits(listed[name].values), bits(np.ascontiguousarray(expected))), name


def test_coordinates_along_one_pixel_dimension_are_carried(demo, tables_dir, tmp_path):
    ds = demo.drop_vars(["latitude", "longitude"]).assign_coords(
        latitude=("y", demo["latitude"].values[:, 0], {"standard_name": "latitude", "units": "degrees_north"}),
        longitude=("x", demo["longitude"].values[0], {"standard_name": "longitude", "units": "degrees_east"}))
    ds.to_netcdf(tmp_path / "grid.nc")
    for out in ("grid_out.nc", "grid_out.zarr"):
        status, _, err = run_command(tmp_path / "grid.nc", tmp_path / out, "--tables", tables_dir, "--workers", "0")
        assert status == 0, err
        with granule.open_product(tmp_path / out) as product:
            for name, dim in (("latitude", "y"), ("longitude", "x")):
                assert product[name].dims == (dim,)
                assert np.array_equal(product[name].values, ds[name].values), (out, name)


# ---------------------------------------------------------------------------
# Outputs that would destroy something else


def tree_bytes(path):
    """{relative path: bytes} of every file under path (or of path itself)."""
    if path.is_file():
        return {".": path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def _directory_at_quicklook(d, tmp):
    (tmp / "pictures").mkdir()
    (tmp / "pictures" / "keep.png").write_bytes(b"png")
    return [d / "in.nc", tmp / "out.nc", "--quicklook", tmp / "pictures"], tmp / "pictures", "existing directory"


def _input_as_output(d, tmp):
    (tmp / "in.nc").write_bytes((d / "in.nc").read_bytes())
    return [tmp / "in.nc", tmp / "." / "in.nc"], tmp / "in.nc", "is the input"


def _link_to_input_as_output(d, tmp):
    (tmp / "in.nc").write_bytes((d / "in.nc").read_bytes())
    (tmp / "out.nc").symlink_to("in.nc")
    return [tmp / "in.nc", tmp / "out.nc"], tmp / "in.nc", "is the input"


def _input_as_quicklook(d, tmp):
    (tmp / "in.nc").write_bytes((d / "in.nc").read_bytes())
    return [tmp / "in.nc", tmp / "out.nc", "--quicklook", tmp / "in.nc"], tmp / "in.nc", "is the input"


def _zarr_input_as_output(d, tmp):
    with xr.open_dataset(d / "in.nc", decode_times=False) as ds:
        ds.load().to_zarr(tmp / "in.zarr")
    return [tmp / "in.zarr", tmp / "in.zarr"], tmp / "in.zarr", "is the input"


def _output_inside_zarr_input(d, tmp):
    with xr.open_dataset(d / "in.nc", decode_times=False) as ds:
        ds.load().to_zarr(tmp / "in.zarr")
    return [tmp / "in.zarr", tmp / "in.zarr" / "out.nc"], tmp / "in.zarr", "lies inside the input"


# An OUTPUT that is an existing directory, not a Zarr store, gets the product
# inside it under its default name: test_satpy_products.py.
DESTRUCTIVE_OUTPUTS = [_directory_at_quicklook, _input_as_output, _link_to_input_as_output, _input_as_quicklook, _zarr_input_as_output,
                       _output_inside_zarr_input]


@pytest.mark.parametrize("case", DESTRUCTIVE_OUTPUTS, ids=[c.__name__.strip("_") for c in DESTRUCTIVE_OUTPUTS])
def test_outputs_that_would_destroy_other_data_are_refused(case, scene, tables_dir, tmp_path):
    d, _ = scene
    args, kept, what = case(d, tmp_path)
    before = tree_bytes(kept)
    status, _, err = run_command(*args, "--tables", tables_dir, "--workers", "0")
    expect_clean_failure(status, err, tmp_path, what)
    assert tree_bytes(kept) == before


def test_existing_zarr_product_is_replaced_and_a_link_written_through(scene, tables_dir, tmp_path):
    d, _ = scene
    status, _, err = run_command(d / "in.nc", tmp_path / "out.zarr", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    status, _, err = run_command(d / "in.nc", tmp_path / "out.zarr", "--tables", tables_dir, "--workers", "0",
                                 "--chunks", "5")
    assert status == 0, err
    (tmp_path / "target.nc").write_bytes(b"an earlier product")
    (tmp_path / "link.nc").symlink_to("target.nc")
    status, _, err = run_command(d / "in.nc", tmp_path / "link.nc", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    assert (tmp_path / "link.nc").is_symlink()
    with xr.open_dataset(tmp_path / "target.nc", decode_times=False) as a, \
            xr.open_dataset(d / "out.nc", decode_times=False) as b:
        same_variables(a, b, RETRIEVED_FIELDS + FLAGS)
    assert not [p.name for p in tmp_path.iterdir() if "-tmp." in p.name]


def test_demo_granule_as_zarr_holds_the_netcdf_scene(scene, demo, tables_dir, tmp_path):
    status, _, err = run_command("--make-demo", tmp_path / "in.zarr", "--tables", tables_dir,
                                 "--size", f"{ROWS}x{COLS}")
    assert status == 0, err
    with xr.open_zarr(tmp_path / "in.zarr", decode_times=False) as z:
        for name in demo.variables:
            assert np.array_equal(z[name].values, demo[name].values, equal_nan=True), name
