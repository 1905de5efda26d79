"""The granule's readers: the Inputs a granule is read into once, the readers
by kind, and the Inputs as it travels to the blocks of a run."""

import pickle

import numpy as np
import pytest
import xarray as xr

from ocean_retrieval import granule
from ocean_retrieval.granule import inputs as granule_inputs

#: The demo granule's variables of the retrieval's inputs.
DEMO_NAMES = {"solar_zenith": "solar_zenith", "solar_azimuth": "solar_azimuth", "view_zenith": "sensor_zenith",
              "view_azimuth": "sensor_azimuth", "wind_u": "wind_u", "wind_v": "wind_v",
              "reflectance": "reflectance"}


@pytest.fixture(scope="module")
def demo(tables):
    return granule.make_demo_granule(tables, 9, 8, seed=4)


def assert_same_bits(a, b):
    assert set(a.variables) == set(b.variables)
    for name in a.variables:
        assert a[name].dims == b[name].dims, name
        assert a[name].dtype == b[name].dtype, name
        assert np.asarray(a[name].values).tobytes() == np.asarray(b[name].values).tobytes(), name


def test_the_inputs_of_the_demo_granule(demo):
    inputs = granule.read_inputs(demo)
    assert inputs.names == DEMO_NAMES
    assert inputs.angles == {arg: DEMO_NAMES[arg] for arg in granule_inputs.ANGLES}
    assert inputs.winds == {"wind_u": "wind_u", "wind_v": "wind_v"}
    assert (inputs.pixel_dims, inputs.row_dim, inputs.band_dim) == (("y", "x"), "y", "band")
    assert inputs.band_order == tuple(range(7))
    assert inputs.carried == ("latitude", "longitude", "time")
    # find_inputs is the same reading as a tuple of DataArrays.
    variables, pixel_dims, band_dim, order, carried = granule.find_inputs(demo)
    assert {arg: var.name for arg, var in variables.items()} == inputs.names
    assert (pixel_dims, band_dim, order, list(carried)) == (("y", "x"), "band", list(range(7)), list(inputs.carried))


def test_bands_stored_in_another_order_are_read_in_the_bands_order(demo):
    reversed_bands = demo.isel(band=slice(None, None, -1))
    inputs = granule.read_inputs(reversed_bands)
    assert inputs.band_order == (6, 5, 4, 3, 2, 1, 0)
    assert_same_bits(inputs.retrieval_inputs(reversed_bands), granule.read_inputs(demo).retrieval_inputs(demo))


def test_a_blocks_reading_is_its_rows_of_the_granules(demo):
    ds = demo.copy(deep=True)
    ds["solar_zenith"][4, 2] = np.nan
    ds["wind_v"][4, 2] = np.nan
    ds["wind_u"][0, 0] = np.nan
    ds["cloud_mask"] = (("y", "x"), np.zeros((9, 8), dtype=np.int8))
    inputs = granule.read_inputs(ds)
    block = inputs.rows(ds, 3, 6).load()
    assert "cloud_mask" not in block.variables and "cloud_mask" not in inputs.needed(ds).variables
    assert block.sizes["y"] == 3
    assert_same_bits(inputs.retrieval_inputs(block), inputs.retrieval_inputs(ds).isel(y=slice(3, 6)))
    assert inputs.missing_geometry_or_wind(ds) == 2
    assert inputs.missing_geometry_or_wind(block) == 1


def _strip_standard_names(ds):
    out = ds.copy()
    for name in DEMO_NAMES.values():
        out[name] = out[name].copy()
        out[name].attrs.pop("standard_name", None)
    return out


def _read_by_demo_names(ds):
    """A reader of granules laid out as the demo, whatever their attributes."""
    return granule.Inputs(**DEMO_NAMES, band_order=range(7), pixel_dims=("y", "x"), band_dim="band",
                          carried=("latitude", "longitude", "time"))


@pytest.fixture
def readers(monkeypatch):
    """READERS as a copy, so that what a test registers goes with it."""
    monkeypatch.setattr(granule_inputs, "READERS", dict(granule_inputs.READERS))
    return granule_inputs.READERS


def test_a_reader_registered_by_kind_is_chosen_by_it(demo, tables, readers):
    bare = _strip_standard_names(demo)
    with pytest.raises(granule.GranuleError, match="^no variable with standard_name 'solar_zenith_angle'$"):
        granule.read_inputs(bare)  # CF, the default
    granule.register_reader("demo-names", _read_by_demo_names)
    assert list(readers) == ["cf", "demo-names"]
    inputs = granule.read_inputs(bare, "demo-names")
    assert inputs == granule.read_inputs(demo)
    # The product is the reader's inputs' whatever the reader.
    assert_same_bits(granule.product_dataset(bare, tables, threads=1, inputs=inputs).load(),
                     granule.product_dataset(demo, tables, threads=1).load())


@pytest.mark.parametrize("call, error, message", [
    (lambda: granule.read_inputs(xr.Dataset(), "scene"), ValueError, "no reader of kind 'scene'; the kinds are cf"),
    (lambda: granule.register_reader("cf", _read_by_demo_names), ValueError,
     "a reader of kind 'cf' is registered already"),
    (lambda: granule.register_reader("scene", "satpy"), TypeError, "the reader of kind 'scene' is not callable"),
])
def test_readers_refused(call, error, message, readers):
    with pytest.raises(error, match=f"^{message}"):
        call()
    assert list(readers) == ["cf"]


def test_the_inputs_pickle_small_as_their_names(demo):
    inputs = granule.read_inputs(demo)
    data = pickle.dumps(inputs)
    assert len(data) < 1024  # names and numbers only: no data goes to the workers with it
    back = pickle.loads(data)
    assert back == inputs and hash(back) == hash(inputs)
    # A reader's lists and numpy integers read as the tuples of ints they are.
    listed = granule.Inputs(**DEMO_NAMES, band_order=list(np.arange(7)), pixel_dims=["y", "x"], band_dim="band",
                            carried=["latitude", "longitude", "time"])
    assert listed == inputs and type(listed.band_order[0]) is int


def test_a_run_reads_the_inputs_once_per_granule(demo, tables_dir, tmp_path, readers):
    calls = []

    def counted(ds):
        calls.append(ds)
        return granule_inputs.read_cf_inputs(ds)

    readers["cf"] = counted
    demo.to_netcdf(tmp_path / "in.nc")
    line = granule.run(str(tmp_path / "in.nc"), str(tmp_path / "out.nc"), tables_dir=str(tables_dir), workers=0,
                       chunk_rows=2)
    assert ": 72 pixels, " in line
    assert len(calls) == 1  # not once more for each of the five blocks
