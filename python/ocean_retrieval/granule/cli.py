"""The command line of ocean-retrieval-granule.

    ocean-retrieval-granule INPUT OUTPUT [--tables DIR] [--format netcdf|zarr]
                            [--scheduler ADDRESS | --workers N] [--threads T] [--chunks ROWS]
                            [--variables NAME,...] [--quicklook PNG] [--verbose]
                            [--ensemble N --reflectance-noise REL,ABS [--seed S]]
                            [--land-mask FILE] [--land-threshold F] [--coast-buffer KM]
                            [--cloud-screen | --no-cloud-screen] [--cloud-variability-threshold R]
                            [--cloud-brightness-threshold R] [--cloud-adjacent N]
    ocean-retrieval-granule --reader NAME [--reader-kwargs JSON] --wind U,V|FILE [--bands 470=NAME,...]
                            [--missing-bands 1240,...] [--scene-resolution coarsest|finest] FILE... OUTPUT
                            [the options above]
    ocean-retrieval-granule INPUT... --output-dir DIR [--name TEMPLATE] [--force] [the options above]
    ocean-retrieval-granule --make-demo OUTPUT --tables DIR [--size ROWSxCOLS] [--seed N]
                            [--position LAT,LON] [--time ISO]
"""

import json
import math
import os
import sys

import dask
import numpy as np

from .._cluster import MAX_WORKERS
from .._command_line import CommandParser, float32_of_decimal
from .._demo import (MAX_DEMO_PIXELS, MAX_DEMO_SIDE, demo_chunk_rows, demo_granule, demo_truth, parse_placement,
                     place_granule, write_demo_truth)
from .._files import store_kind
from .._logs import route_dask_logs, route_scene_logs
from .._retrieve import _MAX_SEED, _MAX_THREADS, BANDS, MAX_ENSEMBLE, NO_ENSEMBLE, _ensemble_settings
from .._screening import DEFAULT_ADJACENT, DEFAULT_BRIGHTNESS_THRESHOLD, DEFAULT_LAND_THRESHOLD, \
    DEFAULT_VARIABILITY_THRESHOLD, ScreeningSettings
from .._tables import load_tables

from .errors import SOME_FAILED, GranuleError, QuicklookError, one_line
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
    p.add_argument("paths", nargs="*", metavar="INPUT OUTPUT | INPUT... | FILE... OUTPUT",
                   help="the input granule (.nc or .zarr) and the product to write (.nc or .zarr, or an existing "
                        "directory to write it into under its default name, {platform_name}-{sensor}-{start}-{end}.nc, "
                        "satpy's satpy_cf_nc reader's); with --output-dir, the inputs alone: paths, globs, "
                        "directories (their .nc and .zarr granules) or @FILE (a list, one a line); with --reader, the "
                        "reader's files, then OUTPUT")
    day = p.add_argument_group("many granules in one run")
    day.add_argument("--output-dir", metavar="DIR",
                     help="write the product of each INPUT into DIR, on one cluster, recorded in DIR/manifest.jsonl; "
                          "a run again redoes only what has no matching done record. Exit status 0 when every "
                          f"granule is done or skipped, {SOME_FAILED} when some failed (the others are written), 2 "
                          "when the run itself fails (no tables, the directory, the cluster, a scheduler lost, "
                          "another run holding DIR)")
    day.add_argument("--name", metavar="TEMPLATE",
                     help="name of each product in DIR, of {stem} (the input's name less .nc or .zarr) and {start} "
                          "(its first time, {start:%%Y%%m%%dT%%H%%M%%S} by default) (default {stem}_product.nc, "
                          ".zarr with --format zarr)")
    day.add_argument("--force", action="store_true", help="with --output-dir: redo every granule, done or not")
    day.add_argument("--grid", metavar="OUT",
                     help="with --output-dir: also grid the products as they are made, into OUT (.nc or .zarr): the "
                          "grid command's grid of the same products, bit for bit, the products skipped read back "
                          "for it; written from the granules that did not fail")
    day.add_argument("--resolution", metavar="DEG", help="with --grid: cell size in degrees (default 1)")
    day.add_argument("--bounds", metavar="LAT0,LAT1,LON0,LON1", help="with --grid: its window (default the globe)")
    day.add_argument("--min-quality", type=int, metavar="Q",
                     help="with --grid: count pixels of quality_level Q or more (default 1)")
    day.add_argument("--sums", action="store_true",
                     help="with --grid: also store the grid's float64 partial sums (grids that add up to months)")
    scene = p.add_argument_group("sensor data read by satpy")
    scene.add_argument("--reader", metavar="NAME",
                       help="read the files FILE... with satpy's reader NAME (a Scene) instead of an INPUT granule")
    scene.add_argument("--reader-kwargs", metavar="JSON", help="keyword arguments of the reader, a JSON object")
    scene.add_argument("--wind", metavar="U,V|FILE",
                       help="surface wind: eastward and northward m s-1 for the whole scene, or a weather model's "
                            "10 m wind field (GRIB or CF netCDF)")
    scene.add_argument("--bands", metavar="470=NAME,...",
                       help="the Scene's dataset of a band, where the band is not found by wavelength (within "
                            "10 nm) and calibration 'reflectance'")
    scene.add_argument("--missing-bands", metavar="1240,...",
                       help="bands left missing (the retrieval screens them) where the Scene has none")
    scene.add_argument("--scene-resolution", choices=("coarsest", "finest"), metavar="coarsest|finest",
                       help="pixel grid of the bands and angles: the coarsest band's (others averaged, the default) "
                            "or the finest's (others replicated)")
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
    _screening_options(p)
    p.add_argument("--make-demo", metavar="OUTPUT", help="write a synthetic input granule to OUTPUT")
    p.add_argument("--no-clouds", action="store_true",
                   help="the demo granule without its island, clouds and dust plume (and without the land mask "
                        "file written beside it)")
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


#: The most pixels --cloud-adjacent reaches (each is a row of the halo
#: every block reads).
MAX_ADJACENT = 16
#: The widest --coast-buffer, km: half the Earth's circumference.
MAX_COAST_BUFFER_KM = 20000


def _screening_options(p):
    """The options of the land/sea and cloud screening."""
    g = p.add_argument_group("screening", "pixels left out of the retrieval, each flagged with the reasons in "
                                          "pixel_screening; an input's own land or cloud mask applies anyway")
    g.add_argument("--land-mask", metavar="FILE",
                   help="land fraction or 0/1 on a latitude-longitude grid (netCDF, Zarr or GeoTIFF), looked up "
                        "at each pixel's nearest cell; in place of the input's own land mask")
    g.add_argument("--land-threshold", metavar="F",
                   help=f"a fraction above F is land (default {DEFAULT_LAND_THRESHOLD:g})")
    g.add_argument("--coast-buffer", metavar="KM",
                   help="also leave out sea pixels within KM of the nearest land cell (default 0)")
    clouds = g.add_mutually_exclusive_group()
    clouds.add_argument("--cloud-screen", dest="cloud_screen", action="store_true", default=None,
                        help="the built-in cloud screen: 3 x 3 variability of the 0.55 µm reflectance and "
                             "brightness at 0.47 µm")
    clouds.add_argument("--no-cloud-screen", dest="cloud_screen", action="store_false",
                        help="no built-in cloud screen")
    g.add_argument("--cloud-variability-threshold", metavar="R",
                   help=f"standard deviation of the 0.55 µm reflectance over 3 x 3 pixels above which a pixel is "
                        f"cloud (default {DEFAULT_VARIABILITY_THRESHOLD:g}, measured)")
    g.add_argument("--cloud-brightness-threshold", metavar="R",
                   help=f"0.47 µm reflectance above which a pixel is cloud (default {DEFAULT_BRIGHTNESS_THRESHOLD:g}, "
                        "measured)")
    g.add_argument("--cloud-adjacent", type=int, metavar="N",
                   help=f"also leave out the pixels within N rows and columns of every cloud pixel, the input's "
                        f"cloud mask included (default {DEFAULT_ADJACENT}; 0 to {MAX_ADJACENT})")


def _positive_float32(text, option, least=0.0, most=math.inf, *, zero=False):
    """The float32 of an option's decimal text, from least (excluded unless
    zero) to most."""
    try:
        value = float32_of_decimal(text)
    except (ValueError, ZeroDivisionError):
        raise GranuleError(f"{option} {text}: a number is needed") from None
    if not np.isfinite(value) or value < least or (value == least and not zero) or value > most:
        bounds = f"from {least:g}" if zero else f"above {least:g}"
        raise GranuleError(f"{option} {text}: a number {bounds}" + (f" to {most:g}" if np.isfinite(most) else "")
                           + " is needed")
    return value


def screening_settings(args, *, cloud_screen_default: bool = False) -> ScreeningSettings:
    """The ScreeningSettings of the screening options; the cloud screen on
    without --cloud-screen when cloud_screen_default (the sensor front
    end's). GranuleError naming the option for a value out of range."""
    cloud_screen = cloud_screen_default if args.cloud_screen is None else args.cloud_screen
    options = {"cloud_screen": cloud_screen, "land_mask": args.land_mask}
    if args.land_threshold is not None:
        options["land_threshold"] = _positive_float32(args.land_threshold, "--land-threshold", 0.0, 1.0, zero=True)
    if args.coast_buffer is not None:
        options["coast_buffer_km"] = float(_positive_float32(args.coast_buffer, "--coast-buffer", 0.0,
                                                             MAX_COAST_BUFFER_KM, zero=True))
    for option, key in (("--cloud-variability-threshold", "variability_threshold"),
                        ("--cloud-brightness-threshold", "brightness_threshold")):
        text = getattr(args, "cloud_" + key)
        if text is not None:
            if not cloud_screen:
                raise GranuleError(f"{option} sets a threshold of the built-in cloud screen: give --cloud-screen")
            options[key] = _positive_float32(text, option)
    if args.cloud_adjacent is not None:
        options["adjacent"] = _in_range(args.cloud_adjacent, "--cloud-adjacent", 0, MAX_ADJACENT)
    return ScreeningSettings(**options)


def demo_land_mask_path(demo_path) -> str:
    """The land mask file written beside a demo granule: NAME_land.nc."""
    import os
    root = os.fspath(demo_path).rstrip("/")
    return os.path.splitext(root)[0] + "_land.nc"


def write_demo_land_mask(scene, demo_path) -> str:
    """Writes the demo scene's island mask beside it; returns its path."""
    from .._cloud_scenes import island_mask
    from .._files import publish, temporary_beside
    path = demo_land_mask_path(demo_path)
    temporary = temporary_beside(path) + ".nc"
    try:
        island_mask(scene).to_netcdf(temporary)
        publish(temporary, path)
    except OSError as exc:
        raise GranuleError(f"{path}: cannot write: {one_line(exc)}") from None
    return path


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


def _bands(text):
    """The band mapping of --bands 470=NAME,...: band (nm) -> dataset name."""
    if text is None:
        return None
    mapping = {}
    for item in text.split(","):
        band, sep, name = item.partition("=")
        if not sep or not band.strip() or not name.strip():
            raise GranuleError(f"--bands {text}: BAND=NAME,... is needed, for example 470=1,550=4")
        mapping[band.strip()] = name.strip()
    return mapping


def _missing_bands(text):
    if text is None:
        return ()
    bands = [b.strip() for b in text.split(",") if b.strip()]
    if not bands:
        raise GranuleError(f"--missing-bands {text}: BAND,... (nm) is needed, for example 1240")
    return tuple(bands)


def _reader_kwargs(text):
    if text is None:
        return {}
    try:
        kwargs = json.loads(text)
    except ValueError as exc:
        raise GranuleError(f"--reader-kwargs {text}: not JSON: {exc}") from None
    if not isinstance(kwargs, dict):
        raise GranuleError(f"--reader-kwargs {text}: a JSON object is needed, for example {{\"mask_saturated\": false}}")
    return kwargs


#: The options that go with --reader only.
SCENE_OPTIONS = ("wind", "bands", "missing_bands", "reader_kwargs", "scene_resolution")


def _scene_options(args):
    """(files, OUTPUT, the Scene's settings) of a command line with
    --reader; raises GranuleError naming the option."""
    if len(args.paths) < 2:
        raise GranuleError("--reader needs the reader's files and OUTPUT")
    if args.wind is None:
        raise GranuleError("--reader needs --wind U,V|FILE")
    from ..wind import parse_wind_option
    settings = {"reader_kwargs": _reader_kwargs(args.reader_kwargs), "bands": _bands(args.bands),
                "missing_bands": _missing_bands(args.missing_bands), "wind": parse_wind_option(args.wind),
                "resolution": args.scene_resolution or "coarsest"}
    return args.paths[:-1], args.paths[-1], settings


def scene_source(reader, files, settings):
    """The run's source of a reader's files: their Scene's inputs
    (``inputs_from_scene``) and the attributes recording where they came
    from; raises GranuleError, one line."""
    from .. import scene
    from .._errors import InputError
    from ..wind import describe_wind
    from .run import DatasetSource
    for path in files:
        if not os.path.exists(path):
            raise GranuleError(f"{path}: no such file")
    try:
        scn = scene.read_scene(reader, files, reader_kwargs=settings["reader_kwargs"], bands=settings["bands"],
                               missing_bands=settings["missing_bands"])
        inputs = scene.inputs_from_scene(scn, settings["wind"], bands=settings["bands"],
                                         missing_bands=settings["missing_bands"], resolution=settings["resolution"])
    except InputError as exc:
        raise GranuleError(str(exc)) from None
    except Exception as exc:  # satpy and pyresample raise anything for a Scene they cannot handle
        raise GranuleError(f"the Scene of {', '.join(files)}: {one_line(exc)}") from None
    attributes = {"input_granule": " ".join(os.path.basename(os.fspath(p)) for p in files),
                  "satpy_reader": reader, "input_files": " ".join(os.path.abspath(p) for p in files),
                  "band_mapping": inputs.attrs["band_mapping"],
                  "reflectance_conversion": inputs.attrs["reflectance_conversion"],
                  "wind_source": describe_wind(settings["wind"])}
    if settings["reader_kwargs"]:
        attributes["satpy_reader_kwargs"] = json.dumps(settings["reader_kwargs"], sort_keys=True)
    name = os.path.abspath(files[0]) if len(files) == 1 else f"{os.path.abspath(files[0])} (+{len(files) - 1})"
    return DatasetSource(inputs, name, paths=files, attributes=attributes)


def _run_day(args, argv, ensemble, variables, screening):
    """The run over many granules into --output-dir; its exit status."""
    from ..day import DayOptions, GridOptions, run_day
    grid = None if args.grid is None else GridOptions(
        output=args.grid, resolution=args.resolution or "1", bounds=args.bounds,
        min_quality=1 if args.min_quality is None else args.min_quality, sums=args.sums)
    options = DayOptions(grid=grid, output_dir=args.output_dir, tables_dir=args.tables, scheduler=args.scheduler,
                         workers=args.workers, threads=args.threads, chunk_rows=args.chunks, ensemble=ensemble,
                         variables=variables, output_format=args.format, name=args.name, force=args.force,
                         screening=screening,
                         command_line=" ".join([PROGRAM] + argv))
    summary = run_day(args.paths, options)
    print(summary.line, flush=True)
    return summary.status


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
            if args.paths:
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
            scene = demo_granule(tables, rows, cols, seed, clouds=not args.no_clouds)
            if place is not None:
                scene = place_granule(scene, *place)
            # Two blocks at a time: the simulation itself runs on every core.
            with dask.config.set(scheduler="threads", num_workers=DEMO_THREADS):
                write_granule(scene, args.make_demo, chunk_rows=demo_chunk_rows(cols))
            print(f"{args.make_demo}: synthetic granule {rows} x {cols} (seed {seed})")
            if not args.no_clouds:
                mask = write_demo_land_mask(scene, args.make_demo)
                print(f"{mask}: its land mask (an island; retrieve with --land-mask {mask} --cloud-screen)")
            if args.truth:
                truth = demo_truth(tables, rows, cols, seed, clouds=not args.no_clouds)
                if place is not None:
                    truth = place_granule(truth, *place)
                with dask.config.set(scheduler="threads", num_workers=DEMO_THREADS):
                    write_demo_truth(truth, args.truth)
                print(f"{args.truth}: simulated truth of {args.make_demo}")
            return 0
        if args.truth:
            return _usage_error("--truth goes with --make-demo")
        given = [f"--{o.replace('_', '-')}" for o in SCENE_OPTIONS if getattr(args, o) is not None]
        if args.reader is None and given:
            return _usage_error(f"{', '.join(given)} go with --reader NAME")
        if args.reader is not None and args.output_dir is not None:
            return _usage_error("--reader reads one Scene into OUTPUT: it does not go with --output-dir")
        if args.output_dir is None and (args.name is not None or args.force):
            return _usage_error(f"{'--name' if args.name is not None else '--force'} goes with --output-dir DIR")
        if args.reader is None and args.output_dir is None and len(args.paths) != 2:
            return _usage_error("INPUT and OUTPUT are needed" if len(args.paths) < 2 else
                                f"one INPUT and OUTPUT are needed, not {len(args.paths)} paths (INPUT... with "
                                "--output-dir DIR)")
        if args.output_dir is not None and not args.paths:
            return _usage_error("--output-dir DIR: INPUT... is needed")
        given = [name for name, value in (("--resolution", args.resolution), ("--bounds", args.bounds),
                                          ("--min-quality", args.min_quality), ("--sums", args.sums or None))
                 if value is not None]
        if args.grid is None and given:
            return _usage_error(f"{given[0]} goes with --grid OUT")
        if args.grid is not None and args.output_dir is None:
            return _usage_error("--grid goes with --output-dir DIR")
        if args.output_dir is not None and args.quicklook:
            return _usage_error("--quicklook draws one product: it does not go with --output-dir")
        try:
            if args.reader is not None:
                files, output, settings = _scene_options(args)
            else:
                settings = None
                if args.output_dir is None:
                    source, output = args.paths
            _in_range(args.workers, "--workers", 0, MAX_WORKERS)
            _in_range(args.threads, "--threads", 1, _MAX_THREADS)
            _in_range(args.chunks, "--chunks", 1, math.inf)  # more rows than the granule has: one chunk
            ensemble = _ensemble(args.ensemble, args.reflectance_noise, args.seed)
            variables = _variables(args.variables, ensemble)
            screening = screening_settings(args, cloud_screen_default=args.reader is not None)
        except GranuleError as exc:
            return _usage_error(str(exc))
        route_dask_logs(args.verbose)
        if args.output_dir is not None:
            return _run_day(args, argv, ensemble, variables, screening)
        if settings is not None:
            from ..scene import set_chunk_size
            set_chunk_size()  # before satpy is imported: its readers' chunks
            route_scene_logs(args.verbose)
            source = scene_source(args.reader, files, settings)
        line = run(source, output, tables_dir=args.tables, scheduler=args.scheduler, workers=args.workers,
                   threads=args.threads,
                   chunk_rows=args.chunks, quicklook=args.quicklook,
                   command_line=" ".join([PROGRAM] + argv), ensemble=ensemble, variables=variables,
                   output_format=args.format, screening=screening)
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
