#!/usr/bin/python3
"""Many granules in one run of the granule command against the batch program
and against one command per granule.

    bench_day.py [--build DIR] [--granules N] [--size ROWSxCOLS] [--small N] [--small-size ROWSxCOLS]
                 [--workers N] [--threads T] [--runs N]

Method: a table set is generated (make_tables) and one synthetic granule of
ROWSxCOLS pixels (default 150 granules of 1024 x 1024) made from it; the
day's N inputs are hard links to it under N names (the run reads, hashes and
retrieves each as its own granule). Its pixels are written as the batch
program's input CSV (9 significant digits). None of this is timed.

Timed, wall clock, RUNS rounds (default 3), in each round in turn:
- the batch program on every core over one granule's CSV, its throughput
  the pixels over its time (start-up included);
- ocean-retrieval-granule INPUT... --output-dir DIR over the N granules on
  its default local cluster (or --workers/--threads), start-up included;
  from the times its products' summary lines arrive, the wall time of each
  granule after the first, and from the process tree's PSS sampled every
  0.1 s, the peak of each granule's interval; the slopes of both over the
  granules (least squares, per 100 granules) and the medians;
- --small granules of --small-size (default 30 of 256 x 256) in one run,
  and the same granules by one command each (one local cluster each).
Ratios are the medians of the ratios of each round's paired runs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_granule import descendants, load_average, make_granule, pss_kib, timed, write_csv  # noqa: E402


def day_run(command, env, granules):
    """(wall seconds, [granule seconds], [granule peak PSS MiB]) of a run
    over many granules, from the arrival of its summary lines."""
    t0 = time.monotonic()
    p = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    samples = []
    done = threading.Event()

    def sample():
        while not done.is_set():
            samples.append((time.monotonic(), sum(pss_kib(q) for q in descendants(p.pid)) / 1024.0))
            done.wait(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    marks = []
    for line in p.stdout:
        if line.split(":", 1)[0].endswith(("_product.nc", "_product.zarr")):
            marks.append(time.monotonic())
    err = p.stderr.read()
    p.wait()
    done.set()
    sampler.join()
    seconds = time.monotonic() - t0
    if p.returncode != 0 or len(marks) != granules:
        sys.exit(f"{' '.join(command)} failed ({p.returncode}, {len(marks)} products): {err.strip()[-2000:]}")
    intervals = list(np.diff(marks))
    peaks = [max([m for t, m in samples if a <= t <= b] or [0.0]) for a, b in zip(marks[:-1], marks[1:])]
    return seconds, intervals, peaks


def slope(values):
    """Least-squares slope per 100 granules."""
    if len(values) < 2:
        return float("nan")
    x = np.arange(len(values), dtype=float)
    return float(np.polyfit(x, np.asarray(values, dtype=float), 1)[0]) * 100.0


def linked_inputs(source, directory, count):
    os.makedirs(directory)
    paths = []
    for i in range(count):
        path = os.path.join(directory, f"granule_{i:04d}.nc")
        os.link(source, path)
        paths.append(path)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--granules", type=int, default=150)
    ap.add_argument("--size", default="1024x1024")
    ap.add_argument("--small", type=int, default=30)
    ap.add_argument("--small-size", default="256x256")
    ap.add_argument("--workers", type=int)
    ap.add_argument("--threads", type=int)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    granule_cmd = ["/usr/bin/python3", "-m", "ocean_retrieval", "granule"]
    extra = ((["--workers", str(args.workers)] if args.workers is not None else [])
             + (["--threads", str(args.threads)] if args.threads else []))
    print(__doc__.split("\n\n", 2)[2].strip())
    print()
    with tempfile.TemporaryDirectory(prefix="bench_day.") as d:
        tables = os.path.join(d, "tables")
        subprocess.run([os.path.join(build, "bin", "make_tables"), tables], check=True, capture_output=True)
        big = os.path.join(d, "big.nc")
        make_granule(granule_cmd, big, tables, args.size, env)
        csv = os.path.join(d, "pixels.csv")
        pixels = write_csv(big, csv, env)
        inputs = linked_inputs(big, os.path.join(d, "day"), args.granules)
        small = os.path.join(d, "small.nc")
        make_granule(granule_cmd, small, tables, args.small_size, env)
        small_inputs = linked_inputs(small, os.path.join(d, "small_day"), args.small)
        batch = [os.path.join(build, "bin", "ocean_retrieval_batch"), "--tables", tables, csv,
                 os.path.join(d, "batch.csv")]
        rounds = []
        loads = [load_average()]
        for r in range(args.runs):
            out = os.path.join(d, f"out_{r}")
            b_seconds, _ = timed(batch, env)
            day = day_run(granule_cmd + inputs + ["--output-dir", out, "--tables", tables] + extra, env,
                          args.granules)
            subprocess.run(["rm", "-rf", out], check=True)
            one_run, _ = timed(granule_cmd + small_inputs + ["--output-dir", os.path.join(d, f"small_{r}"),
                                                               "--tables", tables] + extra, env)
            t0 = time.monotonic()
            for i, path in enumerate(small_inputs):
                timed(granule_cmd + [path, os.path.join(d, f"separate_{r}_{i}.nc"), "--tables", tables] + extra,
                      env)
            separate = time.monotonic() - t0
            rounds.append((b_seconds, day, one_run, separate))
            loads.append(load_average())
        print(f"{args.granules} granules of {args.size} ({pixels} pixels each); {' '.join(extra) or 'default cluster'};"
              f" runs: {args.runs}; load average before and after each round: {' | '.join(loads)}")
        batch_rate = [pixels / b for b, *_ in rounds]
        day_rate = [args.granules * pixels / day[0] for _, day, _, _ in rounds]
        print(f"batch program, one granule's pixels     {statistics.median(batch_rate) / 1e3:8.0f} k pixels/s")
        print(f"one run over the {args.granules} granules           {statistics.median(day_rate) / 1e3:8.0f} k pixels/s"
              f"  x{statistics.median(d_ / b_ for d_, b_ in zip(day_rate, batch_rate)):5.2f} of the batch program "
              f"(whole run {statistics.median(day[0] for _, day, _, _ in rounds):.1f} s)")
        per = [statistics.median(day[1]) for _, day, _, _ in rounds]
        slopes = [slope(day[1]) for _, day, _, _ in rounds]
        peaks = [statistics.median(day[2]) for _, day, _, _ in rounds]
        peak_slopes = [slope(day[2]) for _, day, _, _ in rounds]
        spread = [float(np.percentile(day[1], 90) - np.percentile(day[1], 10)) for _, day, _, _ in rounds]
        print(f"wall time per granule: median {statistics.median(per):.2f} s, slope "
              f"{statistics.median(slopes):+.3f} s per 100 granules (runs {', '.join(f'{s:+.3f}' for s in slopes)};"
              f" 10-90 % spread {statistics.median(spread):.2f} s)")
        print(f"peak PSS of the tree per granule: median {statistics.median(peaks):.0f} MiB, slope "
              f"{statistics.median(peak_slopes):+.1f} MiB per 100 granules (runs "
              f"{', '.join(f'{s:+.1f}' for s in peak_slopes)})")
        ratio = statistics.median(one / sep for _, _, one, sep in rounds)
        print(f"{args.small} granules of {args.small_size}: one run "
              f"{statistics.median(one for _, _, one, _ in rounds):.1f} s, {args.small} commands "
              f"{statistics.median(sep for *_, sep in rounds):.1f} s: x{ratio:.3f} of the separate commands' time")


if __name__ == "__main__":
    main()
