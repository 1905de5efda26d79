"""Aerosol over the open ocean from observations of reflected sunlight.

    import ocean_retrieval as ocr
    tables = ocr.load_tables("tables/")
    obs = ocr.read_observations("observations.txt")
    results = ocr.retrieve(tables, **obs)          # dict of numpy arrays
    ds_out = ocr.retrieve_dataset(ds_in, tables)   # xarray, lazy on Dask

Every value is single precision and, to the last bit, what the programs
ocean_retrieval and ocean_retrieval_batch give for the same observation.
"""

from ._core import library_version as _library_version
from ._environment import import_ecmwflibs_keeping_environment as _keep_environment
from ._dataset import retrieve_dataset
from ._errors import CommandError, InputError, TableError
from ._observations import read_observations
from ._retrieve import ENSEMBLE_OUTPUTS, INPUTS, MAX_ENSEMBLE, result_fields, retrieve
from ._simulate import simulate_reflectance
from ._tables import Tables, UnloadedTables, load_tables

__version__ = _library_version()
_keep_environment()  # before xarray imports ecCodes

__all__ = [
    "CommandError",
    "ENSEMBLE_OUTPUTS",
    "INPUTS",
    "MAX_ENSEMBLE",
    "InputError",
    "TableError",
    "Tables",
    "UnloadedTables",
    "load_tables",
    "read_observations",
    "result_fields",
    "retrieve",
    "retrieve_dataset",
    "simulate_reflectance",
]
