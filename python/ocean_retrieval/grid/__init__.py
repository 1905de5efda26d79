"""Gridded products: granule products reduced to cell statistics on a
regular latitude-longitude grid, on the same Dask machinery as the granule
command.

    ocean-retrieval-grid PRODUCT... OUTPUT [--resolution DEG] [--bounds LAT0,LAT1,LON0,LON1]
                         [--min-quality Q] [--scheduler ADDRESS | --workers N] [--quicklook PNG]

In notebooks:

    from ocean_retrieval.grid import grid, grid_quicklook
    grid(["a.nc", "b.nc"], "day.nc", resolution=0.5)   # writes day.nc, returns a summary line
    fig = grid_quicklook(xr.open_dataset("day.nc"))

Files: ``cells`` the grid arithmetic and partial sums, ``inputs`` reading
products, ``run`` the reduction on a cluster, ``product`` the CF output,
``cli`` the command, ``demo`` a granule moved to another place and time. The
quicklook is ``ocean_retrieval.plot``'s, loaded when it is first asked for.
"""

from .cells import Grid, GridError, make_grid
from .cli import grid, main

__all__ = ["Grid", "GridError", "cell_map", "grid", "grid_quicklook", "main", "make_grid"]

#: The pictures, from ocean_retrieval.plot when first asked for: gridding
#: loads no plotting code.
_PICTURES = ("cell_map", "grid_quicklook")


def __getattr__(name):
    if name in _PICTURES:
        from .. import plot
        return getattr(plot, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
