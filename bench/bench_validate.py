#!/usr/bin/python3
"""Validating many products against many stations: memory against their numbers.

    bench_validate.py [--build DIR] [--size ROWSxCOLS] [--products N,N...] [--stations N,N...]
                      [--per-hour N] [--workers N]

Method: a table set is generated (make_tables), a synthetic granule of
ROWSxCOLS pixels (default 64x64) is made and retrieved into a netCDF-4
product, and the product is copied under the largest N of --products
names (default 45,365: a year of one product a day), copy k a day later
than copy k - 1 and moved east by 10 (k mod 36) degrees. The largest N of
--stations station files (default 50,500) are written in the all-points
layout, each a year of observations, PER_HOUR an hour (default 1: 8760
lines a station), half of the stations in the products' band of
latitudes at random longitudes (they get match-ups), half anywhere.
None of this is timed.

Measured, for every pair of a number of products and a number of
stations (the first that many of each): ocean-retrieval-validate's
function, outputs and pictures written, in a child process on a local
cluster of WORKERS processes (default 4). Reported: the match-ups, the
wall time, and the peak memory: the largest sum, sampled every 0.1 s, of
the proportional set size (PSS) of the child and every process below it
(the scheduler, nannies and workers). Memory that stays flat across the
pairs is the claim; the times are noisy on a shared machine (the
one-minute load average is printed with each run).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_granule import communicate_sampling_pss  # noqa: E402

CHILD = """
import json, sys, time
from ocean_retrieval.validate import validate
args = json.loads(sys.argv[1])
t0 = time.monotonic()
matchups, stats = validate(args["products"], args["stations"], args["output"], workers=args["workers"])
print(json.dumps({"matchups": int(matchups.sizes["matchup"]), "seconds": time.monotonic() - t0}))
"""

COLUMNS = ("AERONET_Site,Date(dd:mm:yyyy),Time(hh:mm:ss),Day_of_Year,AOD_1640nm,AOD_1020nm,AOD_870nm,AOD_675nm,"
           "AOD_500nm,AOD_440nm,AOD_380nm,AOD_340nm,440-870_Angstrom_Exponent,Site_Latitude(Degrees),"
           "Site_Longitude(Degrees),Site_Elevation(m)")


def shifted_copies(source, directory, count):
    import netCDF4
    paths = []
    for k in range(count):
        path = os.path.join(directory, f"product_{k:03d}.nc")
        shutil.copyfile(source, path)
        with netCDF4.Dataset(path, "r+") as nc:
            lon = nc["longitude"][...]
            nc["longitude"][...] = ((lon + 10.0 * (k % 36) + 180.0) % 360.0 - 180.0).astype("float32")
            nc["time"][...] = nc["time"][...] + 86400.0 * k
            nc["time_bnds"][...] = nc["time_bnds"][...] + 86400.0 * k
            west, east = (float(nc.geospatial_lon_min) + 10.0 * (k % 36), float(nc.geospatial_lon_max) + 10.0 * (k % 36))
            nc.geospatial_lon_min = (west + 180.0) % 360.0 - 180.0
            nc.geospatial_lon_max = (east + 180.0) % 360.0 - 180.0
        paths.append(path)
    return paths


def station_files(directory, count, per_hour, band, seed=0):
    """count station files of a year of observations; half in the band of
    latitudes (lat0, lat1)."""
    rng = np.random.default_rng(seed)
    step = 60 // per_hour
    start = np.datetime64("2026-01-01T00:00:00")
    times = start + np.arange(0, 365 * 24 * 60, step).astype("timedelta64[m]")
    stamps = [t.strftime("%d:%m:%Y,%H:%M:%S,") + str(t.timetuple().tm_yday) for t in times.astype(object)]
    aod = ",-999.,0.051234,0.081234,0.111234,0.151234,0.171234,0.191234,0.211234,1.123456,"
    paths = []
    for i in range(count):
        if i % 2 == 0:
            lat, lon = rng.uniform(*band), rng.uniform(-180, 180)
        else:
            lat, lon = rng.uniform(-80, 80), rng.uniform(-180, 180)
        name = f"Site_{i:03d}"
        tail = f"{lat:.5f},{lon:.5f},5.0"
        header = ["AERONET Version 3;", name, "Version 3: AOD Level 1.5", "Synthetic observations.",
                  "Contact: PI=bench; PI Email=none", "All Points,UNITS can be found at,,, none", COLUMNS]
        path = os.path.join(directory, f"{name}.lev15")
        with open(path, "w") as f:
            f.write("\n".join(header) + "\n")
            f.write("".join(f"{name},{s}{aod}{tail}\n" for s in stamps))
        paths.append(path)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--size", default="64x64")
    ap.add_argument("--products", default="45,365")
    ap.add_argument("--stations", default="50,500")
    ap.add_argument("--per-hour", type=int, default=1, choices=(1, 2, 3, 4, 6, 12))
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    python = "/usr/bin/python3"
    products_n = [int(v) for v in args.products.split(",")]
    stations_n = [int(v) for v in args.stations.split(",")]
    print(__doc__.split("\n\n", 2)[2].strip())
    print()
    with tempfile.TemporaryDirectory(prefix="bench_validate.") as d:
        env["DASK_TEMPORARY_DIRECTORY"] = d
        tables = os.path.join(d, "tables")
        subprocess.run([os.path.join(build, "bin", "make_tables"), tables], check=True, capture_output=True)
        granule, product = os.path.join(d, "granule.nc"), os.path.join(d, "product.nc")
        for command in (["--make-demo", granule, "--tables", tables, "--size", args.size],
                        [granule, product, "--tables", tables, "--workers", "0"]):
            subprocess.run([python, "-m", "ocean_retrieval", "granule"] + command, env=env, check=True,
                           capture_output=True)
        products = shifted_copies(product, d, max(products_n))
        stations = station_files(d, max(stations_n), args.per_hour, (12.0, 18.0))
        lines = sum(1 for _ in open(stations[0])) - 7
        mb = sum(os.path.getsize(p) for p in stations) / 1e6
        print(f"products of {args.size} pixels; station files of {lines} observations ({mb:.0f} MB for "
              f"{len(stations)}); {args.workers} workers")
        for n_products in products_n:
            for n_stations in stations_n:
                output = os.path.join(d, f"out_{n_products}_{n_stations}")
                child = {"products": products[:n_products], "stations": stations[:n_stations], "output": output,
                         "workers": args.workers}
                before = os.getloadavg()[0]
                t0 = time.monotonic()
                p = subprocess.Popen([python, "-c", CHILD, json.dumps(child)], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                out, err, peak = communicate_sampling_pss(p)
                if p.returncode != 0:
                    sys.exit(f"validate failed ({p.returncode}): {err.decode(errors='replace').strip()[-2000:]}")
                result = json.loads(out.decode().strip().splitlines()[-1])
                print(f"  {n_products:4d} products x {n_stations:4d} stations: {result['matchups']:5d} match-ups, "
                      f"{time.monotonic() - t0:6.1f} s, peak memory (PSS, process tree) {peak:6.0f} MiB  "
                      f"(load {before:.1f}-{os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
