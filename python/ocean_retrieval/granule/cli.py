"""The command line of ocean-retrieval-granule.

    ocean-retrieval-granule INPUT OUTPUT [--tables DIR] [--format netcdf|zarr]
                            [--scheduler ADDRESS | --workers N] [--threads T] [--chunks ROWS]
                            [--variables NAME,...] [--quicklook PNG] [--verbose]
                            [--ensemble N --reflectance-noise REL,ABS [--seed S]]
    ocean-retrieval-granule --make-demo OUTPUT --tables DIR [--size ROWSxCOLS] [--seed N]
                            [--position LAT,LON] [--time ISO]
"""

import fractions
import math
import sys

import dask
import numpy as np

from .._cluster import MAX_WORKERS
from .._command_line import CommandParser
from .._demo import (MAX_DEMO_PIXELS, MAX_DEMO_SIDE, demo_chunk_rows, demo_granule, demo_truth, parse_placement,
                     place_granule, write_demo_truth)
from .._files import store_kind
from .._logs import route_dask_logs
from .._retrieve import _MAX_SEED, _MAX_THREADS, BANDS, MAX_ENSEMBLE, NO_ENSEMBLE, _ensemble_settings
from .._tables import load_tables

from .errors import GranuleError, QuicklookError, one_line
from .run import DEFAULT_CHUNK_PIXELS, DEFAULT_THREADS_PER_WORKER, PROGRAM, run
from .schema import ALWAYS_WRITTEN, PRODUCT_SUFFIXES, VARIABLE_SOURCES, chosen_variables
from .._signals import StopSignals, Stopped, report_stop
from .._writers import write_granule


#: Blocks of the demo scene made at a time while it is written.
DEMO_THREADS = 2


class OptionError(Exception):
    """A command line that does not parse: the option and the problem."""


class _Parser(CommandParser):
    def error(self, message):
        raise OptionError(message)


def _parser():
    p = _Parser(
        prog=PROGRAM,
        description="Retrieves a CF-netCDF or Zarr granule of ocean pixels chunk by chunk on a Dask cluster "
                    "into a CF-1.10 product (netCDF-4 or Zarr, by suffix).",
        epilog=f"{PROGRAM} --make-demo OUTPUT --tables DIR [--size ROWSxCOLS] [--seed N] [--position LAT,LON] "
               "[--time ISO] writes a synthetic input granule instead.")
    p.add_argument("input", nargs="?", metavar="INPUT", help="input granule (.nc or .zarr)")
    p.add_argument("output", nargs="?", metavar="OUTPUT",
                   help="product to write (.nc or .zarr), or an existing directory to write it into under its "
                        "default name, {platform_name}-{sensor}-{start}-{end}.nc (satpy's satpy_cf_nc reader's)")
    p.add_argument("--format", choices=tuple(PRODUCT_SUFFIXES), metavar="netcdf|zarr",
                   help="format of the product written into a directory OUTPUT (default netcdf; .zarr with zarr); "
                        "a file or store OUTPUT has its suffix's")
    p.add_argument("--tables", default=".", metavar="DIR", help="directory of the eight table files (default .)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", type=int, metavar="N",
                       help=f"worker processes of a local cluster, at most {MAX_WORKERS} (default: a process per "
                            f"{DEFAULT_THREADS_PER_WORKER} cores; 0: threads in this process)")
    p.add_argument("--threads", type=int, metavar="T",
                   help=f"threads of each worker process of the local cluster, at most {_MAX_THREADS} (default: "
                        "every core a thread; 1 with --workers N)")
    p.add_argument("--chunks", type=int, metavar="ROWS",
                   help=f"rows per chunk (default: about {DEFAULT_CHUNK_PIXELS} pixels a chunk)")
    p.add_argument("--variables", metavar="NAME,...",
                   help="write only these product variables, and compute only what they need (default all; with "
                        "--ensemble one of its variables at least); the geolocation and its corners, time, time_bnds, "
                        "scan_time_offset, the coordinates and the flags " + ", ".join(ALWAYS_WRITTEN) +
                        " are always written")
    p.add_argument("--quicklook", metavar="PNG",
                   help="also draw the product's quicklook into PNG (the panels of the variables written)")
    p.add_argument("--ensemble", type=int, metavar="N",
                   help=f"members of the noise ensemble of each retrieved pixel (the uncertainty variables), 1 to "
                        f"{MAX_ENSEMBLE}; each costs one retrieval of the pixel")
    p.add_argument("--reflectance-noise", metavar="REL,ABS",
                   help="noise model of the ensemble: relative and absolute noise of every band, or fourteen "
                        "values (seven relative, then seven absolute)")
    p.add_argument("--make-demo", metavar="OUTPUT", help="write a synthetic input granule to OUTPUT")
    p.add_argument("--truth", metavar="FILE",
                   help="with --make-demo: also write the scene's simulated aerosol optical thickness in each band "
                        "to FILE (.nc)")
    p.add_argument("--size", default="512x512", metavar="ROWSxCOLS",
                   help=f"size of the demo granule (512x512; at most {MAX_DEMO_SIDE} rows and columns, "
                        f"{MAX_DEMO_PIXELS} pixels)")
    p.add_argument("--seed", type=int, metavar="N",
                   help="seed of the demo granule (default 1) or of the ensemble's draws (default 0), 0 to 2**64 - 1")
    p.add_argument("--position", metavar="LAT,LON",
                   help="centre of the demo granule, degrees: LAT -90 to 90, LON -180 to 360 (default: near 15 N, "
                        "136 W)")
    p.add_argument("--time", metavar="ISO",
                   help="start of the demo granule, UTC, years 1678 to 2261 (default 2026-01-01T00:00:00Z; with "
                        "--position)")
    p.add_argument("--verbose", action="store_true", help="also show Dask's warnings and errors on standard error")
    return p


def _usage_error(message):
    print(f"{PROGRAM}: {message} (--help for the options)", file=sys.stderr)
    return 2


def _in_range(value, option, least, most):
    """value, when it is None or from least to most; else GranuleError
    naming the option."""
    if value is not None and not least <= value <= most:
        raise GranuleError(f"{option} must be {least} or more, not {value}" if value < least
                           else f"{option} must be at most {most}, not {value}")
    return value


def _size(text):
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise GranuleError(f"--size {text}: ROWSxCOLS is needed, for example 512x512") from None
    if rows < 1 or cols < 1:
        raise GranuleError(f"--size {text}: rows and columns must be positive")
    if rows > MAX_DEMO_SIDE or cols > MAX_DEMO_SIDE or rows * cols > MAX_DEMO_PIXELS:
        raise GranuleError(f"--size {text}: the demo granule has at most {MAX_DEMO_SIDE} rows and columns and "
                           f"{MAX_DEMO_PIXELS} pixels")
    return rows, cols


#: Decimal values of this magnitude or more round to an infinite float32:
#: halfway from the largest float32, (2 - 2**-23) * 2**127, to 2**128.
_FLOAT32_OVERFLOW = fractions.Fraction(2**128 - 2**103)


def float32_of_decimal(text):
    """The float32 nearest to the decimal text (ties to even), rounded once
    from the exact value rather than through a float64; infinite beyond the
    largest float32, as IEEE 754 rounds."""
    exact = fractions.Fraction(text.strip())
    if abs(exact) >= _FLOAT32_OVERFLOW:
        return np.float32(np.inf) if exact > 0 else np.float32(-np.inf)
    with np.errstate(over="ignore"):  # just below the overflow, the float64 may round to it
        near = np.float32(float(exact))  # within a float32 step of the answer
    best = None
    for candidate in (np.nextafter(near, np.float32(-np.inf)), near, np.nextafter(near, np.float32(np.inf))):
        if not np.isfinite(candidate):
            continue
        key = (abs(fractions.Fraction(float(candidate)) - exact), int(candidate.view(np.uint32)) & 1)
        if best is None or key < best[0]:
            best = (key, candidate)
    return best[1]


def _ensemble(members, noise, seed):
    """The EnsembleSettings of --ensemble, --reflectance-noise and --seed."""
    if members is None and noise is None:
        return NO_ENSEMBLE
    if members is None:
        raise GranuleError("--ensemble N (1 or more) is needed with --reflectance-noise")
    _in_range(members, "--ensemble", 1, MAX_ENSEMBLE)
    _in_range(seed, "--seed", 0, _MAX_SEED)
    if noise is None:
        raise GranuleError("--ensemble needs --reflectance-noise REL,ABS: there is no default noise model")
    texts = noise.split(",")
    try:
        values = [float32_of_decimal(t) for t in texts]
    except (ValueError, ZeroDivisionError):
        raise GranuleError(f"--reflectance-noise {noise}: numbers are needed, for example 0.02,0.001") from None
    if len(values) == 2:
        relative, absolute = values
    elif len(values) == 2 * BANDS:
        relative, absolute = values[:BANDS], values[BANDS:]
    else:
        raise GranuleError(f"--reflectance-noise {noise}: REL,ABS or {2 * BANDS} values (seven relative, then "
                           f"seven absolute) are needed, not {len(values)}")
    try:
        return _ensemble_settings(members, (relative, absolute), 0 if seed is None else seed)
    except ValueError as exc:  # the noise: members and seed are checked above
        raise GranuleError(f"--reflectance-noise {noise}: {str(exc).removeprefix('reflectance_noise: ')}") from None


def _variables(text, ensemble):
    """The product variables of --variables NAME,... (``chosen_variables``),
    or None when it is not given."""
    if text is None:
        return None
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        optional = [n for n in VARIABLE_SOURCES if n not in ALWAYS_WRITTEN]
        raise GranuleError(f"--variables {text}: NAME,... is needed, of {', '.join(optional)}")
    try:
        return chosen_variables(names, ensemble=ensemble.members > 0)
    except GranuleError as exc:
        raise GranuleError(f"--variables {exc}") from None


def _placement(position, start):
    """(latitude, longitude, start) of --position and --time, or None when
    neither is given (the scene stays where it is made)."""
    if position is None and start is None:
        return None
    if position is None or start is None:
        raise GranuleError("--position and --time go together")
    return parse_placement(position, start)


def main(argv=None):
    """The command ocean-retrieval-granule; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except OptionError as exc:
        return _usage_error(one_line(exc))
    except SystemExit as exc:  # --help
        return int(exc.code or 0)
    stop_signals = StopSignals()
    try:
        if args.make_demo:
            if args.input or args.output:
                return _usage_error("--make-demo takes no INPUT and OUTPUT")
            rows, cols = _size(args.size)
            _in_range(args.seed, "--seed", 0, _MAX_SEED)
            store_kind(args.make_demo)
            if args.truth and store_kind(args.truth) != "netcdf":
                raise GranuleError(f"{args.truth}: the truth is written to a netCDF-4 file (.nc)")
            try:
                tables = load_tables(args.tables)
            except OSError as exc:
                raise GranuleError(one_line(exc)) from None
            place = _placement(args.position, args.time)
            seed = 1 if args.seed is None else args.seed
            scene = demo_granule(tables, rows, cols, seed)
            if place is not None:
                scene = place_granule(scene, *place)
            # Two blocks at a time: the simulation itself runs on every core.
            with dask.config.set(scheduler="threads", num_workers=DEMO_THREADS):
                write_granule(scene, args.make_demo, chunk_rows=demo_chunk_rows(cols))
            print(f"{args.make_demo}: synthetic granule {rows} x {cols} (seed {seed})")
            if args.truth:
                truth = demo_truth(tables, rows, cols, seed)
                if place is not None:
                    truth = place_granule(truth, *place)
                with dask.config.set(scheduler="threads", num_workers=DEMO_THREADS):
                    write_demo_truth(truth, args.truth)
                print(f"{args.truth}: simulated truth of {args.make_demo}")
            return 0
        if args.truth:
            return _usage_error("--truth goes with --make-demo")
        if not args.input or not args.output:
            return _usage_error("INPUT and OUTPUT are needed")
        try:
            _in_range(args.workers, "--workers", 0, MAX_WORKERS)
            _in_range(args.threads, "--threads", 1, _MAX_THREADS)
            _in_range(args.chunks, "--chunks", 1, math.inf)  # more rows than the granule has: one chunk
            ensemble = _ensemble(args.ensemble, args.reflectance_noise, args.seed)
            variables = _variables(args.variables, ensemble)
        except GranuleError as exc:
            return _usage_error(str(exc))
        route_dask_logs(args.verbose)
        line = run(args.input, args.output, tables_dir=args.tables, scheduler=args.scheduler, workers=args.workers,
                   threads=args.threads,
                   chunk_rows=args.chunks, quicklook=args.quicklook,
                   command_line=" ".join([PROGRAM] + argv), ensemble=ensemble, variables=variables,
                   output_format=args.format)
        print(line)
        if args.quicklook:
            print(f"{args.quicklook}: quicklook of {line.output}")
        return 0
    except QuicklookError as exc:
        print(exc.summary)
        print(f"{PROGRAM}: {exc}", file=sys.stderr)
        return 2
    except GranuleError as exc:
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
