"""The command ocean-retrieval-validate (also python3 -m ocean_retrieval validate).

    ocean-retrieval-validate PRODUCT... --stations FILE... OUTPUT_DIR [--radius KM] [--window MIN]
                             [--min-pixels N] [--min-quality Q] [--envelope A,B]...
                             [--scheduler ADDRESS | --workers N] [--verbose]
"""

from __future__ import annotations

import math
import os
import sys
import time
from collections.abc import Sequence

import xarray as xr

from .. import _files
from .._cluster import MAX_WORKERS
from .._command_line import CommandParser
from .._errors import CommandError, ValidationError
from .._logs import route_dask_logs
from .._signals import StopSignals, Stopped, raise_if_stopped, report_stop
from .matchups import Settings
from .outputs import MATCHUPS_CSV, MATCHUPS_NC, STATISTICS_JSON, write_outputs
from .run import run_validation, statistics_dataset
from .statistics import DEFAULT_ENVELOPES

PROGRAM = "ocean-retrieval-validate"


def _settings(radius_km, window_minutes, min_pixels, min_quality):
    for value, option in ((radius_km, "--radius"), (window_minutes, "--window")):
        if not (isinstance(value, (int, float)) and math.isfinite(value) and value >= 0):
            raise ValidationError(f"{option} {value}: a finite number of 0 or more is needed")
    if int(min_pixels) < 1:
        raise ValidationError(f"--min-pixels {min_pixels}: must be 1 or more")
    if not 0 <= int(min_quality) <= 3:
        raise ValidationError(f"--min-quality {min_quality}: a quality level 0 to 3 is needed")
    return Settings(radius_km=float(radius_km), window_minutes=float(window_minutes), min_pixels=int(min_pixels),
                    min_quality=int(min_quality))


def validate(products: Sequence, stations: Sequence, output_dir=None, *, radius_km: float = 25.0,
             window_minutes: float = 30.0, min_pixels: int = 5, min_quality: int = 1,
             envelopes: Sequence[tuple[float, float]] = DEFAULT_ENVELOPES, scheduler: "str | None" = None,
             workers: "int | None" = None, pictures: bool = True) -> tuple[xr.Dataset, xr.Dataset]:
    """Match-ups of granule products with ground photometers, and their
    statistics.

    Parameters
    ----------
    products : sequence of path
        Granule products (netCDF-4 or Zarr) with the same bands.
    stations : sequence of path
        Station files (version-3 all-points AOD) and platform CSV files.
    output_dir : path, optional
        Where to write matchups.nc, matchups.csv, statistics.json and the
        pictures (made if missing); None: nothing is written.
    radius_km, window_minutes, min_pixels, min_quality
        What counts as a match-up (all limits inclusive).
    envelopes : sequence of (A, B)
        The envelopes |sat - ground| <= A + B * ground.
    scheduler, workers
        A Dask scheduler's address, or the worker processes of a local
        cluster (default one per core; 0: threads in this process).
    pictures : bool
        Whether output_dir gets the pictures too.

    Returns
    -------
    (xarray.Dataset, xarray.Dataset)
        The match-ups on (matchup[, band]) and the statistics on (group,
        quantity[, envelope]).

    Raises
    ------
    CommandError
        One line; nothing is written then.
    """
    settings = _settings(radius_km, window_minutes, min_pixels, min_quality)
    envelopes = tuple((float(a), float(b)) for a, b in envelopes)
    if output_dir is not None:
        _check_output_dir(output_dir, list(products) + list(stations))
    matchups, _ = run_validation(products, stations, settings, scheduler=scheduler, workers=workers)
    stats = statistics_dataset(matchups, envelopes)
    raise_if_stopped()
    if output_dir is not None:
        write_outputs(matchups, stats, os.fspath(output_dir), settings, pictures=pictures)
    return matchups, stats


def _check_output_dir(output_dir, inputs):
    directory = os.fspath(output_dir)
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise ValidationError(f"{directory}: OUTPUT_DIR is not a directory")
    _files.check_outputs([(os.path.join(directory, name), name, False)
                          for name in (MATCHUPS_NC, MATCHUPS_CSV, STATISTICS_JSON)], inputs)


def summary(matchups: xr.Dataset, stats: xr.Dataset) -> list[str]:
    """Lines of the command's report: the match-ups, then each quantity's
    headline statistics over all of them."""
    stations = len(set(str(s) for s in matchups["station"].values))
    lines = [f"{matchups.sizes['matchup']} match-ups at {stations} stations and platforms"]
    for i, quantity in enumerate(str(q) for q in stats["quantity"].values):
        label = f"{quantity} nm" if quantity[0].isdigit() else quantity
        within = "".join(f", within {key}: {100 * v:.1f}%" for key, v in
                         zip(stats["envelope"].values, stats["within"].values[0, i]) if math.isfinite(v))
        sigma = "".join(f", |error| <= {k} sigma: {100 * stats[f'uncertainty_within_{k}sigma'].values[0, i]:.1f}%"
                        for k in (1, 2) if math.isfinite(stats[f"uncertainty_within_{k}sigma"].values[0, i]))
        lines.append(f"  {label}: N={int(stats['n'].values[0, i])}, bias={stats['bias'].values[0, i]:.4f}, "
                     f"RMSE={stats['rmse'].values[0, i]:.4f}, R={stats['r'].values[0, i]:.3f}{within}{sigma}")
    return lines


class _Parser(CommandParser):
    def error(self, message):
        print(f"{PROGRAM}: {message} (--help for the usage)", file=sys.stderr)
        sys.exit(2)


def _parser():
    p = _Parser(prog=PROGRAM, usage="%(prog)s PRODUCT... --stations FILE... OUTPUT_DIR [options]",
                description="Validates granule products against ground photometers (station files of the "
                            "version-3 all-points AOD and platform CSV files): match-ups, their statistics and "
                            "pictures in OUTPUT_DIR.")
    p.add_argument("products", nargs="*", metavar="PRODUCT", help="granule products (netCDF-4 or Zarr)")
    p.add_argument("--stations", nargs="+", action="extend", default=[], metavar="FILE",
                   help="the ground files, then OUTPUT_DIR")
    p.add_argument("--radius", default="25", metavar="KM", help="pixels within KM of the station (default 25)")
    p.add_argument("--window", default="30", metavar="MIN",
                   help="ground observations within MIN minutes of the overpass (default 30)")
    p.add_argument("--min-pixels", default="5", metavar="N", help="pixels a match-up needs at 550 nm (default 5)")
    p.add_argument("--min-quality", default="1", metavar="Q", help="count pixels of quality_level Q or more "
                                                                   "(default 1)")
    p.add_argument("--envelope", action="append", metavar="A,B",
                   help="an envelope |sat - ground| <= A + B ground, repeatable (default 0.03,0.05 and 0.05,0.2)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", metavar="N",
                       help=f"worker processes of a local cluster, at most {MAX_WORKERS} (default one per core; 0: "
                            "threads in this process)")
    p.add_argument("--verbose", action="store_true", help="also show Dask's warnings and errors on standard error")
    return p


def _number(text, option, kind=float, least=None, most=None):
    try:
        value = kind(text)
    except (TypeError, ValueError):
        raise ValidationError(f"{option} {text}: {'an integer' if kind is int else 'a number'} is needed") from None
    if kind is float and not math.isfinite(value):
        raise ValidationError(f"{option} {text}: a finite number is needed")
    if least is not None and value < least:
        raise ValidationError(f"{option} {text}: must be {least} or more")
    if most is not None and value > most:
        raise ValidationError(f"{option} {text}: must be at most {most}")
    return value


def _envelope(text):
    try:
        a, b = (float(v) for v in text.split(","))
    except ValueError:
        raise ValidationError(f"--envelope {text}: A,B is needed, for example 0.05,0.15") from None
    if not (math.isfinite(a) and math.isfinite(b) and a >= 0 and b >= 0):
        raise ValidationError(f"--envelope {text}: A and B must be finite, 0 or more")
    return a, b


def main(argv=None):
    """The command ocean-retrieval-validate; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        args = _parser().parse_args(argv)
    except SystemExit as exc:
        return int(exc.code or 0)
    stop_signals = StopSignals()
    try:
        t0 = time.monotonic()
        if not args.products:
            raise ValidationError("no products: PRODUCT... --stations FILE... OUTPUT_DIR is needed")
        if len(args.stations) < 2:
            raise ValidationError("--stations FILE... OUTPUT_DIR is needed (OUTPUT_DIR last)")
        *stations, output_dir = args.stations
        envelopes = tuple(_envelope(e) for e in args.envelope) if args.envelope else DEFAULT_ENVELOPES
        workers = None if args.workers is None else _number(args.workers, "--workers", int, 0, MAX_WORKERS)
        route_dask_logs(args.verbose)
        matchups, stats = validate(
            args.products, stations, output_dir, radius_km=_number(args.radius, "--radius", float, 0),
            window_minutes=_number(args.window, "--window", float, 0),
            min_pixels=_number(args.min_pixels, "--min-pixels", int, 1),
            min_quality=_number(args.min_quality, "--min-quality", int, 0, 3), envelopes=envelopes,
            scheduler=args.scheduler, workers=workers)
        lines = summary(matchups, stats)
        lines[0] = (f"{output_dir}: {lines[0]} from {len(args.products)} products and {len(stations)} ground "
                    f"files; {time.monotonic() - t0:.1f} s")
        print("\n".join(lines))
        return 0
    except CommandError as exc:
        print(f"{PROGRAM}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except Stopped as stopped:
        return report_stop(PROGRAM, stopped)
    finally:
        stop_signals.restore()


if __name__ == "__main__":
    sys.exit(main())
