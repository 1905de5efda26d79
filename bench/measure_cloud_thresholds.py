#!/usr/bin/python3
"""The cloud screen's thresholds by measurement on simulated scenes.

    measure_cloud_thresholds.py [--build DIR] [--size N] [--seeds K] [--adjacent N]

Method: a table set is generated (make_tables) and, for each of K seeds,
four scenes of N x N pixels are simulated from the tables' forward model
(``ocean_retrieval._cloud_scenes``: the demo's 1 % noise, off the glint):
clear ocean under a smooth background thickness (0.05-0.3), broken cumulus
over it (cells of a few pixels covering 30 %), thin cirrus-like sheets
(fibrous, 0.55 µm sheet reflectance 0 to 0.12) and a smooth heavy-dust plume
(coarse mode, 0.55 µm thickness up to 2.65).

The search: the lowest variability threshold (a grid of 0.0005 to 0.05 in
steps of 2.5 %) for which the screen of that test alone, dilated by the
adjacency, keeps at least 99 % of the plume's pixels and flags at most 5 %
of the clear ocean's; then, with it, the lowest brightness threshold (0.05
to 1.2 in steps of 0.01) for which the whole screen still does. Printed:
each test's figures at the chosen thresholds and the whole screen's, the
detection rate of cloud pixels (cumulus fraction above 0.05, sheet
reflectance above 0.005), the plume kept and the clear ocean flagged.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    p.add_argument("--size", type=int, default=256)
    p.add_argument("--seeds", type=int, default=3)
    p.add_argument("--adjacent", type=int, default=None)
    args = p.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import ocean_retrieval
    from ocean_retrieval import _cloud_scenes, _screening

    adjacent = _screening.DEFAULT_ADJACENT if args.adjacent is None else args.adjacent
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(args.build, "bin", "make_tables"), tmp], check=True, stdout=subprocess.DEVNULL)
        tables = ocean_retrieval.load_tables(tmp)
        scenes = [_cloud_scenes.cloud_scene(tables, kind, args.size, args.size, seed)
                  for seed in range(1, args.seeds + 1) for kind in _cloud_scenes.KINDS]

    def figures(variability, brightness, adjacent):
        settings = _screening.ScreeningSettings(cloud_screen=True, variability_threshold=variability,
                                                brightness_threshold=brightness, adjacent=adjacent)
        hit = {"cumulus": [0, 0], "cirrus": [0, 0], "dust": [0, 0], "clear": [0, 0]}
        for index, scene in enumerate(scenes):
            kind = _cloud_scenes.KINDS[index % len(_cloud_scenes.KINDS)]
            r = scene["reflectance"]
            flagged = _screening.cloud_flags(r[..., 0], r[..., 1], settings) != 0
            for name, where in (("dust", scene["dust"]), ("clear", scene["clear"])):
                if kind in ("clear", "dust"):
                    hit[name][0] += int(np.count_nonzero(flagged & where))
                    hit[name][1] += int(np.count_nonzero(where))
            if kind in ("cumulus", "cirrus"):
                hit[kind][0] += int(np.count_nonzero(flagged & scene["cloud"]))
                hit[kind][1] += int(np.count_nonzero(scene["cloud"]))
        return {k: a / max(b, 1) for k, (a, b) in hit.items()}

    def passes(f):
        return 1.0 - f["dust"] >= 0.99 and f["clear"] <= 0.05

    off = np.float32(np.inf)
    variabilities = [np.float32(round(v, 6)) for v in 0.0005 * 1.025 ** np.arange(0, 190) if v <= 0.05]
    brightnesses = [np.float32(round(0.05 + 0.01 * k, 2)) for k in range(116)]
    chosen_v = next((v for v in variabilities if passes(figures(v, off, adjacent))), None)
    if chosen_v is None:
        sys.exit("no variability threshold up to 0.05 passes")
    chosen_b = next((b for b in brightnesses if passes(figures(chosen_v, b, adjacent))), None)
    if chosen_b is None:
        sys.exit("no brightness threshold up to 1.2 passes")
    print(f"scenes: {args.seeds} seeds x {len(_cloud_scenes.KINDS)} kinds of {args.size} x {args.size} pixels; "
          f"adjacency {adjacent} pixel(s)")
    print(f"lowest passing thresholds: variability {chosen_v:g}, brightness {chosen_b:g}")
    for label, v, b, n in (("variability alone", chosen_v, off, 0), ("brightness alone", off, chosen_b, 0),
                           ("both, no adjacency", chosen_v, chosen_b, 0),
                           (f"the screen (adjacency {adjacent})", chosen_v, chosen_b, adjacent)):
        f = figures(v, b, n)
        print(f"{label:>28}: cumulus detected {100 * f['cumulus']:5.1f} %, cirrus detected "
              f"{100 * f['cirrus']:5.1f} %, dust kept {100 * (1 - f['dust']):5.1f} %, clear flagged "
              f"{100 * f['clear']:4.1f} %")
    v, b = _screening.DEFAULT_VARIABILITY_THRESHOLD, _screening.DEFAULT_BRIGHTNESS_THRESHOLD
    f = figures(v, b, _screening.DEFAULT_ADJACENT)
    print(f"{'the defaults':>28}: variability {v:g}, brightness {b:g}, adjacency {_screening.DEFAULT_ADJACENT}: "
          f"cumulus detected {100 * f['cumulus']:5.1f} %, cirrus detected {100 * f['cirrus']:5.1f} %, dust kept "
          f"{100 * (1 - f['dust']):5.1f} %, clear flagged {100 * f['clear']:4.1f} %")
    below = variabilities[max(0, variabilities.index(chosen_v) - 1)]
    f = figures(below, off, adjacent)
    print(f"one step lower, variability {below:g}: dust kept {100 * (1 - f['dust']):5.1f} %, clear flagged "
          f"{100 * f['clear']:4.1f} %")


if __name__ == "__main__":
    main()
