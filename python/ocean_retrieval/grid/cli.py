"""The command ocean-retrieval-grid (also python3 -m ocean_retrieval grid).

    ocean-retrieval-grid PRODUCT... OUTPUT [--resolution DEG] [--bounds LAT0,LAT1,LON0,LON1]
                         [--min-quality Q] [--scheduler ADDRESS | --workers N] [--chunks ROWS]
                         [--quicklook PNG] [--verbose]
"""

import sys
import time

from .._command_line import CommandParser
from .._bands import nearest_band
from .._cluster import MAX_WORKERS
from .._errors import write_reason
from .._logs import route_dask_logs
from .._signals import StopSignals, Stopped, raise_if_stopped, report_stop
from .cells import MAX_CELLS, GridError, make_grid
from .product import check_outputs, grid_dataset, publish, remove, temporary_beside, write_product
from .run import Selection, check_inputs, grid_sums

PROGRAM = "ocean-retrieval-grid"


def grid(products, output, *, resolution: "float | str" = 1.0,
         bounds: "str | list[float] | tuple[float, ...] | None" = None, min_quality: int = 1,
         scheduler: "str | None" = None, workers: "int | None" = None, chunk_rows: "int | None" = None,
         quicklook=None, command_line: "str | None" = None, timings: "dict[str, float] | None" = None,
         sums: bool = False) -> str:
    """Grids granule products into the gridded product at output.

    Parameters
    ----------
    products : sequence of path
        Granule products (netCDF-4 or Zarr).
    output : path
        The gridded product to write (.nc or .zarr).
    resolution : float
        Cell size, degrees (180 / resolution an integer).
    bounds : str or sequence of four numbers, optional
        LAT0,LAT1,LON0,LON1 on cell edges; None: the globe.
    min_quality : int
        Pixels with a lower quality_level are not counted.
    scheduler, workers
        A Dask scheduler's address, or the worker processes of a local
        cluster (default one per core; 0: threads in this process).
    chunk_rows : int, optional
        Rows per block (default: whole stored chunks of about 262,144 pixels).
        The counts, minima and maxima never depend on it; means and
        deviations may differ in their last bits between chunkings.
    quicklook : path, optional
        Also draw the grid's picture into this PNG.
    sums : bool
        Also store the float64 partial sums, so that the grid is an input
        of later grids (a month of days), bit for bit as if gridded from
        their products.
    timings : dict, optional
        Receives seconds: ``inputs`` (checking the products), ``startup``
        (connecting to or starting the cluster), ``reduce`` (reading and
        reducing every block) and ``output`` (the statistics and writing
        them).

    Returns
    -------
    str
        A summary line.

    Raises
    ------
    GridError
        Nothing is written then (an existing output stays as it was).
    """
    t0 = time.monotonic()
    grid_ = make_grid(resolution, bounds)
    if min_quality < 0 or min_quality > 3:
        raise GridError(f"--min-quality {min_quality}: a quality level 0 to 3 is needed")
    if not products:
        raise GridError("no products to grid")
    check_outputs(output, products, quicklook)
    t_inputs = time.monotonic()
    inputs = check_inputs(list(products))
    if timings is not None:
        timings["inputs"] = time.monotonic() - t_inputs
    selection = Selection(grid=grid_, min_quality=int(min_quality))
    acc = grid_sums(inputs, selection, scheduler=scheduler, workers=workers, chunk_rows=chunk_rows,
                    timings=timings)
    t_output = time.monotonic()
    ds = grid_dataset(acc, grid_, inputs, min_quality=min_quality,
                      source_attrs=_source_attrs(inputs.paths[0]), history=command_line or PROGRAM, sums=sums)
    inputs.check_unchanged()
    raise_if_stopped()
    write_product(ds, output)
    if timings is not None:
        timings["output"] = time.monotonic() - t_output
    if quicklook:
        write_quicklook(ds, quicklook)
    count = ds["aot_count"].isel(band=nearest_band(ds)).values
    left_out = "".join(f"; {name} not gridded: not in {path}" for name, path in inputs.left_out.items())
    return (f"{output}: {len(inputs.paths)} products, {inputs.pixels} pixels, {acc.missing_flags} with missing "
            f"flags, {int(count.sum())} counted at "
            f"0.55 µm in {int((count > 0).sum())} of {grid_.cells} cells{left_out}; {time.monotonic() - t0:.1f} s")


def _source_attrs(path):
    from .inputs import QUANTITIES, open_product
    ds = open_product(path)
    try:
        return {name: dict(ds[name].attrs) for name in QUANTITIES if name in ds.variables}
    finally:
        ds.close()


def write_quicklook(ds, png):
    """Draws the grid's quicklook into png under a temporary name."""
    from ..plot import grid_quicklook
    fig = grid_quicklook(ds)
    temporary = temporary_beside(png) + ".png"
    try:
        fig.savefig(temporary, format="png", dpi=fig.dpi)
        publish(temporary, png)
    except OSError as exc:
        raise GridError(f"{png}: cannot write: {write_reason(exc, temporary)}") from None
    finally:
        remove(temporary)


class _Parser(CommandParser):
    """An argument parser whose errors are one line on standard error."""

    def error(self, message):
        print(f"{PROGRAM}: {message} (--help for the usage)", file=sys.stderr)
        sys.exit(2)


def _parser():
    p = _Parser(prog=PROGRAM,
                description="Grids granule products (netCDF-4 or Zarr) into cell statistics on a regular "
                            "latitude-longitude grid: a CF-1.10 product, netCDF-4 or Zarr by the suffix of OUTPUT.")
    p.add_argument("paths", nargs="*", metavar="PRODUCT... OUTPUT",
                   help="the products (granule products, or grids made with --sums), then the output")
    p.add_argument("--resolution", default="1", metavar="DEG",
                   help=f"cell size in degrees, dividing 180 (default 1; at most {MAX_CELLS} cells in the window, "
                        "the globe at 0.1)")
    p.add_argument("--bounds", metavar="LAT0,LAT1,LON0,LON1",
                   help="window on cell edges (default the globe; LON0 > LON1: across 180 degrees)")
    p.add_argument("--min-quality", default="1", metavar="Q",
                   help="count pixels of quality_level Q or more (default 1)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="address of a running Dask scheduler")
    where.add_argument("--workers", metavar="N",
                       help=f"worker processes of a local cluster, at most {MAX_WORKERS} (default one per core; 0: "
                            "threads in this process)")
    p.add_argument("--chunks", metavar="ROWS", help="rows per block (default: about 262144 pixels)")
    p.add_argument("--quicklook", metavar="PNG", help="also draw the grid's picture into PNG")
    p.add_argument("--sums", action="store_true",
                   help="also store the float64 partial sums (count, sum, sum of squared deviations, the "
                        "quality-weighted sum and weight), so that the grid is an input of later grids: a month "
                        "of daily grids equals, bit for bit, the month of all their products")
    p.add_argument("--verbose", action="store_true", help="also show Dask's warnings and errors on standard error")
    return p


def _integer(text, option, least, most=None):
    try:
        value = int(text)
    except (TypeError, ValueError):
        raise GridError(f"{option} {text}: an integer is needed") from None
    if value < least:
        raise GridError(f"{option} {text}: must be {least} or more")
    if most is not None and value > most:
        raise GridError(f"{option} {text}: must be at most {most}")
    return value


def main(argv=None):
    """The command ocean-retrieval-grid; returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        args = _parser().parse_args(argv)
    except SystemExit as exc:
        return int(exc.code or 0)
    stop_signals = StopSignals()
    try:
        if len(args.paths) < 2:
            raise GridError("no products to grid: PRODUCT... OUTPUT is needed" if args.paths else
                            "PRODUCT... OUTPUT is needed")
        *products, output = args.paths
        workers = None if args.workers is None else _integer(args.workers, "--workers", 0, MAX_WORKERS)
        chunk_rows = None if args.chunks is None else _integer(args.chunks, "--chunks", 1)
        min_quality = _integer(args.min_quality, "--min-quality", 0)
        route_dask_logs(args.verbose)
        line = grid(products, output, resolution=args.resolution, bounds=args.bounds, min_quality=min_quality,
                    scheduler=args.scheduler, workers=workers, chunk_rows=chunk_rows, quicklook=args.quicklook,
                    command_line=" ".join([PROGRAM] + argv), sums=args.sums)
        print(line)
        if args.quicklook:
            print(f"{args.quicklook}: quicklook of {output}")
        return 0
    except GridError as exc:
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
