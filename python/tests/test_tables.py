"""load_tables: once per process and directory, again after a change;
pickling as the path and the fingerprint of the files."""

import hashlib
import os
import pickle
import shutil

import numpy as np
import pytest

import ocean_retrieval
from conftest import assert_same_results, program, run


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
    assert len(data) < 1500 and os.fsencode(own_tables) in data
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


@pytest.fixture(scope="module")
def other_tables(tmp_path_factory):
    """A table set of another seed: the same files with other numbers."""
    d = tmp_path_factory.mktemp("other") / "tables"
    r = run([program("OCEAN_MAKE_TABLES"), "--seed", "2", d])
    assert r.returncode == 0, r.stderr
    return d


def test_the_fingerprint_is_taken_once_when_first_asked_for(own_tables, monkeypatch):
    digests = []
    real = ocean_retrieval._tables._file_digest
    monkeypatch.setattr(ocean_retrieval._tables, "_file_digest", lambda path: digests.append(path) or real(path))
    tables = ocean_retrieval.load_tables(own_tables)
    assert digests == []  # not by the load
    want = {name: hashlib.sha256((own_tables / name).read_bytes()).hexdigest()
            for name in ocean_retrieval._core.table_file_names()}
    assert tables.sha256 == want and list(tables.sha256) == list(want)
    pickle.dumps(tables)
    assert tables.sha256 == want and len(digests) == 8
    # Pickled with it: unpickled in this process, the loaded handle, whose fingerprint is known.
    assert pickle.loads(pickle.dumps(tables)) is tables and len(digests) == 8


def test_files_changed_after_the_load_are_not_fingerprinted(own_tables, other_tables):
    tables = ocean_retrieval.load_tables(own_tables)
    shutil.copyfile(other_tables / "small_v2c1.dat.v6", own_tables / "small_v2c1.dat.v6")
    with pytest.raises(ocean_retrieval.TableError) as e:
        tables.sha256
    assert e.value.kind == "changed" and "the tables changed since they were loaded" in str(e.value)
    with pytest.raises(ocean_retrieval.TableError):
        pickle.dumps(tables)


@pytest.mark.parametrize("same_content", [True, False])
def test_an_unpickled_handle_checks_the_files_it_loads(own_tables, other_tables, observations, same_content):
    tables = ocean_retrieval.load_tables(own_tables)
    data = pickle.dumps(tables)
    name = "big_v3c1.dat.v8"
    source = (own_tables if same_content else other_tables) / name
    content = source.read_bytes()
    (own_tables / name).unlink()
    (own_tables / name).write_bytes(content)  # a new file: loaded again where unpickled
    unpickled = pickle.loads(data)
    assert unpickled is not tables
    if same_content:
        assert isinstance(unpickled, ocean_retrieval.Tables) and unpickled.sha256 == tables.sha256
        return
    assert isinstance(unpickled, ocean_retrieval.UnloadedTables)
    with pytest.raises(ocean_retrieval.TableError) as e:
        ocean_retrieval.retrieve(unpickled, **sample(observations))
    assert e.value.kind == "changed" and e.value.file == str(own_tables)
    assert str(e.value) == (f"{own_tables}: the tables changed since they were loaded "
                            f"(SHA-256 of {name} differs from the pickled handle's)")
    # The handle keeps its fingerprint through another pickling.
    again = pickle.loads(pickle.dumps(unpickled))
    assert isinstance(again, ocean_retrieval.UnloadedTables) and again.sha256 == tables.sha256
