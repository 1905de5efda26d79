"""Bad numeric options of the granule and grid commands refused in one line
naming the option; a long noise ensemble stopped by a signal or a
cancellation within seconds, in ``retrieve`` and in the granule command on
a local cluster and on threads; ``simulate_reflectance`` NaN where its
inputs are."""

import signal
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

import ocean_retrieval
from ocean_retrieval import granule
from ocean_retrieval._errors import RetrievalCancelled
from ocean_retrieval._retrieve import Cancellation, cancelled_by

from conftest import same_bits
from test_granule_hardening import children, command, still_running, temporaries

NOISE = (0.02, 0.001)
ENSEMBLE = ["--ensemble", "4", "--reflectance-noise", "0.02,0.001"]
PLACE = ["--position", "0,0", "--time", "2026-01-02T10:00:00Z"]
#: How long a command or a retrieval may take to end after a signal: a
#: liveness bound with a wide margin (they end in well under a second).
STOP_WITHIN = 30


# ---------------------------------------------------------------------------
# Option errors

OPTION_ERRORS = [
    # granule: the retrieval's options (checked before INPUT is read)
    ("granule", ["--workers", "two"], "argument --workers: invalid int value"),
    ("granule", ["--workers", "nan"], "argument --workers: invalid int value"),
    ("granule", ["--workers", "-1"], "--workers must be 0 or more"),
    ("granule", ["--workers", "99999999999999999999"], "--workers must be at most 1024"),
    ("granule", ["--threads", "0"], "--threads must be 1 or more"),
    ("granule", ["--threads", "1e3"], "argument --threads: invalid int value"),
    ("granule", ["--threads", "99999999999999999999"], "--threads must be at most 1024"),
    ("granule", ["--chunks", "0"], "--chunks must be 1 or more"),
    ("granule", ["--chunks", "inf"], "argument --chunks: invalid int value"),
    ("granule", ["--ensemble", "2147483648", "--reflectance-noise", "0.02,0.001"],
     "--ensemble must be at most 100000, not 2147483648"),
    ("granule", ["--ensemble", "100001", "--reflectance-noise", "0.02,0.001"], "--ensemble must be at most 100000"),
    ("granule", ["--ensemble", "nan", "--reflectance-noise", "0.02,0.001"], "argument --ensemble: invalid int value"),
    ("granule", ["--ensemble", "4", "--reflectance-noise", "1e400,0"],
     "--reflectance-noise 1e400,0: the relative noise must be finite"),
    ("granule", ["--ensemble", "4", "--reflectance-noise", "0.02,1e39"],
     "--reflectance-noise 0.02,1e39: the absolute noise must be finite"),
    ("granule", ["--ensemble", "4", "--reflectance-noise", "nan,0"], "--reflectance-noise nan,0: numbers are needed"),
    ("granule", ["--ensemble", "4", "--reflectance-noise", "0,inf"], "--reflectance-noise 0,inf: numbers are needed"),
    ("granule", [*ENSEMBLE, "--seed", str(2**64)], "--seed must be at most 18446744073709551615"),
    ("granule", [*ENSEMBLE, "--seed", "nan"], "argument --seed: invalid int value"),
    # granule --make-demo
    ("demo", ["--size", "99999999999x99999999999"], "--size 99999999999x99999999999: the demo granule has at most"),
    ("demo", ["--size", "65537x1"], "--size 65537x1: the demo granule has at most 65536 rows and columns"),
    ("demo", ["--size", "32769x32768"], "--size 32769x32768: the demo granule has at most 65536 rows and columns "
                                        "and 1073741824 pixels"),
    ("demo", ["--size", "1e400x2"], "--size 1e400x2: ROWSxCOLS is needed"),
    ("demo", ["--size", "nanx2"], "--size nanx2: ROWSxCOLS is needed"),
    ("demo", ["--seed", "-1"], "--seed must be 0 or more"),
    ("demo", ["--seed", str(2**64)], "--seed must be at most 18446744073709551615"),
    ("demo", ["--position", "nan,0", "--time", "2026"], "--position nan,0: the latitude must be from -90 to 90"),
    ("demo", ["--position", "1e400,0", "--time", "2026"], "--position 1e400,0: the latitude"),
    ("demo", ["--position", "0,inf", "--time", "2026"], "--position 0,inf: the latitude"),
    ("demo", ["--position", "91,0", "--time", "2026"], "--position 91,0: the latitude"),
    ("demo", ["--position", "x,0", "--time", "2026"], "--position x,0: LAT,LON in degrees is needed"),
    ("demo", ["--position", "0,0", "--time", "NaT"], "--time NaT: an ISO 8601 time (UTC) from the year 1678 to 2261"),
    ("demo", ["--position", "0,0", "--time", "99999999999-01-01"], "--time 99999999999-01-01: an ISO 8601 time"),
    ("demo", ["--position", "0,0", "--time", "2262-01-01"], "--time 2262-01-01: an ISO 8601 time"),
    ("demo", ["--position", "0,0", "--time", "2026-01-01T00:00:00+05:00"], "--time 2026-01-01T00:00:00+05:00: "),
    # grid (checked before any PRODUCT is read)
    ("grid", ["--resolution", "nan"], "--resolution nan: the resolution must be a positive number"),
    ("grid", ["--resolution", "1e400"], "--resolution 1e400: the resolution must be a positive number"),
    ("grid", ["--resolution", "1e-400"], "--resolution 1e-400: the resolution must be a positive number"),
    ("grid", ["--resolution", "1e-320"], "--resolution 1e-320: finer than the finest grid"),
    ("grid", ["--resolution", "0.05"], "--resolution 0.05: 25920000 cells over the globe, more than the 6480000"),
    ("grid", ["--resolution", "0.001", "--bounds=0,10,0,10"], "--resolution 0.001: 100000000 cells over the window"),
    ("grid", ["--bounds=0,1e400,0,1"], "--bounds 0,1e400,0,1: LAT0,LAT1,LON0,LON1 in degrees is needed"),
    ("grid", ["--bounds=0,nan,0,1"], "--bounds 0,nan,0,1: LAT0,LAT1,LON0,LON1 in degrees is needed"),
    ("grid", ["--min-quality", "99999999999999999999"], "--min-quality 99999999999999999999: a quality level 0 to 3"),
    ("grid", ["--min-quality", "nan"], "--min-quality nan: an integer is needed"),
    ("grid", ["--workers", "99999999999999999999"], "--workers 99999999999999999999: must be at most 1024"),
    ("grid", ["--workers", "inf"], "--workers inf: an integer is needed"),
    ("grid", ["--chunks", "1e3"], "--chunks 1e3: an integer is needed"),
    ("grid", ["--chunks", "0"], "--chunks 0: must be 1 or more"),
]


def command_line(kind, options, tables_dir, tmp_path):
    """The command of a case: the granule command on an INPUT that does not
    exist, --make-demo, or the grid command on a PRODUCT that does not."""
    if kind == "granule":
        return "ocean-retrieval-granule", command(tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir,
                                                  *options)
    if kind == "demo":
        return "ocean-retrieval-granule", command("--make-demo", tmp_path / "out.nc", "--tables", tables_dir,
                                                  *options)
    return "ocean-retrieval-grid", [sys.executable, "-m", "ocean_retrieval", "grid", str(tmp_path / "in.nc"),
                                    str(tmp_path / "out.nc"), *options]


@pytest.mark.parametrize("kind, options, fragment", OPTION_ERRORS,
                         ids=[f"{kind} {' '.join(options)}" for kind, options, _ in OPTION_ERRORS])
def test_a_bad_numeric_option_is_one_line_naming_it(kind, options, fragment, tables_dir, tmp_path):
    program, args = command_line(kind, options, tables_dir, tmp_path)
    p = subprocess.run(args, capture_output=True, text=True, timeout=300)
    assert p.returncode == 2, p.stderr
    assert p.stdout == ""
    lines = p.stderr.splitlines()
    assert len(lines) == 1, p.stderr  # no traceback, no warning
    assert lines[0].startswith(f"{program}: ") and fragment in lines[0], lines[0]
    assert sorted(q.name for q in tmp_path.iterdir()) == []  # nothing written, no temporary


def test_float32_of_a_decimal_beyond_the_largest_float32_is_infinite():
    from ocean_retrieval.granule.cli import float32_of_decimal
    largest = np.finfo(np.float32).max
    halfway = "340282356779733661637539395458142568448"  # (2 - 2**-24) * 2**127: a tie, to even (2**128)
    below = "340282356779733661637539395458142568447"
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a warning would be a line more on standard error
        assert float32_of_decimal(below) == largest and float32_of_decimal("-" + below) == -largest
        for text, want in ((halfway, np.inf), ("-" + halfway, -np.inf), ("1e39", np.inf), ("1e400", np.inf),
                           ("-1e400", -np.inf), ("1e-400", 0.0)):
            got = float32_of_decimal(text)
            assert got.dtype == np.float32 and got == want, text


# ---------------------------------------------------------------------------
# The ensemble's bound and its interruption

def test_the_ensemble_is_bounded_and_the_bound_documented(tables):
    assert ocean_retrieval.MAX_ENSEMBLE == 100000
    assert "``MAX_ENSEMBLE`` (100,000)" in " ".join(ocean_retrieval.retrieve.__doc__.split())
    args = (tables, 35.5, 330.0, 12.25, 0.0, 6.0, 0.0, np.full(7, 0.05))
    for members in (ocean_retrieval.MAX_ENSEMBLE + 1, 2**31 - 1):
        with pytest.raises(ValueError, match="from 0 to 100000"):
            ocean_retrieval.retrieve(*args, ensemble=members, reflectance_noise=NOISE)
    help_text = subprocess.run(command("--help"), capture_output=True, text=True, timeout=300).stdout
    assert "1 to 100000" in " ".join(help_text.split())


#: n observations that are retrieved: at the largest ensemble, a minute or
#: more of work on two threads.
LONG_ENSEMBLE_INPUTS = """
n = 64
reflectance = ocean_retrieval.simulate_reflectance(tables, 35.5, 330.0, 12.25, 0.0, 6.0, 0.0, 2, 3, 0.6, 0.35)
inputs = (np.full(n, 35.5, dtype=np.float32), 330.0, 12.25, 0.0, 6.0, 0.0, np.broadcast_to(reflectance, (n, 7)))
"""


def long_ensemble_inputs(tables):
    space = {"ocean_retrieval": ocean_retrieval, "np": np, "tables": tables}
    exec(LONG_ENSEMBLE_INPUTS, space)
    return space["inputs"]


INTERRUPTED = textwrap.dedent("""
    import sys
    import numpy as np
    import ocean_retrieval
    tables = ocean_retrieval.load_tables(sys.argv[1])
""") + LONG_ENSEMBLE_INPUTS + textwrap.dedent("""
    assert ocean_retrieval.retrieve(tables, *inputs, quantities=["retrieved"])["retrieved"].all()
    print("ready", flush=True)
    try:
        ocean_retrieval.retrieve(tables, *inputs, threads=2, ensemble=ocean_retrieval.MAX_ENSEMBLE,
                                 reflectance_noise=(0.02, 0.001))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def test_ctrl_c_interrupts_a_long_ensemble_on_every_thread(tables_dir):
    # Each thread is in the ensemble of its first observation (a couple of
    # seconds each) when SIGINT comes; retrieve raises KeyboardInterrupt
    # only once every thread has stopped.
    p = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(tables_dir)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "ready\n", p.stderr.read()
        threading.Event().wait(0.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=STOP_WITHIN)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert p.returncode == 0 and out == "interrupted\n", err


def test_a_cancellation_stops_a_long_ensemble_from_another_thread(tables):
    inputs = long_ensemble_inputs(tables)
    cancellation = Cancellation()
    outcome = []

    def work():
        with cancelled_by(cancellation):
            try:
                outcome.append(ocean_retrieval.retrieve(tables, *inputs, threads=2,
                                                        ensemble=ocean_retrieval.MAX_ENSEMBLE,
                                                        reflectance_noise=NOISE))
            except RetrievalCancelled as exc:
                outcome.append(exc)

    worker = threading.Thread(target=work)
    worker.start()
    threading.Event().wait(0.5)
    cancellation.cancel()
    worker.join(STOP_WITHIN)
    assert not worker.is_alive(), "the retrieval went on after its cancellation"
    assert len(outcome) == 1 and isinstance(outcome[0], RetrievalCancelled), outcome
    # Cancelled before it begins: refused at once. Outside the block, or
    # with a cancellation not set, nothing changes.
    with cancelled_by(cancellation), pytest.raises(RetrievalCancelled, match="cancelled"):
        ocean_retrieval.retrieve(tables, *inputs, ensemble=ocean_retrieval.MAX_ENSEMBLE, reflectance_noise=NOISE)
    few = tuple(np.asarray(a)[:4] if np.ndim(a) else a for a in inputs)
    plain = ocean_retrieval.retrieve(tables, *few, ensemble=300, reflectance_noise=NOISE, seed=5)
    with cancelled_by(Cancellation()):
        watched = ocean_retrieval.retrieve(tables, *few, ensemble=300, reflectance_noise=NOISE, seed=5)
    assert list(watched) == list(plain)
    assert all(same_bits(watched[name], plain[name]) for name in plain)
    assert np.isfinite(plain["aot_uncertainty"]).all()


@pytest.fixture(scope="module")
def long_granule(tables, tmp_path_factory):
    """A granule whose first row is not retrieved (the product's template is
    made at once) and whose other rows, at the largest ensemble, take
    minutes in chunks of a row or more."""
    scene = granule.make_demo_granule(tables, 6, 64, seed=3)
    reflectance = scene["reflectance"].values.copy()
    reflectance[:, 0, :] = np.nan  # (band, y, x): every band of row 0 missing
    scene["reflectance"].values[...] = reflectance
    path = tmp_path_factory.mktemp("long") / "long.nc"
    granule.write_granule(scene, path, chunk_rows=1)
    return path


STOP_CASES = [
    ("SIGTERM, local cluster of 2", signal.SIGTERM, ["--workers", "2", "--chunks", "1"], "out.nc"),
    ("SIGINT, local cluster of 2, Zarr", signal.SIGINT, ["--workers", "2", "--chunks", "1"], "out.zarr"),
    ("SIGTERM, threads", signal.SIGTERM, ["--workers", "0", "--chunks", "5"], "out.nc"),
    ("SIGINT, threads", signal.SIGINT, ["--workers", "0", "--chunks", "5"], "out.nc"),
]


@pytest.mark.parametrize("case, signum, where, output", STOP_CASES, ids=[c[0] for c in STOP_CASES])
def test_a_signal_stops_the_granule_command_in_a_long_ensemble(case, signum, where, output, long_granule,
                                                                tables_dir, tmp_path):
    p = subprocess.Popen(command(long_granule, tmp_path / output, "--tables", tables_dir, *where, "--ensemble",
                                 str(ocean_retrieval.MAX_ENSEMBLE), "--reflectance-noise", "0.02,0.001"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        waited = threading.Event()
        for _ in range(1200):  # the temporary comes once the cluster is up and the template made
            if temporaries(tmp_path) or p.poll() is not None:
                break
            waited.wait(0.1)
        assert temporaries(tmp_path), "the run never wrote its temporary"
        waited.wait(1.5)  # the blocks in their ensembles
        started = children(p.pid)
        assert p.poll() is None, "the run ended before the signal"
        p.send_signal(signum)
        try:
            out, err = p.communicate(timeout=STOP_WITHIN)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running {STOP_WITHIN} s after {signal.Signals(signum).name}")
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert p.returncode == 128 + signum, err
    assert err.splitlines() == [f"ocean-retrieval-granule: stopped by {signal.Signals(signum).name}"], err
    assert out == ""
    assert sorted(q.name for q in tmp_path.iterdir()) == []  # no temporary, no output
    if where[1] == "2":
        assert len(started) >= 2, started  # the cluster's processes
    assert not still_running(started)


# ---------------------------------------------------------------------------
# simulate_reflectance and NaN

SIMULATE_INPUTS = {"solar_zenith": 35.5, "solar_azimuth": 330.0, "view_zenith": 12.25, "view_azimuth": 0.0,
                   "wind_u": 6.0, "wind_v": 2.0, "small_mode_weighting": 0.6, "aot_550": 0.35}


@pytest.mark.parametrize("name", SIMULATE_INPUTS)
def test_simulate_reflectance_is_nan_where_an_input_is(name, tables):
    # Five observations of different thicknesses, the input NaN in the second
    # and the fourth: NaN in every band there, elsewhere the bits of the call
    # without NaN.
    inputs = {key: np.full(5, value, dtype=np.float32) for key, value in SIMULATE_INPUTS.items()}
    inputs["aot_550"] = np.linspace(0.1, 0.9, 5, dtype=np.float32)
    finite = ocean_retrieval.simulate_reflectance(tables, small_mode=2, big_mode=3, **inputs)
    inputs[name][[1, 3]] = np.nan
    with_nan = ocean_retrieval.simulate_reflectance(tables, small_mode=2, big_mode=3, **inputs)
    assert np.isfinite(finite).all()
    assert np.isnan(with_nan[[1, 3]]).all()
    assert same_bits(with_nan[[0, 2, 4]], finite[[0, 2, 4]])
