"""The surface wind from a weather model's field: GRIB fields made here with
ecCodes from its GRIB2 sample, CF netCDF fields and Datasets, interpolated
to pixels and checked against a hand computation; the fields and pixels
that cannot be used; one wind for the whole scene."""

import logging
import os
import pickle
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
import xarray as xr

import ocean_retrieval.wind
from ocean_retrieval._errors import InputError
from ocean_retrieval.wind import describe_wind, parse_wind_option, wind_for_pixels

T0 = np.datetime64("2026-01-01T00:00:00", "ns")
#: The field's times, hours after T0.
HOURS = (0, 6)
#: Two fields, each in both longitude conventions: a regional one across
#: 180 degrees and a global one (periodic).
FIELDS = {
    "regional": dict(lats=(0, 5, 10), lons_360=(170, 180, 190, 200), lons_180=(170, -180, -170, -160)),
    "global": dict(lats=(-90, -45, 0, 45, 90), lons_360=tuple(range(0, 360, 10)),
                   lons_180=tuple(range(-180, 180, 10))),
}


def node_u(hour, lat, lon):
    """The eastward wind at a node: not bilinear, so that the wrong
    neighbour or weight shows; a few bits, so that the arithmetic is exact."""
    lon = lon % 360
    return hour + lat * lat / 8 + (lon - 150) ** 2 / 16 + lat * lon / 32


def node_v(hour, lat, lon):
    return 1 - 2 * node_u(hour, lat, lon) + hour


def by_hand(node, hours, wt, lats, wy, lons, wx):
    """The value between the named nodes with the named weights: bilinear
    at each time, then linear in time, in float64, rounded once."""
    def at(h):
        (y0, y1), (x0, x1) = lats, lons
        return (1 - wy) * ((1 - wx) * node(h, y0, x0) + wx * node(h, y0, x1)) + \
            wy * ((1 - wx) * node(h, y1, x0) + wx * node(h, y1, x1))
    return np.float32((1 - wt) * at(hours[0]) + wt * at(hours[1]))


#: Pixels (latitude, longitude, time) and, by hand, the interval of each
#: coordinate holding them with the weight of its upper end; None: missing.
PIXELS = {
    "regional": [
        ("across 180, between the times", (2.5, -175, "03:00"), ((0, 6), 0.5, (0, 5), 0.5, (180, 190), 0.5)),
        ("at 180 written -180", (5, -180, "00:00"), ((0, 6), 0, (5, 10), 0, (180, 190), 0)),
        ("a node at the last time", (0, -160, "06:00"), ((0, 6), 1, (0, 5), 0, (190, 200), 1)),
        ("a node between the times", (10, 170, "01:30"), ((0, 6), 0.25, (5, 10), 1, (170, 180), 0)),
        ("between everything", (7.5, 172.5, "04:30"), ((0, 6), 0.75, (5, 10), 0.5, (170, 180), 0.25)),
        ("missing latitude", (np.nan, 175, "03:00"), None),
    ],
    "global": [
        ("across 0/360", (22.5, -5, "03:00"), ((0, 6), 0.5, (0, 45), 0.5, (350, 360), 0.5)),
        ("across 180", (-67.5, 177.5, "01:30"), ((0, 6), 0.25, (-90, -45), 0.5, (170, 180), 0.75)),
        ("the pole", (90, 100, "06:00"), ((0, 6), 1, (45, 90), 1, (100, 110), 0)),
        ("past the last column", (-22.5, 357.5, "00:00"), ((0, 6), 0, (-45, 0), 0.5, (350, 360), 0.75)),
    ],
}


def node_values(node, lats, lons):
    return np.array([[[node(h, y, x) for x in lons] for y in lats] for h in HOURS], np.float32)


def field_dataset(lats, lons, *, names=("u", "v"), standard_names=True, units="m s-1", coords=("latitude", "longitude")):
    """A CF field of the two winds on the grid of lats and lons, in their order."""
    lat_name, lon_name = coords
    lat_attrs = {"units": "degrees_north"} | ({"standard_name": "latitude"} if standard_names else {})
    lon_attrs = {"units": "degrees_east"} | ({"standard_name": "longitude"} if standard_names else {})
    ds = xr.Dataset(coords={"time": T0 + np.array(HOURS) * np.timedelta64(3600, "s"),
                            lat_name: (lat_name, np.array(lats, np.float64), lat_attrs),
                            lon_name: (lon_name, np.array(lons, np.float64), lon_attrs)})
    for name, standard_name, node in zip(names, ("eastward_wind", "northward_wind"), (node_u, node_v)):
        attrs = {"units": units} | ({"standard_name": standard_name} if standard_names else {})
        ds[name] = (("time", lat_name, lon_name), node_values(node, lats, lons), attrs)
    return ds


def write_grib(path, lats, lons, short_names=("10u", "10v")):
    """A GRIB2 forecast from ecCodes' sample: steps 0 and 6 h from T0, rows
    from north to south (GRIB's usual scan), values stored as IEEE floats."""
    eccodes = pytest.importorskip("eccodes")
    pytest.importorskip("cfgrib")
    north_first = sorted(lats, reverse=True)
    grid = {"Ni": len(lons), "Nj": len(lats), "latitudeOfFirstGridPointInDegrees": north_first[0],
            "latitudeOfLastGridPointInDegrees": north_first[-1], "longitudeOfFirstGridPointInDegrees": lons[0],
            "longitudeOfLastGridPointInDegrees": lons[-1], "iDirectionIncrementInDegrees": lons[1] - lons[0],
            "jDirectionIncrementInDegrees": north_first[0] - north_first[1]}
    with open(path, "wb") as out:
        for hour in HOURS:
            for short in short_names:
                node = node_u if short == "10u" else node_v
                h = eccodes.codes_grib_new_from_samples("GRIB2")
                try:
                    for key, value in {"dataDate": 20260101, "dataTime": 0, "gridType": "regular_ll", **grid,
                                       "shortName": short, "step": hour, "packingType": "grid_ieee"}.items():
                        eccodes.codes_set(h, key, value)
                    eccodes.codes_set_values(h, node_values(node, north_first, lons)[HOURS.index(hour)].ravel()
                                             .astype(np.float64))
                    eccodes.codes_write(h, out)
                finally:
                    eccodes.codes_release(h)
    return str(path)


def netcdf(path, ds, **kwargs):
    ds.to_netcdf(path, **kwargs)
    return str(path)


#: The same field stored in four ways, as the argument wind_for_pixels takes.
VARIANTS = {
    "grib, 0..360, north to south": lambda tmp, f: write_grib(tmp / "field.grib", f["lats"], f["lons_360"]),
    "netcdf, -180..180": lambda tmp, f: netcdf(tmp / "field.nc", field_dataset(f["lats"], f["lons_180"])),
    # A classic file converted from GRIB: its header, at the start, says so.
    "netcdf-3 u10/v10 by units, north to south": lambda tmp, f: netcdf(
        tmp / "field.nc", field_dataset(f["lats"][::-1], f["lons_360"], names=("u10", "v10"), standard_names=False,
                                        units="m/s", coords=("lat", "lon"))
        .assign_attrs(history="GRIB to CDM+CF via cfgrib"), format="NETCDF3_64BIT"),
    "dataset, east to west, a height": lambda tmp, f: field_dataset(f["lats"], f["lons_180"][::-1])
    .expand_dims(height=[10.0], axis=1),
}


def pixels(rows):
    """latitude, longitude and time DataArrays of the rows' pixels, (n, 1) in
    blocks of two rows, lazily on Dask."""
    lat, lon, hhmm = zip(*(pixel for _, pixel, _ in rows))
    time = np.array([f"2026-01-01T{t}" for t in hhmm], "datetime64[ns]")
    return tuple(xr.DataArray(da.from_array(np.array(values).reshape(-1, 1), chunks=(2, 1)), dims=("y", "x"))
                 for values in (np.array(lat, np.float64), np.array(lon, np.float64), time))


@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("variant", VARIANTS)
def test_field_interpolated_as_by_hand(tmp_path, monkeypatch, field, variant):
    monkeypatch.setattr(ocean_retrieval.wind, "_PIECE", 1)  # each block interpolated in pieces
    wind = VARIANTS[variant](tmp_path, FIELDS[field])
    before = sorted(os.listdir(tmp_path))
    lat, lon, time = pixels(PIXELS[field])
    winds = wind_for_pixels(wind, lat, lon, time)
    for got, name, node in zip(winds, ("eastward_wind", "northward_wind"), (node_u, node_v)):
        assert isinstance(got.data, da.Array) and got.data.chunks == lat.data.chunks and got.dims == lat.dims
        assert got.name == name and got.attrs["standard_name"] == name and got.attrs["units"] == "m s-1"
        values = got.values
        assert values.dtype == np.float32
        for (case, _, hand), value in zip(PIXELS[field], values[:, 0]):
            want = np.float32(np.nan) if hand is None else by_hand(node, *hand)
            assert value.tobytes() == want.tobytes(), f"{name} {case}: {value} != {want}"
    assert sorted(os.listdir(tmp_path)) == before  # cfgrib wrote no index beside the file


SPAN = "2026-01-01T00:00:00Z to 2026-01-01T06:00:00Z"
REGIONAL_SPAN = f"{SPAN}, latitudes 0 to 10, longitudes 170 to 200 (eastward)"


@pytest.mark.parametrize("field, times, pixel, shown, covers", [
    ("regional", [0, 1], (5, 175, "2025-12-31T23:00"), "2025-12-31T23:00:00Z, latitude 5, longitude 175",
     REGIONAL_SPAN),
    ("regional", [0, 1], (5, 175, "2026-01-01T06:00:00.5"), "2026-01-01T06:00:00.5Z", REGIONAL_SPAN),
    ("regional", [0, 1], (10.5, 175, "2026-01-01T03:00"), "latitude 10.5", REGIONAL_SPAN),
    ("regional", [0, 1], (5, -155, "2026-01-01T03:00"), "longitude -155", REGIONAL_SPAN),
    ("regional", [0, 1], (5, 165, "2026-01-01T03:00"), "longitude 165", REGIONAL_SPAN),
    ("regional", [1], (5, 175, "2026-01-01T05:00"), "2026-01-01T05:00:00Z",
     "the time 2026-01-01T06:00:00Z only, latitudes 0 to 10, "),
    ("global", [0, 1], (5, 165, "2026-01-01T07:00"), "2026-01-01T07:00:00Z",
     f"{SPAN}, latitudes -90 to 90, all longitudes"),
])
def test_pixel_outside_the_field_names_its_span(tmp_path, field, times, pixel, shown, covers):
    f = FIELDS[field]
    ds = field_dataset(f["lats"], f["lons_360"]).isel(time=times)
    path = netcdf(tmp_path / "field.nc", ds)
    inside = (5.0, 175.0, ds.time.values[0])
    lat, lon, time = (xr.DataArray(da.from_array(np.array([[good, value]]), chunks=1), dims=("y", "x")) for good, value
                      in zip(inside, (pixel[0], pixel[1], np.datetime64(pixel[2], "ns"))))
    u, v = wind_for_pixels(path, lat, lon, time)  # lazily: the block with the pixel raises
    assert np.isfinite(u[:, 0].values).all()
    with pytest.raises(InputError) as e:
        v.compute()
    message = str(e.value)
    assert e.value.kind == "wind_outside" and "\n" not in message, message
    assert message.startswith(f"wind {path}: a pixel at ") and shown in message, message
    assert f"lies outside the field, which covers {covers}" in message, message
    copy = pickle.loads(pickle.dumps(e.value))  # as a distributed worker sends it
    assert type(copy) is InputError and str(copy) == message and copy.kind == e.value.kind


def _without(var, attribute):
    out = var.copy()
    out.attrs = {k: v for k, v in var.attrs.items() if k != attribute}
    return out


def _curvilinear(ds):
    lat2, lon2 = xr.broadcast(ds.latitude, ds.longitude)
    flat = ds.rename(latitude="j", longitude="i").drop_vars(["j", "i"])
    return flat.assign_coords(latitude=(("j", "i"), lat2.values, {"standard_name": "latitude"}),
                              longitude=(("j", "i"), lon2.values, {"standard_name": "longitude"}))


REGIONAL = field_dataset(FIELDS["regional"]["lats"], FIELDS["regional"]["lons_360"])


def _bad_netcdf(change):
    return lambda tmp: netcdf(tmp / "field.nc", change(REGIONAL.copy(deep=True)))


def _text_file(tmp):
    (tmp / "field.nc").write_text("u,v\n1,2\n")
    return str(tmp / "field.nc")


#: Fields that cannot be used: how to make one, and what its message says.
BAD_FIELDS = {
    "no eastward wind": (_bad_netcdf(lambda ds: ds.rename(u="speed").pipe(
        lambda d: d.assign(speed=_without(d.speed, "standard_name")))),
        "no 10 m eastward wind (a variable with standard_name eastward_wind, or u10)"),
    "knots": (_bad_netcdf(lambda ds: ds.assign(v=ds.v.assign_attrs(units="knots"))),
              "v has units 'knots'; metres per second ('m s-1') are needed"),
    "no units": (_bad_netcdf(lambda ds: ds.assign(u=_without(ds.u, "units"))), "u has no units"),
    "curvilinear": (_bad_netcdf(_curvilinear), "its latitude is 2-D; a regular latitude-longitude grid is needed"),
    "no time": (_bad_netcdf(lambda ds: ds.isel(time=0).drop_vars("time")), "no time coordinate"),
    "two levels": (_bad_netcdf(lambda ds: xr.concat([ds, ds], dim="height")), "2 values along height"),
    "longitudes not monotonic": (_bad_netcdf(lambda ds: ds.isel(longitude=[0, 2, 1, 3])), "not monotonic"),
    "a repeated time": (_bad_netcdf(lambda ds: ds.isel(time=[0, 1, 1])), "the time 2026-01-01T06:00:00Z comes twice"),
    "not a field's file": (_text_file, "not a GRIB or netCDF file"),
    "no such file": (lambda tmp: str(tmp / "missing.grib"), "No such file or directory"),
    "grib without 10v": (lambda tmp: write_grib(tmp / "field.grib", (0, 5, 10), (170, 180, 190, 200), ("10u",)),
                         "no 10 m northward wind (GRIB messages of shortName 10v)"),
}


@pytest.mark.parametrize("case", BAD_FIELDS)
def test_field_that_cannot_be_used_is_one_line(tmp_path, case):
    make, said = BAD_FIELDS[case]
    wind = make(tmp_path)
    lat, lon, time = pixels(PIXELS["regional"][:2])
    with pytest.raises(InputError) as e:
        wind_for_pixels(wind, lat, lon, time)
    message = str(e.value)
    assert e.value.kind == "wind_field" and "\n" not in message, message
    assert message.startswith(f"wind {wind}: ") and said in message, message


@pytest.mark.parametrize("text, want", [
    ("5,-2.5", (5.0, -2.5)),
    (" 0.1 , 1e-3", (np.float32(0.1), np.float32(0.001))),
    ("field.grib", "field.grib"),
    ("winds,2026.nc", "winds,2026.nc"),
    ("1e39,0", InputError),
    ("", InputError),
])
def test_wind_option(text, want):
    if want is InputError:
        with pytest.raises(InputError) as e:
            parse_wind_option(text)
        assert e.value.kind == "wind_option" and text.strip() in str(e.value)
        return
    got = parse_wind_option(text)
    assert got == want
    if isinstance(want, tuple):
        assert all(isinstance(c, np.float32) for c in got)


def test_one_wind_for_the_scene():
    lat, lon, time = pixels(PIXELS["regional"])
    wind = parse_wind_option("5,-2.5")
    u, v = wind_for_pixels(wind, lat, lon, time)
    for got, value in ((u, 5.0), (v, -2.5)):
        assert got.data.chunks == lat.data.chunks and got.dtype == np.float32 and (got.values == value).all()
    assert [u.name, v.name] == ["eastward_wind", "northward_wind"] and u.attrs["units"] == "m s-1"
    assert describe_wind(wind) == "u=5.0 v=-2.5 m s-1"
    assert describe_wind("/data/era5.grib") == "/data/era5.grib" and describe_wind(REGIONAL) == "xarray Dataset"


def test_field_on_a_cluster_of_worker_processes(tmp_path):
    """The field goes to the workers once; a pixel outside it comes back
    from a worker as the InputError it is."""
    distributed = pytest.importorskip("distributed")
    path = VARIANTS["grib, 0..360, north to south"](tmp_path, FIELDS["regional"])
    lat, lon, time = pixels(PIXELS["regional"])
    want = [w.values for w in wind_for_pixels(path, lat, lon, time)]
    late = time + np.timedelta64(1, "D")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=logging.ERROR, local_directory=str(tmp_path / "dask")) as cluster, \
            distributed.Client(cluster):
        got = [w.values for w in wind_for_pixels(path, lat, lon, time)]
        with pytest.raises(InputError) as e:
            wind_for_pixels(path, lat, lon, late)[0].compute()
    for g, w in zip(got, want):
        assert g.tobytes() == w.tobytes()
    assert e.value.kind == "wind_outside" and SPAN in str(e.value)


def test_reading_a_field_keeps_the_environment(tmp_path):
    """ecCodes' bindings, which xarray imports to list its readers, point
    PROJ_LIB at a directory Debian has not: the package keeps it, so that
    PROJ still finds its database after a field is read."""
    pytest.importorskip("cfgrib")
    pyproj = pytest.importorskip("pyproj")
    path = write_grib(tmp_path / "field.grib", FIELDS["regional"]["lats"], FIELDS["regional"]["lons_360"])
    script = ("import os, sys; before = {k: os.environ.get(k) for k in ('PROJ_LIB', 'FONTCONFIG_FILE', "
              "'MAGPLUS_HOME')}\n"
              "import ocean_retrieval.wind, pyproj\n"
              "ocean_retrieval.wind.load_wind_field(sys.argv[1])\n"
              "assert {k: os.environ.get(k) for k in before} == before, (before, dict(os.environ))\n"
              "print(pyproj.CRS.from_epsg(3857).name)")
    p = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stdout.strip() == pyproj.CRS.from_epsg(3857).name, p.stderr[-2000:]
