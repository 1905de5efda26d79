"""Ground observations of the aerosol optical thickness: sun-photometer
station files and plain CSV files of ships and other platforms, and the
ground's value at a band by the Ångström law.

Station files are the network's version-3 "all points" AOD text files: a
few header lines, a comma-separated column line (found by its
``Date(dd:mm:yyyy)`` column, so that a header line more or less does not
matter), then the data lines; -999 marks a missing value. Columns are
found by name, never by position.

Platform files are CSV with ``time`` (ISO 8601 UTC), ``latitude``,
``longitude``, ``aod_<nm>`` columns of any wavelengths and optionally
``station``; each value of ``station`` is a platform of its own.
"""

from __future__ import annotations

import csv
import io
import os
import re
from dataclasses import dataclass, field

import numpy as np

from .._errors import ValidationError, one_line

#: Values at or below this are missing (the network writes -999.).
MISSING_AT_OR_BELOW = -999.0
DATE_COLUMN = "Date(dd:mm:yyyy)"
TIME_COLUMN = "Time(hh:mm:ss)"
SITE_COLUMN = "AERONET_Site"
LATITUDE_COLUMNS = ("Site_Latitude(Degrees)",)
LONGITUDE_COLUMNS = ("Site_Longitude(Degrees)",)
ANGSTROM_COLUMN = "440-870_Angstrom_Exponent"
_STATION_AOD = re.compile(r"AOD_(\d+(?:\.\d+)?)nm")
_PLATFORM_AOD = re.compile(r"aod_(\d+(?:\.\d+)?)", re.IGNORECASE)
_FINE_MODE_FRACTION = re.compile(r"fine.?mode.?fraction", re.IGNORECASE)


@dataclass
class Ground:
    """The observations of one station or platform.

    Attributes
    ----------
    name : str
    kind : str
        "station" (one position) or "ship" (a track).
    source : str
        The file read.
    times : ndarray of datetime64[ms], (n,)
        Sorted.
    latitude, longitude : ndarray of float64, (n,)
        The position of each observation (a station's, repeated).
    wavelengths : ndarray of float64, (w,)
        nm, increasing.
    aod : ndarray of float64, (n, w)
        NaN where missing.
    angstrom : ndarray of float64, (n,)
        The 440-870 nm exponent of the file, NaN where it has none.
    fine_mode_fraction : ndarray of float64, (n,)
        NaN where the file has none.
    """

    name: str
    kind: str
    source: str
    times: np.ndarray
    latitude: np.ndarray
    longitude: np.ndarray
    wavelengths: np.ndarray
    aod: np.ndarray
    angstrom: np.ndarray = field(default_factory=lambda: np.empty(0))
    fine_mode_fraction: np.ndarray = field(default_factory=lambda: np.empty(0))

    def subset(self, keep: np.ndarray) -> "Ground":
        """The observations where keep (a boolean or index array) selects."""
        return Ground(self.name, self.kind, self.source, self.times[keep], self.latitude[keep],
                      self.longitude[keep], self.wavelengths, self.aod[keep], self.angstrom[keep],
                      self.fine_mode_fraction[keep])


# ---------------------------------------------------------------------------
# The Ångström law


def aod_at(wavelengths: np.ndarray, aod: np.ndarray, nm: float) -> np.ndarray:
    """The ground's optical thickness at nm of each observation, from its
    own wavelengths with a positive value.

    Parameters
    ----------
    wavelengths : array_like, (w,)
        nm, increasing.
    aod : array_like, (n, w)
        NaN (or zero or less) where an observation has no value.
    nm : float

    Returns
    -------
    ndarray of float64, (n,)
        A wavelength equal to nm gives its value; else the log-linear
        interpolation between the nearest wavelengths below and above nm,
        ``tau = tau1 * (nm / l1) ** -alpha`` with
        ``alpha = -ln(tau1 / tau2) / ln(l1 / l2)``; where none brackets nm,
        the same from the nearest wavelength with the exponent of the two
        nearest. NaN for an observation with fewer than two values (and not
        one at nm).
    """
    wl = np.asarray(wavelengths, dtype=np.float64)
    values = np.asarray(aod, dtype=np.float64).reshape(-1, wl.size)
    out = np.full(values.shape[0], np.nan)
    with np.errstate(invalid="ignore"):
        usable = np.isfinite(values) & (values > 0)
    # Observations with the same usable wavelengths are computed together.
    patterns, which = np.unique(usable, axis=0, return_inverse=True)
    which = np.asarray(which).reshape(-1)
    for k, pattern in enumerate(patterns):
        rows = np.flatnonzero(which == k)
        pair = _pair_for(wl, pattern, nm)
        if pair is None:
            continue
        if isinstance(pair, int):
            out[rows] = values[rows, pair]
            continue
        (i1, i2), base = pair
        t1, t2 = values[rows, i1], values[rows, i2]
        alpha = -np.log(t1 / t2) / np.log(wl[i1] / wl[i2])
        out[rows] = values[rows, base] * (nm / wl[base]) ** (-alpha)
    return out


def _pair_for(wl, usable, nm):
    """For the usable wavelengths of an observation: the index equal to nm;
    ((i1, i2), base), the wavelengths the exponent is taken from and the
    one the value is carried from; or None."""
    index = np.flatnonzero(usable)
    if index.size == 0:
        return None
    exact = index[wl[index] == nm]
    if exact.size:
        return int(exact[0])
    if index.size < 2:
        return None
    below, above = index[wl[index] < nm], index[wl[index] > nm]
    if below.size and above.size:
        lower, upper = int(below[-1]), int(above[0])
        return (lower, upper), lower
    nearest = index[np.argsort(np.abs(wl[index] - nm), kind="stable")[:2]]
    return (int(nearest[0]), int(nearest[1])), int(nearest[0])


def angstrom_exponent(wavelengths: np.ndarray, aod: np.ndarray, short_nm: float, long_nm: float) -> np.ndarray:
    """-ln(tau(short) / tau(long)) / ln(short / long) of each observation,
    the values taken by ``aod_at``."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return (-np.log(aod_at(wavelengths, aod, short_nm) / aod_at(wavelengths, aod, long_nm))
                / np.log(short_nm / long_nm))


# ---------------------------------------------------------------------------
# Readers


def read_ground(path: "str | os.PathLike") -> list[Ground]:
    """The stations or platforms of a ground file: a station file (its
    first line names the network, or a line has a ``Date(dd:mm:yyyy)``
    column) or a platform CSV.

    Raises
    ------
    ValidationError
        One line naming the file: not readable, no date column, no
        coordinates, no AOD column, a value that does not read.
    """
    path = os.fspath(path)
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            lines = f.read().splitlines()
    except OSError as exc:
        raise ValidationError(f"{path}: cannot read: {exc.strerror or exc}") from None
    if not lines:
        raise ValidationError(f"{path}: empty file")
    if _column_line(lines) is not None or "aeronet" in lines[0].lower():
        return [read_station_lines(lines, path)]
    return read_platform_lines(lines, path)


def _column_line(lines):
    for i, line in enumerate(lines[:50]):
        if DATE_COLUMN in [c.strip() for c in line.split(",")]:
            return i
    return None


class _Table:
    """The data lines below a column line, as text columns (pandas' C
    reader), with the file's line number of each row for messages."""

    def __init__(self, lines, head, path, wanted):
        import pandas as pd
        self.path = path
        self.lines = [n for n, line in enumerate(lines[head + 1:], start=head + 2) if line.strip()]
        names = [c.strip() for c in next(csv.reader([lines[head]]))]
        self.names = names
        index = {name: i for i, name in reversed(list(enumerate(names)))}
        self.index = {name: index[name] for name in wanted if name in index}
        text = "\n".join(lines[head + 1:])
        if self.lines:
            try:
                frame = pd.read_csv(io.StringIO(text), header=None, names=range(max(len(names), 1)), dtype=str,
                                    keep_default_na=False, usecols=sorted(set(self.index.values())) or [0],
                                    skip_blank_lines=True, engine="c", index_col=False)
            except (ValueError, pd.errors.ParserError) as exc:
                raise ValidationError(f"{path}: {one_line(exc)}") from None
            self.frame = frame.fillna("")
        else:
            self.frame = None

    def text(self, name) -> np.ndarray:
        if self.frame is None:
            return np.empty(0, dtype=object)
        return self.frame[self.index[name]].str.strip().to_numpy(dtype=object)

    def numbers(self, name) -> np.ndarray:
        """A column as float64: NaN where empty, "nan" or at most -999."""
        import pandas as pd
        if self.frame is None:
            return np.empty(0)
        column = self.frame[self.index[name]]
        values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64)
        for k in np.flatnonzero(np.isnan(values)):  # blanks around a number, or no number
            text = str(column.iat[k]).strip()
            try:
                values[k] = float(text)
            except ValueError:
                if text.lower() not in ("", "nan", "na", "n/a"):
                    raise ValidationError(f"{self.path}: line {self.lines[k]}: {name} {text!r} is not a "
                                          "number") from None
        values[values <= MISSING_AT_OR_BELOW] = np.nan
        return values

    def times(self, values, parsed, what) -> np.ndarray:
        """parsed (datetime64 with NaT where values did not read) checked."""
        missing = np.isnat(parsed)
        if missing.any():
            k = int(np.flatnonzero(missing)[0])
            raise ValidationError(f"{self.path}: line {self.lines[k]}: {what} {values[k]!r} is not "
                                  f"{'dd:mm:yyyy hh:mm:ss' if ' ' in str(values[k]) else 'an ISO 8601 time (UTC)'}")
        return parsed.astype("datetime64[ms]")


def _station_times(table):
    import pandas as pd
    text = (pd.Series(table.text(DATE_COLUMN), dtype=object) + " "
            + pd.Series(table.text(TIME_COLUMN), dtype=object))
    parsed = pd.to_datetime(text, format="%d:%m:%Y %H:%M:%S", errors="coerce").to_numpy(dtype="datetime64[ms]")
    return table.times(text.to_numpy(dtype=object), parsed, "date")


def read_station_lines(lines: list[str], path: str) -> Ground:
    """The station of a version-3 all-points AOD file's lines."""
    head = _column_line(lines)
    if head is None:
        raise ValidationError(f"{path}: no column line with a {DATE_COLUMN} column")
    names = [c.strip() for c in lines[head].split(",")]
    if TIME_COLUMN not in names:
        raise ValidationError(f"{path}: no {TIME_COLUMN} column")
    lat_col = next((n for n in LATITUDE_COLUMNS if n in names), None)
    lon_col = next((n for n in LONGITUDE_COLUMNS if n in names), None)
    if lat_col is None or lon_col is None:
        raise ValidationError(f"{path}: no coordinates: no {LATITUDE_COLUMNS[0]} and {LONGITUDE_COLUMNS[0]} columns")
    aod_cols = sorted(((float(m.group(1)), name) for name in dict.fromkeys(names)
                       if (m := _STATION_AOD.fullmatch(name))), key=lambda c: c[0])
    if not aod_cols:
        raise ValidationError(f"{path}: no AOD column (AOD_<nm>nm)")
    fmf_col = next((name for name in names if _FINE_MODE_FRACTION.search(name)), None)
    optional = [n for n in (ANGSTROM_COLUMN, SITE_COLUMN, fmf_col) if n is not None and n in names]
    table = _Table(lines, head, path, [DATE_COLUMN, TIME_COLUMN, lat_col, lon_col]
                   + [n for _, n in aod_cols] + optional)
    times = _station_times(table)
    lat_a, lon_a = table.numbers(lat_col), table.numbers(lon_col)
    sites = table.text(SITE_COLUMN) if SITE_COLUMN in names else np.empty(0, dtype=object)
    name = next((str(s) for s in sites if s), None) or (lines[1].strip().strip(",").strip() if head > 1 else "")
    if not name:
        name = os.path.splitext(os.path.basename(path))[0]
    placed = np.flatnonzero(np.isfinite(lat_a) & np.isfinite(lon_a))
    if lat_a.size and not placed.size:
        raise ValidationError(f"{path}: no coordinates: every latitude or longitude is missing")
    n = times.size
    aod = np.stack([table.numbers(c) for _, c in aod_cols], axis=1) if n else np.empty((0, len(aod_cols)))
    station = Ground(name=name, kind="station", source=path, times=times,
                     latitude=np.full(n, lat_a[placed[0]]) if n else lat_a,
                     longitude=np.full(n, lon_a[placed[0]]) if n else lon_a,  # a station's own position
                     wavelengths=np.array([w for w, _ in aod_cols]), aod=aod,
                     angstrom=table.numbers(ANGSTROM_COLUMN) if ANGSTROM_COLUMN in names else np.full(n, np.nan),
                     fine_mode_fraction=table.numbers(fmf_col) if fmf_col else np.full(n, np.nan))
    return _sorted(station)


def _sorted(ground):
    return ground.subset(np.argsort(ground.times, kind="stable"))


def _platform_times(table, column):
    import pandas as pd
    text = table.text(column)
    parsed = pd.to_datetime(pd.Series(text, dtype=object), utc=True, errors="coerce")
    values = parsed.dt.tz_convert(None).to_numpy(dtype="datetime64[ms]")
    return table.times(text, values, "time")


def read_platform_lines(lines: list[str], path: str) -> list[Ground]:
    """The platforms of a CSV's lines, one per value of its ``station``
    column (the file's name without its suffix when it has none)."""
    names = [c.strip() for c in next(csv.reader([lines[0]]))]
    lower = {n.lower(): n for n in reversed(names)}
    if "time" not in lower:
        raise ValidationError(f"{path}: no time column (nor a {DATE_COLUMN} column of a station file)")
    if "latitude" not in lower or "longitude" not in lower:
        raise ValidationError(f"{path}: no coordinates: latitude and longitude columns are needed")
    aod_cols = sorted(((float(m.group(1)), n) for n in dict.fromkeys(names) if (m := _PLATFORM_AOD.fullmatch(n))),
                      key=lambda c: c[0])
    if not aod_cols:
        raise ValidationError(f"{path}: no AOD column (aod_<nm>)")
    fmf_col = next((n for n in names if _FINE_MODE_FRACTION.search(n)), None)
    station_col = lower.get("station")
    wanted = [lower["time"], lower["latitude"], lower["longitude"]] + [n for _, n in aod_cols]
    wanted += [n for n in (fmf_col, station_col) if n is not None]
    table = _Table(lines, 0, path, wanted)
    times = _platform_times(table, lower["time"])
    lat_a, lon_a = table.numbers(lower["latitude"]), table.numbers(lower["longitude"])
    n = times.size
    aod = np.stack([table.numbers(c) for _, c in aod_cols], axis=1) if n else np.empty((0, len(aod_cols)))
    fmf = table.numbers(fmf_col) if fmf_col else np.full(n, np.nan)
    default = os.path.splitext(os.path.basename(path.rstrip("/")))[0]
    platform = table.text(station_col) if station_col else np.full(n, "", dtype=object)
    platform = np.where(platform == "", default, platform)
    out = []
    for name in dict.fromkeys(platform):
        rows = np.flatnonzero((platform == name) & np.isfinite(lat_a) & np.isfinite(lon_a))
        if not rows.size:
            raise ValidationError(f"{path}: no coordinates for {name}: every latitude or longitude is missing")
        fixed = np.unique(lat_a[rows]).size == 1 and np.unique(lon_a[rows]).size == 1
        out.append(_sorted(Ground(name=str(name), kind="station" if fixed else "ship", source=path,
                                  times=times[rows], latitude=lat_a[rows], longitude=lon_a[rows],
                                  wavelengths=np.array([w for w, _ in aod_cols]), aod=aod[rows],
                                  angstrom=np.full(rows.size, np.nan), fine_mode_fraction=fmf[rows])))
    return out


def position_at(ground: Ground, when: np.datetime64) -> "tuple[float, float] | None":
    """(latitude, longitude) of the platform at a time: a station's own; a
    ship's interpolated linearly in time (the shorter way across 180
    degrees), None when its track does not span the time."""
    if ground.kind == "station":
        return float(ground.latitude[0]), float(ground.longitude[0])
    t = ground.times.astype(np.int64)
    x = np.int64(np.datetime64(when, "ms").astype(np.int64))
    if t.size == 0 or x < t[0] or x > t[-1]:
        return None
    i = int(np.searchsorted(t, x, side="right")) - 1
    j = min(i + 1, t.size - 1)
    if j == i or t[j] == t[i]:
        return float(ground.latitude[i]), float(ground.longitude[i])
    w = float(x - t[i]) / float(t[j] - t[i])
    lat = ground.latitude[i] + w * (ground.latitude[j] - ground.latitude[i])
    step = (ground.longitude[j] - ground.longitude[i] + 180.0) % 360.0 - 180.0
    lon = (ground.longitude[i] + w * step + 180.0) % 360.0 - 180.0
    return float(lat), float(lon)
