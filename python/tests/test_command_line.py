"""The command lines of the granule and grid commands: option values that
begin with a minus sign, read as values by both commands."""

import pytest

from ocean_retrieval._command_line import CommandParser
from ocean_retrieval.granule import cli as granule_cli
from ocean_retrieval.grid import cli as grid_cli
from ocean_retrieval.grid import demo as grid_demo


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
