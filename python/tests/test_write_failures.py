"""The granule and grid commands when their outputs cannot be written (a
full file system) and when the cluster's scheduler is lost mid-run: real
runs of python3 -m ocean_retrieval granule|grid, each ending in its one
line."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

PROGRAMS = {"granule": "ocean-retrieval-granule", "grid": "ocean-retrieval-grid"}
MARKER = ".ocean_retrieval_granule-tmp."
EARLIER = b"an earlier output, to be kept byte for byte"
NO_SPACE = "No space left on device"
#: Bytes left free on the full file system where a case fills it first.
LITTLE = 40 << 10


def command(which, *args):
    return [sys.executable, "-m", "ocean_retrieval", which, *map(str, args)]


def run_command(which, *args):
    p = subprocess.run(command(which, *args), capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def temporaries(directory):
    return sorted(p.name for p in directory.iterdir() if MARKER in p.name)


@pytest.fixture(scope="module")
def granules(tables_dir, tmp_path_factory):
    """Demo granules: LARGE (256x256) makes a product larger than the full
    file system, SMALL (64x64) a small one."""
    d = tmp_path_factory.mktemp("granules")
    made = {}
    for name, size in (("SMALL", "64x64"), ("LARGE", "256x256")):
        made[name] = d / f"{name.lower()}.nc"
        status, _, err = run_command("granule", "--make-demo", made[name], "--tables", tables_dir, "--size", size)
        assert status == 0, err
    return made


@pytest.fixture(scope="module")
def product(granules, tables_dir, tmp_path_factory):
    """A granule product, for the grid command."""
    path = tmp_path_factory.mktemp("product") / "p.nc"
    status, _, err = run_command("granule", granules["SMALL"], path, "--tables", tables_dir, "--workers", "0")
    assert status == 0, err
    return path


@pytest.fixture(scope="module")
def small_disk(tmp_path_factory):
    """A 2 MiB tmpfs, unmounted at the end; skipped where mounting is not
    allowed."""
    mount = tmp_path_factory.mktemp("full") / "disk"
    mount.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command")
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)], capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs (root or CAP_SYS_ADMIN is needed): {p.stderr.strip()}")
    try:
        yield mount
    finally:
        if subprocess.run(["umount", str(mount)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mount)], capture_output=True)


@pytest.fixture
def disk(small_disk):
    """The small file system, empty."""
    for entry in small_disk.iterdir():
        if entry.is_dir():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    return small_disk


def write_earlier(path):
    """An earlier output at path: a few bytes, or a tiny Zarr store."""
    if path.suffix == ".zarr":
        path.mkdir()
        (path / ".zgroup").write_text('{"zarr_format": 2}')
        (path / ".zattrs").write_bytes(EARLIER)
    else:
        path.write_bytes(EARLIER)


def contents(path):
    """The bytes of a file, or of each file of a store by its relative name."""
    if path.is_dir():
        return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}
    return path.read_bytes()


def fill(directory, left):
    """Fills the file system of directory but for `left` bytes."""
    st = os.statvfs(directory)
    with open(directory / "filler", "wb") as f:
        f.write(bytes(max(0, st.f_bavail * st.f_frsize - left)))


#: (case, command, arguments (OUTPUT: the path on the full disk; the
#: fixtures' paths by name), the output on the full disk, bytes left free or
#: None: not filled first).
FULL_DISK_CASES = [
    ("granule netCDF, chunk writes fail", "granule", ["LARGE", "OUTPUT", "--workers", "0"], "out.nc", None),
    ("granule netCDF, defining fails", "granule", ["SMALL", "OUTPUT", "--workers", "0"], "out.nc", LITTLE),
    ("granule netCDF, creating fails", "granule", ["SMALL", "OUTPUT", "--workers", "0"], "out.nc", 0),
    ("granule Zarr, threads", "granule", ["LARGE", "OUTPUT", "--workers", "0"], "out.zarr", None),
    ("granule Zarr, worker processes", "granule", ["LARGE", "OUTPUT", "--workers", "1"], "out.zarr", None),
    ("granule quicklook", "granule", ["SMALL", "OFF_DISK.nc", "--workers", "0", "--quicklook", "OUTPUT"],
     "q.png", LITTLE),
    ("demo granule netCDF", "granule", ["--make-demo", "OUTPUT", "--size", "64x64"], "demo.nc", LITTLE),
    ("demo granule Zarr", "granule", ["--make-demo", "OUTPUT", "--size", "64x64"], "demo.zarr", LITTLE),
    ("grid netCDF", "grid", ["PRODUCT", "OUTPUT", "--workers", "0"], "grid.nc", LITTLE),
    ("grid Zarr", "grid", ["PRODUCT", "OUTPUT", "--workers", "0"], "grid.zarr", LITTLE),
    ("grid quicklook", "grid", ["PRODUCT", "OFF_DISK.nc", "--workers", "0", "--quicklook", "OUTPUT"], "q.png", LITTLE),
]


@pytest.mark.parametrize("case, which, args, output, left", FULL_DISK_CASES, ids=[c[0] for c in FULL_DISK_CASES])
def test_a_full_disk_is_one_line_with_no_temporary_and_the_earlier_output_kept(
        case, which, args, output, left, disk, granules, product, tables_dir, tmp_path):
    out = disk / output
    write_earlier(out)
    before = contents(out)
    if left is not None:
        fill(disk, left)
    names = {"OUTPUT": out, "PRODUCT": product, "OFF_DISK.nc": tmp_path / "off_disk.nc", **granules}
    argv = [names.get(a, a) for a in args] + (["--tables", tables_dir] if which == "granule" else [])
    status, _, err = run_command(which, *argv)
    assert status == 2, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{PROGRAMS[which]}: {out}: cannot write: {NO_SPACE}"), err
    assert temporaries(disk) == []
    assert contents(out) == before


# ---------------------------------------------------------------------------
# A scheduler lost mid-run

#: Loaded by the worker: each of the commands' block tasks marks that it
#: started, then waits a moment, so that the run is in its blocks when the
#: scheduler goes.
SLOW_TASKS = """
import importlib
import time

STARTED = {started!r}


def slowed(function):
    def task(*args, **kwargs):
        open(STARTED, "a").close()
        time.sleep(0.5)
        return function(*args, **kwargs)
    return task


for module, name in (("ocean_retrieval.granule.run", "retrieve_block"), ("ocean_retrieval.grid.run", "task_sums")):
    module = importlib.import_module(module)
    setattr(module, name, slowed(getattr(module, name)))
"""


@pytest.fixture
def cluster(tmp_path):
    """(scheduler process, its address, the file a block task creates when
    it starts): a scheduler and a worker of two threads as processes, both
    killed at the end."""
    started = tmp_path / "started"
    preload = tmp_path / "slow_tasks.py"
    preload.write_text(SLOW_TASKS.format(started=str(started)))
    scheduler_file = tmp_path / "scheduler.json"
    processes = []
    try:
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", scheduler_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        address = json.loads(scheduler_file.read_text())["address"]
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", scheduler_file, "--nthreads",
             "2", "--no-nanny", "--no-dashboard", "--preload", preload, "--local-directory", tmp_path / "worker"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        yield processes[0], address, started
    finally:
        for p in processes:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()


LOST_SCHEDULER_CASES = [
    ("granule", "granule", []),
    ("granule --verbose", "granule", ["--verbose"]),
    ("grid", "grid", []),
]


@pytest.mark.parametrize("case, which, verbose", LOST_SCHEDULER_CASES, ids=[c[0] for c in LOST_SCHEDULER_CASES])
def test_a_scheduler_lost_mid_run_ends_in_the_commands_line(case, which, verbose, cluster, granules, product,
                                                            tables_dir, tmp_path):
    scheduler, address, started = cluster
    out = tmp_path / "out.nc"
    if which == "granule":
        args = [granules["SMALL"], out, "--tables", tables_dir, "--chunks", "4"]
    else:
        args = [product, out, "--chunks", "1"]
    p = subprocess.Popen(command(which, *args, "--scheduler", address, *verbose), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not started.exists() and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert started.exists() and p.poll() is None, "the run never got to its blocks"
        scheduler.kill()
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert p.returncode == 2, err
    lines = err.splitlines()
    assert lines and lines[-1].startswith(f"{PROGRAMS[which]}:"), err
    if verbose:
        assert any(" - distributed." in line for line in lines[:-1]), err  # Dask's own records let through
    else:
        assert len(lines) == 1, err
    assert not out.exists()
    assert temporaries(tmp_path) == []
