"""The pieces of the validation against ground photometers: the readers of
station and platform files, the Ångström law, distances, ship positions,
the footprint test and the statistics, each against a computation written
here."""

import math

import numpy as np
import pytest

from ocean_retrieval._errors import ValidationError
from ocean_retrieval.validate import agreement, aod_at, great_circle_km, read_ground
from ocean_retrieval.validate.ground import Ground, position_at
from ocean_retrieval.validate.matchups import near_footprint

COLUMNS = ("AERONET_Site,Date(dd:mm:yyyy),Time(hh:mm:ss),Day_of_Year,AOD_1640nm,AOD_1020nm,AOD_870nm,AOD_675nm,"
           "AOD_500nm,AOD_440nm,AOD_380nm,AOD_340nm,440-870_Angstrom_Exponent,Site_Latitude(Degrees),"
           "Site_Longitude(Degrees),Site_Elevation(m)")
HEADER = ["AERONET Version 3;", "Midway_Island", "Version 3: AOD Level 1.5",
          "The following data are automatically cloud cleared and quality assured with pre-field calibration "
          "applied.", "Contact: PI=Someone; PI Email=someone@example.org",
          "All Points,UNITS can be found at,,, https://aeronet.example/units"]


def station_text(header, columns, rows):
    return "\n".join(header + [columns] + rows) + "\n"


def station_row(site, date, time, aod, angstrom="1.10", lat="28.21", lon="-177.38"):
    """A data line; aod: the eight AOD values from 1640 down to 340 nm."""
    cells = ([site] if site is not None else []) + [date, time, "1"] + list(aod) + [angstrom, lat, lon, "5.0"]
    return ",".join(cells)


AOD_ROW = ["-999.", "0.05", "0.08", "0.11", "0.15", "0.17", "-999.", "0.21"]


@pytest.mark.parametrize("variant", ["published", "a line less", "a line more", "no site column"])
def test_station_reader_variants(tmp_path, variant):
    header, columns, site = list(HEADER), COLUMNS, "Midway_Island"
    if variant == "a line less":
        header = header[:4] + header[5:]
    elif variant == "a line more":
        header = header + ["Quality level: cloud screened"]
    elif variant == "no site column":
        columns, site = COLUMNS.split(",", 1)[1], None
    rows = [station_row(site, "02:01:2026", "00:10:00", AOD_ROW),
            station_row(site, "01:01:2026", "23:55:30", ["-999."] * 8, angstrom="-999.")]
    path = tmp_path / "midway.lev15"
    path.write_text(station_text(header, columns, rows))
    (station,) = read_ground(path)
    assert station.name == "Midway_Island" and station.kind == "station"
    # Sorted by time, and the names of the columns, not their places, give the values.
    assert list(station.times.astype(str)) == ["2026-01-01T23:55:30.000", "2026-01-02T00:10:00.000"]
    assert list(station.wavelengths) == [340, 380, 440, 500, 675, 870, 1020, 1640]
    np.testing.assert_array_equal(station.aod[1], [0.21, np.nan, 0.17, 0.15, 0.11, 0.08, 0.05, np.nan])
    assert np.isnan(station.aod[0]).all()
    np.testing.assert_array_equal(station.angstrom, [np.nan, 1.10])
    assert (station.latitude == 28.21).all() and (station.longitude == -177.38).all()


def test_platform_reader_splits_by_station_and_tells_a_ship_from_a_station(tmp_path):
    path = tmp_path / "cruise_2026.csv"
    path.write_text("time,latitude,longitude,aod_440,aod_870,station\n"
                    "2026-01-01T10:00:00Z,10.0,179.0,0.20,0.10,Ronald_Brown\n"
                    "2026-01-01T09:00:00Z,9.0,178.0,0.30,,Ronald_Brown\n"
                    "2026-01-01T09:30:00Z,5.0,-160.0,0.25,0.12,Buoy_7\n"
                    "2026-01-01T11:30:00Z,5.0,-160.0,-999,0.11,Buoy_7\n")
    ship, buoy = read_ground(path)
    assert (ship.name, ship.kind, buoy.name, buoy.kind) == ("Ronald_Brown", "ship", "Buoy_7", "station")
    assert list(ship.latitude) == [9.0, 10.0]
    np.testing.assert_array_equal(ship.aod, [[0.30, np.nan], [0.20, 0.10]])
    np.testing.assert_array_equal(buoy.aod[:, 0], [0.25, np.nan])
    nameless = tmp_path / "another_ship.csv"
    nameless.write_text("time,latitude,longitude,aod_500\n2026-01-01T10:00:00,1,2,0.1\n2026-01-01T11:00:00,1,3,0.1\n")
    assert [g.name for g in read_ground(nameless)] == ["another_ship"]


BAD = {
    "station without a date column": (
        "midway.lev15", station_text(HEADER, COLUMNS.replace("Date(dd:mm:yyyy)", "Day"), []), "no column line"),
    "station without coordinates": (
        "midway.lev15", station_text(HEADER, COLUMNS.replace("Site_Latitude(Degrees),Site_Longitude(Degrees)",
                                                             "A,B"), []), "no coordinates"),
    "station without AOD": (
        "midway.lev15", station_text(HEADER, COLUMNS.replace("AOD_", "Exact_Wavelengths_"), []), "no AOD column"),
    "station with a bad date": (
        "midway.lev15", station_text(HEADER, COLUMNS, [station_row("M", "2026-01-01", "00:00:00", AOD_ROW)]),
        "line 8: date"),
    "platform without time": ("ship.csv", "latitude,longitude,aod_500\n1,2,0.1\n", "no time column"),
    "platform without coordinates": ("ship.csv", "time,lat,aod_500\n2026-01-01T00:00:00Z,1,0.1\n", "no coordinates"),
    "platform without AOD": ("ship.csv", "time,latitude,longitude,aot\n2026-01-01T00:00:00Z,1,2,0.1\n",
                             "no AOD column"),
    "platform with a word for a value": (
        "ship.csv", "time,latitude,longitude,aod_500\n2026-01-01T00:00:00Z,1,2,high\n", "line 2: aod_500 'high'"),
}


@pytest.mark.parametrize("case", sorted(BAD))
def test_bad_ground_files_name_the_file_and_the_fault(tmp_path, case):
    name, text, words = BAD[case]
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ValidationError) as raised:
        read_ground(path)
    message = str(raised.value)
    assert message.startswith(f"{path}: ") and words in message and "\n" not in message


# ---------------------------------------------------------------------------
# The Ångström law, against the formula written out


def angstrom(t1, l1, t2, l2, nm, base):
    alpha = -math.log(t1 / t2) / math.log(l1 / l2)
    tau = {l1: t1, l2: t2}[base]
    return tau * (nm / base) ** -alpha


WAVELENGTHS = [440.0, 500.0, 675.0, 870.0, 1020.0]
LAW = [
    # observation, band, expected
    ([0.30, 0.25, 0.18, 0.12, 0.10], 500.0, 0.25),
    ([0.30, 0.25, 0.18, 0.12, 0.10], 550.0, angstrom(0.25, 500, 0.18, 675, 550, 500)),
    ([0.30, np.nan, 0.18, 0.12, 0.10], 550.0, angstrom(0.30, 440, 0.18, 675, 550, 440)),  # missing: next bracket
    ([0.30, -999.0, 0.18, 0.12, 0.10], 550.0, angstrom(0.30, 440, 0.18, 675, 550, 440)),
    ([0.30, 0.25, 0.18, 0.12, 0.10], 2130.0, angstrom(0.10, 1020, 0.12, 870, 2130, 1020)),  # beyond the last
    ([0.30, 0.25, 0.18, 0.12, 0.10], 340.0, angstrom(0.30, 440, 0.25, 500, 340, 440)),  # before the first
    ([np.nan, np.nan, 0.18, np.nan, np.nan], 550.0, np.nan),  # one value: no exponent
    ([np.nan, np.nan, 0.18, np.nan, np.nan], 675.0, 0.18),
    ([0.0, 0.25, 0.18, 0.12, 0.10], 470.0, angstrom(0.25, 500, 0.18, 675, 470, 500)),  # zero is not positive
]


def test_angstrom_law_by_observation():
    aod = np.array([row for row, _, _ in LAW])
    for band in sorted({b for _, b, _ in LAW}):
        got = aod_at(WAVELENGTHS, aod, band)
        for k, (_, b, want) in enumerate(LAW):
            if b == band:
                np.testing.assert_allclose(got[k], want, rtol=1e-12, err_msg=f"case {k}")


# ---------------------------------------------------------------------------
# Places and times


def chord_km(lat1, lon1, lat2, lon2):
    """The great-circle distance by the chord between the two points."""
    def xyz(lat, lon):
        p, l = np.radians(lat), np.radians(lon)
        return np.array([np.cos(p) * np.cos(l), np.cos(p) * np.sin(l), np.sin(p)])
    chord = np.linalg.norm(xyz(lat1, lon1) - xyz(lat2, lon2))
    return 2 * 6371.0 * math.asin(chord / 2)


@pytest.mark.parametrize("a, b", [((0.0, 179.9), (0.0, -179.9)), ((10.0, -179.95), (10.2, 179.95)),
                                  ((89.9, 0.0), (89.9, 180.0)), ((-89.95, 45.0), (-89.95, -135.0)),
                                  ((90.0, 0.0), (89.8, 123.0)), ((20.0, -140.0), (20.1, -140.2))])
def test_distances_across_180_degrees_and_near_the_poles(a, b):
    assert great_circle_km(*a, *b) == pytest.approx(chord_km(*a, *b), rel=1e-9)
    assert great_circle_km(*a, *b) < 30.0


def test_footprint_across_180_degrees_and_near_the_pole():
    across = (-1.0, 1.0, 179.5, -179.5)
    lat = np.array([0.0, 0.0, 0.0, 0.0, 1.2, 0.0])
    lon = np.array([179.9, -179.9, 0.0, 179.0, 180.0, -179.2])
    np.testing.assert_array_equal(near_footprint(across, lat, lon, 25.0), [True, True, False, False, True, False])
    assert near_footprint((88.0, 89.9, 10.0, 20.0), 89.95, -170.0, 25.0)
    assert not near_footprint((10.0, 11.0, 10.0, 11.0), 10.5, 12.0, 25.0)


def ship(times, lat, lon):
    n = len(times)
    return Ground("ship", "ship", "ship.csv", np.array(times, dtype="datetime64[ms]"), np.array(lat, dtype=float),
                  np.array(lon, dtype=float), np.array([500.0]), np.full((n, 1), 0.1), np.full(n, np.nan),
                  np.full(n, np.nan))


@pytest.mark.parametrize("when, want", [
    ("2026-01-01T10:30:00", (10.5, -180.0)),
    ("2026-01-01T10:00:00", (10.0, 179.0)),
    ("2026-01-01T11:00:00", (11.0, -179.0)),
    ("2026-01-01T10:15:00", (10.25, 179.5)),
    ("2026-01-01T10:45:00", (10.75, -179.5)),  # across 180 degrees the shorter way
    ("2026-01-01T09:59:59", None),  # before the track
    ("2026-01-01T11:00:01", None),
])
def test_ship_interpolated_between_two_positions(when, want):
    track = ship(["2026-01-01T10:00:00", "2026-01-01T11:00:00"], [10.0, 11.0], [179.0, -179.0])
    got = position_at(track, np.datetime64(when, "ms"))
    if want is None:
        assert got is None
    else:
        assert got == pytest.approx(want, abs=1e-9)


# ---------------------------------------------------------------------------
# Statistics, against numpy written out


def brute_force(y, x):
    d = y - x
    r = np.corrcoef(x, y)[0, 1]
    slope, intercept = np.polyfit(x, y, 1)
    rma = np.sign(r) * np.std(y) / np.std(x)
    return {"n": len(x), "bias": d.mean(), "rmse": math.sqrt((d ** 2).mean()), "mae": abs(d).mean(),
            "median_abs_error": np.median(abs(d)), "r": r, "ols_slope": slope, "ols_intercept": intercept,
            "rma_slope": rma, "rma_intercept": y.mean() - rma * x.mean()}


@pytest.mark.parametrize("seed, m", [(1, 3), (2, 8), (3, 101)])
def test_statistics_against_brute_force(seed, m):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.02, 0.8, m)
    y = 0.9 * x + 0.02 + rng.normal(0, 0.03, m)
    if seed == 2:
        y = 0.5 - y  # a negative correlation
    got = agreement(np.append(y, [np.nan, 0.3]), np.append(x, [0.2, np.nan]), envelopes=[(0.03, 0.05)])
    want = brute_force(y, x)
    for name, value in want.items():
        assert got[name] == pytest.approx(value, rel=1e-9, abs=1e-12), name
    assert got["within"]["0.03+0.05"] == pytest.approx(np.mean(abs(y - x) <= 0.03 + 0.05 * x))
    assert "uncertainty_within_1sigma" not in got


@pytest.mark.parametrize("m", [0, 1, 2])
def test_fits_are_not_defined_below_three_matchups(m):
    got = agreement(np.arange(m) * 0.1 + 0.1, np.arange(m) * 0.1)
    assert got["n"] == m
    for name in ("r", "ols_slope", "ols_intercept", "rma_slope", "rma_intercept"):
        assert math.isnan(got[name])
    assert math.isnan(got["bias"]) == (m == 0)


EPS = 1e-9


def test_envelope_and_uncertainty_fractions_just_inside_and_outside():
    ground = np.full(6, 0.2)
    bound = 0.03 + 0.05 * 0.2
    errors = np.array([bound - EPS, -(bound - EPS), bound + EPS, -(bound + EPS), 0.0, 0.6])
    got = agreement(ground + errors, ground, envelopes=[(0.03, 0.05), (0.5, 0.0)])
    assert got["within"] == {"0.03+0.05": pytest.approx(3 / 6), "0.5+0": pytest.approx(5 / 6)}
    u = 0.05
    errors = np.array([u - EPS, -(u + EPS), 2 * u - EPS, -(2 * u + EPS), 0.3])
    uncertainty = np.array([u, u, u, u, np.nan])  # the last has none: out of both denominators
    got = agreement(ground[:5] + errors, ground[:5], uncertainty)
    assert got["uncertainty_within_1sigma"] == pytest.approx(1 / 4)
    assert got["uncertainty_within_2sigma"] == pytest.approx(3 / 4)


def test_statistics_of_all_matchups_and_of_each_station():
    """Hand-made match-ups of two stations: the statistics of each group are
    those of its rows; bands without ground data are left out."""
    import xarray as xr
    from ocean_retrieval.validate.run import statistics_dataset
    rng = np.random.default_rng(7)
    m = 9
    ground = rng.uniform(0.05, 0.5, (m, 3))
    ground[:, 2] = np.nan  # no ground data at the third band
    sat = ground + rng.normal(0, 0.03, (m, 3))
    unc = np.full((m, 3), 0.03)
    station = np.array(["A", "B", "A", "A", "B", "A", "B", "B", "A"], dtype=object)
    matchups = xr.Dataset({
        "station": ("matchup", station), "satellite_aot": (("matchup", "band"), sat),
        "ground_aot": (("matchup", "band"), ground), "satellite_aot_uncertainty": (("matchup", "band"), unc),
        "satellite_angstrom_exponent": ("matchup", rng.uniform(0, 2, m)),
        "ground_angstrom_exponent": ("matchup", rng.uniform(0, 2, m)),
        "satellite_fine_mode_fraction": ("matchup", rng.uniform(0, 1, m)),
        "ground_fine_mode_fraction": ("matchup", np.full(m, np.nan))}, coords={"band": [470.0, 550.0, 2130.0]})
    stats = statistics_dataset(matchups, [(0.03, 0.05)])
    assert list(stats["group"].values) == ["all", "A", "B"]
    assert list(stats["quantity"].values) == ["470", "550", "angstrom_exponent_550_870"]
    for g, rows in (("all", slice(None)), ("A", station == "A"), ("B", station == "B")):
        for b, q in ((0, "470"), (1, "550")):
            want = brute_force(sat[rows, b], ground[rows, b])
            got = stats.sel(group=g, quantity=q)
            for name, value in want.items():
                assert float(got[name]) == pytest.approx(value, rel=1e-9), (g, q, name)
            d = np.abs(sat[rows, b] - ground[rows, b])
            assert float(got["uncertainty_within_1sigma"]) == pytest.approx(np.mean(d <= 0.03))
            assert float(got["within"].item()) == pytest.approx(np.mean(d <= 0.03 + 0.05 * ground[rows, b]))
