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


def test_retrieve_gives_the_batch_programs_results(observations, batch, expected):
    res = expected
    n = len(observations["solar_zenith"])
    assert len(batch.lines) == n > 2000
    assert set(np.unique(res["error_code"]).tolist()) == ALL_CODES
    assert res["low_signal_notice"].any() and res["retrieved"].any() and not res["retrieved"].all()
    for i in range(n):
        assert result_line(observations, res, i) == batch.lines[i], f"observation {i}"
    # Every other reported quantity, bit for bit, under its lower-case name.
    assert len(batch.names) == 65
    for name in batch.names:
        assert same_bits(res[name.lower()], batch.columns[name]), name


def test_result_fields_and_their_shapes(observations, batch, expected):
    fields = ocean_retrieval.result_fields()
    names = [name for name, _, _ in fields]
    assert names[:14] == ["aot", "small_mode", "big_mode", "small_mode_weighting", "fitting_error", "error_code",
                          "quality_level", "retrieved", "low_signal_notice", "good_solutions", "model_reflectance",
                          "aot_spread", "relative_azimuth", "scattering_angle"]
    rest = names[14:]
    assert rest[0::2] == [name.lower() for name in batch.names]
    assert rest[1::2] == [name + "_spread" for name in rest[0::2]]
    assert list(expected) == names
    n = len(observations["solar_zenith"])
    for name, dtype, banded in fields:
        assert expected[name].dtype == dtype and expected[name].shape == ((n, 7) if banded else (n,)), name
    # Nothing retrieved: zeros, and NaN for the spreads and the model spectrum.
    rejected = ~expected["retrieved"]
    assert (expected["aot"][rejected] == 0).all() and (expected["tau_small_550"][rejected] == 0).all()
    assert np.isnan(expected["model_reflectance"][rejected]).all()
    assert np.isnan(expected["aot_spread"][rejected]).all() and np.isnan(expected["mass_spread"][rejected]).all()
    # Spreads are there where at least two solutions are good.
    two = expected["good_solutions"] >= 2
    assert (~np.isnan(expected["aot_spread"][two])).all() and np.isnan(expected["aot_spread"][~two]).all()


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
    for name, dtype, banded in ocean_retrieval.result_fields():
        assert same_bits(got[name], expected[name][:m].reshape(got[name].shape)), name
        assert got[name].shape == ((48, 50, 7) if banded else (48, 50))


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
