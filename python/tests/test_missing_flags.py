"""A product whose flag chunks are missing: they read as the flags' fill
value, and the grid leaves those pixels out and says how many there were.
Real runs of the granule and grid commands in scratch directories."""

import re
import shutil

import numpy as np
import pytest
import xarray as xr
import zarr

from conftest import package_command as command

ROWS, COLS, CHUNK_ROWS = 16, 12, 4


@pytest.fixture(scope="module")
def product(tables_dir, tmp_path_factory):
    """A Zarr product in chunks of CHUNK_ROWS rows, and the grid's count of it."""
    d = tmp_path_factory.mktemp("flags")
    status, _, err = command("granule", "--make-demo", d / "in.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}")
    assert status == 0, err
    status, _, err = command("granule", d / "in.nc", d / "p.zarr", "--tables", tables_dir, "--workers", "0",
                             "--chunks", CHUNK_ROWS)
    assert status == 0, err
    return d / "p.zarr"


def grid_line(path, out):
    status, line, err = command("grid", path, out, "--workers", "0", "--resolution", "1")
    assert status == 0, err
    return line


def numbers(line):
    """(pixels, with missing flags, counted) of the grid's summary line."""
    found = re.search(r"(\d+) pixels, (\d+) with missing flags, (\d+) counted at", line)
    assert found, line
    return tuple(int(v) for v in found.groups())


def counted_in_rows(path, rows):
    with xr.open_zarr(path, decode_times=False) as p:
        p = p.isel(y=rows)
        counted = ((p["retrieval_performed"] == 1) & (p["quality_level"] >= 1)
                   & np.isfinite(p["aot"].isel(band=1)))  # 0.55 µm
        return int(counted.sum())


@pytest.mark.parametrize("flag", ["retrieval_performed", "quality_level"])
def test_a_missing_flag_chunk_reads_as_the_fill_and_is_not_counted(flag, product, tmp_path):
    pixels, missing, whole = numbers(grid_line(product, tmp_path / "whole.nc"))
    assert (pixels, missing) == (ROWS * COLS, 0) and whole > 0
    broken = tmp_path / "broken.zarr"
    shutil.copytree(product, broken)
    (broken / flag / "1.0").unlink()  # rows 4-7
    stored = zarr.open_array(str(broken / flag), mode="r")[:]
    assert (stored[CHUNK_ROWS:2 * CHUNK_ROWS] == -127).all()
    assert (stored[:CHUNK_ROWS] != -127).all()
    pixels, missing, counted = numbers(grid_line(broken, tmp_path / "broken_grid.nc"))
    assert (pixels, missing) == (ROWS * COLS, CHUNK_ROWS * COLS)
    assert counted == whole - counted_in_rows(product, slice(CHUNK_ROWS, 2 * CHUNK_ROWS))
