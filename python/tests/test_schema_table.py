"""The package's table of variables (``ocean_retrieval._schema``): the core's
outputs it describes, its rows that must agree with one another, the
README's tables of variables made of it, and the product's layout it
declares, the same as that of the products retrieved and written."""

import math
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

import ocean_retrieval
from ocean_retrieval import _core, _schema, granule
from ocean_retrieval._dataset import ensemble_attributes
from ocean_retrieval._retrieve import EnsembleSettings
from ocean_retrieval.granule import schema

from conftest import package_command

README = Path(__file__).resolve().parents[2] / "README.md"
NOISE = EnsembleSettings(3, (np.float32(0.02),) * 7, (np.float32(0.001),) * 7, 5)


# ---------------------------------------------------------------------------
# The rows


def test_the_table_describes_every_output_of_the_core_as_the_core_stores_it():
    core = {name: (dtype, banded, ensemble) for name, dtype, banded, _, _, ensemble in _core.fields()}
    keys = [v.key for v in _schema.VARIABLES if v.key is not None]
    assert len(keys) == len(set(keys)), "a key in two rows"
    assert set(keys) == set(core), (set(keys) ^ set(core))
    for key, (dtype, banded, ensemble) in core.items():
        row = _schema.OUTPUTS[key]
        assert (row.dtype, row.banded) == (dtype, banded), key
        if row.product is not None:
            assert (row.product.written == _schema.WITH_ENSEMBLE) == ensemble, key
    fields = ocean_retrieval.result_fields(ensemble=True)
    assert [f.name for f in fields] == list(core)
    for f in fields:
        assert f.attrs["long_name"] and f.attrs["units"], f.name
        if "flag_values" in f.attrs:
            assert f.attrs["flag_values"].dtype == f.dtype, f.name


def test_product_names_are_unique_and_the_flags_always_written():
    names = [v.product.name for v in _schema.VARIABLES if v.product is not None]
    assert len(names) == len(set(names))
    assert list(_schema.PRODUCT) == names
    assert schema.ALWAYS_WRITTEN == ("error_code", "quality_level", "retrieval_performed")


def _fill_problem(variable):
    """What is wrong with a product variable's fill value, or None."""
    p = variable.product
    kind = np.dtype(p.dtype).kind
    if kind == "f":
        if p.retrieved and not (isinstance(p.fill, float) and math.isnan(p.fill)):
            return "a retrieved float needs the fill value NaN"
        if not p.retrieved and p.fill is not None:
            return "a float that is not retrieved has no fill value"
        return None
    if p.fill is None or not np.iinfo(p.dtype).min <= p.fill <= np.iinfo(p.dtype).max:
        return f"an integer needs a fill value of its dtype {p.dtype}"
    if p.fill in [c.value for c in p.attrs.flags]:
        return "the fill value is one of the flag_values"
    return None


@pytest.mark.parametrize("name", list(_schema.PRODUCT))
def test_each_product_variable_is_coherent(name):
    variable = _schema.PRODUCT[name]
    p = variable.product
    assert _fill_problem(variable) is None, _fill_problem(variable)
    if np.dtype(p.dtype).kind in "iu":
        assert p.attrs.flags and p.attrs.units is None and not p.retrieved
        assert p.written in (_schema.ALWAYS, _schema.SCREENED)
        for code in p.attrs.flags:
            assert np.iinfo(p.dtype).min <= code.value <= np.iinfo(p.dtype).max
    else:
        assert p.attrs.units is not None
    integer_output = variable.key is not None and np.dtype(variable.dtype).kind in "iub"
    if integer_output and np.dtype(p.dtype).kind == "f":
        assert p.retrieved, "an index or count made float32 is NaN where nothing was retrieved"
    assert p.offset == 0 or integer_output
    if p.grid is not None:
        assert p.dtype == "float32" and p.retrieved and p.written == _schema.DEFAULT
        assert set(p.grid.statistics) <= set(_schema.GRID_STATISTICS)


def test_the_grid_reduces_one_banded_quantity_and_the_plot_labels_what_it_draws():
    assert [name for name in _schema.GRIDDED if _schema.PRODUCT[name].banded] == ["aot"]
    drawn = ("aot", "fine_mode_fraction_550", "aot_uncertainty", "pair_agreement", "model_reflectance",
             "reflectance")
    assert {name for name, v in _schema.PRODUCT.items() if v.product.plot_label} == set(drawn)


def test_the_code_tables_are_the_tables_of_the_flags():
    from ocean_retrieval import _codes
    assert _codes.ERROR_CODES == tuple((c.value, c.meaning) for c in _schema.PRODUCT["error_code"].product.attrs.flags)
    assert all(c.comment for c in _schema.ERROR_CODES)
    assert _codes.QUALITY_LEVELS == tuple((c.value, c.meaning)
                                          for c in _schema.PRODUCT["quality_level"].product.attrs.flags)


# ---------------------------------------------------------------------------
# The README's tables


def _cells(line):
    return tuple(cell.strip() for cell in line.strip().strip("|").split("|"))


def markdown_tables(text):
    """The Markdown tables of text: (header, rows) each, cells stripped."""
    tables, lines = [], text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and set(lines[i + 1].replace("|", "")) <= set("-: "):
            header, rows = _cells(lines[i]), []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(_cells(lines[i]))
                i += 1
            tables.append((header, rows))
        else:
            i += 1
    return tables


def readme_section(title):
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


@pytest.mark.parametrize("title, table", [
    ("Granule product", _schema.product_table()),
    ("Gridded product", _schema.grid_tables()[0]),
    ("Gridded product", _schema.grid_tables()[1]),
], ids=["product variables", "grid quantities", "grid statistics"])
def test_the_readmes_tables_of_variables_are_the_tables(title, table):
    ((header, want),) = markdown_tables(table)
    found = [rows for h, rows in markdown_tables(readme_section(title)) if h == header]
    assert found, f"README, section {title!r}: no table with the columns {' | '.join(header)}"
    got = {row[0]: row for row in found[0]}
    for row in want:
        assert row[0] in got, f"README, section {title!r}: no row {row[0]} (the table has {' | '.join(row)})"
        assert got[row[0]] == row, (f"README, section {title!r}, row {row[0]}: {' | '.join(got[row[0]])}; "
                                    f"the table has {' | '.join(row)}")
    extra = [name for name in got if name not in {row[0] for row in want}]
    assert not extra, f"README, section {title!r}: rows of no variable of the table: {', '.join(extra)}"
    assert [row[0] for row in found[0]] == [row[0] for row in want], f"README, section {title!r}: another order"


def test_markdown_tables_are_read_cell_by_cell():
    text = "x\n\n| a | b |\n|---|---|\n| `c` | d e |\n|  | f |\n\nafter\n"
    assert markdown_tables(text) == [(("a", "b"), [("`c`", "d e"), ("", "f")])]


# ---------------------------------------------------------------------------
# The product's layout, declared


@pytest.fixture(scope="module")
def demo(tables):
    return granule.make_demo_granule(tables, 6, 5, seed=3)


def _list_of_pixels(ds):
    flat = ds.stack(obs=("y", "x")).reset_index("obs", drop=True).transpose("obs", "band")
    for var in flat.variables.values():
        var.encoding = {}
    return flat


def _one_time(ds):
    return ds.assign_coords(time=((), ds["time"].values[0], ds["time"].attrs))


def _geolocation_by_row_and_column(ds):
    """Latitudes along the rows, longitudes along the columns: the longitudes
    are not along the rows."""
    return ds.drop_vars(["latitude", "longitude"]).assign_coords(
        latitude=("y", ds["latitude"].values[:, 0], ds["latitude"].attrs),
        longitude=("x", ds["longitude"].values[0], ds["longitude"].attrs))


GRANULES = {
    "swath": lambda ds: ds,
    "list of pixels": _list_of_pixels,
    "without time": lambda ds: ds.drop_vars("time"),
    "one time": _one_time,
    "geolocation by row and column": _geolocation_by_row_and_column,
}
CHOICES = {
    "whole": (schema.NO_ENSEMBLE, None),
    "ensemble": (NOISE, None),
    "some variables": (schema.NO_ENSEMBLE, ["aot", "big_mode_index", "reflectance"]),
    "some of the ensemble": (NOISE, ["aot", "aot_uncertainty", "ensemble_retrieved"]),
}


def plain(attrs, dtypes=True):
    """Attributes comparable with ==: arrays as (dtype, values), or as their
    values alone without dtypes (as Zarr stores them, in JSON)."""
    def value(v):
        if isinstance(v, np.ndarray):
            return (v.dtype.str, v.tolist()) if dtypes else v.tolist()
        return list(v) if isinstance(v, (list, tuple)) else v
    return {k: value(v) for k, v in attrs.items()}


def described(var):
    """Everything of a variable but its values: dims, dtype, attributes,
    fill value."""
    return var.dims, var.dtype.str, plain(var.attrs), repr(var.encoding.get("_FillValue"))


@pytest.mark.parametrize("choice", CHOICES)
@pytest.mark.parametrize("kind", GRANULES)
def test_the_template_is_the_product_without_its_rows_and_retrieves_nothing(kind, choice, demo, tables,
                                                                           monkeypatch):
    ds = GRANULES[kind](demo)
    ensemble, variables = CHOICES[choice]
    time_bounds = schema.granule_extent(ds).get("time")
    row_dim = ds["solar_zenith"].dims[0]
    product = schema.product_dataset(ds.isel({row_dim: slice(1, 4)}), tables, threads=1, time_bounds=time_bounds,
                                     ensemble=ensemble, variables=variables)

    def refused(*args, **kwargs):
        raise AssertionError("the template retrieved")
    monkeypatch.setattr(_core, "retrieve", refused)
    template = schema.product_template(ds, time_bounds=time_bounds, ensemble=ensemble, variables=variables)
    assert list(template.variables) == list(product.variables)
    assert list(template.coords) == list(product.coords)
    for name, var in product.variables.items():
        assert described(template[name].variable) == described(var), name
        if row_dim in var.dims:
            assert template.sizes[row_dim] == 0
        else:
            assert np.array_equal(template[name].values, var.values, equal_nan=True), name
    assert template.attrs == product.attrs


@pytest.mark.parametrize("kind", ["nc", "zarr"])
def test_a_written_product_has_the_tables_layout_and_each_row_retrieved_once(kind, demo, tables_dir, tmp_path,
                                                                           monkeypatch):
    """In one process (the threaded scheduler): the rows retrieved add up to
    the granule's, and the stored variables are the table's."""
    demo.to_netcdf(tmp_path / "in.nc")
    retrieved = []
    retrieve = _core.retrieve

    def counted(tables, arrays, shape, *args):
        retrieved.append(int(np.prod(shape)))
        return retrieve(tables, arrays, shape, *args)
    monkeypatch.setattr(_core, "retrieve", counted)
    out = tmp_path / f"out.{kind}"
    granule.run(str(tmp_path / "in.nc"), str(out), tables_dir=str(tables_dir), workers=0, chunk_rows=4,
                ensemble=NOISE)
    assert sum(retrieved) == demo.sizes["y"] * demo.sizes["x"]
    opened = xr.open_zarr if kind == "zarr" else xr.open_dataset
    with opened(out, mask_and_scale=False, decode_times=False) as stored:
        names = [n for n in stored.data_vars if n in _schema.PRODUCT]
        unscreened = [n for n, v in _schema.PRODUCT.items() if v.product.written != _schema.SCREENED]
        assert names == unscreened if kind == "nc" else sorted(names) == sorted(unscreened)
        for name in names:
            p = _schema.PRODUCT[name].product
            var = stored[name]
            assert var.dims[0] == ("band" if _schema.PRODUCT[name].banded else "y"), name
            assert var.dtype == np.dtype(p.dtype), name
            fill = var.encoding.get("_FillValue", var.attrs.get("_FillValue"))
            want = p.fill
            if want is None and kind == "zarr":
                want = math.nan  # xarray gives a float Zarr array without a fill value Zarr's own, NaN
            assert repr(None if fill is None else np.dtype(p.dtype).type(fill)) == \
                repr(None if want is None else np.dtype(p.dtype).type(want)), name
            attrs = {k: v for k, v in var.attrs.items() if k not in ("coordinates", "_FillValue")}
            want = schema.variable_attributes(name, names, ensemble_attributes(NOISE))
            assert plain(attrs, kind == "nc") == plain(want, kind == "nc"), name


def test_a_grid_has_the_tables_statistics(demo, tables_dir, tmp_path):
    demo.to_netcdf(tmp_path / "in.nc")
    status, _, err = package_command("granule", tmp_path / "in.nc", tmp_path / "p.nc", "--tables", tables_dir,
                                     "--workers", "0")
    assert status == 0, err
    status, _, err = package_command("grid", tmp_path / "p.nc", tmp_path / "g.nc", "--workers", "0")
    assert status == 0, err
    with xr.open_dataset(tmp_path / "g.nc", mask_and_scale=False, decode_times=False) as grid:
        for name in _schema.GRIDDED:
            gridded = _schema.PRODUCT[name].product.grid
            count = grid[f"{name}_{_schema.GRID_COUNT.suffix}"]
            assert count.dtype == np.dtype(_schema.GRID_COUNT.dtype)
            assert count.attrs["standard_name"] == _schema.GRID_COUNT.standard_name
            for suffix in gridded.statistics:
                statistic = _schema.GRID_STATISTICS[suffix]
                var = grid[f"{name}_{suffix}"]
                assert var.dtype == np.dtype(statistic.dtype), (name, suffix)
                assert var.attrs["cell_methods"] == statistic.cell_methods, (name, suffix)
                assert var.attrs["long_name"] == statistic.long_name.format(name=name, long_name=gridded.long_name)
                assert var.attrs["ancillary_variables"] == count.name
