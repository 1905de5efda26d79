"""Grids that add up: daily grids made with --sums combine into the grid of
all their products bit for bit (float64 sums included), a grid without sums
is refused, and the grid a run over many granules gathers on the way equals
the grid command's over the same products, also after a resumed run. Real
runs of python3 -m ocean_retrieval granule|grid in scratch directories."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

from conftest import package_command as command

#: Three days of two granules each; the two of a day overlap (the same
#: place, other seeds), so that their cells sum pixels of both.
DAYS = [("2026-04-01", [(1, "12,-140"), (2, "12.3,-139.8")]),
        ("2026-04-02", [(3, "-5,60"), (4, "-5.2,60.1")]),
        ("2026-04-03", [(5, "30,170"), (6, "30.1,170.2")])]
GRID = ("--resolution", "0.25", "--workers", "0")


def bits(path):
    """{variable: (dtype, bytes)} of every variable of a grid."""
    with xr.open_dataset(path, decode_times=False) as ds:
        return {name: (var.dtype, var.values.tobytes()) for name, var in ds.variables.items()}


def assert_same_grid(a, b):
    got, want = bits(a), bits(b)
    assert sorted(got) == sorted(want)
    for name in want:
        assert got[name] == want[name], name


@pytest.fixture(scope="module")
def days(tables_dir, tmp_path_factory):
    """{day: [product, ...]} of a run over each day's granules."""
    d = tmp_path_factory.mktemp("days")
    products = {}
    for day, granules in DAYS:
        inputs = []
        for i, (seed, position) in enumerate(granules):
            path = d / f"{day}_{i}.nc"
            status, _, err = command("granule", "--make-demo", path, "--tables", tables_dir, "--size", "40x36",
                                     "--no-clouds", "--seed", seed, "--position", position,
                                     "--time", f"{day}T0{i + 1}:00:00Z")
            assert status == 0, err
            inputs.append(path)
        status, _, err = command("granule", *inputs, "--output-dir", d / "products", "--tables", tables_dir,
                                 "--workers", "0")
        assert status == 0, err
        products[day] = [d / "products" / f"{p.stem}_product.nc" for p in inputs]
    return products


def test_daily_grids_with_sums_add_up_to_the_grid_of_all_their_products(days, tmp_path):
    every = [p for day in days for p in days[day]]
    status, _, err = command("grid", *every, tmp_path / "all.nc", *GRID, "--sums")
    assert status == 0, err
    daily = []
    for day, products in days.items():
        daily.append(tmp_path / f"{day}.nc")
        status, _, err = command("grid", *products, daily[-1], *GRID, "--sums")
        assert status == 0, err
    status, out, err = command("grid", *daily, tmp_path / "month.nc", *GRID, "--sums")
    assert status == 0, err
    assert_same_grid(tmp_path / "month.nc", tmp_path / "all.nc")
    with xr.open_dataset(tmp_path / "all.nc", decode_times=False) as ds:
        count = ds["aot_count"].values
        assert count.max() > 0 and (ds["aot_sum"].dtype == np.float64)
        assert np.array_equal(ds["aot_count"].values > 0, np.isfinite(ds["aot_mean"].values))
    with xr.open_dataset(tmp_path / "month.nc", decode_times=False) as month, \
            xr.open_dataset(daily[0], decode_times=False) as first, \
            xr.open_dataset(daily[-1], decode_times=False) as last:
        assert month["aot_mean"].attrs["cell_methods"] == "time: mean area: mean"
        assert month["aot_std"].attrs["cell_methods"] == "time: standard_deviation area: standard_deviation"
        assert first["aot_mean"].attrs["cell_methods"] == "area: mean"
        assert month.attrs["time_coverage_start"] == first.attrs["time_coverage_start"]
        assert month.attrs["time_coverage_end"] == last.attrs["time_coverage_end"]


def test_a_grid_of_one_grid_is_that_grid(days, tmp_path):
    products = days["2026-04-02"]
    status, _, err = command("grid", *products, tmp_path / "day.nc", *GRID, "--sums")
    assert status == 0, err
    status, _, err = command("grid", tmp_path / "day.nc", tmp_path / "again.nc", *GRID, "--sums")
    assert status == 0, err
    got, want = bits(tmp_path / "again.nc"), bits(tmp_path / "day.nc")
    for name in want:
        assert got[name] == want[name], name


@pytest.mark.parametrize("case, first, extra, message", [
    ("without sums", "plain", (), "a grid without its sums (aot_sum): grids combine only when made with --sums; "
                                  "keep --sums on the grids to be combined"),
    ("of other cells", "summed", ("--resolution", "0.5"), "a grid of other cells than 0.5 degrees"),
])
def test_grids_that_do_not_combine_are_refused(case, first, extra, message, days, tmp_path):
    products = days["2026-04-01"]
    for name, sums in (("plain", ()), ("summed", ("--sums",))):
        status, _, err = command("grid", *products, tmp_path / f"{name}.nc", *GRID, *sums)
        assert status == 0, err
    status, _, err = command("grid", tmp_path / f"{first}.nc", products[0], tmp_path / "out.nc", *GRID, *extra)
    assert status == 2
    lines = [line for line in err.splitlines() if line.startswith("ocean-retrieval-grid:")]
    assert len(lines) == 1 and message in lines[0], err
    assert not (tmp_path / "out.nc").exists()


def test_the_grid_gathered_on_the_way_is_the_grid_commands(days, tables_dir, tmp_path):
    """On a local cluster, a bad granule among them; then resumed after a
    SIGTERM, the products done before read back for it."""
    source = days["2026-04-01"][0].parent.parent
    inputs = sorted(source.glob("2026-04-0*.nc"))
    (tmp_path / "bad.nc").write_text("not a granule")
    out = tmp_path / "out"
    args = [*inputs[:3], tmp_path / "bad.nc", *inputs[3:], "--output-dir", out, "--tables", tables_dir,
            "--workers", "1", "--threads", "2", "--grid", tmp_path / "day.nc", "--resolution", "0.25", "--sums"]
    status, stdout, err = command("granule", *args)
    assert status == 3, err
    assert f"{tmp_path / 'day.nc'}: 6 products" in stdout
    products = [out / f"{p.stem}_product.nc" for p in inputs]
    status, _, err = command("grid", *products, tmp_path / "command.nc", *GRID, "--sums")
    assert status == 0, err
    assert_same_grid(tmp_path / "day.nc", tmp_path / "command.nc")

    # Stopped once two products are done, then resumed: the grid covers every input.
    resumed = tmp_path / "resumed"
    args2 = [*inputs, "--output-dir", resumed, "--tables", tables_dir, "--workers", "1", "--threads", "2",
             "--chunks", "2", "--grid", tmp_path / "resumed.nc", "--resolution", "0.25", "--sums"]
    p = subprocess.Popen([sys.executable, "-m", "ocean_retrieval", "granule", *map(str, args2)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 240
        manifest = resumed / "manifest.jsonl"
        while time.monotonic() < deadline and p.poll() is None:
            if manifest.exists() and manifest.read_text().count("\n") >= 2:
                break
            time.sleep(0.02)
        assert p.poll() is None, "the run ended before the signal"
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
    assert p.returncode == 128 + signal.SIGTERM
    assert not (tmp_path / "resumed.nc").exists()
    status, stdout, err = command("granule", *args2)
    assert status == 0, err
    assert "skipped" in stdout
    status, _, err = command("grid", *[resumed / p.name for p in products], tmp_path / "command2.nc", *GRID,
                             "--sums")
    assert status == 0, err
    assert_same_grid(tmp_path / "resumed.nc", tmp_path / "command2.nc")


def test_a_screened_day_s_grid_is_the_grid_command_s_its_missing_flags_counted_alike(days, tables_dir, tmp_path):
    """Screened pixels hold their flags' fill values in memory and read
    back as missing: both grids count them alike."""
    inputs = sorted(days["2026-04-01"][0].parent.parent.glob("2026-04-0*.nc"))[:2]
    out = tmp_path / "out"
    status, _, err = command("granule", *inputs, "--output-dir", out, "--tables", tables_dir, "--workers", "0",
                             "--cloud-screen", "--cloud-variability-threshold", "0.01", "--grid", tmp_path / "day.nc",
                             *GRID, "--sums")
    assert status == 0, err
    products = [out / f"{p.stem}_product.nc" for p in inputs]
    status, _, err = command("grid", *products, tmp_path / "command.nc", *GRID, "--sums")
    assert status == 0, err
    assert_same_grid(tmp_path / "day.nc", tmp_path / "command.nc")
    with xr.open_dataset(tmp_path / "day.nc") as day, xr.open_dataset(tmp_path / "command.nc") as grid:
        assert day.attrs["pixels_with_missing_flags"] == grid.attrs["pixels_with_missing_flags"] > 0
