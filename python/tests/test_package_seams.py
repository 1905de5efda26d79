"""What the granule and grid commands share: the cores counted by the
process's affinity for their default clusters, and a wavelength read in nm
by its units, the same units refused by both."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule
from ocean_retrieval._bands import BANDS_NM, wavelengths_nm

from conftest import package_command as command


# ---------------------------------------------------------------------------
# Cores

DEFAULT_LAYOUTS = """
import json
from ocean_retrieval._cores import available_cores
from ocean_retrieval.granule import connect as granule_connect
from ocean_retrieval.grid.run import connect as grid_connect
found = {"cores": available_cores()}
for name, connect in (("granule", granule_connect), ("grid", grid_connect)):
    client, cluster, *_ = connect()
    try:
        found[name] = sorted(client.nthreads().values())
    finally:
        client.close()
        cluster.close()
print(json.dumps(found))
"""


@pytest.mark.parametrize("cores, granule_threads, grid_threads", [
    (1, [1], [1]),       # one process of one thread for each
    (2, [2], [1, 1]),    # the granule's one process of two threads, the grid's two of one
])
def test_default_clusters_follow_the_affinity(cores, granule_threads, grid_threads):
    """Under taskset the default local clusters have as many threads as the
    cores allowed, not as the machine has."""
    if shutil.which("taskset") is None:
        pytest.skip("no taskset")
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cores:
        pytest.skip(f"{len(allowed)} cores available")
    cpus = ",".join(map(str, allowed[:cores]))
    p = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", DEFAULT_LAYOUTS], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert json.loads(p.stdout.splitlines()[-1]) == {"cores": cores, "granule": granule_threads,
                                                     "grid": grid_threads}


# ---------------------------------------------------------------------------
# Wavelength units

READ_UNITS = [
    ("nm", 1.0), (" nm ", 1.0), ("nanometer", 1.0), ("Nanometres", 1.0),
    ("um", 1e3), ("\u00b5m", 1e3), ("\u03bcm", 1e3), ("micron", 1e3), ("microns", 1e3),
    ("micrometer", 1e3), ("micrometers", 1e3), ("micrometre", 1e3), ("MICROMETRES", 1e3),
    ("m", 1e9), ("meter", 1e9), ("metres", 1e9),
]
REFUSED_UNITS = ["furlong", "mm", "NM", "M", "", "nmm", "micrometress", "1"]


def wavelength_variable(values, units, name="band"):
    attrs = {"standard_name": "radiation_wavelength"}
    if units is not None:
        attrs["units"] = units
    return xr.DataArray(np.asarray(values, dtype=np.float32), dims=("band",), name=name, attrs=attrs)


@pytest.mark.parametrize("units, factor", READ_UNITS)
def test_wavelengths_in_nm_by_their_units(units, factor):
    stored = np.array(BANDS_NM, dtype=np.float32) / np.float32(factor)
    got = wavelengths_nm(wavelength_variable(stored, units))
    assert got.dtype == np.float64
    assert np.array_equal(got, stored.astype(np.float64) * factor)


@pytest.mark.parametrize("units", REFUSED_UNITS + [None])
def test_unknown_units_are_refused_naming_the_variable(units):
    with pytest.raises(ValueError) as info:
        wavelengths_nm(wavelength_variable(BANDS_NM, units, name="wl"))
    message = str(info.value)
    shown = "no units" if units is None else f"units {units.strip()!r}"
    assert message == f"radiation_wavelength 'wl' has {shown}; nm, µm or m are read"


def test_a_variable_of_text_is_refused():
    with pytest.raises(ValueError, match="radiation_wavelength 'wl' holds <U3, not numbers"):
        wavelengths_nm(xr.DataArray(np.array(["470"] * 7), dims=("band",), name="wl", attrs={"units": "nm"}))


@pytest.fixture(scope="module")
def source(tables, tmp_path_factory):
    """A small granule and the granule command's product of it."""
    d = tmp_path_factory.mktemp("seams")
    ds = granule.make_demo_granule(tables, 12, 10, seed=4)
    ds.to_netcdf(d / "granule.nc")
    return d, ds


@pytest.fixture(scope="module")
def product(source, tables_dir):
    d, _ = source
    status, _, err = command("granule", d / "granule.nc", d / "product.nc", "--tables", tables_dir,
                             "--workers", "0")
    assert status == 0, err
    with xr.open_dataset(d / "product.nc", decode_times=False) as ds:
        return d / "product.nc", ds.load()


def with_wavelengths(ds, name, units, factor=1.0):
    """ds with its radiation_wavelength variable, name, given in units
    (values divided by factor)."""
    out = ds.copy()
    out[name] = (out[name] / np.float32(factor)).astype(np.float32)
    out[name].attrs = {"standard_name": "radiation_wavelength", "units": units}
    return out


def refused_granule(source, tables_dir, tmp_path):
    _, ds = source
    with_wavelengths(ds, "wavelength", "furlong").to_netcdf(tmp_path / "in.nc")
    return ("granule", tmp_path / "in.nc", tmp_path / "out.nc", "--tables", tables_dir, "--workers", "0"), \
        "radiation_wavelength 'wavelength'"


def refused_grid(product, tmp_path):
    _, ds = product
    with_wavelengths(ds, "band", "furlong").to_netcdf(tmp_path / "in.nc")
    return ("grid", tmp_path / "in.nc", tmp_path / "out.nc", "--resolution", "1", "--workers", "0"), \
        "radiation_wavelength 'band'"


@pytest.mark.parametrize("which", ["granule", "grid"])
def test_both_commands_refuse_unknown_units_in_one_line(which, source, product, tables_dir, tmp_path):
    args, named = (refused_granule(source, tables_dir, tmp_path) if which == "granule"
                   else refused_grid(product, tmp_path))
    status, _, err = command(*args)
    assert status == 2
    assert len(err.splitlines()) == 1, err
    assert f"{named} has units 'furlong'; nm, µm or m are read" in err
    assert not (tmp_path / "out.nc").exists()


def data_of(path):
    with xr.open_dataset(path, decode_times=False) as ds:
        return {name: var.values for name, var in ds.variables.items()}


def test_the_grid_reads_a_band_variable_in_micrometres_as_in_nm(product, tmp_path):
    """A product whose band coordinate is in µm grids to the same values as
    in nm."""
    path, ds = product
    banded = with_wavelengths(ds, "band", "\u00b5m", 1e3)
    banded.to_netcdf(tmp_path / "um.nc")
    for src, out in ((path, "nm_grid.nc"), (tmp_path / "um.nc", "um_grid.nc")):
        status, _, err = command("grid", src, tmp_path / out, "--resolution", "1", "--workers", "0")
        assert status == 0, err
    nm, um = data_of(tmp_path / "nm_grid.nc"), data_of(tmp_path / "um_grid.nc")
    assert np.array_equal(um["band"], np.array(BANDS_NM, dtype=np.float32))
    assert nm.keys() == um.keys()
    for name in nm:
        assert np.array_equal(nm[name], um[name], equal_nan=nm[name].dtype.kind == "f"), name


# ---------------------------------------------------------------------------
# The import graph

def imported_packages(package):
    """The subpackages of ocean_retrieval that the modules of package import
    (relative or absolute imports, at any depth of the code)."""
    import ast
    import pathlib
    import ocean_retrieval
    root = pathlib.Path(ocean_retrieval.__file__).parent
    found = set()
    for path in (root / package).glob("*.py"):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom):
                if node.level == 2 and node.module:
                    found.add(node.module.split(".")[0])
                elif node.level == 2:
                    found.update(alias.name for alias in node.names)
                elif node.level == 0 and (node.module or "").startswith("ocean_retrieval."):
                    found.add(node.module.split(".")[1])
            elif isinstance(node, ast.Import):
                found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("ocean_retrieval."))
    return found


@pytest.mark.parametrize("package, refused", [
    ("granule", {"grid"}),  # and day only when --output-dir is given (below)
    ("grid", {"granule", "day"}),
    ("day", set()),         # the run over many granules uses both
])
def test_the_commands_packages_do_not_import_each_other(package, refused):
    imported = imported_packages(package)
    assert imported, package
    assert not imported & refused, imported & refused


def test_the_granule_command_loads_the_run_over_many_granules_when_asked():
    code = ("import sys, ocean_retrieval.granule, ocean_retrieval.granule.cli; "
            "print(sorted(m for m in sys.modules if m.split('.')[:2] in (['ocean_retrieval', 'day'], "
            "['ocean_retrieval', 'grid'])))")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["[]"]
