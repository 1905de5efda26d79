"""Throughput of the Python package against the batch program.

    bench_python.py [OBSERVATIONS]      (default 500000)

Method: a table set is generated (make_tables, seed 1) into a temporary
directory, with the test observations of the Python tests (every code:
retrievals, rejections, missing values, weak signals); they are repeated to
OBSERVATIONS lines of one input file. Timed, wall clock, best of 2 (of 1 on
one thread), on the same observations:

- the batch program: ocean_retrieval_batch INPUT OUTPUT as a process (its
  table load, the reading of the text and the writing of the result lines
  included), on 1 thread and on every core;
- retrieve(tables, **observations) on the arrays that read_observations gave
  (tables loaded, text read before the clock starts), threads=1 and every core;
- retrieve_dataset on a Dataset of those arrays in chunks of CHUNK
  observations, .compute() with the threaded scheduler (each chunk's
  retrieval on every core), and on a dask.distributed LocalCluster of two
  worker processes of one thread each (started before the clock; each
  chunk's retrieval on every core; the results come back to this process).

Ratios are to the batch program on the same thread count (every core for the
Dask rows). The machine is whatever runs the benchmark: other load on it
lowers the figures on many threads most.

Environment (set by the build's bench_python wrapper): OCEAN_MAKE_TABLES,
OCEAN_RETRIEVAL_BATCH, OCEAN_TEST_OBSERVATIONS, and PYTHONPATH holding the
built package.
"""

import logging
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import xarray as xr

import ocean_retrieval

CHUNK = 62500


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def run(args):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"bench_python: {args[0]} failed: {r.stderr.strip()}")


def write_input(tables_dir, work, n):
    mix = os.path.join(work, "mix.txt")
    run([os.environ["OCEAN_TEST_OBSERVATIONS"], tables_dir, mix])
    with open(mix) as f:
        header, *lines = f.read().splitlines()
    repeated = (lines * (n // len(lines) + 1))[:n]
    path = os.path.join(work, "input.txt")
    with open(path, "w") as f:
        f.write(header + "\n" + "\n".join(repeated) + "\n")
    return path


def dataset(obs):
    data = {k: (("obs",), v) for k, v in obs.items() if k != "reflectance"}
    data["reflectance"] = (("obs", "band"), obs["reflectance"])
    return xr.Dataset(data).chunk({"obs": CHUNK})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    cores = len(os.sched_getaffinity(0))
    batch = os.environ["OCEAN_RETRIEVAL_BATCH"]
    print(__doc__.split("\n\n", 2)[2].strip())
    print(f"\n{n} observations, {cores} cores, numpy {np.__version__}, Python {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory(prefix="bench_python.") as work:
        tables_dir = os.path.join(work, "tables")
        run([os.environ["OCEAN_MAKE_TABLES"], tables_dir])
        path = write_input(tables_dir, work, n)
        out = os.path.join(work, "out.csv")
        tables = ocean_retrieval.load_tables(tables_dir)
        obs = ocean_retrieval.read_observations(path)
        rows = []

        def batch_run(threads):
            run([batch, "--tables", tables_dir, "--threads", threads, path, out])

        batch1 = best_of(1, lambda: batch_run("1"))
        batch_all = best_of(2, lambda: batch_run(str(cores)))
        rows.append(("batch program, 1 thread", batch1, batch1))
        rows.append((f"batch program, {cores} threads", batch_all, batch_all))
        t = best_of(1, lambda: ocean_retrieval.retrieve(tables, **obs, threads=1))
        rows.append(("retrieve, 1 thread", t, batch1))
        t = best_of(2, lambda: ocean_retrieval.retrieve(tables, **obs))
        rows.append((f"retrieve, {cores} threads", t, batch_all))

        import dask
        ds = dataset(obs)
        with dask.config.set(scheduler="threads"):
            t = best_of(2, lambda: ocean_retrieval.retrieve_dataset(ds, tables).compute())
        rows.append((f"retrieve_dataset, threaded scheduler, chunks of {CHUNK}", t, batch_all))

        import distributed
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=logging.ERROR) as cluster, distributed.Client(cluster):
            ocean_retrieval.retrieve_dataset(ds.isel(obs=slice(0, 100)), tables).compute()  # tables loaded
            t = best_of(2, lambda: ocean_retrieval.retrieve_dataset(ds, tables).compute())
        rows.append((f"retrieve_dataset, LocalCluster of 2 processes, chunks of {CHUNK}", t, batch_all))

    width = max(len(r[0]) for r in rows)
    print(f"\n{'':{width}}  {'seconds':>8}  {'observations/s':>14}  {'rate / batch program':>20}")
    for name, seconds, reference in rows:
        print(f"{name:{width}}  {seconds:8.3f}  {n / seconds:14,.0f}  {reference / seconds:20.3f}")


if __name__ == "__main__":
    main()
