"""python3 -m ocean_retrieval granule ARGS: the granule command."""

import sys


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv or argv[0] != "granule":
        print("usage: python3 -m ocean_retrieval granule INPUT OUTPUT [options]   (granule --help for the options)",
              file=sys.stderr)
        return 2
    from .granule import main as granule_main
    return granule_main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
