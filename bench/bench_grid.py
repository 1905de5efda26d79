#!/usr/bin/python3
"""Gridding many granule products on a local cluster.

    bench_grid.py [--build DIR] [--size ROWSxCOLS] [--products N] [--workers N] [--resolution DEG] [--runs N]

Method: a table set is generated (make_tables), a synthetic granule of
ROWSxCOLS pixels (default 1024x1024) is made and retrieved into a netCDF-4
product by the granule command on every core, and the product is copied
under N names (default 40), copy i with its longitudes moved east by 9 i
degrees (so the copies fill different cells). None of this is timed.

Timed, RUNS times (default 3; figures are medians): ocean-retrieval-grid's
function run in a child process, the N products to a global netCDF grid of
RESOLUTION degrees (default 0.25) on a local cluster of N worker processes
(default one per core, one thread each). Reported separately: checking the
inputs (opening each product once), start-up (the local cluster), the
reduction (every block read and reduced on the workers, the partial sums
combined in order: the pixels per second are the products' pixels over this
time), the output (statistics and writing) and the whole run. Peak memory is
the largest sum, sampled every 0.1 s, of the proportional set size (PSS) of
the child and every process below it (scheduler, nannies, workers). The
one-minute load average is printed before and after each run: the machine
may be shared.

Also timed, less disturbed by other load: the CPU time one process spends on
one block (read and reduced, the product open), over every block of one
product, RUNS times: the median per block and the pixels per CPU second.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_granule import available_cores, communicate_sampling_pss  # noqa: E402

CHILD = """
import json, sys, time
from ocean_retrieval.grid import cli
args = json.loads(sys.argv[1])
timings = {}
t0 = time.monotonic()
cli.grid(args["products"], args["output"], resolution=args["resolution"], workers=args["workers"], timings=timings)
timings["total"] = time.monotonic() - t0
print(json.dumps(timings))
"""


BLOCK_CHILD = """
import json, sys, time
from ocean_retrieval.grid import cells, run
args = json.loads(sys.argv[1])
inputs = run.check_inputs([args["product"]])
selection = run.Selection(grid=cells.make_grid(args["resolution"]), min_quality=1)
blocks = run.blocks_of(inputs.layouts)
run.block_sums(*blocks[0], selection)  # imports, the file opened
full = [b for b in blocks if b[2] - b[1] == blocks[0][2] - blocks[0][1]]
t0 = time.process_time()
for block in full:
    run.block_sums(*block, selection)
seconds = (time.process_time() - t0) / len(full)
print(json.dumps({"seconds": seconds, "pixels": (full[0][2] - full[0][1]) * full[0][0].row_pixels}))
"""


def block_cpu(product, resolution, env):
    """(CPU seconds per block, pixels per block) of one process."""
    args = json.dumps({"product": product, "resolution": resolution})
    p = subprocess.run(["/usr/bin/python3", "-c", BLOCK_CHILD, args], env=env, capture_output=True, check=True)
    out = json.loads(p.stdout.decode().strip().splitlines()[-1])
    return out["seconds"], out["pixels"]


def timed_child(args, env):
    """(timings dict, peak PSS of the process tree in MiB)."""
    p = subprocess.Popen(["/usr/bin/python3", "-c", CHILD, json.dumps(args)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out, err, peak = communicate_sampling_pss(p)
    if p.returncode != 0:
        sys.exit(f"grid run failed ({p.returncode}): {err.decode(errors='replace').strip()[-2000:]}")
    return json.loads(out.decode().strip().splitlines()[-1]), peak


def shifted_copies(source, directory, count):
    import netCDF4
    paths = []
    for i in range(count):
        path = os.path.join(directory, f"product_{i:02d}.nc")
        shutil.copyfile(source, path)
        with netCDF4.Dataset(path, "r+") as nc:
            lon = nc["longitude"][...]
            nc["longitude"][...] = ((lon + 9.0 * i + 180.0) % 360.0 - 180.0).astype("float32")
        paths.append(path)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--size", default="1024x1024")
    ap.add_argument("--products", type=int, default=40)
    ap.add_argument("--workers", type=int, help="default: one per core available")
    ap.add_argument("--resolution", type=float, default=0.25)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    cores = available_cores(env)
    if args.workers is None:
        args.workers = cores
    python = "/usr/bin/python3"
    print(__doc__.split("\n\n", 2)[2].strip())
    print()
    with tempfile.TemporaryDirectory(prefix="bench_grid.") as d:
        env["DASK_TEMPORARY_DIRECTORY"] = d
        tables = os.path.join(d, "tables")
        subprocess.run([os.path.join(build, "bin", "make_tables"), tables], check=True, capture_output=True)
        granule = os.path.join(d, "granule.nc")
        product = os.path.join(d, "product.nc")
        for command in (["--make-demo", granule, "--tables", tables, "--size", args.size, "--no-clouds"],
                        [granule, product, "--tables", tables]):
            subprocess.run([python, "-m", "ocean_retrieval", "granule"] + command, env=env, check=True,
                           capture_output=True)
        products = shifted_copies(product, d, args.products)
        rows, cols = (int(v) for v in args.size.split("x"))
        pixels = rows * cols * args.products
        size_mb = sum(os.path.getsize(p) for p in products) / 1e6
        runs, loads = [], []
        for _ in range(args.runs):
            output = os.path.join(d, "grid.nc")
            before = os.getloadavg()[0]
            runs.append(timed_child({"products": products, "output": output, "resolution": args.resolution,
                                     "workers": args.workers}, env))
            loads.append((before, os.getloadavg()[0]))
        blocks = []
        for _ in range(args.runs):
            before = os.getloadavg()[0]
            blocks.append(block_cpu(products[0], args.resolution, env) + (before, os.getloadavg()[0]))
        print(f"{args.products} products of {rows} x {cols} = {pixels} pixels ({size_mb:.0f} MB on disk); "
              f"{args.workers} workers; {cores} cores; global grid of {args.resolution:g} degree; "
              f"runs: {args.runs}")

        def median(key):
            return statistics.median(t[key] for t, _ in runs)

        print(f"  load average (1 min) before-after each run: {', '.join(f'{a:.1f}-{b:.1f}' for a, b in loads)}")
        for key, what in (("inputs", "checking the inputs"), ("startup", "start-up of the local cluster"),
                          ("reduce", "reading and reducing"), ("output", "statistics and writing"),
                          ("total", "whole run, output written")):
            print(f"  {what:32s} {median(key):7.2f} s   (runs: {', '.join(f'{t[key]:.2f}' for t, _ in runs)})")
        rates = [pixels / t["reduce"] / 1e6 for t, _ in runs]
        print(f"  pixels per second after start-up {statistics.median(rates):7.1f} M  "
              f"(runs: {', '.join(f'{r:.1f}' for r in rates)})")
        print(f"  peak memory (PSS, process tree) {statistics.median(m for _, m in runs):7.0f} MiB  "
              f"(runs: {', '.join(f'{m:.0f}' for _, m in runs)})")
        per_block = statistics.median(b[0] for b in blocks)
        print(f"  one process, CPU per block of {blocks[0][1]} pixels {per_block * 1e3:5.1f} ms = "
              f"{blocks[0][1] / per_block / 1e6:.1f} M pixels per CPU second  (runs: "
              f"{', '.join(f'{b[0] * 1e3:.1f} ms at load {b[2]:.1f}-{b[3]:.1f}' for b in blocks)})")


if __name__ == "__main__":
    main()
