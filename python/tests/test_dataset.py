"""retrieve_dataset on numpy and on Dask-chunked inputs, with the threaded
scheduler and with a local cluster of two worker processes."""

import logging
import os
import shutil
import subprocess

import dask
import dask.array
import numpy as np
import pytest
import xarray as xr

import ocean_retrieval
from conftest import same_bits

BAND_NM = [470, 550, 660, 870, 1240, 1640, 2130]
ROWS, COLS = 48, 50


def granule(observations):
    """The first 2400 test observations as a (y, x) swath, the reflectance
    on (band, y, x), with coordinates."""
    n = ROWS * COLS
    data = {k: (("y", "x"), v[:n].reshape(ROWS, COLS)) for k, v in observations.items() if k != "reflectance"}
    data["reflectance"] = (("band", "y", "x"), np.moveaxis(observations["reflectance"][:n].reshape(ROWS, COLS, 7), -1, 0))
    return xr.Dataset(data, coords={"band": BAND_NM, "y": np.arange(ROWS), "x": np.arange(COLS) * 10})


def filled(expected, f):
    """retrieve's values with NaN where nothing was retrieved, for the
    floats that are only retrieved."""
    want = expected[f.name]
    if f.dtype.kind != "f" or f.name in ("relative_azimuth", "scattering_angle"):
        return want
    retrieved = expected["retrieved"][..., None] if f.banded else expected["retrieved"]
    return np.where(retrieved, want, np.float32(np.nan))


def check(ds_out, expected, names=None):
    fields = [f for f in ocean_retrieval.result_fields() if names is None or f.name in names]
    assert list(ds_out.data_vars) == [f.name for f in fields]
    for f in fields:
        v = ds_out[f.name]
        assert v.dims == (("y", "x", "band") if f.banded else ("y", "x")), f.name
        want = filled(expected, f)[:ROWS * COLS].reshape(v.shape)
        assert same_bits(v.values, want), f.name
        assert v.attrs == f.attrs
    assert list(ds_out["band"].values) == BAND_NM and list(ds_out["x"].values) == list(range(0, 10 * COLS, 10))


def test_numpy_dataset(tables, observations, expected):
    ds = granule(observations)
    check(ocean_retrieval.retrieve_dataset(ds, tables), expected)
    # A variable constant over the swath broadcasts; the band dimension may have another name.
    one_wind = ds.assign(wind_v=xr.DataArray(np.float32(0))).rename({"band": "wavelength"})
    out = ocean_retrieval.retrieve_dataset(one_wind, tables, band_dim="wavelength")
    assert out["aot"].dims == ("y", "x", "wavelength")
    direct = ocean_retrieval.retrieve(tables, *(ds[k].values for k in ocean_retrieval.INPUTS[:5]), np.float32(0),
                                      np.moveaxis(ds["reflectance"].values, 0, -1))
    retrieved = direct["retrieved"]
    assert same_bits(out["aot"].values[retrieved], direct["aot"][retrieved])
    assert same_bits(out["mass"].values[retrieved], direct["mass"][retrieved])
    assert list(out["radiation_wavelength"].values) == BAND_NM and out["radiation_wavelength"].dims == ("wavelength",)


def test_the_dataset_describes_itself(tables, observations, expected, tmp_path):
    out = ocean_retrieval.retrieve_dataset(granule(observations), tables)
    for name, var in out.data_vars.items():  # (the coordinates y and x are the caller's)
        assert var.attrs.get("long_name") and var.attrs.get("units"), name
    wl = out["radiation_wavelength"]
    assert wl.dims == ("band",) and wl.attrs["units"] == "nm" and wl.attrs["standard_name"] == "radiation_wavelength"
    assert out["aot"].attrs["standard_name"] == "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
    codes = out["error_code"].attrs
    assert codes["standard_name"] == "status_flag"
    assert list(codes["flag_values"]) == [-9, -8, -6, 0, 3, 8, 9, 10, 12, 14, 20]
    assert len(codes["flag_meanings"].split()) == 11 and set(np.unique(out["error_code"])) <= set(codes["flag_values"])
    assert out["quality_level"].attrs["flag_meanings"].split()[3] == "high_confidence"
    # Where nothing was retrieved the retrieved values are NaN, not the programs' zeros.
    rejected = ~out["retrieved"].values
    assert rejected.any() and np.isnan(out["tau_small"].values[rejected]).all()
    assert np.isnan(out["fitting_error"].values[rejected]).all()
    assert (out["small_mode"].values[rejected] == 0).all()
    # Written as it is: a netCDF file that the netCDF tools read as CF.
    path = tmp_path / "out.nc"
    out.to_netcdf(path)
    ncdump = shutil.which("ncdump")
    if ncdump is None:
        pytest.skip("ncdump (Debian's netcdf-bin) is not installed")
    header = subprocess.run([ncdump, "-h", str(path)], capture_output=True, text=True, check=True).stdout
    assert 'float tau_small(y, x, band) ;' in header and 'float radiation_wavelength(band) ;' in header
    assert 'tau_small:units = "1" ;' in header and 'radiation_wavelength:units = "nm" ;' in header
    assert 'error_code:flag_meanings = "aot_550_above_5_or_not_a_number' in header
    assert ':Conventions = "CF-1.10" ;' in header
    back = xr.open_dataset(path)
    assert same_bits(back["aot"].values, out["aot"].values)
    back.close()


def test_a_selection_of_quantities_stays_lazy(tables, observations, expected):
    names = ["aot_spread", "error_code"]
    out = ocean_retrieval.retrieve_dataset(granule(observations).chunk({"y": 16}), tables, quantities=iter(names))
    assert isinstance(out["aot_spread"].data, dask.array.Array)
    with dask.config.set(scheduler="threads"):
        check(out.compute(), expected, names)
    one = ocean_retrieval.retrieve_dataset(granule(observations), tables, quantities=["mass"])
    check(one, expected, ["mass"])
    assert "radiation_wavelength" not in one.coords
    with pytest.raises(ValueError, match="unknown output name"):
        ocean_retrieval.retrieve_dataset(granule(observations), tables, quantities=["mass", "tau_small_550"])


def test_dask_dataset_is_lazy_and_runs_on_the_threaded_scheduler(tables, observations, expected):
    ds = granule(observations).chunk({"y": 16, "x": 25, "band": 3})
    out = ocean_retrieval.retrieve_dataset(ds, tables, threads=2)
    assert isinstance(out["aot"].data, dask.array.Array) and isinstance(out["mass_spread"].data, dask.array.Array)
    assert out["aot"].chunks == ((16, 16, 16), (25, 25), (7,))
    with dask.config.set(scheduler="threads", num_workers=4):
        check(out.compute(), expected)


def test_dask_dataset_on_a_local_cluster_of_two_processes(tables_dir, observations, expected, tmp_path):
    distributed = pytest.importorskip("distributed")
    copy = tmp_path / "tables"
    shutil.copytree(tables_dir, copy)
    tables = ocean_retrieval.load_tables(copy)
    ds = granule(observations).chunk({"y": 12})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR, local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        out = ocean_retrieval.retrieve_dataset(ds, tables, threads=1)
        check(out.compute(), expected)
        assert len(client.scheduler_info()["workers"]) == 2
        # The workers load the tables again from their path: replaced by
        # others, they refuse them; gone, they say which file is missing.
        other = tmp_path / "other"
        r = subprocess.run([os.environ["OCEAN_MAKE_TABLES"], "--seed", "2", str(other)], capture_output=True)
        assert r.returncode == 0
        tables.sha256  # the fingerprint of the files as loaded
        shutil.copyfile(other / "small_v1c1.dat.v6", copy / "small_v1c1.dat.v6")
        with pytest.raises(ocean_retrieval.TableError) as e:
            ocean_retrieval.retrieve_dataset(ds, tables, threads=1)["aot"].compute()
        assert e.value.kind == "changed" and "small_v1c1.dat.v6" in str(e.value)
        shutil.rmtree(copy)
        with pytest.raises(ocean_retrieval.TableError) as e:
            ocean_retrieval.retrieve_dataset(ds, tables, threads=1)["aot"].compute()
        assert e.value.kind == "missing" and e.value.file.startswith(str(copy))
