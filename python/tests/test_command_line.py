"""The command lines of the granule and grid commands: option values that
begin with a minus sign, read as values by both commands; --variables, a
granule product of some of its variables (the same bits as in the whole
product, only their outputs retrieved), gridded and drawn."""

import subprocess
import sys

import matplotlib.text
import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule, plot
from ocean_retrieval._command_line import CommandParser
from ocean_retrieval._retrieve import EnsembleSettings
from ocean_retrieval.granule import cli as granule_cli
from ocean_retrieval.granule import schema
from ocean_retrieval.grid import cli as grid_cli
from ocean_retrieval.grid import demo as grid_demo
from ocean_retrieval.grid.cells import GridError


# ---------------------------------------------------------------------------
# Values that begin with a minus sign


def small_parser():
    p = CommandParser(prog="p")
    p.add_argument("paths", nargs="*")
    p.add_argument("--position")
    p.add_argument("--tables")
    p.add_argument("--verbose", action="store_true")
    return p


@pytest.mark.parametrize("args, joined", [
    (["--position", "-5,-120"], ["--position=-5,-120"]),
    (["--pos", "-5,-120"], ["--pos=-5,-120"]),  # an abbreviation, as argparse takes it
    (["a", "--position", "-1,2", "b"], ["a", "--position=-1,2", "b"]),
    (["--position=-5,-120"], ["--position=-5,-120"]),
    (["--tables", "-"], ["--tables=-"]),
    (["--position", "--bogus"], ["--position=--bogus"]),  # not an option of the parser: a value
    # a missing value stays missing: at the end, or before an option of the parser
    (["--position"], ["--position"]),
    (["--position", "--verbose"], ["--position", "--verbose"]),
    (["--position", "--verb"], ["--position", "--verb"]),
    (["--position", "--tables=x"], ["--position", "--tables=x"]),
    (["--position", "-h"], ["--position", "-h"]),
    (["--position", "--"], ["--position", "--"]),
    # flags take no value; what follows -- is positional
    (["--verbose", "-5"], ["--verbose", "-5"]),
    (["--", "--position", "-5"], ["--", "--position", "-5"]),
])
def test_an_option_of_one_value_takes_the_next_word(args, joined):
    assert small_parser().joined(args) == joined


def test_the_parser_reads_the_values_it_joined():
    args = small_parser().parse_args(["a", "b", "--pos", "-5,-120", "--tables", "-x", "--verbose"])
    assert (args.paths, args.position, args.tables, args.verbose) == (["a", "b"], "-5,-120", "-x", True)


MINUS_VALUES = [
    # values beginning with a minus sign reach the option's own check
    ("granule", ["--ensemble", "2", "--reflectance-noise", "-0.1,0"],
     "--reflectance-noise -0.1,0: the relative noise must be finite and 0 or more"),
    ("granule", ["--ensemble", "2", "--reflectance-noise", "0,0", "--seed", "-1"], "--seed must be 0 or more, not -1"),
    ("granule", ["--chunks", "-5,3"], "argument --chunks: invalid int value: '-5,3'"),
    ("granule", ["--variables", "-aot"], "--variables -aot: no such product variable"),
    ("demo", ["--position", "-95,-120", "--time", "2026-01-01"],
     "--position -95,-120: the latitude must be from -90 to 90"),
    ("demo", ["--position", "-5,-120", "--time", "-2026-01-01"], "--time -2026-01-01: an ISO 8601 time"),
    ("demo", ["--seed", "-1"], "--seed must be 0 or more, not -1"),
    ("grid", ["--bounds", "-30,25,170,-125.5"], "--bounds -30,25,170,-125.5: LON1 -125.5 is not on a cell edge"),
    ("grid", ["--bounds", "-95,25,170,-125"], "--bounds -95,25,170,-125: latitudes must lie in [-90, 90]"),
    ("grid", ["--resolution", "-0.5"], "--resolution -0.5: the resolution must be a positive number"),
    ("grid", ["--min-quality", "-1"], "--min-quality -1: must be 0 or more"),
    ("grid", ["--workers", "-1,2"], "--workers -1,2: an integer is needed"),
    ("grid demo", ["--position", "-95,-120", "--time", "2026-01-01"], "--position -95,-120: the latitude"),
    # the errors of the command line itself, as before
    ("granule", ["--position"], "argument --position: expected one argument"),
    ("granule", ["--position", "--time", "2026-01-01"], "argument --position: expected one argument"),
    ("granule", ["--variables"], "argument --variables: expected one argument"),
    ("granule", ["--bogus"], "unrecognized arguments: --bogus"),
    ("grid", ["--bounds"], "argument --bounds: expected one argument"),
    ("grid", ["--bounds", "--resolution", "1"], "argument --bounds: expected one argument"),
    ("grid", ["--bogus"], "unrecognized arguments: --bogus"),
]

PROGRAMS = {"granule": "ocean-retrieval-granule", "demo": "ocean-retrieval-granule", "grid": "ocean-retrieval-grid",
            "grid demo": "ocean_retrieval.grid.demo"}


def in_process(kind, options, tables_dir, tmp_path):
    """(status, stdout, stderr) of a command run in this process on inputs
    that do not exist (every case is refused before they are read)."""
    if kind == "granule":
        return granule_cli.main([str(tmp_path / "in.nc"), str(tmp_path / "out.nc"), "--tables", str(tables_dir),
                                 *options])
    if kind == "demo":
        return granule_cli.main(["--make-demo", str(tmp_path / "out.nc"), "--tables", str(tables_dir), *options])
    if kind == "grid":
        return grid_cli.main([str(tmp_path / "in.nc"), str(tmp_path / "out.nc"), *options])
    return grid_demo.main([str(tmp_path / "in.nc"), str(tmp_path / "out.nc"), *options])


@pytest.mark.parametrize("kind, options, fragment", MINUS_VALUES,
                         ids=[f"{kind} {' '.join(options)}" for kind, options, _ in MINUS_VALUES])
def test_option_values_beginning_with_a_minus_sign(kind, options, fragment, tables_dir, tmp_path, capsys):
    assert in_process(kind, options, tables_dir, tmp_path) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1, captured.err
    assert lines[0].startswith(f"{PROGRAMS[kind]}: ") and fragment in lines[0], lines[0]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("main", [granule_cli.main, grid_cli.main])
def test_help_is_shown_whatever_follows(main, capsys):
    assert main(["--help", "--bounds", "-5"]) == 0
    captured = capsys.readouterr()
    assert captured.out.startswith("usage: ") and captured.err == ""


def test_the_granule_commands_help_says_what_every_product_has(capsys):
    assert granule_cli.main(["--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    assert "--variables NAME,..." in text
    assert "the geolocation and its corners, time, time_bnds, scan_time_offset, the coordinates and the flags error_code, " \
           "quality_level, retrieval_performed are always written" in text


# ---------------------------------------------------------------------------
# --variables: the product of some of its variables

NOISE = EnsembleSettings(3, (np.float32(0.02),) * 7, (np.float32(0.001),) * 7, 5)
ENSEMBLE = ["--ensemble", "3", "--reflectance-noise", "0.02,0.001", "--seed", "5"]
OPTIONAL = [name for name in schema.VARIABLE_SOURCES if name not in schema.ALWAYS_WRITTEN]
ENSEMBLE_NAMES = list(schema.ENSEMBLE_VARIABLE_SOURCES)


def run_command(program, *args):
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval", program, *map(str, args)], capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    return p.stdout


def values_of(ds, name):
    var = ds[name].variable
    return np.ascontiguousarray(var.values), var.dims


def assert_same_bits(part, whole, names):
    for name in names:
        (a, dims_a), (b, dims_b) = values_of(part, name), values_of(whole, name)
        assert dims_a == dims_b and a.dtype == b.dtype, name
        assert a.tobytes() == b.tobytes(), name


@pytest.fixture(scope="module")
def demo(tables):
    return granule.make_demo_granule(tables, 9, 8, seed=4)


@pytest.fixture(scope="module")
def whole(demo, tables):
    """The whole product of the demo granule, with a noise ensemble."""
    return granule.product_dataset(demo, tables, threads=2, ensemble=NOISE).load()


def test_the_sources_name_every_product_variable(demo, tables, whole):
    variables, pixel_dims, band_dim, order, _ = granule.find_inputs(demo)
    inputs = granule.retrieval_inputs(variables, pixel_dims, band_dim, order)
    result = schema.retrieve_dataset(inputs, tables, threads=2, ensemble=2, reflectance_noise=(0.02, 0.001))
    made = [name for name, *_ in schema.product_variables(result, inputs["reflectance"])]
    assert made == list({**schema.VARIABLE_SOURCES, **schema.ENSEMBLE_VARIABLE_SOURCES})
    assert set(made) <= set(whole.data_vars)  # the outputs each is made of are those retrieved for it


@pytest.mark.parametrize("name", OPTIONAL + ENSEMBLE_NAMES)
def test_a_variable_alone_is_its_bits_in_the_whole_product(name, demo, tables, whole):
    ensemble = NOISE if name in ENSEMBLE_NAMES else granule.schema.NO_ENSEMBLE
    part = granule.product_dataset(demo, tables, threads=2, ensemble=ensemble, variables=[name]).load()
    left_out = set(OPTIONAL + ENSEMBLE_NAMES) - {name}
    assert set(part.variables) == set(whole.variables) - left_out
    assert_same_bits(part, whole, part.variables)
    for var in part.variables:
        attrs = dict(part[var].attrs, ancillary_variables=None)  # aot's names its uncertainty where it is written
        assert str(attrs) == str(dict(whole[var].attrs, ancillary_variables=None)), var
        assert part[var].encoding.get("_FillValue") is whole[var].encoding.get("_FillValue") or \
            str(part[var].encoding.get("_FillValue")) == str(whole[var].encoding.get("_FillValue")), var


@pytest.mark.parametrize("variables, ensemble, outputs", [
    (["aot"], False, {"aot"}),
    (["aot", "fine_mode_fraction_550", "error_code"], False, {"aot", "fmf_550"}),
    (["big_mode_index"], False, {"big_mode"}),
    (["reflectance"], False, set()),
    (["pair_agreement"], True, {"pair_agreement"}),
    (["ensemble_retrieved", "aot_small_mode"], True, {"ensemble_retrieved", "tau_small"}),
])
def test_only_the_outputs_of_the_variables_are_retrieved(variables, ensemble, outputs, demo, tables, monkeypatch):
    asked = []

    def retrieve_dataset(*args, quantities=None, **kwargs):
        asked.append(set(quantities))
        return real(*args, quantities=quantities, **kwargs)

    real = schema.retrieve_dataset
    monkeypatch.setattr(schema, "retrieve_dataset", retrieve_dataset)
    granule.product_dataset(demo, tables, threads=1, ensemble=NOISE if ensemble else schema.NO_ENSEMBLE,
                            variables=variables)
    assert asked == [outputs | {"error_code", "quality_level", "retrieved"}]


VARIABLE_ERRORS = [
    (["--variables", "foo"], "--variables foo: no such product variable; one of " + ", ".join(OPTIONAL) + ";"),
    (["--variables", "aot,,foo"], "--variables foo: no such product variable"),
    (["--variables", "latitude"], "the geolocation, time, coordinates and flags are always written"),
    (["--variables", ","], "--variables ,: NAME,... is needed, of aot, "),
    (["--variables", "aot,aot_uncertainty"], "--variables aot_uncertainty: a variable of the noise ensemble, "
                                             "written with --ensemble only"),
    ([*ENSEMBLE, "--variables", "foo"], "one of " + ", ".join(OPTIONAL + ENSEMBLE_NAMES) + ";"),
    ([*ENSEMBLE, "--variables", "aot,fitting_error"],
     "--variables aot,fitting_error: names none of the variables of the noise ensemble that --ensemble computes"),
]


@pytest.mark.parametrize("options, fragment", VARIABLE_ERRORS, ids=[" ".join(o) for o, _ in VARIABLE_ERRORS])
def test_variables_that_cannot_be_written_are_refused_in_one_line(options, fragment, tables_dir, tmp_path, capsys):
    assert in_process("granule", options, tables_dir, tmp_path) == 2
    captured = capsys.readouterr()
    lines = captured.err.splitlines()
    assert captured.out == "" and len(lines) == 1, captured.err
    assert lines[0].startswith("ocean-retrieval-granule: ") and fragment in lines[0], lines[0]
    assert list(tmp_path.iterdir()) == []


def absent_panels(fig):
    return sorted(t.get_text() for t in fig.findobj(matplotlib.text.Text) if t.get_gid() == "not_in_product")


@pytest.mark.parametrize("variables, ensemble, absent, drawn", [
    (["aot", "fine_mode_fraction_550"], False, ["not in the product: reflectance, model_reflectance"],
     {"aot_550", "error_code", "aot_550_histogram", "fmf_histogram"}),
    (["fine_mode_fraction_550", "model_reflectance"], False, ["not in the product: aot"] * 2,
     {"error_code", "fmf_histogram", "modelled"}),
    (["error_code"], False, ["not in the product: aot"] * 2 + ["not in the product: fine_mode_fraction_550",
                                                               "not in the product: reflectance, model_reflectance"],
     {"error_code", "summary"}),
    (["pair_agreement", "reflectance"], True, ["not in the product: aot"] * 2 + [
        "not in the product: aot_uncertainty", "not in the product: fine_mode_fraction_550"],
     {"error_code", "pair_agreement", "measured"}),
])
def test_the_quicklook_of_a_subset_draws_the_panels_it_can(variables, ensemble, absent, drawn, demo, tables):
    part = granule.product_dataset(demo, tables, threads=2, ensemble=NOISE if ensemble else schema.NO_ENSEMBLE,
                                   variables=variables).load()
    fig = plot.quicklook(part)
    assert absent_panels(fig) == sorted(absent)
    gids = {artist.get_gid() for artist in fig.findobj(lambda a: a.get_gid() is not None)}
    spectra = {gid.split("_")[0] for gid in gids if gid.startswith(("measured_", "modelled_"))}
    assert spectra == drawn & {"measured", "modelled"}
    assert drawn - spectra <= gids, gids


# ---------------------------------------------------------------------------
# The commands on a product of some variables


@pytest.fixture(scope="module")
def runs(tables_dir, tmp_path_factory):
    """A demo granule placed at 5 S, 130 W (values of options beginning with
    a minus sign), its whole product with a noise ensemble, and two products
    of some of its variables: a netCDF-4 one with its quicklook, a Zarr one
    of the ensemble's."""
    d = tmp_path_factory.mktemp("runs")
    run_command("granule", "--make-demo", d / "in.nc", "--tables", tables_dir, "--size", "16x12", "--position",
                "-5,-130", "--time", "2026-03-01T00:00:00Z")
    common = ["--tables", tables_dir, "--workers", "0"]
    run_command("granule", d / "in.nc", d / "whole.nc", *common, *ENSEMBLE)
    out = run_command("granule", d / "in.nc", d / "part.nc", *common, "--variables", "aot,fine_mode_fraction_550",
                      "--quicklook", d / "part.png")
    assert f"{d / 'part.png'}: quicklook of {d / 'part.nc'}" in out
    run_command("granule", d / "in.nc", d / "ensemble.zarr", *common, *ENSEMBLE, "--variables",
                "pair_agreement,reflectance")
    return d


@pytest.mark.parametrize("name, given, subset", [
    ("part.nc", "aot,fine_mode_fraction_550", "aot fine_mode_fraction_550"),
    ("ensemble.zarr", "pair_agreement,reflectance", "reflectance pair_agreement"),  # in the product's order
])
def test_the_command_writes_the_variables_bits_and_names_them(name, given, subset, runs):
    whole = xr.open_dataset(runs / "whole.nc", decode_times=False)
    opened = xr.open_zarr if name.endswith(".zarr") else xr.open_dataset
    part = opened(runs / name, decode_times=False)
    assert set(part.data_vars) == set(subset.split()) | set(schema.ALWAYS_WRITTEN) | {
        "time_bnds", "scan_time_offset", "latitude_bnds", "longitude_bnds"}
    assert set(part.coords) == set(whole.coords) >= {"latitude", "longitude", "time", "band"}
    assert_same_bits(part, whole, part.variables)
    assert part.attrs["variable_subset"] == subset and "variable_subset" not in whole.attrs
    assert part.attrs["history"].endswith(f"--variables {given}" + (" --quicklook " + str(runs / "part.png")
                                                                    if name == "part.nc" else ""))
    assert abs(float(part["latitude"].mean()) + 5) < 1 and abs(float(part["longitude"].mean()) + 130) < 1
    assert (runs / "part.png").read_bytes().startswith(b"\x89PNG")


def test_the_grid_of_a_subset_is_that_of_the_whole_product_without_what_it_lacks(runs):
    window = ["--bounds", "-30,25,170,-125", "--resolution", "5", "--workers", "0"]
    part_line = run_command("grid", runs / "part.nc", runs / "g_part.nc", *window)
    run_command("grid", runs / "whole.nc", runs / "g_whole.nc", *window)
    assert f"angstrom_exponent_550_870 not gridded: not in {runs / 'part.nc'}" in part_line
    g_part, g_whole = (xr.load_dataset(runs / f"g_{n}.nc", decode_times=False) for n in ("part", "whole"))
    assert int(g_part["aot_count"].sum()) > 0
    assert set(g_part.variables) == {n for n in g_whole.variables if not n.startswith("angstrom_exponent_550_870")}
    assert_same_bits(g_part, g_whole, [n for n in g_part.variables if n.startswith(("aot_", "fine_mode"))])


def test_products_of_other_variables_grid_what_they_all_have(runs, tmp_path):
    line = grid_cli.grid([runs / "whole.nc", runs / "part.nc"], tmp_path / "g.nc", resolution=5.0, workers=0)
    assert f"angstrom_exponent_550_870 not gridded: not in {runs / 'part.nc'}" in line
    with pytest.raises(GridError, match=f"^{runs / 'ensemble.zarr'}: no variable 'aot', which the grid needs"):
        grid_cli.grid([runs / "whole.nc", runs / "ensemble.zarr"], tmp_path / "g.nc", resolution=5.0, workers=0)
    assert list(tmp_path.iterdir()) == [tmp_path / "g.nc"]
