"""The granule command with a noise ensemble: the uncertainty variables with
their CF attributes and the settings, the other variables unchanged, the
same bits on a two-process cluster and in other chunks, the quicklook's
uncertainty map, and the options refused."""

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import plot
from ocean_retrieval.granule.cli import float32_of_decimal
from test_granule import ROWS, COLS, bits, expect_clean_failure, run_command, same_variables

ENSEMBLE_VARIABLES = ("aot_uncertainty", "fine_mode_fraction_550_uncertainty", "small_mode_weighting_uncertainty",
                      "pair_agreement", "ensemble_retrieved")
ENSEMBLE = ("--ensemble", "4", "--reflectance-noise", "0.02,0.001", "--seed", "9")


@pytest.fixture(scope="module")
def runs(tables_dir, tmp_path_factory):
    """The demo granule, its plain product and its product with an ensemble."""
    d = tmp_path_factory.mktemp("ensemble")
    status, _, err = run_command("--make-demo", d / "in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}")
    assert status == 0, err
    status, _, err = run_command(d / "in.nc", d / "plain.nc", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    status, _, err = run_command(d / "in.nc", d / "ens.nc", "--tables", tables_dir, "--workers", "0", "--chunks", "7",
                                 *ENSEMBLE, "--quicklook", d / "q.png")
    assert status == 0, err
    return d


def test_product_carries_the_uncertainty_and_its_settings(runs):
    with xr.open_dataset(runs / "ens.nc", decode_times=False) as ens, \
            xr.open_dataset(runs / "plain.nc", decode_times=False) as plain:
        same_variables(ens, plain, list(plain.data_vars))
        assert set(ens.data_vars) == set(plain.data_vars) | set(ENSEMBLE_VARIABLES)
        unc = ens["aot_uncertainty"]
        assert unc.dims == ("band", "y", "x") and unc.dtype == np.float32
        assert unc.attrs["standard_name"].endswith(" standard_error")
        for name in ENSEMBLE_VARIABLES[:3]:
            comment = ens[name].attrs["comment"]
            assert "ensemble of 4" in comment and "r = 0.02 " in comment and "a = 0.001 " in comment, name
            assert "seed 9" in comment and "SplitMix64" in comment
        for name, linked in (("aot", "aot_uncertainty"), ("fine_mode_fraction_550", "fine_mode_fraction_550_uncertainty"),
                             ("small_mode_weighting", "small_mode_weighting_uncertainty")):
            assert ens[name].attrs["ancillary_variables"].split()[0] == linked
        assert ens.attrs["ensemble_members"] == 4 and ens.attrs["ensemble_seed"] == "9"
        assert np.array_equal(ens.attrs["reflectance_noise_relative"], np.full(7, np.float32(0.02)))
        assert np.array_equal(ens.attrs["reflectance_noise_absolute"], np.full(7, np.float32(0.001)))
        assert "--ensemble 4" in ens.attrs["history"]
        retrieved = ens["retrieval_performed"].values == 1
        counted = ens["ensemble_retrieved"].values
        assert np.isnan(counted[~retrieved]).all() and (counted[retrieved] <= 4).all()
        two = counted >= 2
        assert two.sum() > 50
        assert np.isfinite(unc.values[:, two]).all() and np.isnan(unc.values[:, ~two]).all()
        assert float(np.median(unc.values[1][two])) > 0


def test_same_bits_on_a_two_process_cluster_and_with_fourteen_values(runs, tables_dir, tmp_path):
    from distributed import LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      local_directory=str(tmp_path)) as cluster:
        status, _, err = run_command(runs / "in.nc", tmp_path / "cluster.zarr", "--tables", tables_dir,
                                     "--scheduler", cluster.scheduler_address, "--chunks", "5", *ENSEMBLE)
        assert status == 0, err
    fourteen = ",".join(["0.02"] * 7 + ["1e-3"] * 7)
    status, _, err = run_command(runs / "in.nc", tmp_path / "fourteen.nc", "--tables", tables_dir, "--workers", "0",
                                 "--ensemble", "4", "--reflectance-noise", fourteen, "--seed", "9")
    assert status == 0, err
    with xr.open_dataset(runs / "ens.nc", decode_times=False) as ens, \
            xr.open_zarr(tmp_path / "cluster.zarr", decode_times=False) as z, \
            xr.open_dataset(tmp_path / "fourteen.nc", decode_times=False) as f:
        same_variables(ens, z, list(ens.data_vars))
        same_variables(ens, f, list(ens.data_vars))


def test_quicklook_maps_the_uncertainty(runs):
    assert (runs / "q.png").stat().st_size > 0
    with xr.open_dataset(runs / "ens.nc", decode_times=False) as product:
        fig = plot.quicklook(product)
        shown = fig.findobj(lambda a: a.get_gid() == "aot_550_uncertainty")[0]
        assert np.array_equal(bits(np.ma.filled(shown.get_array(), np.nan).astype(np.float32)),
                              bits(product["aot_uncertainty"].values[1]))
        assert fig.findobj(lambda a: a.get_gid() == "pair_agreement")


ENSEMBLE_ERRORS = [
    (["--ensemble", "4"], "no default noise model"),
    (["--reflectance-noise", "0.02,0.001"], "--ensemble N (1 or more) is needed"),
    (["--ensemble", "0", "--reflectance-noise", "0.02,0.001"], "--ensemble must be 1 or more"),
    (["--ensemble", "4", "--reflectance-noise", "0.02"], "REL,ABS or 14 values"),
    (["--ensemble", "4", "--reflectance-noise", "0.02,x"], "numbers are needed"),
    (["--ensemble", "4", "--reflectance-noise=-0.02,0.001"], "0 or more"),
    (["--ensemble", "4", "--reflectance-noise", "0.02,0.001", "--seed", "-1"], "--seed must be 0 or more"),
]


@pytest.mark.parametrize("options, what", ENSEMBLE_ERRORS, ids=[" ".join(o) for o, _ in ENSEMBLE_ERRORS])
def test_ensemble_option_errors_are_one_line(options, what, tmp_path):
    status, out, err = run_command(tmp_path / "in.nc", tmp_path / "out.nc", *options)
    expect_clean_failure(status, err, tmp_path, what)
    assert out == "" and not (tmp_path / "out.nc").exists()


def test_noise_text_is_rounded_once_to_float32():
    # Just above the midpoint of 1 and the next float32: through a float64 it
    # would land on the midpoint and round to even (1).
    above_midpoint = "1.000000059604644775390625000001"
    assert float32_of_decimal(above_midpoint) == np.nextafter(np.float32(1), np.float32(2))
    assert np.float32(float(above_midpoint)) == np.float32(1)
    for text, want in (("0.02", np.float32(0.02)), ("1e-3", np.float32(0.001)), ("0", np.float32(0)),
                       ("1.0000000596046447753906250", np.float32(1))):  # the midpoint itself: to even
        assert float32_of_decimal(text) == want and float32_of_decimal(text).dtype == np.float32, text
