"""Many granules in one run of the granule command (--output-dir): the
products equal to separate commands' bit for bit, failures kept to their
granule, the manifest, resuming after SIGKILL and SIGTERM on a real local
cluster, what is redone and what skipped, and the directory's lock. Real
runs of python3 -m ocean_retrieval granule in scratch directories."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule
from ocean_retrieval.day.inputs import expand_inputs, product_name

PROGRAM = "ocean-retrieval-granule"
#: The good granules: (name, seed, position, time); the run's inputs put a
#: bad one among them.
GRANULES = [("a", 1, "10,-130", "2026-03-01T01:00:00Z"), ("b", 2, "-20,60", "2026-03-01T05:30:00Z"),
            ("c", 3, "40,170", "2026-03-01T11:00:00Z"), ("d", 4, "0,0", "2026-03-01T19:45:00Z")]
CLUSTER = ("--workers", "1", "--threads", "2")


def command(*args):
    return [sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args)]


def run_command(*args):
    p = subprocess.run(command(*args), capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def own_lines(err):
    """The command's own lines of standard error (not the libraries' warnings)."""
    return [line for line in err.splitlines() if line.startswith(f"{PROGRAM}:")]


def records(directory):
    with open(directory / "manifest.jsonl") as f:
        return [json.loads(line) for line in f]


def statuses(directory):
    """{product name: [status, ...]} of the manifest, in record order."""
    found = {}
    for record in records(directory):
        found.setdefault(os.path.basename(record["product"]), []).append(record["status"])
    return found


def values(path):
    with xr.open_dataset(path, decode_times=False) as ds:
        return {name: (var.dtype, var.values.tobytes()) for name, var in ds.variables.items()}


def assert_same_products(directory, reference):
    for name, expected in reference.items():
        assert values(directory / name) == expected, name


@pytest.fixture(scope="module")
def granules(tables_dir, tmp_path_factory):
    """The four good granules, a bad one (no wind_v), and each good one's
    product made by a separate command (threads, no cluster)."""
    d = tmp_path_factory.mktemp("day_inputs")
    for name, seed, position, start in GRANULES:
        status, _, err = run_command("--make-demo", d / f"{name}.nc", "--tables", tables_dir, "--size", "48x40",
                                     "--no-clouds", "--seed", seed, "--position", position, "--time", start)
        assert status == 0, err
    with xr.open_dataset(d / "a.nc") as ds:
        ds.drop_vars("wind_v").to_netcdf(d / "bad.nc")
    reference = {}
    for name, *_ in GRANULES:
        status, _, err = run_command(d / f"{name}.nc", d / f"{name}_separate.nc", "--tables", tables_dir,
                                     "--workers", "0")
        assert status == 0, err
        reference[f"{name}_product.nc"] = values(d / f"{name}_separate.nc")
    inputs = [d / "a.nc", d / "b.nc", d / "bad.nc", d / "c.nc", d / "d.nc"]
    return inputs, reference


def test_a_day_with_a_bad_granule(granules, tables_dir, tmp_path):
    """Four products equal to separate commands' bit for bit, a failed
    record naming what is missing, one line at the end and exit 3; the
    inputs given as a list file."""
    inputs, reference = granules
    listing = tmp_path / "day.txt"
    listing.write_text("# the day\n" + "".join(f"{p}\n" for p in inputs) + "\n")
    out = tmp_path / "out"
    status, stdout, err = run_command(f"@{listing}", "--output-dir", out, "--tables", tables_dir, *CLUSTER)
    assert status == 3, err
    assert stdout.splitlines()[-1].startswith(f"{out}: 5 granules: 4 done, 0 skipped, 1 failed; ")
    assert own_lines(err) == [f"{PROGRAM}: {inputs[2]}: " + own_lines(err)[0].split(f"{inputs[2]}: ", 1)[1]]
    assert "wind_v" in own_lines(err)[0] or "wind" in own_lines(err)[0]
    assert_same_products(out, reference)
    assert not (out / "bad_product.nc").exists()
    assert statuses(out) == {"a_product.nc": ["done"], "b_product.nc": ["done"], "bad_product.nc": ["failed"],
                             "c_product.nc": ["done"], "d_product.nc": ["done"]}
    found = {os.path.basename(r["product"]): r for r in records(out)}
    assert found["bad_product.nc"]["reason"] == own_lines(err)[0].removeprefix(f"{PROGRAM}: ")
    done = found["a_product.nc"]
    with xr.open_dataset(out / "a_product.nc") as ds:
        assert done["lookup_tables_sha256"] == ds.attrs["lookup_tables_sha256"]
        assert done["counts"]["pixels"] == ds.sizes["y"] * ds.sizes["x"]
        assert done["counts"]["retrieved"] == int((ds["retrieval_performed"].values == 1).sum())
    assert done["input"]["path"] == str(inputs[0])
    assert done["input"]["size"] == os.path.getsize(inputs[0])
    assert len(done["input"]["sha256"]) == 64
    assert done["options"] == {"format": "netcdf", "variables": None, "ensemble": None, "screening": None}
    assert done["start"] <= done["end"]


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGTERM])
def test_a_stopped_run_resumes(stop, granules, tables_dir, tmp_path):
    """A run stopped midway (SIGKILL to its process group, or SIGTERM to the
    command), run again with the same arguments, ends with the same products
    and one done record per product."""
    inputs, reference = granules
    good = [p for p in inputs if p.name != "bad.nc"]
    out = tmp_path / "out"
    args = [*good, "--output-dir", out, "--tables", tables_dir, *CLUSTER, "--chunks", "2"]
    p = subprocess.Popen(command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and p.poll() is None:
            if (out / "manifest.jsonl").exists() and (out / "manifest.jsonl").read_text().count("\n") >= 1:
                break
            time.sleep(0.02)
        assert p.poll() is None, "the run ended before the signal"
        if stop == signal.SIGKILL:
            os.killpg(p.pid, signal.SIGKILL)
        else:
            p.send_signal(stop)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    if stop == signal.SIGTERM:
        assert p.returncode == 128 + signal.SIGTERM, err
        assert own_lines(err)[-1] == f"{PROGRAM}: stopped by SIGTERM"
    else:
        assert p.returncode == -signal.SIGKILL
    before = statuses(out)
    assert 1 <= len(before) < len(good), before
    status, stdout, err = run_command(*args)
    assert status == 0, err
    assert f"{len(before)} skipped, 0 failed" in stdout.splitlines()[-1]
    assert_same_products(out, reference)
    after = statuses(out)
    assert sorted(after) == sorted(reference)
    for name, seen in after.items():
        assert seen.count("done") == 1, (name, seen)
        assert seen == (["done", "skipped"] if name in before else ["done"]), (name, seen)
    assert not [e.name for e in out.iterdir() if ".ocean_retrieval_granule-tmp." in e.name]


def rewrite_records(directory, change):
    found = records(directory)
    for record in found:
        change(record)
    (directory / "manifest.jsonl").write_text("".join(json.dumps(r) + "\n" for r in found))


def test_what_is_redone_and_what_skipped(granules, tables_dir, tmp_path):
    """An unchanged input is skipped (its tables copied elsewhere are the
    same tables); a changed input, products of other tables, an option that
    changes values, a product gone and --force are redone."""
    inputs, _ = granules
    d = tmp_path / "in"
    d.mkdir()
    for p in inputs[:2]:
        shutil.copy(p, d / p.name)
    out = tmp_path / "out"
    tables_copy = tmp_path / "tables"
    shutil.copytree(tables_dir, tables_copy)

    def day(*extra, tables=tables_dir):
        status, stdout, err = run_command(d, "--output-dir", out, "--tables", tables, *extra, "--workers", "0")
        assert status == 0, err
        return [r["status"] for r in records(out)[-2:]]

    assert day() == ["done", "done"]
    assert day(tables=tables_copy) == ["skipped", "skipped"]
    shutil.copy(inputs[3], d / "b.nc")  # another granule under b's name
    assert day() == ["skipped", "done"]
    rewrite_records(out, lambda r: r.update(lookup_tables_sha256="0" * 64))
    assert day() == ["done", "done"]
    assert day("--variables", "aot") == ["done", "done"]
    (out / "a_product.nc").unlink()
    assert day("--variables", "aot") == ["done", "skipped"]
    assert day("--variables", "aot", "--force") == ["done", "done"]


def test_a_second_run_on_a_locked_directory_is_refused(granules, tables_dir, tmp_path):
    """While a run holds the directory's lock another refuses with one line
    and exit 2, writing nothing."""
    inputs, _ = granules
    out = tmp_path / "out"
    out.mkdir()
    with open(out / ".manifest.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status, stdout, err = run_command(inputs[0], "--output-dir", out, "--tables", tables_dir, "--workers", "0")
    assert status == 2
    assert own_lines(err) == [f"{PROGRAM}: {out}: another run is writing into it (it holds {out / '.manifest.lock'})"]
    assert sorted(e.name for e in out.iterdir()) == [".manifest.lock"]


@pytest.mark.parametrize("case, args, message", [
    ("no tables", lambda d, t: ["a.nc", "--output-dir", d / "out", "--tables", d / "none"], "none"),
    ("no input", lambda d, t: ["missing.nc", "--output-dir", d / "out", "--tables", t],
     "missing.nc: no such file or store"),
    ("an empty glob", lambda d, t: [str(d / "z*.nc"), "--output-dir", d / "out", "--tables", t],
     "z*.nc: no input matches"),
    ("a directory that is a file", lambda d, t: ["a.nc", "--output-dir", d / "a.nc", "--tables", t],
     "cannot make the directory"),
    ("a bad template", lambda d, t: ["a.nc", "--output-dir", d / "out", "--tables", t, "--name", "{x}.nc"],
     "unknown field {x}"),
    ("an unreachable scheduler", lambda d, t: ["a.nc", "--output-dir", d / "out", "--tables", t,
                                               "--scheduler", "tcp://127.0.0.1:9"], "cannot reach the scheduler"),
])
def test_failures_of_the_run_itself_are_exit_2_before_any_product(case, args, message, granules, tables_dir,
                                                                   tmp_path):
    inputs, _ = granules
    shutil.copy(inputs[0], tmp_path / "a.nc")
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        status, _, err = run_command(*args(tmp_path, tables_dir))
    finally:
        os.chdir(cwd)
    assert status == 2, err
    assert len(own_lines(err)) == 1 and message in own_lines(err)[0], err
    assert not list(tmp_path.glob("out/*_product.nc"))


def test_inputs_and_names(tmp_path):
    """Globs, directories (their granules, a Zarr store as one), @FILE
    relative to its own directory, each input once; names of the stem and
    the start."""
    for name in ("b.nc", "a.nc", "c.txt"):
        (tmp_path / name).write_text("")
    (tmp_path / "s.zarr").mkdir()
    (tmp_path / "s.zarr" / ".zgroup").write_text("{}")
    (tmp_path / "list.txt").write_text("a.nc\n\n# left out\ns.zarr\n")
    p = str(tmp_path)
    assert expand_inputs([p]) == [f"{p}/a.nc", f"{p}/b.nc", f"{p}/s.zarr"]
    assert expand_inputs([f"{p}/*.nc", f"@{p}/list.txt"]) == [f"{p}/a.nc", f"{p}/b.nc", f"{p}/s.zarr"]
    start = np.datetime64("2026-03-01T05:30:07.250")
    assert product_name("{stem}_product.nc", f"{p}/s.zarr", None) == "s_product.nc"
    assert product_name("{stem}-{start}.zarr", f"{p}/a.nc", start) == "a-20260301T053007.zarr"
    assert product_name("L2_{start:%Y%j}_{stem}.nc", f"{p}/a.nc", start) == "L2_2026060_a.nc"


def test_a_scheduler_lost_midway_ends_the_run_and_a_later_run_resumes(granules, tables_dir, tmp_path):
    """The scheduler killed while the run goes on: one line, exit 2, the
    manifest holding the products done and no failed record; a later run on
    a local cluster does the rest."""
    import socket
    inputs, reference = granules
    good = [p for p in inputs if p.name != "bad.nc"]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    started = []

    def start(*args):
        started.append(subprocess.Popen([sys.executable, "-m", *args], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True))

    out = tmp_path / "out"
    try:
        start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard")
        start("distributed.cli.dask_worker", address, "--nthreads", "2", "--no-dashboard")
        args = [*good, "--output-dir", out, "--tables", tables_dir, "--chunks", "1", "--scheduler", address]
        deadline = time.monotonic() + 120
        p = subprocess.Popen(command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        while time.monotonic() < deadline and p.poll() is None:
            if (out / "manifest.jsonl").exists() and (out / "manifest.jsonl").read_text().count("\n") >= 1:
                break
            time.sleep(0.02)
        assert p.poll() is None, "the run ended before the scheduler was lost"
        started[0].kill()
        _, err = p.communicate(timeout=120)
    finally:
        for q in started:
            if q.poll() is None:
                os.killpg(q.pid, signal.SIGKILL)
            q.wait()
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    assert p.returncode == 2, err
    assert len(own_lines(err)) == 1 and "the scheduler was lost" in own_lines(err)[0], err
    before = statuses(out)
    assert before and all(seen == ["done"] for seen in before.values()), before
    status, stdout, err = run_command(*good, "--output-dir", out, "--tables", tables_dir, *CLUSTER)
    assert status == 0, err
    assert_same_products(out, reference)
    assert all(seen.count("done") == 1 for seen in statuses(out).values())
