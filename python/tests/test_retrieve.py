"""retrieve and read_observations against the batch program, bit for bit."""

import math
import os
import signal
import threading
import time

import numpy as np
import pytest

import ocean_retrieval
from conftest import assert_same_results, same_bits

ALL_CODES = {-9, -8, -6, 0, 3, 8, 10, 12, 14, 20}


def fixed(v, width, decimals):
    """The result file's fixed-point field: correctly rounded from the binary
    value, NaN/Inf spelt out, asterisks when too wide."""
    v = float(v)
    if math.isnan(v):
        text = "NaN"
    elif math.isinf(v):
        text = "Inf" if v > 0 else "-Inf"
    else:
        text = f"{v:.{decimals}f}"
    return text.rjust(width) if len(text) <= width else "*" * width


def integer(v, width):
    text = str(int(v))
    return text.rjust(width) if len(text) <= width else "*" * width


def result_line(obs, res, i):
    fields = [fixed(obs["solar_zenith"][i], 7, 2), fixed(obs["view_zenith"][i], 7, 2),
              fixed(res["relative_azimuth"][i], 7, 2), fixed(res["scattering_angle"][i], 7, 2)]
    fields += [fixed(t, 7, 4) for t in res["aot"][i]]
    fields += [integer(res["small_mode"][i], 1), integer(res["big_mode"][i], 1),
               fixed(res["small_mode_weighting"][i], 7, 4), fixed(res["fitting_error"][i], 7, 4),
               integer(res["error_code"][i], 3), integer(res["quality_level"][i], 3)]
    return ",".join(fields)


BAND_SUFFIXES = ("470", "550", "660", "870", "1240", "1640", "2140")
BANDED = ("tau_small", "tau_big", "asym", "backscatt", "refflux", "transflux", "ref", "ref_sdev")
SCALARS = ("mass", "ccn", "ang_550_870", "ang_870_2140", "fmf_550", "cloud_frac", "n_obs_550", "q_fit", "reff")
KEYS = ["aot", "small_mode", "big_mode", "small_mode_weighting", "fitting_error", "error_code", "quality_level",
        "retrieved", "low_signal_notice", "good_solutions", "model_reflectance", "aot_spread", "relative_azimuth",
        "scattering_angle",
        "tau_small", "tau_small_spread", "tau_big", "tau_big_spread", "mass", "mass_spread", "ccn", "ccn_spread",
        "asym", "asym_spread", "backscatt", "backscatt_spread", "ang_550_870", "ang_550_870_spread",
        "ang_870_2140", "ang_870_2140_spread", "refflux", "refflux_spread", "transflux", "transflux_spread",
        "fmf_550", "fmf_550_spread", "cloud_frac", "cloud_frac_spread", "n_obs_550", "n_obs_550_spread",
        "ref", "ref_spread", "ref_sdev", "ref_sdev_spread", "q_fit", "q_fit_spread", "reff", "reff_spread"]


def test_retrieve_gives_the_batch_programs_results(observations, batch, expected):
    res = expected
    n = len(observations["solar_zenith"])
    assert len(batch.lines) == n > 2000
    assert set(np.unique(res["error_code"]).tolist()) == ALL_CODES
    assert res["low_signal_notice"].any() and res["retrieved"].any() and not res["retrieved"].all()
    for i in range(n):
        assert result_line(observations, res, i) == batch.lines[i], f"observation {i}"
    # Every other reported quantity, bit for bit: the per-band columns of a
    # group as one array with the bands last, the others under their names.
    assert len(batch.names) == 65
    covered = set()
    for name in BANDED:
        columns = [f"{name.upper()}_{s}" for s in BAND_SUFFIXES]
        assert same_bits(res[name], np.stack([batch.columns[c] for c in columns], axis=-1)), name
        covered.update(columns)
    for name in SCALARS:
        assert same_bits(res[name], batch.columns[name.upper()]), name
        covered.add(name.upper())
    assert covered == set(batch.names)


def test_result_fields_and_their_shapes(observations, expected):
    fields = ocean_retrieval.result_fields()
    assert [f.name for f in fields] == KEYS == list(expected)
    n = len(observations["solar_zenith"])
    banded = {"aot", "model_reflectance", "aot_spread"} | set(BANDED) | {name + "_spread" for name in BANDED}
    for f in fields:
        assert f.banded == (f.name in banded), f.name
        assert expected[f.name].dtype == f.dtype and expected[f.name].shape == ((n, 7) if f.banded else (n,))
        assert f.attrs["long_name"] and f.attrs["units"], f.name
        assert f"``{f.name}`` ({f.dtype}" in ocean_retrieval.retrieve.__doc__
    # Nothing retrieved: zeros, and NaN for the spreads and the model spectrum.
    rejected = ~expected["retrieved"]
    assert (expected["aot"][rejected] == 0).all() and (expected["tau_small"][rejected] == 0).all()
    assert np.isnan(expected["model_reflectance"][rejected]).all()
    assert np.isnan(expected["aot_spread"][rejected]).all() and np.isnan(expected["mass_spread"][rejected]).all()
    # Spreads are there where at least two solutions are good.
    two = expected["good_solutions"] >= 2
    for name in ("aot_spread", "tau_big_spread", "reff_spread"):
        assert (~np.isnan(expected[name][two])).all() and np.isnan(expected[name][~two]).all(), name


@pytest.mark.parametrize("quantities", [
    ["mass"],
    ("aot_spread",),
    ["error_code", "tau_small"],           # no spread: none computed
    ["model_reflectance", "retrieved"],
    iter(["reff_spread", "aot", "reff_spread"]),  # any iterable; order and repeats do not matter
    [k for k in KEYS if k.endswith("_spread")],
])
def test_a_selection_gives_those_outputs_of_the_full_call(tables, observations, expected, quantities):
    quantities = list(quantities)
    got = ocean_retrieval.retrieve(tables, **observations, quantities=quantities, threads=3)
    assert list(got) == [k for k in KEYS if k in quantities]
    for name in got:
        assert same_bits(got[name], expected[name]), name


@pytest.mark.parametrize("quantities, message", [
    ("aot", "not the string 'aot'"),
    ([], "names no output"),
    (["aot", "tau_small_550"], "unknown output name(s) 'tau_small_550'; the outputs are aot, small_mode"),
    ([1], "unknown output name(s) 1"),
    (5, "not int"),
])
def test_a_bad_selection_is_a_value_error(tables, observations, quantities, message):
    with pytest.raises(ValueError) as e:
        ocean_retrieval.retrieve(tables, **observations, quantities=quantities)
    assert message in str(e.value)


def test_masked_inputs_are_missing(tables, observations, expected):
    n = 64
    obs = {k: v[:n] for k, v in observations.items()}
    retrieved = np.flatnonzero(expected["retrieved"][:n])
    i, j = retrieved[:2]
    refl_mask = np.zeros((n, 7), dtype=bool)
    refl_mask[i, 1] = True
    angle_mask = np.zeros(n, dtype=bool)
    angle_mask[j] = True
    masked = dict(obs, reflectance=np.ma.array(obs["reflectance"], mask=refl_mask),
                  view_zenith=np.ma.array(obs["view_zenith"].astype(np.float64), mask=angle_mask),
                  wind_u=np.ma.array(obs["wind_u"]))  # no mask at all
    got = ocean_retrieval.retrieve(tables, **masked)
    marked = {k: v.copy() for k, v in obs.items()}
    marked["reflectance"][i, 1] = 99999
    marked["view_zenith"][j] = np.nan
    assert_same_results(got, ocean_retrieval.retrieve(tables, **marked))
    assert not got["retrieved"][i] and not got["retrieved"][j]  # both retrieved unmasked
    others = np.setdiff1d(np.arange(n), [i, j])
    assert same_bits(got["aot"][others], expected["aot"][others])
    # The masked arrays are not changed.
    assert same_bits(masked["reflectance"].data, obs["reflectance"]) and masked["reflectance"].mask[i, 1]


def test_read_observations_rounds_each_decimal_once(observation_file, observations):
    # Some reflectances are written as long decimals just above the midpoint
    # of two floats: through float64 they round to the float below.
    lines = observation_file.read_text().splitlines()[1:]
    via_double = np.array([[float(x) for x in line.split(",")] for line in lines], dtype=np.float64)
    with np.errstate(over="ignore"):  # 1e60 is infinite in either way
        rounded_twice = via_double.astype(np.float32)
    direct = np.column_stack([observations[k] for k in ocean_retrieval.INPUTS[:-1]] + [observations["reflectance"]])
    differ = rounded_twice != direct
    assert differ.any()
    assert (np.nextafter(rounded_twice[differ], np.float32(np.inf)) == direct[differ]).all()
    long_tokens = np.array([[len(x.strip()) > 30 for x in line.split(",")] for line in lines])
    assert (differ == long_tokens).all()


def test_results_do_not_depend_on_threads_layout_or_dtype(tables, observations, expected):
    obs = observations
    for threads in (1, 3):
        assert_same_results(ocean_retrieval.retrieve(tables, **obs, threads=threads), expected)
    # A 2-D block of the first 2400, in Fortran order and reversed views;
    # float64 and float16-free conversions of the same floats.
    m = 2400
    grid = {k: v[:m].reshape(48, 50, *v.shape[1:]) for k, v in obs.items()}
    strided = {k: np.asfortranarray(v) for k, v in grid.items()}
    strided["wind_u"] = grid["wind_u"].astype(np.float64)
    strided["reflectance"] = np.ascontiguousarray(grid["reflectance"][:, :, ::-1])[:, :, ::-1]
    got = ocean_retrieval.retrieve(tables, **strided)
    for f in ocean_retrieval.result_fields():
        assert same_bits(got[f.name], expected[f.name][:m].reshape(got[f.name].shape)), f.name
        assert got[f.name].shape == ((48, 50, 7) if f.banded else (48, 50))


def test_inputs_broadcast(tables, observations, expected):
    i = 7  # one observation against several winds and reflectances
    one = {k: v[i] for k, v in observations.items()}
    winds = np.array([[0.0], [3.0], [one["wind_u"]]], dtype=np.float32)  # (3, 1)
    refl = np.stack([one["reflectance"], observations["reflectance"][i + 1]])  # (2, 7)
    got = ocean_retrieval.retrieve(tables, one["solar_zenith"], one["solar_azimuth"], one["view_zenith"],
                                   one["view_azimuth"], winds, one["wind_v"], refl)
    assert got["aot"].shape == (3, 2, 7) and got["error_code"].shape == (3, 2)
    for name in expected:
        assert same_bits(got[name][2, 0], expected[name][i]), name
    # Python scalars and lists: a 0-d result.
    scalar = ocean_retrieval.retrieve(tables, float(one["solar_zenith"]), one["solar_azimuth"], one["view_zenith"],
                                      one["view_azimuth"], one["wind_u"], one["wind_v"], one["reflectance"].tolist())
    assert scalar["error_code"].shape == () and scalar["aot"].shape == (7,)
    assert same_bits(scalar["aot"], expected["aot"][i])
    empty = ocean_retrieval.retrieve(tables, [], [], [], [], [], [], np.zeros((0, 7)))
    assert empty["aot"].shape == (0, 7) and empty["mass"].shape == (0,)


def test_non_finite_inputs_give_a_result(tables, observations, expected):
    obs = {k: v[:8].copy() for k, v in observations.items()}
    obs["solar_zenith"][0] = np.nan
    obs["view_azimuth"][1] = np.inf
    obs["wind_u"][2] = -np.inf
    obs["reflectance"][3, 3] = np.nan
    obs["reflectance"][4, :] = np.nan
    got = ocean_retrieval.retrieve(tables, **obs)
    assert set(got["error_code"].tolist()) <= ALL_CODES | {9}
    for name in expected:  # the others untouched
        assert same_bits(got[name][5:], expected[name][5:8]), name
    # The same non-finite floats always give the same result.
    assert_same_results(ocean_retrieval.retrieve(tables, **obs, threads=1), got)


class Interrupted(Exception):
    pass


def test_a_long_retrieval_stops_at_ctrl_c(tables, observations):
    # About 100,000 observations on one thread: seconds of work, stopped by
    # a SIGINT a fifth of a second in (the retrieval looks for signals now
    # and then) with the exception of the signal's handler.
    big = {k: np.concatenate([v] * 40) for k, v in observations.items()}

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    returned = False
    try:
        timer.start()
        with pytest.raises(Interrupted):
            ocean_retrieval.retrieve(tables, **big, threads=1)
            returned = True
            time.sleep(30)  # a signal that comes late ends this
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert not returned
