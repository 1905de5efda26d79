"""Throughput of the Python package against the batch program.

    bench_python.py [OBSERVATIONS] [ROUNDS]      (defaults 500000 and 3)

Method: a table set is generated (make_tables, seed 1) into a temporary
directory, with the test observations of the Python tests (every code:
retrievals, rejections, missing values, weak signals); they are repeated to
OBSERVATIONS lines of one input file. Timed, wall clock, on the same
observations:

- the batch program: ocean_retrieval_batch INPUT OUTPUT as a process (its
  table load, the reading of the text and the writing of the result lines
  included), on 1 thread and on every core; it writes the 17 standard
  columns and computes no spreads;
- retrieve(tables, **observations) on the arrays that read_observations gave
  (tables loaded, text read before the clock starts), threads=1 and every
  core, with every output (quantities=None: the spreads and the model
  reflectance computed too, which the batch program does not) and with the
  batch program's standard columns only (quantities=STANDARD); around the
  first call, the growth of the peak resident memory against the size of
  the results;
- retrieve_dataset on a Dataset of those arrays in chunks of CHUNK
  observations, .compute() with the threaded scheduler (each chunk's
  retrieval on every core), every output and the standard ones, and on a
  dask.distributed LocalCluster of two worker processes of one thread each
  (started before the clock; each chunk's retrieval on every core; the
  results come back to this process).

Ratios are of rates (observations per second) to the batch program on the
same thread count (every core for the Dask rows): each measurement is paired
with a run of the batch program right before it, ROUNDS pairs (2 for the
cluster), and the median of the pair ratios is given with the lowest and the
highest. On one thread the median ratio of the CPU times (the batch
program's user and system time, this thread's time) is given too: other load
on the machine moves it less than the wall clock, though it still slows
every core it shares. Times are the best. The machine is whatever runs the
benchmark: other load on it lowers the figures on many threads most.

Environment (set by the build's bench_python wrapper): OCEAN_MAKE_TABLES,
OCEAN_RETRIEVAL_BATCH, OCEAN_TEST_OBSERVATIONS, and PYTHONPATH holding the
built package.
"""

import logging
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import xarray as xr

import ocean_retrieval
from ocean_retrieval._cores import available_cores

CHUNK = 62500
#: The outputs that hold the batch program's standard columns (TH0 and TH
#: are the inputs).
STANDARD = ("relative_azimuth", "scattering_angle", "aot", "small_mode", "big_mode", "small_mode_weighting",
            "fitting_error", "error_code", "quality_level")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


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


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def paired_one_thread(rounds, reference, candidate):
    """As paired, on one thread: also the median ratio of the CPU times
    (the reference's processes against this thread)."""
    times, ratios, cpu_ratios = [], [], []
    for _ in range(rounds):
        c0 = children_cpu()
        r = timed(reference)
        rc = children_cpu() - c0
        t0 = time.thread_time()
        c = timed(candidate)
        cc = time.thread_time() - t0
        times.append(c)
        ratios.append(r / c)
        cpu_ratios.append(rc / cc)
    return min(times), statistics.median(ratios), min(ratios), max(ratios), statistics.median(cpu_ratios)


def paired(rounds, reference, candidate):
    """Times reference and candidate in turn, rounds times: (best time of
    the candidate, the median over the rounds of the rate ratio
    candidate/reference, the lowest and the highest ratio)."""
    times, ratios = [], []
    for _ in range(rounds):
        r = timed(reference)
        c = timed(candidate)
        times.append(c)
        ratios.append(r / c)
    return min(times), statistics.median(ratios), min(ratios), max(ratios)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    cores = available_cores()
    batch = os.environ["OCEAN_RETRIEVAL_BATCH"]
    print(__doc__.split("\n\n", 2)[2].strip())
    print(f"\n{n} observations, {cores} cores, numpy {np.__version__}, Python {sys.version.split()[0]}, "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    with tempfile.TemporaryDirectory(prefix="bench_python.") as work:
        tables_dir = os.path.join(work, "tables")
        run([os.environ["OCEAN_MAKE_TABLES"], tables_dir])
        path = write_input(tables_dir, work, n)
        out = os.path.join(work, "out.csv")
        tables = ocean_retrieval.load_tables(tables_dir)
        obs = ocean_retrieval.read_observations(path)
        ds = dataset(obs)
        rows = []

        def batch_run(threads):
            return lambda: run([batch, "--tables", tables_dir, "--threads", str(threads), path, out])

        rows.append(("batch program, 1 thread", timed(batch_run(1)), 1.0, 1.0, 1.0, 1.0))
        rows.append((f"batch program, {cores} threads", min(timed(batch_run(cores)) for _ in range(2)),
                     1.0, 1.0, 1.0, None))
        before = rss_mb()
        results = ocean_retrieval.retrieve(tables, **obs)
        growth = peak_mb() - before
        result_mb = sum(a.nbytes for a in results.values()) / 2**20
        del results
        for label, keys in (("every output", None), ("standard columns", STANDARD)):
            rows.append((f"retrieve, 1 thread, {label}", *paired_one_thread(
                rounds, batch_run(1), lambda: ocean_retrieval.retrieve(tables, **obs, threads=1, quantities=keys))))
        for label, keys in (("every output", None), ("standard columns", STANDARD)):
            rows.append((f"retrieve, {cores} threads, {label}", *paired(
                rounds, batch_run(cores), lambda: ocean_retrieval.retrieve(tables, **obs, quantities=keys)), None))
        import dask
        with dask.config.set(scheduler="threads"):
            for label, keys in (("every output", None), ("standard columns", STANDARD)):
                rows.append((f"retrieve_dataset, threaded scheduler, chunks of {CHUNK}, {label}", *paired(
                    rounds, batch_run(cores),
                    lambda: ocean_retrieval.retrieve_dataset(ds, tables, quantities=keys).compute()), None))

        import distributed
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=logging.ERROR, local_directory=work) as cluster, \
                distributed.Client(cluster):
            ocean_retrieval.retrieve_dataset(ds.isel(obs=slice(0, 100)), tables).compute()  # tables loaded
            rows.append((f"retrieve_dataset, LocalCluster of 2 processes, chunks of {CHUNK}",
                         *paired(2, batch_run(cores), lambda: ocean_retrieval.retrieve_dataset(ds, tables).compute()),
                         None))

    print(f"\nretrieve's memory (every output, every core): results {result_mb:.0f} MB; peak resident memory "
          f"{growth:.0f} MB above the resident memory before the call; load average {os.getloadavg()[0]:.1f} "
          f"at the end")
    width = max(len(r[0]) for r in rows)
    print(f"\n{'':{width}}  {'best s':>7}  {'observations/s':>14}  {'rate / batch program: median (min-max)':>38}"
          f"  {'CPU time ratio':>14}")
    for name, seconds, median, low, high, cpu in rows:
        cpu_text = f"{cpu:14.3f}" if cpu is not None else f"{'':14}"
        print(f"{name:{width}}  {seconds:7.3f}  {n / seconds:14,.0f}  {median:20.3f} ({low:.3f}-{high:.3f})"
              f"  {cpu_text}")

if __name__ == "__main__":
    main()
