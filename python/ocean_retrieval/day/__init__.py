"""Many granules in one run: the granule command's inputs (paths, globs,
directories, @FILE) into products in one directory, on one cluster, with a
manifest of what was done that a later run resumes from.

    ocean-retrieval-granule INPUT... --output-dir DIR [--name TEMPLATE] [--force] [options]
                            [--grid OUT [--resolution DEG] [--bounds ...] [--min-quality Q] [--sums]]

Files: ``inputs`` (the arguments expanded, the products' names),
``manifest`` (the records and the directory's lock), ``run`` (the stream of
blocks on one client), ``grid`` (the grid gathered on the way). It uses the granule command's pieces and, for the
grid gathered on the way, the grid's sums; neither of those imports this.
"""

from .grid import GridOptions
from .run import SOME_FAILED, DayOptions, DaySummary, run_day

__all__ = ["SOME_FAILED", "DayOptions", "DaySummary", "GridOptions", "run_day"]
