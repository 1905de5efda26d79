"""python3 -m ocean_retrieval granule ARGS | grid ARGS | validate ARGS: the package's commands."""

import sys


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] == "grid":
        from .grid.cli import main as grid_main
        return grid_main(argv[1:])
    if argv and argv[0] == "validate":
        from .validate.cli import main as validate_main
        return validate_main(argv[1:])
    if not argv or argv[0] != "granule":
        print("usage: python3 -m ocean_retrieval granule INPUT OUTPUT [options] | grid PRODUCT... OUTPUT [options]"
              " | validate PRODUCT... --stations FILE... OUTPUT_DIR [options]"
              "   (granule --help, grid --help, validate --help for the options)", file=sys.stderr)
        return 2
    from .granule import main as granule_main
    return granule_main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
