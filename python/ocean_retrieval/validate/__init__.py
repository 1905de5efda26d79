"""Validation of granule products against ground sun photometers: island
stations (the network's version-3 all-points AOD files) and ships or other
platforms (plain CSV), on the same Dask machinery as the grid command.

    ocean-retrieval-validate PRODUCT... --stations FILE... OUTPUT_DIR [--radius KM] [--window MIN]
                             [--min-pixels N] [--min-quality Q] [--envelope A,B]...
                             [--scheduler ADDRESS | --workers N]

In notebooks:

    from ocean_retrieval.validate import validate
    matchups, statistics = validate(["a.nc", "b.nc"], ["midway.lev15", "ship.csv"])

Files: ``ground`` the readers and the Ångström law, ``matchups`` the
products and their pixels near a station, ``statistics`` the agreement,
``run`` the run on a cluster and the Datasets, ``outputs`` the files,
``cli`` the command, ``demo`` stations and a ship drawn from a demo scene's
truth. The pictures are ``ocean_retrieval.plot.validation``'s, loaded when
they are drawn.
"""

from .cli import main, validate
from .ground import Ground, aod_at, read_ground
from .matchups import great_circle_km
from .statistics import agreement, envelope_key

__all__ = ["Ground", "agreement", "aod_at", "envelope_key", "great_circle_km", "main", "read_ground", "validate"]
