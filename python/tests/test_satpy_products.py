"""Products and grids as satpy reads and resamples them, and the product's
default name: an OUTPUT that is an existing directory gets the product
inside it under the name satpy's ``satpy_cf_nc`` reader recognises,
``{platform_name}-{sensor}-{start}-{end}.nc``, with every output check on
that path. Real runs of the granule and grid commands on small demo
granules in scratch directories; the values satpy reads and resamples are
checked against the product read with xarray."""

import os
import shutil
import warnings

import netCDF4
import numpy as np
import pytest
import xarray as xr

from ocean_retrieval.granule import GranuleError, schema

from conftest import package_command as command

#: The demo granules' start; their last row is 0.15 s a row later.
START = "2026-03-04T05:06:07Z"
PLACE = ("--position", "15,-136", "--time", START)
SMALL = "8x6"
#: The small granule's times in its default name.
SMALL_TIMES = "20260304050607-20260304050608"
MAKER = {"platform_name": "EOS-Aqua", "sensor": "modis"}
MARKER = ".ocean_retrieval_granule-tmp."


def granule(*args):
    """(status, stdout, stderr) of the granule command."""
    return command("granule", *args)


def succeed(*args):
    status, out, err = command(*args)
    assert status == 0, err
    return out


def with_attrs(source, path, attrs):
    """A copy of the netCDF granule at source with more global attributes."""
    shutil.copyfile(source, path)
    with netCDF4.Dataset(path, "a") as nc:
        nc.setncatts(attrs)
    return path


@pytest.fixture(scope="module")
def made(tables_dir, tmp_path_factory):
    """A small demo granule, without and with satpy's platform and sensor."""
    d = tmp_path_factory.mktemp("made")
    succeed("granule", "--make-demo", d / "in.nc", "--tables", tables_dir, "--size", SMALL, *PLACE)
    with_attrs(d / "in.nc", d / "named.nc", MAKER)
    return d


def tree(path):
    """{relative path: bytes or None for a directory} of everything under path."""
    return {str(p.relative_to(path)): None if p.is_dir() else p.read_bytes() for p in sorted(path.rglob("*"))}


# ---------------------------------------------------------------------------
# The default name


def extent(first=0.0, last=2.25, units="seconds since 2026-03-04 05:06:07", calendar="standard"):
    var = xr.DataArray([first, last], dims=("y",), attrs={"units": units, "calendar": calendar})
    return {"time": (first, last), "time_var": var}


@pytest.mark.parametrize("attrs, kind, times, want", [
    ({}, "netcdf", extent(), "unknown-unknown-20260304050607-20260304050609.nc"),
    (MAKER, "zarr", extent(), "EOS-Aqua-modis-20260304050607-20260304050609.zarr"),
    ({"platform_name": "../../etc", "sensor": "a/b"}, "netcdf", extent(), "etc-a_b-20260304050607-20260304050609.nc"),
    ({"platform_name": "x\0y", "sensor": ".."}, "netcdf", extent(), "x_y-unknown-20260304050607-20260304050609.nc"),
    ({"platform_name": " ", "sensor": ""}, "netcdf", extent(), "unknown-unknown-20260304050607-20260304050609.nc"),
    ({"platform_name": "NOAA 20", "sensor": {"viirs", "atms"}}, "netcdf", extent(),
     "NOAA_20-atms_viirs-20260304050607-20260304050609.nc"),
    ({"platform_name": "p" * 300, "sensor": "-.modis..x._"}, "netcdf", extent(),
     "p" * schema.NAME_PART_LENGTH + "-modis.x-20260304050607-20260304050609.nc"),
    ({}, "netcdf", extent(-0.5, 86399.5, units="seconds since 2026-02-28", calendar="noleap"),
     "unknown-unknown-20260227235959-20260228235959.nc"),
    ({}, "netcdf", extent(0.0, 1.5, units="days since 2026-02-28 12:00"),
     "unknown-unknown-20260228120000-20260302000000.nc"),
], ids=["unknown", "satpy_names_zarr", "slashes", "nul_and_dots", "blank", "spaces_and_a_sensor_set", "long",
        "noleap_calendar", "days"])
def test_default_product_name(attrs, kind, times, want):
    name = schema.default_product_name(attrs, times, kind)
    assert name == want
    assert os.path.basename(name) == name and ".." not in name and "\0" not in name


def test_default_product_name_needs_times():
    with pytest.raises(GranuleError, match="no times"):
        schema.default_product_name(MAKER, {"lat": (0.0, 1.0)})


def _plain(tmp):
    (tmp / "products").mkdir()
    return tmp / "products", tmp / "products"


def _trailing_slash(tmp):
    (tmp / "products").mkdir()
    return f"{tmp / 'products'}/", tmp / "products"


def _named_like_a_file(tmp):
    (tmp / "out.nc" / "sub").mkdir(parents=True)
    (tmp / "out.nc" / "sub" / "data").write_text("kept")
    return tmp / "out.nc", tmp / "out.nc"


def _named_like_a_store(tmp):
    (tmp / "out.zarr").mkdir()
    (tmp / "out.zarr" / "notes.txt").write_text("not a store")
    return tmp / "out.zarr", tmp / "out.zarr"


def _link_to_a_directory(tmp):
    (tmp / "target").mkdir()
    (tmp / "link").symlink_to("target")
    return tmp / "link", tmp / "target"


# (input, --format, OUTPUT directory, expected name)
INTO_DIRECTORIES = [
    ("in.nc", None, _plain, f"unknown-unknown-{SMALL_TIMES}.nc"),
    ("named.nc", None, _trailing_slash, f"EOS-Aqua-modis-{SMALL_TIMES}.nc"),
    ("named.nc", "zarr", _plain, f"EOS-Aqua-modis-{SMALL_TIMES}.zarr"),
    ("in.nc", "netcdf", _named_like_a_file, f"unknown-unknown-{SMALL_TIMES}.nc"),
    ("in.nc", None, _named_like_a_store, f"unknown-unknown-{SMALL_TIMES}.nc"),
    ("named.nc", None, _link_to_a_directory, f"EOS-Aqua-modis-{SMALL_TIMES}.nc"),
]


@pytest.mark.parametrize("source, kind, place, name", INTO_DIRECTORIES,
                         ids=[f"{c[0]}-{c[1]}-{c[2].__name__.strip('_')}" for c in INTO_DIRECTORIES])
def test_a_directory_output_gets_the_product_under_its_default_name(source, kind, place, name, made, tables_dir,
                                                                   tmp_path):
    output, directory = place(tmp_path)
    before = tree(directory)
    options = ["--format", kind] if kind else []
    quicklook = tmp_path / "q.png"
    status, out, err = granule(made / source, output, "--tables", tables_dir, "--workers", "0", *options,
                               "--quicklook", quicklook)
    assert status == 0, err
    written = os.path.join(str(output), name)
    assert out.splitlines()[0].startswith(f"{written}: 48 pixels"), out
    assert out.splitlines()[1] == f"{quicklook}: quicklook of {written}"
    after = tree(directory)
    assert {k: v for k, v in after.items() if k in before} == before  # the directory's own files are kept
    assert sorted(k for k in after if k not in before and "/" not in k) == [name]
    assert not [p for p in tmp_path.rglob("*") if MARKER in p.name]
    with (xr.open_zarr if name.endswith(".zarr") else xr.open_dataset)(directory / name) as product:
        assert product.attrs["id"] == os.path.splitext(name)[0]
        assert product.attrs.get("platform_name") == (MAKER["platform_name"] if source == "named.nc" else None)
        assert product["aot"].dims == ("band", "y", "x")


def _input_at_the_default_name(made, tmp):
    (tmp / "out").mkdir()
    source = tmp / "out" / f"unknown-unknown-{SMALL_TIMES}.nc"
    shutil.copyfile(made / "in.nc", source)
    return [source, tmp / "out"], "is the input"


def _directory_at_the_default_name(made, tmp):
    (tmp / "out" / f"unknown-unknown-{SMALL_TIMES}.nc" / "keep").mkdir(parents=True)
    return [made / "in.nc", tmp / "out"], "is an existing directory"


def _quicklook_at_the_default_name(made, tmp):
    (tmp / "out").mkdir()
    return [made / "in.nc", tmp / "out", "--quicklook", tmp / "out" / f"unknown-unknown-{SMALL_TIMES}.nc"], \
        "the quicklook is OUTPUT"


def _directory_inside_a_zarr_input(made, tmp):
    with xr.open_dataset(made / "in.nc", decode_times=False) as ds:
        ds.load().to_zarr(tmp / "in.zarr")
    (tmp / "in.zarr" / "products").mkdir()
    return [tmp / "in.zarr", tmp / "in.zarr" / "products"], "lies inside the input"


def _input_without_times(made, tmp):
    with xr.open_dataset(made / "in.nc", decode_times=False) as ds:
        timeless = ds.load().drop_vars("time")
    for var in timeless.variables.values():
        var.encoding.pop("coordinates", None)  # written anew, without the time
    timeless.to_netcdf(tmp / "timeless.nc")
    (tmp / "out").mkdir()
    return [tmp / "timeless.nc", tmp / "out"], "the granule has no times, which the product's default name needs"


def _format_against_the_suffix(made, tmp):
    return [made / "in.nc", tmp / "out.nc", "--format", "zarr"], "--format zarr: OUTPUT"


REFUSED = [_input_at_the_default_name, _directory_at_the_default_name, _quicklook_at_the_default_name,
           _directory_inside_a_zarr_input, _input_without_times, _format_against_the_suffix]


@pytest.mark.parametrize("case", REFUSED, ids=[c.__name__.strip("_") for c in REFUSED])
def test_output_checks_apply_to_the_default_name(case, made, tables_dir, tmp_path):
    args, message = case(made, tmp_path)
    before = tree(tmp_path)
    status, out, err = granule(*args, "--tables", tables_dir, "--workers", "0")
    assert status == 2, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("ocean-retrieval-granule: ") and message in lines[0], err
    assert out == ""
    assert tree(tmp_path) == before


def test_an_earlier_product_at_the_default_name_is_replaced(made, tables_dir, tmp_path):
    (tmp_path / "out").mkdir()
    for extra in ([], ["--variables", "aot"]):
        succeed("granule", made / "named.nc", tmp_path / "out", "--tables", tables_dir, "--workers", "0", *extra)
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [f"EOS-Aqua-modis-{SMALL_TIMES}.nc"]
    with xr.open_dataset(tmp_path / "out" / f"EOS-Aqua-modis-{SMALL_TIMES}.nc") as product:
        assert product.attrs["variable_subset"] == "aot" and "aot_spread" not in product


# ---------------------------------------------------------------------------
# satpy: a swath on a regular latitude-longitude grid, so that resampled
# cells can be told from the pixels they come from

ROWS, COLS = 16, 12
#: Degrees between pixel centres; the north-west pixel's centre.
STEP, NORTH, WEST = 0.25, 19.875, -139.875
#: Cells of the target areas beyond the swath's edges, on every side.
MARGIN = 3
#: The target areas' coordinate system: longitude and latitude on the WGS 84
#: ellipsoid, spelled out so that PROJ needs no database for it.
LONLAT = {"proj": "longlat", "ellps": "WGS84", "no_defs": True}


@pytest.fixture(scope="module")
def satpy():
    satpy = pytest.importorskip("satpy")
    pytest.importorskip("pyresample")
    return satpy


@pytest.fixture(scope="module")
def regular(tables_dir, tmp_path_factory):
    """The product, under its default name, of a demo granule whose pixel
    centres lie STEP degrees apart (row 0 the northernmost), and a grid of it
    with a cell on each pixel (0.25 degrees, every retrieved pixel counted)."""
    d = tmp_path_factory.mktemp("regular")
    succeed("granule", "--make-demo", d / "demo.nc", "--tables", tables_dir, "--size", f"{ROWS}x{COLS}", *PLACE)
    with xr.open_dataset(d / "demo.nc", decode_times=False) as ds:
        ds = ds.load()
    lat = NORTH - STEP * np.arange(ROWS, dtype=np.float32)
    lon = WEST + STEP * np.arange(COLS, dtype=np.float32)
    ds["latitude"].values[...] = lat[:, np.newaxis]
    ds["longitude"].values[...] = lon[np.newaxis, :]
    ds.attrs.update(MAKER)
    ds.to_netcdf(d / "in.nc")
    (d / "products").mkdir()
    out = succeed("granule", d / "in.nc", d / "products", "--tables", tables_dir, "--workers", "0")
    product = out.split(": ")[0]
    assert os.path.basename(product) == "EOS-Aqua-modis-20260304050607-20260304050609.nc"
    grid = d / "grids" / os.path.basename(product)
    grid.parent.mkdir()
    succeed("grid", product, grid, "--resolution", "0.25", "--bounds", "15,21,-141,-136", "--min-quality", "0",
            "--workers", "0")
    return {"product": product, "grid": str(grid)}


def scene(satpy, path, names):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pyproj's and dask's, not the product's
        scn = satpy.Scene(reader="satpy_cf_nc", filenames=[path])
        scn.load(names)
    return scn


def area(name, rows, cols, north, west, step=STEP):
    """An area of rows x cols cells of step degrees, north up, the centre of
    its north-west cell at (north, west)."""
    from pyresample import AreaDefinition
    half = step / 2
    extent = (west - half, north - step * (rows - 1) - half, west + step * (cols - 1) + half, north + half)
    return AreaDefinition(name, name, name, LONLAT, cols, rows, extent)


def on_pixels():
    """Cells centred on the pixels, MARGIN more on every side."""
    return area("pixels", ROWS + 2 * MARGIN, COLS + 2 * MARGIN, NORTH + STEP * MARGIN, WEST - STEP * MARGIN)


def between_pixels():
    """Cells centred between four pixels, MARGIN more on every side."""
    return area("between", ROWS - 1 + 2 * MARGIN, COLS - 1 + 2 * MARGIN, NORTH - STEP / 2 + STEP * MARGIN,
                WEST + STEP / 2 - STEP * MARGIN)


def inner(values, rows, cols):
    """The cells of a resampled array over the swath, and whether each cell
    lies in the margin outside it."""
    values = np.asarray(values)
    outside = np.ones(values.shape, dtype=bool)
    outside[MARGIN:MARGIN + rows, MARGIN:MARGIN + cols] = False
    return values[MARGIN:MARGIN + rows, MARGIN:MARGIN + cols], outside


def mean_of_four(values):
    """The mean of the four pixels around each point between them."""
    v = values.astype(np.float64)
    return (v[:-1, :-1] + v[:-1, 1:] + v[1:, :-1] + v[1:, 1:]) / 4


def resample(scn, target, resampler, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return scn.resample(target, resampler=resampler, **kwargs)


FLAGS = ("error_code", "quality_level", "retrieval_performed")


def test_satpy_reads_the_product_under_its_default_name(satpy, regular):
    scn = scene(satpy, regular["product"], ["aot", *FLAGS])
    assert (scn.start_time.isoformat(), scn.end_time.isoformat()) == ("2026-03-04T05:06:07", "2026-03-04T05:06:09")
    with xr.open_dataset(regular["product"]) as product:
        assert scn["aot"].dims == ("band", "y", "x")
        assert scn["aot"].attrs["platform_name"] == "EOS-Aqua" and scn["aot"].attrs["sensor"] == "modis"
        aot = scn["aot"].sel(band=550).values
        assert aot.dtype == np.float32
        assert np.array_equal(aot.view(np.uint32), product["aot"].sel(band=550).values.view(np.uint32))
        assert np.isfinite(aot).sum() > ROWS * COLS // 2
        for name in FLAGS:
            # Decoded as xarray decodes flags with a fill value: float32, NaN
            # at the fill; the stored type and fill stay in the encoding.
            flag = scn[name]
            assert flag.dims == ("y", "x") and flag.dtype == np.float32
            assert np.array_equal(flag.values, product[name].values, equal_nan=True), name
            assert flag.encoding["_FillValue"] == schema.FLAG_FILL_VALUES[name]
            assert flag.encoding["dtype"] == schema.FLAG_TYPES[name]
            assert list(flag.attrs["flag_values"]) == list(product[name].attrs["flag_values"])
        swath = scn["aot"].attrs["area"]
        assert np.array_equal(swath.lats.values, product["latitude"].values)
        assert np.array_equal(swath.lons.values, product["longitude"].values)


def test_nearest_resampling_takes_each_pixel_and_fills_outside_the_swath(satpy, regular):
    scn = scene(satpy, regular["product"], ["aot", *FLAGS])
    out = resample(scn, on_pixels(), "nearest", radius_of_influence=20000)
    with xr.open_dataset(regular["product"]) as product:
        assert out["aot"].dims == ("band", "y", "x") and list(out["aot"]["band"].values) == list(product["band"].values)
        for name, values, want in [("aot", out["aot"].sel(band=550), product["aot"].sel(band=550))] + \
                [(name, out[name], product[name]) for name in FLAGS]:
            cells, outside = inner(values, ROWS, COLS)
            assert np.array_equal(cells, want.values, equal_nan=True), name
            assert np.isnan(np.asarray(values)[outside]).all(), name
    with netCDF4.Dataset(regular["product"]) as nc:
        nc.set_auto_mask(False)
        stored = {name: nc[name][:] for name in FLAGS}
    # Flags made integers again, their fill value named: nearest keeps the
    # codes and gives the fill outside the swath.
    for name in FLAGS:
        flag = scn[name]
        fill = flag.encoding["_FillValue"]
        scn[f"{name}_stored"] = flag.fillna(fill).astype(flag.encoding["dtype"]).assign_attrs(_FillValue=fill)
    out = resample(scn, on_pixels(), "nearest", radius_of_influence=20000,
                   datasets=[f"{name}_stored" for name in FLAGS])
    for name in FLAGS:
        values = out[f"{name}_stored"].values
        cells, outside = inner(values, ROWS, COLS)
        assert values.dtype == schema.FLAG_TYPES[name]
        assert np.array_equal(cells, stored[name]), name
        assert (values[outside] == schema.FLAG_FILL_VALUES[name]).all(), name


def test_bilinear_resampling_interpolates_between_the_pixels(satpy, regular):
    scn = scene(satpy, regular["product"], ["aot", "fine_mode_fraction_550"])
    # A band at a time: pyresample's bilinear resampler carries a third
    # dimension's coordinate over to the datasets it resamples next (aot's
    # flags) unless that dimension is called "bands".
    scn["aot_550"] = scn["aot"].sel(band=550)
    out = resample(scn, between_pixels(), "bilinear", radius_of_influence=50000,
                   datasets=["aot_550", "fine_mode_fraction_550"])
    with xr.open_dataset(regular["product"]) as product:
        for name, want in (("aot_550", product["aot"].sel(band=550)),
                           ("fine_mode_fraction_550", product["fine_mode_fraction_550"])):
            cells, outside = inner(out[name].values, ROWS - 1, COLS - 1)
            expected = mean_of_four(want.values)
            covered = np.isfinite(expected)
            assert covered.sum() > (ROWS - 1) * (COLS - 1) // 3, name
            assert np.allclose(cells[covered], expected[covered], rtol=0, atol=1e-6), name
            assert np.isnan(out[name].values[outside]).all(), name


def test_satpy_reads_and_resamples_the_grid(satpy, regular):
    from pyresample import AreaDefinition
    scn = scene(satpy, regular["grid"], ["aot_mean", "aot_count"])
    with xr.open_dataset(regular["grid"]) as grid, xr.open_dataset(regular["product"]) as product:
        assert scn["aot_mean"].dims == ("time", "band", "lat", "lon")
        assert np.array_equal(scn["aot_mean"].values, grid["aot_mean"].values, equal_nan=True)
        assert np.array_equal(scn["aot_count"].values, grid["aot_count"].values)
        cells = scn["aot_mean"].attrs["area"]
        assert isinstance(cells, AreaDefinition) and cells.shape == (24, 20)
        lons, lats = cells.get_lonlats()
        assert np.allclose(lats[:, 0], grid["lat"].values) and np.allclose(lons[0], grid["lon"].values)
        # Each pixel alone in its cell: the grid's means at 0.55 µm are the
        # pixels' values, the rows south to north.
        aot = product["aot"].sel(band=550).values[::-1]
        assert np.array_equal(grid["aot_mean"].sel(band=550).values[0, 4:20, 4:16], aot, equal_nan=True)
    # pyresample resamples a grid on dimensions y and x, a two- or
    # three-dimensional array: a band of a time step, its count left out.
    layer = satpy.Scene()
    layer["aot_mean_550"] = (scn["aot_mean"].isel(time=0).sel(band=550).rename(lat="y", lon="x")
                             .assign_attrs(ancillary_variables=[]))
    nearest = resample(layer, on_pixels(), "nearest", radius_of_influence=20000)["aot_mean_550"].values
    cells, _ = inner(nearest, ROWS, COLS)
    assert np.array_equal(cells, aot[::-1], equal_nan=True)
    bilinear = resample(layer, between_pixels(), "bilinear", radius_of_influence=50000)["aot_mean_550"].values
    cells, _ = inner(bilinear, ROWS - 1, COLS - 1)
    expected = mean_of_four(aot[::-1])
    covered = np.isfinite(expected)
    assert covered.any() and np.allclose(cells[covered], expected[covered], rtol=0, atol=1e-6)
