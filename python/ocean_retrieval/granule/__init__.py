"""The granule product: CF-netCDF or Zarr granules in, a CF-1.10 product out.

    ocean-retrieval-granule INPUT OUTPUT [--tables DIR]
                            [--scheduler ADDRESS | --workers N] [--chunks ROWS]
                            [--quicklook PNG]
    ocean-retrieval-granule --make-demo OUTPUT --tables DIR [--size ROWSxCOLS] [--seed N]

In notebooks, ``product_dataset(granule, tables)`` turns an opened granule
into the product Dataset (lazily when the granule is Dask-backed),
``product_template(granule)`` lays it out without retrieving, and
``make_demo_granule(tables, rows, cols)`` makes a synthetic input granule;
``open_product(path)`` opens a written product.

The modules: ``inputs`` (the granule's ``Inputs`` and their readers),
``schema`` (the product's variables and attributes), ``run`` (the run on a
Dask cluster), ``cli`` (the command line). What the commands share lives at
the package's level: ``_files`` (paths, stores, temporaries, publication),
``_writers`` (netCDF-4 and Zarr), ``_cluster``, ``_signals``, ``_logs``,
``_errors`` and ``_demo`` (the synthetic granule).
"""

from .._bands import BAND_SUFFIXES, BANDS_NM
from .._codes import ERROR_CODES, QUALITY_LEVELS
from .._demo import make_demo_granule
from .._files import check_output_path, check_outputs, open_granule, open_product, store_kind
from .._writers import write_granule
from .cli import main
from .errors import GranuleError, QuicklookError
from .inputs import INPUT_STANDARD_NAMES, Inputs, find_inputs, read_inputs, register_reader, retrieval_inputs
from .run import PROGRAM, connect, run, write_quicklook
from .schema import global_attributes, product_dataset, product_template, product_variables, table_hashes

__all__ = [
    "BANDS_NM",
    "BAND_SUFFIXES",
    "ERROR_CODES",
    "GranuleError",
    "INPUT_STANDARD_NAMES",
    "Inputs",
    "PROGRAM",
    "QUALITY_LEVELS",
    "QuicklookError",
    "check_output_path",
    "check_outputs",
    "connect",
    "find_inputs",
    "global_attributes",
    "main",
    "make_demo_granule",
    "open_granule",
    "open_product",
    "product_dataset",
    "product_template",
    "product_variables",
    "read_inputs",
    "register_reader",
    "retrieval_inputs",
    "run",
    "store_kind",
    "table_hashes",
    "write_granule",
    "write_quicklook",
]
