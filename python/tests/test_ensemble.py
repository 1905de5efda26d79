"""The noise ensemble from Python: its keywords, its outputs beside the
unchanged ones, zero noise, the same bits on any threads, layout, chunks,
scheduler and a two-process cluster, and a closure study with
simulate_reflectance and noise of the test's own."""

import logging
import shutil

import dask
import numpy as np
import pytest
import xarray as xr

import ocean_retrieval
from conftest import assert_same_results, same_bits

NOISE = (0.02, 0.001)
N = 600  # observations of the determinism tests


def first(observations, n=N):
    return {k: v[:n] for k, v in observations.items()}


@pytest.fixture(scope="module")
def with_ensemble(tables, observations):
    return ocean_retrieval.retrieve(tables, **first(observations), ensemble=5, reflectance_noise=NOISE, seed=3)


def ensemble_part(results):
    return {name: results[name] for name in ocean_retrieval.ENSEMBLE_OUTPUTS}


@pytest.mark.parametrize("kwargs, message", [
    ({"ensemble": 4}, "no default noise model"),
    ({"reflectance_noise": NOISE}, "ensemble is 0"),
    ({"ensemble": -1, "reflectance_noise": NOISE}, "ensemble must be"),
    ({"ensemble": True, "reflectance_noise": NOISE}, "ensemble must be"),
    ({"ensemble": 2.0, "reflectance_noise": NOISE}, "ensemble must be"),
    ({"ensemble": 4, "reflectance_noise": 0.02}, "pair"),
    ({"ensemble": 4, "reflectance_noise": (0.02, 0.0, 0.0)}, "pair"),
    ({"ensemble": 4, "reflectance_noise": (-0.02, 0.0)}, "0 or more"),
    ({"ensemble": 4, "reflectance_noise": (0.02, float("nan"))}, "finite"),
    ({"ensemble": 4, "reflectance_noise": ([0.02] * 6, 0.0)}, "7 numbers"),
    ({"ensemble": 4, "reflectance_noise": ("0.02", 0.0)}, "a number"),
    ({"ensemble": 4, "reflectance_noise": NOISE, "seed": -1}, "seed"),
    ({"ensemble": 4, "reflectance_noise": NOISE, "seed": 2**64}, "seed"),
    ({"quantities": ["aot", "aot_uncertainty"]}, "noise ensemble"),
])
def test_keywords_refused(tables, observations, kwargs, message):
    for call in (lambda: ocean_retrieval.retrieve(tables, **first(observations, 3), **kwargs),
                 lambda: ocean_retrieval.retrieve_dataset(granule(observations, 1, 3), tables, **kwargs)):
        with pytest.raises(ValueError, match=message):
            call()


def test_outputs_beside_the_unchanged_ones(observations, expected, with_ensemble):
    plain = {k: v[:N] for k, v in expected.items()}
    assert list(with_ensemble) == list(plain) + list(ocean_retrieval.ENSEMBLE_OUTPUTS)
    assert ocean_retrieval.ENSEMBLE_OUTPUTS == ("aot_uncertainty", "fmf_550_uncertainty",
                                                "small_mode_weighting_uncertainty", "pair_agreement",
                                                "ensemble_retrieved")
    for name in plain:
        assert same_bits(with_ensemble[name], plain[name]), name
    fields = {f.name: f for f in ocean_retrieval.result_fields(ensemble=True)}
    assert not set(ocean_retrieval.ENSEMBLE_OUTPUTS) & {f.name for f in ocean_retrieval.result_fields()}
    for name in ocean_retrieval.ENSEMBLE_OUTPUTS:
        f = fields[name]
        assert with_ensemble[name].dtype == f.dtype and with_ensemble[name].shape == ((N, 7) if f.banded else (N,))
        assert f"``{name}`` ({f.dtype}" in ocean_retrieval.retrieve.__doc__
    assert "standard_error" in fields["aot_uncertainty"].attrs["standard_name"]
    # Where nothing was retrieved: no members, NaN; where two or more counted, numbers.
    rejected = ~with_ensemble["retrieved"]
    assert (with_ensemble["ensemble_retrieved"][rejected] == 0).all()
    assert np.isnan(with_ensemble["aot_uncertainty"][rejected]).all()
    two = with_ensemble["ensemble_retrieved"] >= 2
    assert two.sum() > 100
    for name in ("aot_uncertainty", "fmf_550_uncertainty", "small_mode_weighting_uncertainty", "pair_agreement"):
        assert np.isfinite(with_ensemble[name][two]).all() and np.isnan(with_ensemble[name][~two]).all(), name
    agreement = with_ensemble["pair_agreement"][two]
    assert ((agreement >= 0) & (agreement <= 1)).all()


def test_zero_noise_zero_uncertainty(tables, observations):
    res = ocean_retrieval.retrieve(tables, **first(observations), ensemble=3, reflectance_noise=(0, 0))
    counted = res["retrieved"] & np.isin(res["error_code"], (0, 8))
    assert counted.sum() > 100
    assert (res["ensemble_retrieved"][counted] == 3).all() and (res["ensemble_retrieved"][~counted] == 0).all()
    for name in ("aot_uncertainty", "fmf_550_uncertainty", "small_mode_weighting_uncertainty"):
        assert (res[name][counted] == 0).all(), name
    assert (res["pair_agreement"][counted] == 1).all()


def test_noise_per_band_and_seeds(tables, observations, with_ensemble):
    obs = first(observations)
    seven = ocean_retrieval.retrieve(tables, **obs, ensemble=5, reflectance_noise=([0.02] * 7, np.full(7, 0.001)),
                                     seed=3)
    assert_same_results(seven, with_ensemble)
    other = ocean_retrieval.retrieve(tables, **obs, ensemble=5, reflectance_noise=NOISE, seed=4)
    two = with_ensemble["ensemble_retrieved"] >= 2
    assert (other["aot_uncertainty"][two, 1] != with_ensemble["aot_uncertainty"][two, 1]).mean() > 0.9
    # Noise in one band only: it alone moves the members.
    only = ocean_retrieval.retrieve(tables, **obs, ensemble=5, reflectance_noise=([0, 0, 0, 0.05, 0, 0, 0], 0),
                                    quantities=["aot_uncertainty"])["aot_uncertainty"]
    assert np.nanmedian(only[:, 1]) > 0


def test_same_bits_whatever_threads_and_place(tables, observations, with_ensemble):
    obs = first(observations)
    want = ensemble_part(with_ensemble)
    kw = {"ensemble": 5, "reflectance_noise": NOISE, "seed": 3}
    for threads in (1, 4):
        got = ocean_retrieval.retrieve(tables, **obs, threads=threads, quantities=list(want), **kw)
        assert_same_results(got, want)
    # Reversed, as a Fortran-ordered 2-D block, and each pixel placed at
    # another position of a larger granule.
    rev = {k: v[::-1] for k, v in obs.items()}
    got = ocean_retrieval.retrieve(tables, **rev, **kw)
    for name in want:
        assert same_bits(got[name][::-1], want[name]), name
    grid = {k: np.asfortranarray(v.reshape(20, 30, *v.shape[1:])) for k, v in obs.items()}
    got = ocean_retrieval.retrieve(tables, **grid, **kw)
    for name in want:
        assert same_bits(got[name].reshape(want[name].shape), want[name]), name
    shift = 137
    placed = {k: np.concatenate([observations[k][N:N + shift], v, observations[k][:50]]) for k, v in obs.items()}
    got = ocean_retrieval.retrieve(tables, **placed, **kw)
    for name in want:
        assert same_bits(got[name][shift:shift + N], want[name]), name


def granule(observations, rows=20, cols=30):
    n = rows * cols
    data = {k: (("y", "x"), v[:n].reshape(rows, cols)) for k, v in observations.items() if k != "reflectance"}
    data["reflectance"] = (("band", "y", "x"),
                           np.moveaxis(observations["reflectance"][:n].reshape(rows, cols, 7), -1, 0))
    return xr.Dataset(data, coords={"band": [470, 550, 660, 870, 1240, 1640, 2130]})


def check_dataset(out, with_ensemble):
    for name, want in ensemble_part(with_ensemble).items():
        v = out[name]
        assert v.dims == (("y", "x", "band") if want.ndim == 2 else ("y", "x")), name
        assert same_bits(v.values, want.reshape(v.shape)), name
    assert same_bits(out["aot"].values, np.where(with_ensemble["retrieved"][:, None], with_ensemble["aot"],
                                                 np.float32(np.nan)).reshape(out["aot"].shape))


def test_dataset_chunks_and_threaded_scheduler(tables, observations, with_ensemble, tmp_path):
    ds = granule(observations)
    out = ocean_retrieval.retrieve_dataset(ds, tables, ensemble=5, reflectance_noise=NOISE, seed=3)
    check_dataset(out, with_ensemble)
    assert out["aot"].attrs["ancillary_variables"] == "aot_uncertainty"
    assert out.attrs["ensemble_members"] == 5 and out.attrs["ensemble_seed"] == "3"
    assert same_bits(out.attrs["reflectance_noise_relative"], np.full(7, 0.02, dtype=np.float32))
    out.to_netcdf(tmp_path / "ensemble.nc")
    back = xr.open_dataset(tmp_path / "ensemble.nc")
    assert same_bits(back["aot_uncertainty"].values, out["aot_uncertainty"].values)
    for chunks in ({"y": 7, "x": 11}, {"y": 20, "x": 4}):
        lazy = ocean_retrieval.retrieve_dataset(ds.chunk(chunks), tables, threads=2, ensemble=5,
                                                reflectance_noise=NOISE, seed=3)
        with dask.config.set(scheduler="threads", num_workers=3):
            check_dataset(lazy.compute(), with_ensemble)


def test_dataset_on_a_local_cluster_of_two_processes(tables_dir, observations, with_ensemble, tmp_path):
    distributed = pytest.importorskip("distributed")
    copy = tmp_path / "tables"
    shutil.copytree(tables_dir, copy)
    tables = ocean_retrieval.load_tables(copy)
    ds = granule(observations).chunk({"y": 6})
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR, local_directory=str(tmp_path)) as cluster, \
            distributed.Client(cluster) as client:
        out = ocean_retrieval.retrieve_dataset(ds, tables, threads=1, ensemble=5, reflectance_noise=NOISE, seed=3)
        check_dataset(out.compute(), with_ensemble)
        assert len(client.scheduler_info()["workers"]) == 2


def test_simulate_reflectance_broadcasts_and_retrieves_back(tables, tables_dir):
    sza = np.array([[35.5], [12.5]], dtype=np.float32)  # (2, 1) against three mixtures
    spectra = ocean_retrieval.simulate_reflectance(tables, sza, 330.0, 12.25, 0.0, 6.0, 0.0, [2, 4, 1], [3, 1, 5],
                                                   [0.6, 0.2, 0.8], [0.35, 1.4, 0.15])
    assert spectra.shape == (2, 3, 7) and spectra.dtype == np.float32
    # The demo's helper (tables loaded from their directory) gives the same bits.
    flat = [np.full(6, v, dtype=np.float32) for v in (0, 330.0, 12.25, 0.0, 6.0, 0.0)]
    flat[0] = np.repeat(sza.ravel(), 3)
    helper = ocean_retrieval._core.simulate_reflectance(
        str(tables_dir).encode(), *flat, np.tile(np.int32([2, 4, 1]), 2), np.tile(np.int32([3, 1, 5]), 2),
        np.tile(np.float32([0.6, 0.2, 0.8]), 2), np.tile(np.float32([0.35, 1.4, 0.15]), 2))
    assert same_bits(spectra.reshape(6, 7), helper)
    res = ocean_retrieval.retrieve(tables, sza, 330.0, 12.25, 0.0, 6.0, 0.0, spectra)
    assert (res["error_code"] == 0).all()
    assert (res["small_mode"][0] == [2, 4, 1]).all() and (res["big_mode"][0] == [7, 5, 9]).all()
    assert np.isnan(ocean_retrieval.simulate_reflectance(tables, 90.0, 330.0, 12.0, 0.0, 6.0, 0.0, 1, 1, 0.5,
                                                         0.2)).all()
    for bad in ({"small_mode": 0}, {"big_mode": 6}):
        args = {"small_mode": 1, "big_mode": 1, **bad}
        with pytest.raises(ValueError, match="from 1 to"):
            ocean_retrieval.simulate_reflectance(tables, 30.0, 330.0, 12.0, 0.0, 6.0, 0.0, args["small_mode"],
                                                 args["big_mode"], 0.5, 0.2)


def test_closure_the_uncertainty_is_the_spread_of_noisy_copies(tables):
    """A known truth, 1500 copies with noise from numpy's PCG64 (not the
    library's generator): the spread of their retrieved 0.55 um thickness
    against the root mean square of the ensemble uncertainty of 40 copies
    of 48 members. The standard error of a standard deviation from n values
    is about 1/sqrt(2 n): 1.8 % for the copies, 1.5 % for the 1920 members,
    with the copies' own scatter of sensitivity a few %; 15 % is about five
    of the combined errors."""
    rel, ab = 0.02, 0.001
    truth = ocean_retrieval.simulate_reflectance(tables, 35.5, 330.0, 12.25, 0.0, 6.0, 0.0, 2, 3, 0.6, 0.35)
    rng = np.random.default_rng(7)
    sigma = np.sqrt((rel * truth.astype(np.float64)) ** 2 + ab ** 2)
    copies = (truth + sigma * rng.standard_normal((1500, 7))).astype(np.float32)
    geometry = dict(solar_zenith=35.5, solar_azimuth=330.0, view_zenith=12.25, view_azimuth=0.0, wind_u=6.0,
                    wind_v=0.0)
    plain = ocean_retrieval.retrieve(tables, **geometry, reflectance=copies, quantities=["aot", "error_code"])
    ok = np.isin(plain["error_code"], (0, 8))
    assert ok.mean() > 0.9
    spread = plain["aot"][ok, 1].astype(np.float64).std(ddof=1)
    ens = ocean_retrieval.retrieve(tables, **geometry, reflectance=copies[:40], ensemble=48,
                                   reflectance_noise=(rel, ab), quantities=["aot_uncertainty"])["aot_uncertainty"]
    estimate = np.sqrt(np.nanmean(ens[:, 1].astype(np.float64) ** 2))
    print(f"closure: spread {spread:.5f}, ensemble {estimate:.5f}")
    assert estimate / spread == pytest.approx(1.0, abs=0.15)
