"""retrieve_dataset on numpy and on Dask-chunked inputs, with the threaded
scheduler and with a local cluster of two worker processes."""

import logging
import shutil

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


def check(ds_out, expected):
    fields = ocean_retrieval.result_fields()
    assert list(ds_out.data_vars) == [name for name, _, _ in fields]
    for name, dtype, banded in fields:
        v = ds_out[name]
        assert v.dims == (("y", "x", "band") if banded else ("y", "x")), name
        want = expected[name][:ROWS * COLS].reshape(v.shape)
        assert same_bits(v.values, want), name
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
    assert same_bits(out["aot"].values, direct["aot"]) and same_bits(out["mass"].values, direct["mass"])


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
        # The workers load the tables again from their path: gone, they say which file is missing.
        shutil.rmtree(copy)
        with pytest.raises(ocean_retrieval.TableError) as e:
            ocean_retrieval.retrieve_dataset(ds, tables, threads=1)["aot"].compute()
        assert e.value.kind == "missing" and e.value.file.startswith(str(copy))
