#!/usr/bin/python3
"""Granule product against the batch program, on the same pixels.

    bench_granule.py [--build DIR] [--size ROWSxCOLS[,ROWSxCOLS...]] [--workers N] [--threads T]
                     [--chunks ROWS] [--runs N]

Method: a table set is generated (make_tables, seed 1) and for each size a
synthetic granule of ROWSxCOLS pixels (default 2048x2048, 4.2 million) is
made from it (ocean-retrieval-granule --make-demo, netCDF-4, zlib, chunks of
about 32768 pixels).
The same pixels, as the granule command hands them to the retrieval, are
written as the batch program's input CSV, every value with 9 significant
digits (which read back as the same float32). None of this is timed.

Timed as whole programs, wall clock, RUNS times each in turn (default 3;
figures are the medians, and the ratios the medians of the ratios run by
run): the batch program ocean_retrieval_batch on every core (the 17
standard columns, and with --all-quantities), and ocean-retrieval-granule
(python3 -m ocean_retrieval granule) from the netCDF granule to a netCDF
product and to a Zarr product on its default local cluster (or N worker
processes of T threads), start-up of the cluster, table loads and writing
included. Start-up is the same command's time on a 16 x 16 granule
(importing the stack, starting and closing the cluster, defining the
product); the throughput after start-up is the pixels over the run's time
less the median start-up. Peak memory is the largest
sum, sampled every 0.1 s, of the proportional set size (PSS: shared pages
divided among the processes sharing them) of the program and every process
below it (the cluster's scheduler, nannies and workers).

With --screening, the cost of the land and cloud screening on the product
path instead: the netCDF -> netCDF run as above against the same run with
--land-mask (a global 0.05 degree mask, all sea) --coast-buffer 5
--cloud-screen at thresholds no pixel reaches, so the same pixels are
retrieved and only the screening is added (its file read, its 3 x 3
neighbourhoods and adjacency over the halo rows, the flags written); then
with the demo scene's island mask and the default thresholds (fewer pixels
retrieved). Paired runs, in the order ABBA round by round; the ratio is the
median of the ratios of the runs of a round.

The machine is whatever runs the benchmark; other load on it slows the
programs with many processes most: the load average is printed with the
figures.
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


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, stack = [], [pid]
    while stack:
        p = stack.pop()
        found.append(p)
        stack.extend(children.get(p, []))
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def communicate_sampling_pss(p):
    """(stdout, stderr, peak PSS in MiB of p's process tree, sampled every
    0.1 s) once p has ended."""
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], sum(pss_kib(q) for q in descendants(p.pid)))
            done.wait(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out, err = p.communicate()
    done.set()
    sampler.join()
    return out, err, peak[0] / 1024.0


def timed(command, env):
    """(wall seconds, peak PSS of the process tree in MiB)."""
    t0 = time.monotonic()
    p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err, peak = communicate_sampling_pss(p)
    seconds = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit(f"{' '.join(command)} failed ({p.returncode}): {err.decode(errors='replace').strip()}")
    return seconds, peak


def available_cores(env):
    """The cores of this process's affinity, counted as the package counts them."""
    sys.path.insert(0, env["PYTHONPATH"])
    from ocean_retrieval._cores import available_cores as cores
    return cores()


def write_csv(granule_path, csv_path, env):
    sys.path.insert(0, env["PYTHONPATH"])
    import xarray as xr

    from ocean_retrieval import granule
    with xr.open_dataset(granule_path, decode_times=False) as ds:
        variables, pixel_dims, band_dim, order, _ = granule.find_inputs(ds)
        inputs = granule.retrieval_inputs(variables, pixel_dims, band_dim, order).load()
    columns = [inputs[n].values.reshape(-1) for n in
               ("solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v")]
    table = np.column_stack(columns + [inputs["reflectance"].values.reshape(-1, 7)])
    np.savetxt(csv_path, table, fmt="%.9g", delimiter=",",
               header="sza,saz,vza,vaz,u,v,r1,r2,r3,r4,r5,r6,r7", comments="")
    return table.shape[0]


def make_granule(granule_cmd, path, tables, size, env, clouds=False):
    subprocess.run(granule_cmd + ["--make-demo", path, "--tables", tables, "--size", size]
                   + ([] if clouds else ["--no-clouds"]), env=env, check=True, capture_output=True)


def write_sea_mask(path, env):
    """A global land mask of 0.05 degree cells, all sea."""
    sys.path.insert(0, env["PYTHONPATH"])
    import xarray as xr
    lat = np.arange(-89.975, 90, 0.05)
    lon = np.arange(-179.975, 180, 0.05)
    xr.Dataset({"land": (("lat", "lon"), np.zeros((lat.size, lon.size), dtype=np.int8),
                         {"standard_name": "land_binary_mask"})},
               coords={"lat": ("lat", lat, {"units": "degrees_north"}),
                       "lon": ("lon", lon, {"units": "degrees_east"})}).to_netcdf(path)


def bench_screening(size, d, tables, env, args, granule_cmd, extra):
    """The screening's cost on the product path (see the method above)."""
    plain_source = os.path.join(d, f"granule_{size}.nc")
    make_granule(granule_cmd, plain_source, tables, size, env)
    cloudy = os.path.join(d, f"cloudy_{size}.nc")
    make_granule(granule_cmd, cloudy, tables, size, env, clouds=True)
    sea = os.path.join(d, "sea.nc")
    write_sea_mask(sea, env)
    out = os.path.join(d, "product.nc")
    plain = granule_cmd + [plain_source, out, "--tables", tables] + extra
    screened = plain + ["--land-mask", sea, "--coast-buffer", "5", "--cloud-screen",
                        "--cloud-variability-threshold", "100", "--cloud-brightness-threshold", "100"]
    masked = granule_cmd + [cloudy, out, "--tables", tables, "--land-mask",
                            os.path.join(d, f"cloudy_{size}_land.nc"), "--cloud-screen"] + extra
    unmasked = granule_cmd + [cloudy, out, "--tables", tables] + extra
    pairs = {"screening computed, nothing screened": (plain, screened),
             "demo scene, masks on (fewer retrieved)": (unmasked, masked)}
    for name, (a, b) in pairs.items():
        ratios, base, other = [], [], []
        for _ in range(args.runs):
            ta1, _ = timed(a, env)
            tb1, _ = timed(b, env)
            tb2, _ = timed(b, env)
            ta2, _ = timed(a, env)
            ratios.append((tb1 + tb2) / (ta1 + ta2))
            base += [ta1, ta2]
            other += [tb1, tb2]
        print(f"{size}, {name}: without {statistics.median(base):.2f} s, with {statistics.median(other):.2f} s, "
              f"ratio x{statistics.median(ratios):.3f} (rounds: {', '.join(f'{r:.3f}' for r in ratios)}); load "
              f"{load_average()}")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def bench_size(size, d, tables, build, env, args, granule_cmd, extra, startup):
    source = os.path.join(d, f"granule_{size}.nc")
    make_granule(granule_cmd, source, tables, size, env)
    csv = os.path.join(d, f"pixels_{size}.csv")
    pixels = write_csv(source, csv, env)
    rows, cols = (int(v) for v in size.split("x"))
    batch = os.path.join(build, "bin", "ocean_retrieval_batch")
    commands = {
        "batch program, standard columns": [batch, "--tables", tables, csv, os.path.join(d, "batch.csv")],
        "batch program, --all-quantities": [batch, "--tables", tables, "--all-quantities", csv,
                                            os.path.join(d, "batch_all.csv")],
        "granule netCDF -> netCDF": granule_cmd + [source, os.path.join(d, "product.nc"), "--tables",
                                                   tables] + extra,
        "granule netCDF -> Zarr": granule_cmd + [source, os.path.join(d, "product.zarr"), "--tables",
                                                 tables] + extra,
    }
    figures = {name: [] for name in commands}
    loads = [load_average()]
    for _ in range(args.runs):
        for name, command in commands.items():
            figures[name].append(timed(command, env))
        loads.append(load_average())
    print(f"granule {rows} x {cols} = {pixels} pixels; {' '.join(extra) or 'default cluster'}; "
          f"{available_cores(env)} cores; runs: {args.runs}; load average before and after each round: "
          f"{' | '.join(loads)}")
    base = [s for s, _ in figures["batch program, standard columns"]]
    for name, runs in figures.items():
        seconds = statistics.median(s for s, _ in runs)
        ratio = statistics.median(s / b for (s, _), b in zip(runs, base))
        peak = statistics.median(m for _, m in runs)
        line = (f"{name:34s} {seconds:7.2f} s  {pixels / seconds / 1e3:7.0f} k pixels/s  x{ratio:5.2f} of the "
                f"batch program  peak PSS {peak:7.0f} MiB")
        if name.startswith("granule"):
            after = statistics.median((s - startup[name]) / b for (s, _), b in zip(runs, base))
            line += f"  after start-up x{after:5.2f}"
        print(line)
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--size", default="2048x2048", help="ROWSxCOLS, or several separated by commas")
    ap.add_argument("--workers", type=int)
    ap.add_argument("--threads", type=int)
    ap.add_argument("--chunks", type=int)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--screening", action="store_true", help="the cost of the land and cloud screening instead")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    python = "/usr/bin/python3"
    granule_cmd = [python, "-m", "ocean_retrieval", "granule"]
    extra = ((["--workers", str(args.workers)] if args.workers is not None else [])
             + (["--threads", str(args.threads)] if args.threads else [])
             + (["--chunks", str(args.chunks)] if args.chunks else []))
    print(__doc__.split("\n\n", 2)[2].strip())
    print()
    with tempfile.TemporaryDirectory(prefix="bench_granule.") as d:
        tables = os.path.join(d, "tables")
        subprocess.run([os.path.join(build, "bin", "make_tables"), tables], check=True, capture_output=True)
        if args.screening:
            for size in args.size.split(","):
                bench_screening(size, d, tables, env, args, granule_cmd, extra)
            return
        tiny = os.path.join(d, "tiny.nc")
        make_granule(granule_cmd, tiny, tables, "16x16", env)
        startup = {}
        for name, out in (("granule netCDF -> netCDF", "tiny_out.nc"), ("granule netCDF -> Zarr", "tiny_out.zarr")):
            runs = [timed(granule_cmd + [tiny, os.path.join(d, out), "--tables", tables] + extra, env)
                    for _ in range(args.runs)]
            startup[name] = statistics.median(s for s, _ in runs)
            print(f"start-up, {name}: {startup[name]:.2f} s (median of {args.runs}; "
                  f"{', '.join(f'{s:.2f}' for s, _ in runs)}), peak PSS "
                  f"{statistics.median(m for _, m in runs):.0f} MiB")
        print()
        for size in args.size.split(","):
            bench_size(size, d, tables, build, env, args, granule_cmd, extra, startup)


if __name__ == "__main__":
    main()
