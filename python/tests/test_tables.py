"""load_tables: once per process and directory, again after a change;
pickling as the path."""

import os
import pickle
import shutil

import numpy as np
import pytest

import ocean_retrieval
from conftest import assert_same_results


@pytest.fixture
def own_tables(tables_dir, tmp_path):
    d = tmp_path / "tables"
    shutil.copytree(tables_dir, d)
    return d


def sample(observations, n=64):
    return {k: v[:n] for k, v in observations.items()}


def test_loaded_once_per_directory_and_again_after_a_change(own_tables, observations, expected, monkeypatch):
    first = ocean_retrieval.load_tables(own_tables)
    assert ocean_retrieval.load_tables(str(own_tables) + "/") is first
    monkeypatch.chdir(own_tables.parent)
    assert ocean_retrieval.load_tables("tables") is first
    assert ocean_retrieval.load_tables(os.fsencode(own_tables)) is first
    assert first.path == str(own_tables)
    # Rewritten with the same content: a new inode and modification time.
    f = own_tables / "big_v3c1.dat.v8"
    content = f.read_bytes()
    f.unlink()
    f.write_bytes(content)
    second = ocean_retrieval.load_tables(own_tables)
    assert second is not first and ocean_retrieval.load_tables(own_tables) is second
    # Touched only: the modification time tells.
    st = os.stat(f)
    os.utime(f, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    third = ocean_retrieval.load_tables(own_tables)
    assert third is not second
    obs = sample(observations)
    want = {k: v[:64] for k, v in expected.items()}
    for t in (first, second, third):
        assert_same_results(ocean_retrieval.retrieve(t, **obs), want)


def test_tables_pickle_as_their_path(own_tables, observations, expected):
    tables = ocean_retrieval.load_tables(own_tables)
    data = pickle.dumps(tables)
    assert len(data) < 500 and os.fsencode(own_tables) in data
    assert pickle.loads(data) is tables  # the same process: the loaded tables
    assert repr(tables) == f"ocean_retrieval.Tables({str(own_tables)!r})"
    # The files gone: usable where loaded, not where unpickled.
    shutil.rmtree(own_tables)
    want = {k: v[:64] for k, v in expected.items()}
    assert_same_results(ocean_retrieval.retrieve(tables, **sample(observations)), want)
    unloaded = pickle.loads(data)
    assert isinstance(unloaded, ocean_retrieval.UnloadedTables)
    assert pickle.loads(pickle.dumps(unloaded)).path == str(own_tables)
    with pytest.raises(ocean_retrieval.TableError) as e:
        ocean_retrieval.retrieve(unloaded, **sample(observations))
    assert e.value.kind == "missing"
    assert str(e.value) == f"{own_tables}/small_v1c1.dat.v6: table file does not exist"
