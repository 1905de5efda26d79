"""The grid command under threads, with inputs changed while it runs and
under signals; the granule command with its input changed while it runs:
real runs of python3 -m ocean_retrieval grid|granule in scratch directories.

Runs that must be caught in a phase (reading the products, writing the
output, retrieving the granule) are frozen with SIGSTOP once they are seen
in it, changed or signalled, and let go with SIGCONT: what they meet then
does not depend on the machine's speed."""

import importlib
import itertools
import logging
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest
import xarray as xr

from ocean_retrieval.granule import cli as granule_cli
from ocean_retrieval._files import input_identity, is_unchanged
from ocean_retrieval.grid import cli as grid_cli
from ocean_retrieval.grid import run as grid_run
from test_granule_hardening import children, still_running, temporaries
from test_grid import granule_command, grid_command, open_grid, same_grids

granule_run = importlib.import_module("ocean_retrieval.granule.run")  # not the package's function run

GRID = "ocean-retrieval-grid"
GRANULE = "ocean-retrieval-granule"
EARLIER = b"an earlier output, to be kept byte for byte"
NAMES = 40


CHANGED = {GRID: "changed while the grid was reading it; nothing written",
           GRANULE: "changed while the granule command was reading it; no product written"}


def changed_line(program, path):
    return f"{program}: {path}: {CHANGED[program]}"


@pytest.fixture(scope="module")
def products(tables_dir, tmp_path_factory):
    """Three small granule products (16 x 16 pixels); their inputs beside
    them (``granule_inputs``)."""
    d = tmp_path_factory.mktemp("products")
    for seed in (1, 2, 3):
        granule_command("--make-demo", d / f"in{seed}.nc", "--tables", tables_dir, "--size", "16x16",
                        "--seed", seed)
        granule_command(d / f"in{seed}.nc", d / f"p{seed}.nc", "--tables", tables_dir, "--workers", "0")
    return [d / f"p{seed}.nc" for seed in (1, 2, 3)]


def granule_inputs(products):
    return [p.with_name(f"in{seed}.nc") for seed, p in enumerate(products, start=1)]


def named_forty(products, directory, kind="nc"):
    """NAMES names of the three products in directory: hard links of the
    netCDF files (HDF5 opens one file under several names), symbolic links
    of Zarr copies."""
    directory.mkdir(exist_ok=True)
    if kind == "zarr":
        stores = []
        for i, product in enumerate(products):
            stores.append(directory / f"store{i}.zarr")
            xr.open_dataset(product).to_zarr(stores[-1])
    names = []
    for i in range(NAMES):
        names.append(directory / f"p{i:02d}.{kind}")
        if kind == "zarr":
            names[-1].symlink_to(stores[i % len(stores)], target_is_directory=True)
        else:
            os.link(products[i % len(products)], names[-1])
    return names


@pytest.fixture(scope="module")
def forty(products, tmp_path_factory):
    return named_forty(products, tmp_path_factory.mktemp("forty"))


@pytest.fixture(scope="module")
def reference(forty, tmp_path_factory):
    """The grid of the forty names with Dask's threaded scheduler, blocks of
    2 rows."""
    out = tmp_path_factory.mktemp("reference") / "grid.nc"
    status, _, err = grid_command(*forty, out, "--workers", "0", "--chunks", "2")
    assert status == 0, err
    return open_grid(out)


def contents(path):
    """The bytes of a file, or of every file of a directory by relative name."""
    if not os.path.isdir(path):
        return path.read_bytes()
    return {str(f.relative_to(path)): f.read_bytes() for f in sorted(path.rglob("*")) if f.is_file()}


# ---------------------------------------------------------------------------
# Threads


def test_threads_of_this_process_read_many_products_alike(forty, reference, tmp_path):
    for run in range(2):
        status, _, err = grid_command(*forty, tmp_path / f"{run}.nc", "--workers", "0", "--chunks", "2")
        assert status == 0, err
        same_grids(reference, open_grid(tmp_path / f"{run}.nc"))


@pytest.mark.parametrize("kind", ["nc", "zarr"])
def test_a_worker_of_four_threads_reads_forty_products_as_the_threaded_scheduler(kind, products, forty, reference,
                                                                                  tmp_path):
    from distributed import LocalCluster
    names = forty if kind == "nc" else named_forty(products, tmp_path / "zarr", kind)
    with LocalCluster(n_workers=1, threads_per_worker=4, processes=True, dashboard_address=":0",
                      silence_logs=logging.CRITICAL) as cluster:
        for run in range(3 if kind == "nc" else 2):
            out = tmp_path / f"grid{run}.nc"
            status, _, err = grid_command(*names, out, "--scheduler", cluster.scheduler_address, "--chunks", "2")
            assert status == 0, err
            same_grids(reference, open_grid(out))


# ---------------------------------------------------------------------------
# Runs frozen in a phase


def descendants(pid):
    found = children(pid)
    for child in list(found):
        found += descendants(child)
    return found


def open_files(pids):
    """The paths the processes have open."""
    paths = set()
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                paths.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    return paths


def reading(p, names):
    """Whether the grid reads blocks: two products open at once in it or in
    its workers (while it describes them, it opens one at a time)."""
    wanted = {str(n) for n in names}
    return len(open_files([p.pid] + descendants(p.pid)) & wanted) >= 2


def frozen_when(p, condition, what):
    """SIGSTOPs the running command p once condition() holds; asserts that
    it still holds with p stopped."""
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        assert p.poll() is None, f"the run ended before {what}: {p.communicate()}"
        if condition():
            os.kill(p.pid, signal.SIGSTOP)
            if condition():
                return
            os.kill(p.pid, signal.SIGCONT)  # a moment too late: the next one
        time.sleep(0.005)
    raise AssertionError(f"the run was never seen {what}")


def let_go(p):
    """SIGCONT to p; (status, stdout, stderr) once it ends."""
    os.kill(p.pid, signal.SIGCONT)
    try:
        out, err = p.communicate(timeout=180)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    return p.returncode, out, err


def start(program, *args):
    """Starts the command (GRID or GRANULE) with args."""
    command = "grid" if program == GRID else "granule"
    return subprocess.Popen([sys.executable, "-m", "ocean_retrieval", command, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# ---------------------------------------------------------------------------
# Signals


SIGNAL_CASES = [
    ("SIGTERM reading, threads", signal.SIGTERM, "reading", ["--workers", "0"], "grid.nc"),
    ("SIGINT reading, threads", signal.SIGINT, "reading", ["--workers", "0"], "grid.nc"),
    ("SIGHUP reading, threads", signal.SIGHUP, "reading", ["--workers", "0"], "grid.nc"),
    ("SIGTERM reading, local cluster of 2", signal.SIGTERM, "reading", ["--workers", "2"], "grid.nc"),
    ("SIGHUP reading, local cluster of 2", signal.SIGHUP, "reading", ["--workers", "2"], "grid.zarr"),
    ("SIGTERM writing", signal.SIGTERM, "writing", ["--workers", "0"], "grid.nc"),
    ("SIGINT writing", signal.SIGINT, "writing", ["--workers", "0"], "grid.nc"),
    ("SIGHUP writing", signal.SIGHUP, "writing", ["--workers", "0"], "grid.nc"),
    ("SIGTERM writing Zarr", signal.SIGTERM, "writing", ["--workers", "0"], "grid.zarr"),
]


@pytest.mark.parametrize("case, signum, phase, where, output", SIGNAL_CASES, ids=[c[0] for c in SIGNAL_CASES])
def test_a_signal_removes_the_temporary_and_keeps_the_output(case, signum, phase, where, output, forty, products,
                                                              tmp_path):
    out = tmp_path / output
    if output.endswith(".nc"):
        out.write_bytes(EARLIER)
    else:
        xr.Dataset({"earlier": ("x", [1.0, 2.0])}).to_zarr(out)
    before = contents(out)
    if phase == "reading":  # every product, in blocks of a row
        p = start(GRID, *forty, out, *where, "--chunks", "1")
        frozen_when(p, lambda: reading(p, forty), "reading")
    else:  # a large output: one product on a 0.2 degree globe
        p = start(GRID, products[0], out, "--resolution", "0.2", *where)
        frozen_when(p, lambda: temporaries(tmp_path), "writing")
    started = descendants(p.pid)
    os.kill(p.pid, signum)
    status, stdout, err = let_go(p)
    assert status == 128 + signum, err
    assert err.splitlines() == [f"{GRID}: stopped by {signal.Signals(signum).name}"], err
    assert stdout == ""
    assert temporaries(tmp_path) == []
    assert contents(out) == before
    if where == ["--workers", "2"]:
        assert len(started) >= 2, started
    assert not still_running(started)


# ---------------------------------------------------------------------------
# Products changed while the grid runs


def rename_over(path, source):
    """Puts a copy of source in place of path by a rename (a new inode)."""
    new = path.with_name(f"new-{path.name}")
    if os.path.isdir(source):
        shutil.copytree(source, new, symlinks=True)
        shutil.rmtree(path)
    else:
        shutil.copyfile(source, new)
    os.rename(new, path)


def rewrite_in_place(path, source):
    """Writes source's contents over path's (the same inode for a file; a
    Zarr store rewritten as xarray rewrites one)."""
    if os.path.isdir(source):
        xr.open_zarr(source).load().to_zarr(path, mode="w")
        return
    data = source.read_bytes()
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate(len(data))


def as_kind(product, directory, name, kind):
    """A copy of product as a netCDF file or a Zarr store."""
    path = directory / f"{name}.{kind}"
    if kind == "nc":
        shutil.copyfile(product, path)
    else:
        xr.open_dataset(product).to_zarr(path)
    return path


def test_the_identity_of_an_input_seen_from_another_host_leaves_the_devices_out(products, tmp_path):
    zarr = as_kind(products[0], tmp_path, "p", "zarr")
    for path in (products[0], zarr):
        host, files = input_identity(path)
        assert [f[0] for f in files] == ([""] if path == products[0] else ["", ".zmetadata"])
        renumbered = tuple(f[:1] + (f[1] + 1,) + f[2:] for f in files)
        assert is_unchanged(path, (host, files))
        assert is_unchanged(path, (f"other-{host}", renumbered))  # its device numbers of a shared file system
        assert not is_unchanged(path, (host, renumbered))
        moved = tuple(f[:2] + (f[2] + 1,) + f[3:] for f in files)
        assert not is_unchanged(path, (f"other-{host}", moved))  # another inode
    assert input_identity(tmp_path / "none.nc") is None
    assert not is_unchanged(tmp_path / "none.nc", input_identity(products[0]))


CHANGES = {"renamed over": rename_over, "rewritten in place": rewrite_in_place}


def change_at_call(monkeypatch, module, name, when, change):
    """Runs change() at a call of the step module.name of a run: before the
    first call ("before"), before the third ("third") or once the first
    has returned ("after")."""
    real, calls = getattr(module, name), itertools.count(1)  # numbered alike from any thread

    def step(*args, **kwargs):
        call = next(calls)
        if (when, call) in (("before", 1), ("third", 3)):
            change()
        result = real(*args, **kwargs)
        if (when, call) == ("after", 1):
            change()
        return result
    monkeypatch.setattr(module, name, step)


#: When the product changes: once described (before the first block is
#: read), at the third block read, once every block is read.
MOMENTS = {"described": ("connect", "before"), "read": ("read_block", "third"),
           "after the reads": ("reduce_blocks", "after")}


@pytest.mark.parametrize("kind", ["nc", "zarr"])
@pytest.mark.parametrize("how", list(CHANGES))
@pytest.mark.parametrize("moment", MOMENTS)
def test_a_product_changed_during_the_grid_fails_it_with_nothing_written(moment, how, kind, products, tmp_path,
                                                                         monkeypatch, capsys):
    first = as_kind(products[0], tmp_path, "first", kind)
    other = as_kind(products[1], tmp_path, "other", kind)
    (tmp_path / "grid.nc").write_bytes(EARLIER)
    change_at_call(monkeypatch, grid_run, *MOMENTS[moment], lambda: CHANGES[how](first, other))
    status = grid_cli.main([str(first), str(products[2]), str(tmp_path / "grid.nc"), "--workers", "0",
                            "--chunks", "1"])
    err = capsys.readouterr().err
    assert status == 2, err
    assert err.splitlines() == [changed_line(GRID, first)]
    assert (tmp_path / "grid.nc").read_bytes() == EARLIER
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("how", list(CHANGES))
def test_a_product_changed_while_the_grid_command_reads_it(how, products, tmp_path):
    names = named_forty(products, tmp_path / "in")
    changed = names[-1]
    os.unlink(changed)
    shutil.copyfile(products[0], changed)  # a name of its own, so that rewriting it changes only it
    p = start(GRID, *names, tmp_path / "grid.nc", "--workers", "0", "--chunks", "1")
    frozen_when(p, lambda: reading(p, names), "reading")
    CHANGES[how](changed, products[1])
    status, stdout, err = let_go(p)
    assert status == 2, err
    assert err.splitlines() == [changed_line(GRID, changed)]
    assert stdout == ""
    assert not (tmp_path / "grid.nc").exists()
    assert temporaries(tmp_path) == []


# ---------------------------------------------------------------------------
# A granule changed while the granule command runs


#: When the granule changes: once read at the start (the extent, before
#: the first block), at the third block retrieved, once every block is.
GRANULE_MOMENTS = {"read at the start": ("connect", "before"), "retrieving": ("_block_product", "third"),
                   "after the blocks": ("_run_blocks", "after")}


@pytest.mark.parametrize("kind", ["nc", "zarr"])
@pytest.mark.parametrize("how", list(CHANGES))
@pytest.mark.parametrize("moment", GRANULE_MOMENTS)
def test_a_granule_changed_during_its_run_fails_it_with_no_product(moment, how, kind, products, tables_dir,
                                                                   tmp_path, monkeypatch, capsys):
    inputs = granule_inputs(products)
    granule = as_kind(inputs[0], tmp_path, "in", kind)
    other = as_kind(inputs[1], tmp_path, "other", kind)
    (tmp_path / "out.nc").write_bytes(EARLIER)
    change_at_call(monkeypatch, granule_run, *GRANULE_MOMENTS[moment], lambda: CHANGES[how](granule, other))
    status = granule_cli.main([str(granule), str(tmp_path / "out.nc"), "--tables", str(tables_dir),
                               "--workers", "0", "--chunks", "2"])
    err = capsys.readouterr().err
    assert status == 2, err
    assert err.splitlines() == [changed_line(GRANULE, granule)]
    assert (tmp_path / "out.nc").read_bytes() == EARLIER
    assert temporaries(tmp_path) == []


@pytest.fixture(scope="module")
def long_granules(tables_dir, tmp_path_factory):
    """Two granules of 96 rows: a second or two in blocks of one row."""
    d = tmp_path_factory.mktemp("long")
    for seed in (1, 2):
        granule_command("--make-demo", d / f"{seed}.nc", "--tables", tables_dir, "--size", "96x32", "--seed", seed)
    return d / "1.nc", d / "2.nc"


@pytest.mark.parametrize("how", list(CHANGES))
def test_a_granule_changed_while_the_granule_command_retrieves_it(how, long_granules, tables_dir, tmp_path):
    shutil.copyfile(long_granules[0], tmp_path / "in.nc")
    shutil.copyfile(long_granules[1], tmp_path / "other.nc")
    p = start(GRANULE, tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir, "--workers", "0",
              "--chunks", "1")
    frozen_when(p, lambda: temporaries(tmp_path), "retrieving")
    CHANGES[how](tmp_path / "in.nc", tmp_path / "other.nc")
    status, stdout, err = let_go(p)
    assert status == 2, err
    assert err.splitlines() == [changed_line(GRANULE, tmp_path / "in.nc")]
    assert stdout == ""
    assert not (tmp_path / "out.nc").exists()
    assert temporaries(tmp_path) == []
