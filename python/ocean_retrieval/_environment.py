"""The process's environment kept from a library that changes it on import.

ecCodes' Python bindings (python3-eccodes: cfgrib reads GRIB through them,
and xarray imports cfgrib whenever it lists its readers, on a process's
first ``open_dataset``) import ecmwflibs, which points ``PROJ_LIB``,
``FONTCONFIG_FILE`` and ``MAGPLUS_HOME`` at directories of a bundle that
Debian's package does not have: PROJ, GDAL and pyproj in the process and in
its children then find no ``proj.db``, and EPSG codes fail. The package
imports ecmwflibs first, where it is installed, and puts those variables
back as they were.
"""

from __future__ import annotations

import importlib
import importlib.util
import os

#: The variables ecmwflibs sets when it is imported.
ECMWFLIBS_VARIABLES = ("PROJ_LIB", "FONTCONFIG_FILE", "MAGPLUS_HOME")


def import_ecmwflibs_keeping_environment() -> None:
    """Imports ecmwflibs, if it is installed, with ``ECMWFLIBS_VARIABLES``
    left as they were (set or unset); it is not imported again."""
    if importlib.util.find_spec("ecmwflibs") is None:
        return
    before = {name: os.environ.get(name) for name in ECMWFLIBS_VARIABLES}
    try:
        importlib.import_module("ecmwflibs")
    except Exception:  # xarray reports a reader that does not load, when it lists them
        pass
    finally:
        for name, value in before.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
