"""Shared fixtures: a generated table set, the test observations written by
the project's generator, and the batch program's results for them, in
scratch directories. The programs come from the build (environment
variables set by ctest)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import ocean_retrieval


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set: run the tests through ctest")
    return path


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)


def package_command(name, *args):
    """python3 -m ocean_retrieval NAME ARGS, as a user runs it: (exit status,
    standard output, standard error)."""
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", name, *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture(scope="module", autouse=True)
def cluster_scratch(tmp_path_factory):
    """Local clusters the commands start keep their work directories here."""
    before = os.environ.get("DASK_TEMPORARY_DIRECTORY")
    os.environ["DASK_TEMPORARY_DIRECTORY"] = str(tmp_path_factory.mktemp("dask"))
    yield
    if before is None:
        del os.environ["DASK_TEMPORARY_DIRECTORY"]
    else:
        os.environ["DASK_TEMPORARY_DIRECTORY"] = before


@pytest.fixture(scope="session")
def tables_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("tables")
    r = run([program("OCEAN_MAKE_TABLES"), d])
    assert r.returncode == 0, r.stderr
    return d


@pytest.fixture(scope="session")
def tables(tables_dir):
    return ocean_retrieval.load_tables(tables_dir)


@pytest.fixture(scope="session")
def observation_file(tables_dir, tmp_path_factory):
    path = tmp_path_factory.mktemp("observations") / "observations.txt"
    r = run([program("OCEAN_TEST_OBSERVATIONS"), tables_dir, path])
    assert r.returncode == 0, r.stderr
    return path


@pytest.fixture(scope="session")
def observations(observation_file):
    return ocean_retrieval.read_observations(observation_file)


class BatchOutput:
    """The batch program's --all-quantities output: the 115-character result
    lines and every extra column as float32."""

    def __init__(self, text):
        lines = text.splitlines()
        self.names = lines[0].split(",")[17:]
        rows = [line.split(",") for line in lines[1:]]
        self.lines = [line[:115] for line in lines[1:]]
        self.columns = {name: np.array([float(row[17 + k]) for row in rows], dtype=np.float32)
                        for k, name in enumerate(self.names)}


@pytest.fixture(scope="session")
def batch(tables_dir, observation_file, tmp_path_factory):
    out = tmp_path_factory.mktemp("batch") / "results.csv"
    r = run([program("OCEAN_RETRIEVAL_BATCH"), "--tables", tables_dir, "--all-quantities", observation_file, out])
    assert r.returncode == 0, r.stderr
    return BatchOutput(out.read_text())


@pytest.fixture(scope="session")
def expected(tables, observations):
    """retrieve's results for the test observations, checked against the
    batch program in test_retrieve.py, for the other tests to compare with."""
    return ocean_retrieval.retrieve(tables, **observations)


def same_bits(a, b):
    """Equal arrays, bit for bit (NaN included), of the same dtype and shape."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind == "f":
        return np.array_equal(np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8))
    return np.array_equal(a, b)


def assert_same_results(got, want):
    assert list(got) == list(want)
    for name in want:
        assert same_bits(np.asarray(got[name]), want[name]), name
