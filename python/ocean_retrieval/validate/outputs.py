"""The outputs of a validation in OUTPUT_DIR: ``matchups.nc``,
``matchups.csv``, ``statistics.json`` and the pictures, each written under
a temporary name beside it and renamed into place once all are written."""

from __future__ import annotations

import csv
import json
import math
import os
import re

import numpy as np
import xarray as xr

from .._errors import ValidationError, write_reason
from .._files import publish, remove_leftovers, remove_path, temporary_beside
from .statistics import NAMES

MATCHUPS_NC = "matchups.nc"
MATCHUPS_CSV = "matchups.csv"
STATISTICS_JSON = "statistics.json"
BIAS_MAP = "bias_map.png"


def scatter_name(quantity: str) -> str:
    return f"scatter_{quantity}nm.png"


def series_name(station: str) -> str:
    """The time-series picture of a station: its name with characters other
    than letters, digits, '-', '_' and '.' as '_'."""
    return "timeseries_" + re.sub(r"[^A-Za-z0-9_.-]", "_", station) + ".png"


def _value(x):
    if isinstance(x, (np.integer, int)):
        return int(x)
    x = float(x)
    return None if not math.isfinite(x) else x


def _entry(stats, g, q):
    entry = {name: _value(stats[name].values[g, q]) for name in NAMES}
    if np.isfinite(stats["within"].values[g, q]).any():
        entry["within"] = {str(key): _value(v) for key, v in zip(stats["envelope"].values,
                                                                 stats["within"].values[g, q])}
    for name in ("uncertainty_within_1sigma", "uncertainty_within_2sigma"):
        if np.isfinite(stats[name].values[g, q]):
            entry[name] = _value(stats[name].values[g, q])
    return entry


def statistics_json(stats: xr.Dataset, settings) -> dict:
    """statistics.json of a statistics Dataset: quantity -> statistics for
    all match-ups, and ``stations``: station -> quantity -> statistics."""
    quantities = [str(q) for q in stats["quantity"].values]
    out: dict = {q: _entry(stats, 0, i) for i, q in enumerate(quantities)}
    out["stations"] = {str(group): {q: _entry(stats, g, i) for i, q in enumerate(quantities)}
                       for g, group in enumerate(stats["group"].values) if g > 0}
    out["settings"] = {"radius_km": settings.radius_km, "window_minutes": settings.window_minutes,
                       "min_pixels": settings.min_pixels, "min_quality": settings.min_quality,
                       "envelopes": [str(e) for e in stats["envelope"].values]}
    return out


def _iso(values):
    return [("" if np.isnat(t) else np.datetime_as_string(t, unit="ms") + "Z") for t in values]


def _csv_text(value):
    if isinstance(value, float):
        return "" if not math.isfinite(value) else repr(value)
    return str(value)


def write_csv(matchups: xr.Dataset, path: str) -> None:
    """One line per match-up; banded variables as NAME_<nm> columns."""
    bands = ["%g" % w for w in matchups["band"].values]
    columns, values = [], []
    for name, var in matchups.data_vars.items():
        data = var.values
        if data.dtype.kind == "M":
            data = np.array(_iso(data), dtype=object)
        if var.dims == ("matchup", "band"):
            for b, nm in enumerate(bands):
                columns.append(f"{name}_{nm}")
                values.append(data[:, b])
        else:
            columns.append(str(name))
            values.append(data)
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        for i in range(matchups.sizes["matchup"]):
            writer.writerow([_csv_text(v[i].item() if hasattr(v[i], "item") else v[i]) for v in values])


def write_netcdf(matchups: xr.Dataset, path: str) -> None:
    ds = matchups.copy()
    for time_name in ("time", "product_time"):
        ds[time_name].encoding = {"units": "seconds since 1970-01-01 00:00:00", "calendar": "standard",
                             "dtype": "float64"}
    for var in ds.variables.values():
        if var.dtype.kind == "f":
            var.encoding.setdefault("_FillValue", np.nan)
    for text in [n for n, v in ds.variables.items() if v.dtype == object]:
        ds[text] = ds[text].astype(str)
    ds.to_netcdf(path, engine="netcdf4", format="NETCDF4")


def write_outputs(matchups: xr.Dataset, stats: xr.Dataset, directory: str, settings, pictures: bool = True) -> list:
    """Writes the outputs into directory (made if missing); returns their
    paths. On a failure, nothing new is left and the files already there
    stay as they were."""
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as exc:
        raise ValidationError(f"{directory}: cannot make the directory: {exc.strerror or exc}") from None
    writers = [(MATCHUPS_NC, lambda p: write_netcdf(matchups, p)), (MATCHUPS_CSV, lambda p: write_csv(matchups, p)),
               (STATISTICS_JSON, lambda p: _write_json(statistics_json(stats, settings), p))]
    if pictures:
        writers += _picture_writers(matchups, stats)
    done = []
    try:
        for name, write in writers:
            final = os.path.join(directory, name)
            remove_leftovers(final)
            temporary = temporary_beside(final) + (".png" if name.endswith(".png") else "")
            done.append((temporary, final))
            try:
                write(temporary)
            except ValidationError:
                raise
            except Exception as exc:
                raise ValidationError(f"{final}: cannot write: {write_reason(exc, temporary)}") from None
        for temporary, final in done:
            publish(temporary, final)
    finally:
        for temporary, _ in done:
            remove_path(temporary)
    return [final for _, final in done]


def _write_json(document, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1, allow_nan=False)
        f.write("\n")


def _picture_writers(matchups, stats):
    from ..plot import validation as pictures

    def saver(draw, *args):
        def write(path):
            fig = draw(*args)
            fig.savefig(path, format="png", dpi=fig.dpi)
        return write

    out = [(scatter_name(str(q)), saver(pictures.scatter, matchups, stats, str(q)))
           for q in stats["quantity"].values if str(q)[0].isdigit()]
    out += [(series_name(s), saver(pictures.time_series, matchups, s))
            for s in dict.fromkeys(str(s) for s in matchups["station"].values)]
    out.append((BIAS_MAP, saver(pictures.bias_map, matchups, stats)))
    return out
