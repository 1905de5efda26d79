"""Every error: a clear exception, never a crash."""

import os
import pickle
import shutil

import numpy as np
import pytest
import xarray as xr

import ocean_retrieval
from conftest import program, run


@pytest.fixture
def own_tables(tables_dir, tmp_path):
    """The tables hard-linked: a file to spoil is replaced, not written through."""
    d = tmp_path / "tables"
    shutil.copytree(tables_dir, d, copy_function=os.link)
    return d


def replace(path, content):
    path.unlink()
    path.write_bytes(content)


def batch_diagnostic(tables_dir, cwd):
    """The batch program's one-line diagnostic for these tables."""
    (cwd / "in.txt").write_text("header\n")
    r = run([program("OCEAN_RETRIEVAL_BATCH"), "--tables", tables_dir, "in.txt", "out.csv"], cwd=cwd)
    assert r.returncode == 2
    prefix = "ocean_retrieval_batch: "
    assert r.stderr.startswith(prefix) and r.stderr.endswith("\n")
    return r.stderr[len(prefix):-1]


def spoil_field(path):
    """Replaces the first field of the TDIRECT row: (line, first, last column)."""
    lines = path.read_bytes().split(b"\n")
    k = next(i for i, line in enumerate(lines) if line.startswith(b" TDIRECT"))
    start = lines[k].index(b"0.")
    lines[k] = lines[k][:start] + b"0.8x1" + lines[k][start + 5:]
    replace(path, b"\n".join(lines))
    return k + 1


def truncate(path):
    data = path.read_bytes()
    replace(path, data[:len(data) // 2])


def replace_by_directory(path):
    path.unlink()
    path.mkdir()


def replace_by_fifo(path):
    path.unlink()
    os.mkfifo(path)


@pytest.mark.parametrize("spoil, kind", [
    (lambda d: (d / "big_v2c1.dat.v8").unlink(), "missing"),
    (lambda d: spoil_field(d / "small_v3c1.dat.v6"), "bad_value"),
    (lambda d: truncate(d / "big_v4c1.dat.v8"), "end_of_file"),
    (lambda d: replace_by_directory(d / "small_v2c1.dat.v6"), "not_regular"),
    (lambda d: replace_by_fifo(d / "big_v1c1.dat.v8"), "not_regular"),
    (lambda d: shutil.rmtree(d), "missing"),
])
def test_table_errors_carry_the_programs_diagnostic(own_tables, tmp_path, monkeypatch, spoil, kind):
    line = spoil(own_tables)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ocean_retrieval.TableError) as e:
        ocean_retrieval.load_tables("tables")
    err = e.value
    assert isinstance(err, OSError) and err.kind == kind
    assert str(err) == batch_diagnostic("tables", tmp_path)
    assert err.file.startswith("tables/") and err.file in str(err)
    if kind == "bad_value":
        assert err.line == line and 0 < err.first_column < err.last_column
    elif kind == "end_of_file":
        assert err.line > 0 and err.first_column == 0
    else:
        assert err.line == 0
    copy = pickle.loads(pickle.dumps(err))
    assert type(copy) is ocean_retrieval.TableError and str(copy) == str(err)
    assert (copy.kind, copy.file, copy.line, copy.first_column, copy.last_column, copy.os_error) == \
        (err.kind, err.file, err.line, err.first_column, err.last_column, err.os_error)


@pytest.mark.parametrize("text, kind, line, column, token", [
    ("header\n1 2 3 4 5 6 7 8 9 10 11 12 13\n1 2 3 x4 5\n", "bad_token", 3, 7, "x4"),
    ("header\n\n1, 2, 3, 4, 5\n", "too_few", 3, 0, "1, 2, 3, 4, 5"),
    ("", "empty", 0, 0, ""),
    ("header\n1 2 3 4 5 6 7 8 9 10 11 12 13\n" + "1" * (1 << 20 | 1) + "\n", "too_long", 3, 0, ""),
])
def test_input_errors_name_the_line_and_token(tmp_path, text, kind, line, column, token):
    path = tmp_path / "obs.txt"
    path.write_text(text)
    with pytest.raises(ocean_retrieval.InputError) as e:
        ocean_retrieval.read_observations(path)
    err = e.value
    assert isinstance(err, ValueError)
    assert (err.kind, err.line, err.column, err.token) == (kind, line, column, token)
    assert str(err).startswith(f"{path}: ") and (not token or token in str(err))
    copy = pickle.loads(pickle.dumps(err))
    assert (type(copy), str(copy), copy.kind, copy.line, copy.column, copy.token) == \
        (ocean_retrieval.InputError, str(err), kind, line, column, token)


def test_observation_files_that_do_not_open(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        ocean_retrieval.read_observations(tmp_path / "none.txt")
    assert e.value.filename == str(tmp_path / "none.txt")
    with pytest.raises(IsADirectoryError):
        ocean_retrieval.read_observations(tmp_path)
    header_only = tmp_path / "header.txt"
    header_only.write_text("only a header")
    got = ocean_retrieval.read_observations(header_only)
    assert got["reflectance"].shape == (0, 7) and got["wind_v"].shape == (0,)


def arguments(observations, n=4, **changes):
    args = {k: v[:n] for k, v in observations.items()}
    args.update(changes)
    return args


@pytest.mark.parametrize("changes, error, words", [
    ({"reflectance": np.zeros((4, 6), np.float32)}, ValueError, "7 bands"),
    ({"reflectance": np.zeros((7, 4), np.float32)}, ValueError, "7 bands"),
    ({"reflectance": np.float32(0.1)}, ValueError, "7 bands"),
    ({"wind_u": np.zeros(3, np.float32)}, ValueError, "do not broadcast"),
    ({"solar_zenith": np.zeros((2, 4), np.float32), "view_zenith": np.zeros((3, 1))}, ValueError, "do not broadcast"),
    ({"view_zenith": np.array(["a", "b", "c", "d"])}, TypeError, "view_zenith"),
    ({"wind_v": np.array([1, None, 2, 3], dtype=object)}, TypeError, "wind_v"),
    ({"wind_v": np.ones(4, np.complex64)}, TypeError, "wind_v"),
    ({"solar_azimuth": np.ones(4, bool)}, TypeError, "solar_azimuth"),
    ({"reflectance": "0.1 0.2"}, TypeError, "reflectance"),
])
def test_bad_arguments_of_retrieve(tables, observations, changes, error, words):
    with pytest.raises(error, match=words):
        ocean_retrieval.retrieve(tables, **arguments(observations, **changes))


def test_bad_tables_and_threads(tables, observations):
    with pytest.raises(TypeError, match="load_tables"):
        ocean_retrieval.retrieve("tables/", **arguments(observations))
    for threads in (0, -1, 1.5, True, "2", 10**9):
        with pytest.raises(ValueError, match="threads"):
            ocean_retrieval.retrieve(tables, **arguments(observations), threads=threads)


def test_bad_datasets(tables, observations):
    data = {k: (("obs", "band") if k == "reflectance" else ("obs",), v[:8]) for k, v in observations.items()}
    good = xr.Dataset(data)
    cases = [
        (good.drop_vars("wind_u"), ValueError, "wind_u"),
        (good.rename({"band": "wl"}), ValueError, "band dimension"),
        (good.isel(band=slice(0, 6)), ValueError, "7 bands"),
        (good.assign(view_zenith=good["view_zenith"].astype(str)), TypeError, "view_zenith"),
        (good.assign(wind_v=good["reflectance"]), ValueError, "wind_v"),
    ]
    for ds, error, words in cases:
        with pytest.raises(error, match=words):
            ocean_retrieval.retrieve_dataset(ds, tables)
    with pytest.raises(TypeError, match="Dataset"):
        ocean_retrieval.retrieve_dataset(good["reflectance"], tables)
    with pytest.raises(TypeError, match="load_tables"):
        ocean_retrieval.retrieve_dataset(good, None)
