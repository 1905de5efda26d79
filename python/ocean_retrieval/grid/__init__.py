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
``picture`` the quicklook, ``cli`` the command, ``demo`` a granule moved to
another place and time.
"""

from .cells import Grid, GridError, make_grid
from .cli import grid, main
from .picture import cell_map, grid_quicklook

__all__ = ["Grid", "GridError", "cell_map", "grid", "grid_quicklook", "main", "make_grid"]
