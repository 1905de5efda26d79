"""A synthetic granule moved to another place and time, for a second demo
product to grid beside the first.

    python3 -m ocean_retrieval.grid.demo GRANULE OUTPUT --position LAT,LON --time ISO

The granule command's ``--make-demo --position LAT,LON --time ISO`` makes
such a granule directly; this moves an existing one (``place_granule`` of
the granule's demo scene).
"""

import os
import sys

from .._command_line import CommandParser
from .._demo import parse_placement, place_granule
from .._errors import GridError, write_reason
from .._writers import write_netcdf, zarr_codecs
from .._files import store_kind
from .inputs import open_product
from .product import publish, remove, temporary_beside

PROGRAM = "ocean_retrieval.grid.demo"


def write_placed(granule_path, output, latitude, longitude, start):
    """Writes the granule at granule_path, moved, to output (same format by
    suffix) under a temporary name renamed into place."""
    kind = store_kind(output)
    ds = open_product(granule_path)
    temporary = temporary_beside(output)
    remove(temporary)
    try:
        placed = place_granule(ds.load(), latitude, longitude, start)
        kept = ("zlib", "complevel", "shuffle", "chunksizes", "_FillValue") if kind == "netcdf" \
            else ("chunks", "_FillValue")
        encoding = {name: {k: v for k, v in var.encoding.items() if k in kept}
                    for name, var in placed.variables.items()}
        if kind == "zarr":
            for name, var in placed.variables.items():
                encoding[name].update(zarr_codecs(var.dtype))
        if kind == "netcdf":
            write_netcdf(placed, temporary, encoding)
        else:
            placed.to_zarr(temporary, mode="w", encoding=encoding)
        publish(temporary, output)
    except GridError:
        raise
    except Exception as exc:
        raise GridError(f"{output}: cannot write: {write_reason(exc, temporary)}") from None
    finally:
        ds.close()
        remove(temporary)


def main(argv=None):
    p = CommandParser(prog=f"python3 -m {PROGRAM}", description=__doc__.split("\n\n")[0])
    p.add_argument("granule", metavar="GRANULE")
    p.add_argument("output", metavar="OUTPUT")
    p.add_argument("--position", required=True, metavar="LAT,LON")
    p.add_argument("--time", required=True, metavar="ISO")
    args = p.parse_args(argv)
    try:
        latitude, longitude, _ = parse_placement(args.position, args.time)
        if not os.path.exists(args.granule):
            raise GridError(f"{args.granule}: no such file or store")
        write_placed(args.granule, args.output, latitude, longitude, args.time)
    except GridError as exc:
        print(f"{PROGRAM}: {exc}", file=sys.stderr)
        return 2
    print(f"{args.output}: {args.granule} centred at {latitude:g}, {longitude:g} from {args.time}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
