"""The granule command under signals, with leftovers of earlier runs, with
inputs in the wrong units and with missing geometry: real runs of
python3 -m ocean_retrieval granule in scratch directories."""

import ctypes
import ctypes.util
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule

PROGRAM = "ocean-retrieval-granule"
MARKER = ".ocean_retrieval_granule-tmp."
EARLIER = b"an earlier product, to be kept byte for byte"


def command(*args):
    return [sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args)]


def run_command(*args):
    p = subprocess.run(command(*args), capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr



@pytest.fixture(scope="module")
def big_granule(tables_dir, tmp_path_factory):
    """A granule that takes seconds to retrieve in chunks of 8 rows."""
    path = tmp_path_factory.mktemp("big") / "big.nc"
    status, _, err = run_command("--make-demo", path, "--tables", tables_dir, "--size", "512x512")
    assert status == 0, err
    return path


@pytest.fixture(scope="module")
def demo(tables):
    return granule.make_demo_granule(tables, 32, 40, seed=3)


def temporaries(directory):
    return sorted(p.name for p in directory.iterdir() if MARKER in p.name)


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def still_running(pids, grace=20.0):
    """Those of pids alive after up to grace seconds: multiprocessing's
    resource tracker ends on its own once the command has ended, a moment
    after it."""
    deadline = time.monotonic() + grace
    while True:
        running = [pid for pid in pids if alive(pid)]
        if not running or time.monotonic() > deadline:
            return running
        time.sleep(0.05)


def stop_mid_run(args, directory, signum):
    """Starts the command, sends signum once its temporary exists and a
    little of the granule is done; (status, stdout, stderr, the processes it
    had started)."""
    p = subprocess.Popen(command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not temporaries(directory) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert temporaries(directory), "the run never wrote its temporary"
        time.sleep(0.3)
        started = children(p.pid)
        assert p.poll() is None, "the run ended before the signal"
        p.send_signal(signum)
        out, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    return p.returncode, out, err, started


SIGNAL_CASES = [
    ("SIGTERM, local cluster of 2", signal.SIGTERM, ["--workers", "2"], "out.nc"),
    ("SIGTERM, local cluster, Zarr", signal.SIGTERM, ["--workers", "2"], "out.zarr"),
    ("SIGINT, threads", signal.SIGINT, ["--workers", "0"], "out.nc"),
    ("SIGHUP, threads", signal.SIGHUP, ["--workers", "0"], "out.nc"),
]


@pytest.mark.parametrize("case, signum, where, output", SIGNAL_CASES, ids=[c[0] for c in SIGNAL_CASES])
def test_a_signal_mid_run_removes_the_temporary_and_keeps_the_output(case, signum, where, output, big_granule,
                                                                      tables_dir, tmp_path):
    out = tmp_path / output
    if output.endswith(".nc"):
        out.write_bytes(EARLIER)
    status, stdout, err, started = stop_mid_run(
        [big_granule, out, "--tables", tables_dir, *where, "--chunks", "8"], tmp_path, signum)
    assert status == 128 + signum, err
    assert err.splitlines() == [f"{PROGRAM}: stopped by {signal.Signals(signum).name}"], err  # no leak warnings
    assert stdout == ""
    assert temporaries(tmp_path) == []
    if output.endswith(".nc"):
        assert out.read_bytes() == EARLIER
    else:
        assert not out.exists()
    if where == ["--workers", "2"]:
        assert len(started) >= 2, started  # the workers (and multiprocessing's resource tracker)
    assert not still_running(started)


def test_ctrl_c_to_the_process_group_stops_a_local_cluster_quietly(big_granule, tables_dir, tmp_path):
    # A terminal sends SIGINT to every process of its foreground group: the
    # workers leave the stopping to the command.
    out = tmp_path / "out.nc"
    p = subprocess.Popen(command(big_granule, out, "--tables", tables_dir, "--workers", "2", "--chunks", "8"),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not temporaries(tmp_path) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.3)
        assert p.poll() is None, "the run ended before the signal"
        os.killpg(p.pid, signal.SIGINT)
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    assert p.returncode == 130, err
    assert err.splitlines() == [f"{PROGRAM}: stopped by SIGINT"], err
    assert temporaries(tmp_path) == []


def test_a_signal_cancels_only_this_runs_tasks_on_a_scheduler(big_granule, tables_dir, tmp_path):
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp://", host="127.0.0.1",
                      dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        status, _, err, _ = stop_mid_run(
            [big_granule, tmp_path / "out.nc", "--tables", tables_dir, "--scheduler", cluster.scheduler_address,
             "--chunks", "8"], tmp_path, signal.SIGTERM)
        assert status == 143, err
        assert err.splitlines() == [f"{PROGRAM}: stopped by SIGTERM"], err
        assert temporaries(tmp_path) == []
        deadline = time.monotonic() + 30
        while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0
        assert client.submit(sum, [1, 2]).result() == 3  # the cluster still works


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def test_leftovers_of_this_hosts_dead_processes_are_removed(demo, tables_dir, tmp_path):
    granule.write_granule(demo, tmp_path / "in.nc")
    host, dead = socket.gethostname(), dead_pid()
    planted = {
        f".out.nc{MARKER}{host}.{dead}": False,  # a SIGKILLed run
        f".out.nc{MARKER}{host}.{dead}.old": False,  # its earlier product, renamed aside
        f".q.png{MARKER}{host}.{dead}.png": False,  # its quicklook
        f".out.nc{MARKER}other-{host}.{dead}": True,  # another host's run, perhaps alive
        f".out.nc{MARKER}{host}.{os.getpid()}": True,  # a live process
        f".other.nc{MARKER}{host}.{dead}": True,  # another output's
        f".out.nc{MARKER}{host}.{dead}x": True,  # not a temporary's name
    }
    for name in planted:
        (tmp_path / name).write_bytes(b"leftover")
    zarr_leftover = tmp_path / f".out.zarr{MARKER}{host}.{dead}"
    (zarr_leftover / "aot").mkdir(parents=True)
    status, _, err = run_command(tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir, "--workers", "0",
                                 "--quicklook", tmp_path / "q.png")
    assert status == 0, err
    assert err == ""
    assert {name: (tmp_path / name).exists() for name in planted} == planted
    status, _, err = run_command(tmp_path / "in.nc", tmp_path / "out.zarr", "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    assert not zarr_leftover.exists()


def set_units(ds, name, units):
    ds = ds.copy(deep=False)
    ds[name] = ds[name].copy()
    if units is None:
        ds[name].attrs.pop("units", None)
    else:
        ds[name].attrs["units"] = units
    return ds


ACCEPTED_UNITS = [
    ("solar_zenith", ["degree", "degrees", "Degrees", "arc_degree", "angular_degrees", "arcdeg", "\u00b0"]),
    ("wind_u", ["m s-1", "m/s", "m s^-1", "m.s-1", "m*s-1", "m s**-1", "m\u00b7s-1", "meter second-1",
                "metres/second", "meters per second", "m sec-1", "Meter second-1"]),
]
REFUSED_UNITS = [
    ("solar_zenith", "rad", "solar_zenith_angle 'solar_zenith' has units 'rad'"),
    ("sensor_azimuth", None, "sensor_azimuth_angle 'sensor_azimuth' has no units"),
    ("sensor_zenith", "degrees_north", "units 'degrees_north'"),
    ("solar_azimuth", "deg", "units 'deg'"),
    ("wind_u", "km h-1", "eastward_wind 'wind_u' has units 'km h-1'"),
    ("wind_v", "knots", "northward_wind 'wind_v' has units 'knots'"),
    ("wind_v", "M s-1", "units 'M s-1'"),
    ("wind_u", None, "eastward_wind 'wind_u' has no units"),
]


@pytest.mark.parametrize("name, spellings", ACCEPTED_UNITS)
def test_units_of_degrees_and_metres_per_second_are_read(name, spellings, demo):
    for units in spellings:
        granule.find_inputs(set_units(demo, name, units))


@pytest.mark.parametrize("name, units, what", REFUSED_UNITS, ids=[f"{c[0]} {c[1]}" for c in REFUSED_UNITS])
def test_other_units_are_refused(name, units, what, demo, tables_dir, tmp_path):
    granule.write_granule(set_units(demo, name, units), tmp_path / "in.nc")
    (tmp_path / "out.nc").write_bytes(EARLIER)
    status, stdout, err = run_command(tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir,
                                      "--workers", "0")
    assert status == 2, err
    assert len(err.splitlines()) == 1 and err.startswith(f"{PROGRAM}: ") and what in err, err
    assert stdout == ""
    assert (tmp_path / "out.nc").read_bytes() == EARLIER
    assert temporaries(tmp_path) == []


def udunits():
    """(parse, same unit) from the UDUNITS-2 library, when it is installed."""
    name = ctypes.util.find_library("udunits2")
    if not name:
        pytest.skip("no UDUNITS-2 library")
    lib = ctypes.CDLL(name)
    lib.ut_set_error_message_handler(lib.ut_ignore)
    lib.ut_read_xml.restype = ctypes.c_void_p
    lib.ut_read_xml.argtypes = [ctypes.c_char_p]
    lib.ut_parse.restype = ctypes.c_void_p
    lib.ut_parse.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.ut_compare.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    system = lib.ut_read_xml(None)
    if not system:
        pytest.skip("no UDUNITS-2 database")

    def same(text, reference):
        unit = lib.ut_parse(system, text.encode(), 2)  # UT_UTF8
        return bool(unit) and lib.ut_compare(unit, lib.ut_parse(system, reference.encode(), 2)) == 0
    return same


def test_the_units_read_are_those_udunits_reads_as_degrees_and_metres_per_second(demo):
    # degree_north, degree_east and degree_true are arc degrees to UDUNITS
    # too, but name latitudes, longitudes and bearings: refused here.
    same = udunits()
    for name, spellings in ACCEPTED_UNITS:
        for units in spellings:
            assert same(units, "m/s" if name.startswith("wind") else "arc_degree"), units
    for name, units, _ in REFUSED_UNITS:
        if units not in (None, "degrees_north"):
            assert not same(units, "m/s" if name.startswith("wind") else "arc_degree"), units


def test_reflectance_in_percent_labelled_1_is_warned_about_and_retrieved(demo, tables_dir, tmp_path):
    percent = demo.copy(deep=True)
    percent["reflectance"].values *= np.float32(100)
    granule.write_granule(percent, tmp_path / "in.nc")
    status, stdout, err = run_command(tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir,
                                      "--workers", "0")
    assert status == 0, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{PROGRAM}: warning: ") and "percent" in lines[0], err
    assert stdout.startswith(f"{tmp_path / 'out.nc'}: {32 * 40} pixels")


def summary_missing(stdout):
    return int(stdout.split(" retrieved, ")[1].split(" with missing geometry or wind")[0])


def test_the_summary_counts_pixels_with_missing_geometry_or_wind(demo, tables_dir, tmp_path):
    ds = demo.copy(deep=True)
    ds["wind_u"].values[3, :5] = np.nan
    ds["solar_zenith"].values[3, 2:9] = np.nan  # two of them with the wind missing too
    ds["sensor_azimuth"].values[30, 39] = np.nan
    granule.write_granule(ds, tmp_path / "in.nc")
    status, stdout, err = run_command(tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir,
                                      "--workers", "0", "--chunks", "5")
    assert status == 0, err
    assert summary_missing(stdout) == 9 + 1

    # A chunk missing from a Zarr store reads as the array's fill value.
    for name in ds.variables:
        chunked = ds[name].dims == ("y", "x")
        ds[name].encoding = {"_FillValue": np.float32(np.nan) if name in ("reflectance", "wind_v") else None,
                             **({"chunks": (8, 40)} if chunked else {})}
    ds.to_zarr(tmp_path / "in.zarr", mode="w")
    os.remove(tmp_path / "in.zarr" / "wind_v" / "2.0")  # rows 16-23
    status, stdout, err = run_command(tmp_path / "in.zarr", tmp_path / "out.zarr", "--tables", tables_dir,
                                      "--workers", "0", "--chunks", "5")
    assert status == 0, err
    assert summary_missing(stdout) == 10 + 8 * 40


def test_a_signal_dropped_in_a_finaliser_still_stops_the_run(capsys):
    """A Stopped raised while a finaliser runs is dropped by the interpreter,
    quietly; the run's next step raises it again."""
    from ocean_retrieval._signals import StopSignals, Stopped, raise_if_stopped

    class Finalised:
        def __del__(self):
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(10000):  # the handler runs here, inside the finaliser
                pass

    stop = StopSignals()
    try:
        raise_if_stopped()  # nothing yet
        Finalised()
        with pytest.raises(Stopped) as stopped:
            raise_if_stopped()
        assert stopped.value.signum == signal.SIGTERM
        assert "Exception ignored" not in capsys.readouterr().err
    finally:
        stop.restore()
    raise_if_stopped()  # restored: nothing pending
