#!/usr/bin/python3
"""A satpy Scene through the granule command against the command on the
equivalent CF granule.

    bench_scene.py [--build DIR] [--size ROWSxCOLS] [--runs N] [--workers N]

Method: a table set is generated (make_tables) and a synthetic granule of
ROWSxCOLS pixels (default 4096x4096) made from it (--make-demo). From it, a
satpy Scene of level-1 style datasets: each band in percent, not divided by
the cosine of the solar zenith (but the 0.66 µm band, marked
sunz_corrected), on a latitude-longitude area, with the four angle
datasets; satpy's cf writer stores it as one file, named as its
satpy_cf_nc reader takes it. The equivalent CF granule is that Scene's
``inputs_from_scene`` (wind 5,2 m s-1) stored as --make-demo stores a
granule (netCDF-4, zlib, chunks of about 32768 pixels). None of this is
timed.

Timed as whole programs (python3 -m ocean_retrieval granule, start-up of the
cluster included), wall clock, in pairs RUNS times (default 2; the order
alternating), to a netCDF product on the default local cluster (or N worker
processes): the CF granule, and the Scene's file with --reader satpy_cf_nc
--wind 5,2. Figures: the medians, the throughput ratio (Scene / CF) the
median of the pairs' ratios. Peak memory is the largest sum, sampled every
0.1 s, of the proportional set size of the command and every process below
it (bench_granule.py's sampler). The load average is printed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

from bench_granule import load_average, timed


def make_inputs(d, tables, size, env):
    """(the CF granule, the Scene's file) of a demo granule of size."""
    demo = os.path.join(d, "demo.nc")
    subprocess.run([sys.executable, "-m", "ocean_retrieval", "granule", "--make-demo", demo, "--tables", tables,
                    "--size", size], env=env, check=True, capture_output=True)
    code = f"""
import sys, warnings, datetime
warnings.simplefilter("ignore")
import numpy as np, xarray as xr, dask
from satpy import Scene
from satpy.dataset.dataid import DataID, WavelengthRange, default_id_keys_config
from pyresample.geometry import AreaDefinition
from ocean_retrieval._files import open_granule
from ocean_retrieval._demo import demo_chunk_rows
from ocean_retrieval import granule
from ocean_retrieval.scene import inputs_from_scene, read_scene
d = {d!r}
g = open_granule(d + "/demo.nc").chunk({{"y": 256}})
rows, cols = g.sizes["y"], g.sizes["x"]
area = AreaDefinition("bench", "bench", "latlon", "+proj=latlong +datum=WGS84", cols, rows,
                      (-150.0, 10.0, -150.0 + 8.0, 10.0 + 8.0))
t0, t1 = datetime.datetime(2026, 1, 1), datetime.datetime(2026, 1, 1, 0, 5)
scn = Scene()
def put(name, data, **attrs):
    attrs = dict(name=name, area=area, start_time=t0, end_time=t1, platform_name="Aqua", sensor="modis",
                 resolution=1000, **attrs)
    keys = {{k: attrs[k] for k in ("name", "wavelength", "resolution", "calibration", "modifiers") if k in attrs}}
    scn[DataID(default_id_keys_config, **keys)] = xr.DataArray(data.data, dims=("y", "x"), attrs=attrs)
f32 = np.float32
cos = np.cos(g["solar_zenith"] * f32(np.pi / 180))
for k, band in enumerate((470, 550, 660, 870, 1240, 1640, 2130)):
    r = g["reflectance"].isel(band=k)
    sunz = band == 660
    value = (r if sunz else r * cos) * f32(100)
    um = band / 1000
    put(f"b{{band}}", value.astype(f32), wavelength=WavelengthRange(um - 0.01, um, um + 0.01, unit="µm"),
        calibration="reflectance", units="%", modifiers=("sunz_corrected",) if sunz else ())
for name, var in (("solar_zenith_angle", "solar_zenith"), ("solar_azimuth_angle", "solar_azimuth"),
                  ("satellite_zenith_angle", "sensor_zenith"), ("satellite_azimuth_angle", "sensor_azimuth")):
    put(name, g[var], units="degrees")
path = d + "/Aqua-modis-20260101000000-20260101000500.nc"
with dask.config.set(scheduler="threads", num_workers=4):
    scn.save_datasets(writer="cf", filename=path)
    ds = inputs_from_scene(read_scene("satpy_cf_nc", [path]), (5.0, 2.0))
    granule.write_granule(ds, d + "/cf.nc", chunk_rows=demo_chunk_rows(cols))
print(path)
"""
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"making the Scene's file failed: {out.stderr.strip()}")
    return os.path.join(d, "cf.nc"), out.stdout.strip().splitlines()[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--build", default=os.path.join(here, "..", "build"))
    p.add_argument("--size", default="4096x4096")
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--workers", type=int)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    rows, cols = (int(v) for v in args.size.split("x"))
    with tempfile.TemporaryDirectory(prefix="bench_scene.") as d:
        tables = os.path.join(d, "tables")
        subprocess.run([os.path.join(build, "bin", "make_tables"), tables], check=True, capture_output=True)
        cf, scene_file = make_inputs(d, tables, args.size, env)
        base = [sys.executable, "-m", "ocean_retrieval", "granule", "--tables", tables]
        if args.workers is not None:
            base += ["--workers", str(args.workers)]
        commands = {"cf": base + [cf, os.path.join(d, "p_cf.nc")],
                    "scene": base + ["--reader", "satpy_cf_nc", "--wind", "5,2", scene_file,
                                     os.path.join(d, "p_scene.nc")]}
        results = {"cf": [], "scene": []}
        for run in range(args.runs):
            for kind in (("cf", "scene") if run % 2 == 0 else ("scene", "cf")):
                results[kind].append(timed(commands[kind], env))
                os.remove(commands[kind][-1])
            print(f"run {run + 1}: cf {results['cf'][-1][0]:.2f} s, {results['cf'][-1][1]:.0f} MiB; "
                  f"scene {results['scene'][-1][0]:.2f} s, {results['scene'][-1][1]:.0f} MiB "
                  f"(load {load_average()})", flush=True)
    pixels = rows * cols
    for kind, label in (("cf", "CF granule"), ("scene", "Scene, --reader satpy_cf_nc")):
        seconds = statistics.median(s for s, _ in results[kind])
        peak = max(m for _, m in results[kind])
        print(f"{label}: {seconds:.2f} s, {pixels / seconds:,.0f} pixels/s, peak PSS {peak:.0f} MiB")
    ratios = [c[0] / s[0] for c, s in zip(results["cf"], results["scene"])]
    extra = [s[1] - c[1] for c, s in zip(results["cf"], results["scene"])]
    print(f"throughput Scene / CF: x{statistics.median(ratios):.2f} (pairs {', '.join(f'{r:.2f}' for r in ratios)}); "
          f"peak memory Scene - CF: {statistics.median(extra):+.0f} MiB (pairs "
          f"{', '.join(f'{e:+.0f}' for e in extra)}); {args.size}, load {load_average()}")


if __name__ == "__main__":
    main()
