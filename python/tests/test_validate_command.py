"""The validation command end to end: python3 -m ocean_retrieval validate on
small demo products against station and ship files written here, in
scratch directories, the match-ups checked against the products' pixels
selected by hand."""

import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import xarray as xr

from conftest import package_command
from ocean_retrieval.validate import validate
from test_grid import granule_command
from test_validate import COLUMNS, HEADER, chord_km, station_row, station_text

SIZE = "48x48"
RADIUS_KM = 40.0


def station_file(path, site, lat, lon, rows):
    """A station file of (date, time, eight AOD values from 1640 to 340 nm)."""
    path.write_text(station_text(HEADER, COLUMNS, [station_row(site, d, t, aod, lat=repr(lat), lon=repr(lon))
                                                  for d, t, aod in rows]))
    return path


def best_pixel(product):
    """(lat, lon) of the retrieved pixel with the most retrieved pixels
    within RADIUS_KM, as a station the product sees well."""
    ds = xr.open_dataset(product)
    ok = ds["retrieval_performed"].values == 1
    lat, lon = ds["latitude"].values.astype(np.float64), ds["longitude"].values.astype(np.float64)
    best = max(((int((within(lat, lon, lat[i, j], lon[i, j]) & ok).sum()), i, j)
                for i in range(2, lat.shape[0] - 2, 3) for j in range(2, lat.shape[1] - 2, 3) if ok[i, j]))
    return float(lat[best[1], best[2]]), float(lon[best[1], best[2]])


def within(lat, lon, lat0, lon0):
    d = np.vectorize(chord_km)(lat, lon, lat0, lon0)
    return d <= RADIUS_KM


@pytest.fixture(scope="module")
def products(tables_dir, tmp_path_factory):
    """Two small demo products with the noise ensemble: one in the demo's
    place (with its simulated truth, "p1_truth"), one moved across 180
    degrees."""
    d = tmp_path_factory.mktemp("validate_products")
    places = {"p1": ("--truth", d / "p1_truth.nc"), "p2": ("--position=-20,179.8", "--time", "2026-03-01T23:59:00Z")}
    out = {}
    for name, place in places.items():
        granule_command("--make-demo", d / f"{name}_in.nc", "--tables", tables_dir, "--size", SIZE, "--no-clouds",
                        *place)
        granule_command(d / f"{name}_in.nc", d / f"{name}.nc", "--tables", tables_dir, "--workers", "0",
                        "--ensemble", "6", "--reflectance-noise", "0.02,0.002")
        out[name] = d / f"{name}.nc"
    out["p1_truth"] = d / "p1_truth.nc"
    return out


AOD = ["0.02", "0.05", "0.08", "0.11", "0.15", "0.17", "0.19", "0.21"]


def expected_pixels(product, lat0, lon0):
    """The counted pixels near a position, chosen here: (aot, uncertainty,
    time in s since the product's time) at 550 nm."""
    ds = xr.open_dataset(product, decode_times=False)
    lat, lon = ds["latitude"].values.astype(np.float64), ds["longitude"].values.astype(np.float64)
    aot = ds["aot"].sel(band=550).values
    keep = within(lat, lon, lat0, lon0) & (ds["retrieval_performed"].values == 1) & \
        (ds["quality_level"].values >= 1) & np.isfinite(aot)
    return (aot[keep].astype(np.float64), ds["aot_uncertainty"].sel(band=550).values[keep].astype(np.float64),
            ds["scan_time_offset"].values[keep])


def test_matchups_against_pixels_chosen_by_hand(products, tmp_path):
    lat, lon = best_pixel(products["p1"])
    station = station_file(tmp_path / "island.lev15", "Island_A", lat, lon, [
        ("31:12:2025", "23:31:00", AOD), ("01:01:2026", "00:10:00", ["-999."] * 4 + ["0.20", "0.22", "-999.", "0.3"]),
        ("01:01:2026", "00:45:00", ["1.0"] * 8)])  # beyond the window
    far = station_file(tmp_path / "far.lev15", "Far_Away", -45.0, 60.0, [("01:01:2026", "00:00:00", AOD)])
    ship = tmp_path / "cruise.csv"
    ship.write_text("time,latitude,longitude,aod_500,aod_870,station\n"
                    f"2025-12-31T23:00:00Z,{lat - 0.05},{lon - 0.05},0.2,0.1,Ship_B\n"
                    f"2026-01-01T00:05:00Z,{lat},{lon},0.25,0.1,Ship_B\n"
                    f"2026-01-01T01:00:00Z,{lat + 0.05},{lon + 0.05},0.3,0.1,Ship_B\n")
    out = tmp_path / "out"
    status, stdout, stderr = package_command("validate", products["p1"], products["p2"], "--stations", station, far,
                                             ship, out, "--workers", "0", "--radius", RADIUS_KM, "--min-pixels", 3)
    assert status == 0, stderr
    assert stdout.startswith(f"{out}: 2 match-ups at 2 stations and platforms")
    m = xr.open_dataset(out / "matchups.nc")
    assert [str(s) for s in m["station"].values] == ["Island_A", "Ship_B"]
    assert [str(s) for s in m["platform"].values] == ["station", "ship"]
    aot, unc, offsets = expected_pixels(products["p1"], lat, lon)
    first = m.isel(matchup=0).sel(band=550)
    assert int(first["satellite_count"]) == aot.size >= 3
    assert float(first["satellite_aot"]) == pytest.approx(aot.mean(), rel=1e-12)
    assert float(first["satellite_aot_median"]) == pytest.approx(np.median(aot), rel=1e-12)
    assert float(first["satellite_aot_std"]) == pytest.approx(aot.std(ddof=1), rel=1e-9)
    assert float(first["satellite_aot_uncertainty"]) == pytest.approx(math.sqrt(np.mean(unc ** 2)), rel=1e-9)
    product_time = np.datetime64("2026-01-01T00:00:00", "ms") + np.timedelta64(
        int(round(xr.open_dataset(products["p1"], decode_times=False)["time"].item() * 1000)), "ms")
    overpass = product_time + np.timedelta64(int(round(offsets.mean() * 1000)), "ms")
    assert first["time"].values.astype("datetime64[ms]") == overpass
    # Two observations in the window (one the day before): 550 nm between 500 and 675 nm of the
    # first, from 500 nm with the 440-500 exponent of the second, which has nothing above 500 nm.
    tau = [0.15 * (550 / 500) ** (math.log(0.15 / 0.11) / math.log(500 / 675)),
           0.20 * (550 / 500) ** (math.log(0.20 / 0.22) / math.log(500 / 440))]
    assert int(first["ground_count"]) == 2 and int(first["ground_observations"]) == 2
    assert float(first["ground_aot"]) == pytest.approx(np.mean(tau), rel=1e-12)
    assert float(first["ground_aot_std"]) == pytest.approx(np.std(tau, ddof=1), rel=1e-12)
    # The ship at the product's time, between its first two positions.
    second = m.isel(matchup=1)
    t = (product_time - np.datetime64("2025-12-31T23:00:00", "ms")) / np.timedelta64(65 * 60 * 1000, "ms")
    assert float(second["latitude"]) == pytest.approx(lat - 0.05 + 0.05 * t, abs=1e-9)
    # The statistics, the CSV and the Dataset returned agree with the file.
    stats = json.loads((out / "statistics.json").read_text())
    sat, gnd = m["satellite_aot"].sel(band=550).values, m["ground_aot"].sel(band=550).values
    assert stats["550"]["n"] == 2 and stats["550"]["r"] is None
    assert stats["550"]["bias"] == pytest.approx(np.mean(sat - gnd), rel=1e-12)
    assert stats["550"]["within"]["0.05+0.2"] == np.mean(abs(sat - gnd) <= 0.05 + 0.2 * gnd)
    assert set(stats["stations"]) == {"Island_A", "Ship_B"}
    assert stats["stations"]["Island_A"]["550"]["n"] == 1
    assert "uncertainty_within_1sigma" in stats["550"]
    csv_lines = (out / "matchups.csv").read_text().splitlines()
    assert len(csv_lines) == 3 and float(csv_lines[1].split(",")[csv_lines[0].split(",").index(
        "satellite_aot_550")]) == float(first["satellite_aot"])
    pictures = {"scatter_550nm.png", "timeseries_Island_A.png", "timeseries_Ship_B.png", "bias_map.png"}
    assert pictures <= set(os.listdir(out))
    again, stats_ds = validate([products["p1"], products["p2"]], [station, far, ship], radius_km=RADIUS_KM,
                               min_pixels=3, workers=2)
    assert isinstance(again, xr.Dataset) and isinstance(stats_ds, xr.Dataset)
    np.testing.assert_array_equal(again["satellite_aot"].values, m["satellite_aot"].values)
    assert list(stats_ds["group"].values) == ["all", "Island_A", "Ship_B"]


@pytest.mark.parametrize("window, count", [(30, 4), (20, 3), (5, 2), (3, 1), (0, 0)])
def test_windows_across_midnight(products, tmp_path, window, count):
    """Observations either side of midnight around the second product's
    overpass, a minute before midnight: 19 and 4 minutes before it, 3 and
    26 minutes after."""
    p = products["p2"]
    lat, lon = best_pixel(p)
    station = station_file(tmp_path / "dateline.lev15", "Dateline", lat, lon, [
        ("01:03:2026", "23:40:00", AOD), ("01:03:2026", "23:55:00", AOD), ("02:03:2026", "00:02:00", AOD),
        ("02:03:2026", "00:25:00", AOD)])
    matchups, _ = validate([p], [station], radius_km=RADIUS_KM, min_pixels=3, window_minutes=window, workers=0)
    if count == 0:
        assert matchups.sizes["matchup"] == 0
        return
    assert int(matchups["ground_observations"].values[0]) == count
    overpass = matchups["time"].values[0]
    assert str(overpass)[:10] == "2026-03-01"  # the product across 180 degrees, seen from a station there


def test_no_pixel_near_a_station_is_no_matchup(products, tmp_path):
    lat, lon = best_pixel(products["p1"])
    stations = [station_file(tmp_path / "a.lev15", "Beside", lat + 9.0, lon, [("01:01:2026", "00:00:00", AOD)]),
                station_file(tmp_path / "b.lev15", "Elsewhere", -60.0, 10.0, [("01:01:2026", "00:00:00", AOD)])]
    out = tmp_path / "out"
    status, stdout, stderr = package_command("validate", products["p1"], "--stations", *stations, out,
                                             "--workers", "0")
    assert status == 0 and stderr == ""
    assert stdout.startswith(f"{out}: 0 match-ups")
    assert xr.open_dataset(out / "matchups.nc").sizes.get("matchup", 0) == 0
    assert json.loads((out / "statistics.json").read_text())["stations"] == {}


EARLIER = b"an earlier statistics.json, to be kept byte for byte"

BAD_FILES = {
    "no date column": ("s.lev15", station_text(HEADER, COLUMNS.replace("Date(dd:mm:yyyy)", "Date"), []),
                       "no column line with a Date(dd:mm:yyyy) column"),
    "no coordinates": ("s.lev15", station_text(HEADER, COLUMNS.replace("Site_Longitude(Degrees)", "Elevation"), []),
                       "no coordinates"),
    "no AOD column": ("ship.csv", "time,latitude,longitude,angstrom\n2026-01-01T00:00:00Z,1,2,1.1\n",
                      "no AOD column"),
    "no time column": ("ship.csv", "date,latitude,longitude,aod_500\n2026-01-01,1,2,0.1\n", "no time column"),
    "not a product": ("notes.nc", None, "cannot read"),
}


@pytest.mark.parametrize("case", sorted(BAD_FILES))
def test_bad_files_one_line_exit_2_nothing_written(products, tmp_path, case):
    name, text, words = BAD_FILES[case]
    bad = tmp_path / name
    bad.write_text(text if text is not None else "not netCDF")
    good = station_file(tmp_path / "good.lev15", "Good", 14.0, -136.0, [("01:01:2026", "00:00:00", AOD)])
    out = tmp_path / "out"
    out.mkdir()
    (out / "statistics.json").write_bytes(EARLIER)
    inputs = [bad, products["p1"], "--stations", good] if text is None else [products["p1"], "--stations", good, bad]
    status, stdout, stderr = package_command("validate", *inputs, out, "--workers", "0")
    assert status == 2 and stdout == ""
    assert len(stderr.splitlines()) == 1 and words in stderr and str(bad) in stderr, stderr
    assert os.listdir(out) == ["statistics.json"] and (out / "statistics.json").read_bytes() == EARLIER


@pytest.mark.parametrize("args, words", [
    (["--stations", "OUT"], "--stations FILE... OUTPUT_DIR is needed"),
    (["--radius", "-1", "--stations", "S", "OUT"], "--radius -1: must be 0 or more"),
    (["--envelope", "0.05", "--stations", "S", "OUT"], "--envelope 0.05: A,B is needed"),
    (["--min-quality", "4", "--stations", "S", "OUT"], "--min-quality 4: must be at most 3"),
])
def test_bad_options_one_line_exit_2(products, tmp_path, args, words):
    status, stdout, stderr = package_command("validate", products["p1"], *[tmp_path / a if a.isupper() else a
                                                                           for a in args])
    assert status == 2 and words in stderr and len(stderr.splitlines()) == 1, stderr
    assert not (tmp_path / "OUT").exists()


def test_ground_drawn_from_the_demo_truth_validates_the_demo(products, tmp_path):
    """The truth is the mixture the reflectances were simulated from: at
    0.55 µm its own thickness; the retrieval of those reflectances lies
    within the ocean envelope of it at nearly every station drawn from it
    without noise."""
    truth = xr.open_dataset(products["p1_truth"])
    assert truth["aot"].dtype == np.float32 and truth["aot"].dims == ("band", "y", "x")
    assert bool((truth["aot"] > 0).all())
    np.testing.assert_array_equal(truth["latitude"].values, xr.open_dataset(products["p1"])["latitude"].values)
    ground = tmp_path / "ground"
    p = subprocess.run([sys.executable, "-m", "ocean_retrieval.validate.demo", products["p1_truth"], ground,
                        "--stations", "30", "--noise", "0"], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    files = p.stdout.split()
    assert len(files) == 31 and files[-1].endswith("p1_ship.csv")
    matchups, stats = validate([products["p1"]], files, radius_km=RADIUS_KM, min_pixels=1, workers=0)
    assert matchups.sizes["matchup"] >= 10
    assert stats["within"].sel(group="all", quantity="550", envelope="0.03+0.05").item() >= 0.9


@pytest.mark.parametrize("args, words", [
    (["--truth", "truth.nc", "in.nc", "out.nc"], "--truth goes with --make-demo"),
    (["--make-demo", "in.nc", "--truth", "truth.zarr"], "truth.zarr: the truth is written to a netCDF-4 file"),
])
def test_truth_goes_with_make_demo_into_netcdf(tables_dir, tmp_path, args, words):
    status, _, stderr = package_command("granule", *[tmp_path / a if "." in a else a for a in args],
                                        "--tables", tables_dir)
    assert status == 2 and words in stderr and len(stderr.splitlines()) == 1, stderr
    assert not any(tmp_path.iterdir())
