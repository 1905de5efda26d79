"""Ground observations drawn from a demo scene's simulated truth (written by
``ocean-retrieval-granule --make-demo OUTPUT --truth FILE``): a few island
stations in the network's all-points file layout and a ship's track as a
platform CSV, each observation the truth at the nearest pixel carried to
the photometer's wavelengths by the Ångström law, with the ground's own
noise.

    python3 -m ocean_retrieval.validate.demo TRUTH.nc DIR [--stations N] [--noise SIGMA] [--seed N]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np
import xarray as xr

from .ground import aod_at

#: The photometer's wavelengths of the station files, nm, in the files' column order.
STATION_NM = (1640, 1020, 870, 675, 500, 440, 380, 340)
#: Those of the hand-held photometer on the ship.
SHIP_NM = (440, 500, 675, 870)
#: Minutes between a station's observations, and the span they cover either side of the granule's time.
STATION_STEP_MIN, STATION_SPAN_MIN = 3, 90
SHIP_STEP_MIN, SHIP_SPAN_MIN = 10, 60
#: The ground's noise: the standard deviation of each observation's error in each band.
GROUND_NOISE = 0.01
COLUMNS = ("AERONET_Site,Date(dd:mm:yyyy),Time(hh:mm:ss),Day_of_Year,"
           + ",".join(f"AOD_{nm}nm" for nm in STATION_NM)
           + ",440-870_Angstrom_Exponent,Site_Latitude(Degrees),Site_Longitude(Degrees),Site_Elevation(m)")


def _truth_time(truth):
    decoded = xr.decode_cf(truth[["time"]])["time"].values.astype("datetime64[ms]")
    return decoded[decoded.size // 2]


def _spectrum(truth, i, j, wavelengths):
    bands = np.asarray(truth["wavelength"].values, dtype=np.float64)
    tau = np.asarray(truth["aot"].values[:, i, j], dtype=np.float64)
    return np.array([aod_at(bands, tau[None, :], nm)[0] for nm in wavelengths])


def _noisy(values, rng, noise):
    return np.maximum(values + rng.normal(0.0, noise, values.shape), 0.001)


def _station_lines(name, lat, lon, spectrum, when, rng, noise):
    lines = ["AERONET Version 3;", name, "Version 3: AOD Level 1.5",
             "The following data are simulated from the truth of a synthetic granule, with the ground's noise.",
             "Contact: PI=ocean_retrieval demo; PI Email=none", "All Points,UNITS can be found at,,, the README",
             COLUMNS]
    for minutes in range(-STATION_SPAN_MIN, STATION_SPAN_MIN + 1, STATION_STEP_MIN):
        t = (when + np.timedelta64(minutes * 60_000, "ms")).astype("datetime64[s]").item()
        aod = _noisy(spectrum, rng, noise)
        exponent = -np.log(aod[5] / aod[2]) / np.log(440.0 / 870.0)
        lines.append(",".join([name, t.strftime("%d:%m:%Y"), t.strftime("%H:%M:%S"), str(t.timetuple().tm_yday)]
                              + [f"{v:.6f}" for v in aod] + [f"{exponent:.6f}", f"{lat:.6f}", f"{lon:.6f}", "5.0"]))
    return lines


def draw_ground(truth_path, directory, stations: int = 4, noise: float = GROUND_NOISE, seed: int = 0) -> list[str]:
    """Writes station files and a ship CSV drawn from a demo truth into
    directory; returns their paths.

    Parameters
    ----------
    truth_path : path
        The truth of ``--make-demo ... --truth``.
    directory : path
        Made if missing.
    stations : int
        Island stations, at pixels drawn at random away from the scene's
        edges.
    noise : float
        Standard deviation of each ground observation's error (0: the
        truth itself).
    seed : int
    """
    os.makedirs(directory, exist_ok=True)
    rng = np.random.default_rng(seed)
    with xr.open_dataset(truth_path, decode_times=False) as truth:
        truth.load()
    rows, cols = truth.sizes["y"], truth.sizes["x"]
    lat = np.asarray(truth["latitude"].values, dtype=np.float64)
    lon = np.asarray(truth["longitude"].values, dtype=np.float64)
    when = _truth_time(truth)
    name_stem = os.path.splitext(os.path.basename(os.fspath(truth_path)))[0].replace("_truth", "")
    paths = []
    for k in range(stations):
        i, j = int(rng.integers(rows // 10, rows - rows // 10)), int(rng.integers(cols // 10, cols - cols // 10))
        name = f"{name_stem}_island_{k + 1}"
        path = os.path.join(directory, f"{name}.lev15")
        lines = _station_lines(name, lat[i, j], lon[i, j], _spectrum(truth, i, j, STATION_NM), when, rng, noise)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        paths.append(path)
    paths.append(_ship(truth, lat, lon, when, rng, noise, f"{name_stem}_ship", directory))
    return paths


def _ship(truth, lat, lon, when, rng, noise, name, directory):
    """A ship steaming across the scene's middle through the granule's time."""
    rows, cols = lat.shape
    steps = list(range(-SHIP_SPAN_MIN, SHIP_SPAN_MIN + 1, SHIP_STEP_MIN))
    lines = ["time,latitude,longitude," + ",".join(f"aod_{nm}" for nm in SHIP_NM) + ",station"]
    for n, minutes in enumerate(steps):
        f = n / (len(steps) - 1)
        i, j = int(rows * (0.3 + 0.4 * f)), int(cols * (0.2 + 0.3 * f))
        t = np.datetime_as_string(when + np.timedelta64(minutes * 60_000, "ms"), unit="s") + "Z"
        aod = _noisy(_spectrum(truth, i, j, SHIP_NM), rng, noise)
        lines.append(f"{t},{lat[i, j]:.6f},{lon[i, j]:.6f}," + ",".join(f"{v:.6f}" for v in aod) + f",{name}")
    path = os.path.join(directory, f"{name}.csv")
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    return path


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m ocean_retrieval.validate.demo",
                                description="Draws demo stations and a ship track from a demo scene's truth.")
    p.add_argument("truth")
    p.add_argument("directory")
    p.add_argument("--stations", type=int, default=4)
    p.add_argument("--noise", type=float, default=GROUND_NOISE)
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args(argv)
    try:
        for path in draw_ground(args.truth, args.directory, args.stations, args.noise, args.seed):
            print(path)
    except (OSError, ValueError, KeyError) as exc:
        print(f"{p.prog}: {args.truth}: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
