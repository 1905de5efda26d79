"""The validation run: products described, ground files read one at a time
and kept only near the products' times, the products' target pixels
gathered on a cluster, and the match-ups with their statistics as xarray
Datasets."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import xarray as xr

from .._cluster import close_cluster, connect_readers
from .._cores import available_cores
from .._errors import ValidationError, one_line
from .._signals import raise_if_stopped
from . import ground as groundmod
from .matchups import ANGSTROM, FINE_MODE_FRACTION, Product, Settings, describe, near_footprint, target_pixels
from .statistics import DEFAULT_ENVELOPES, NAMES, agreement, envelope_key

#: Tasks in flight per worker thread.
TASKS_PER_THREAD = 2
#: The quantities of the statistics beside the bands.
EXTRA_QUANTITIES = (ANGSTROM, FINE_MODE_FRACTION)
#: The ground's exponent when the file has no 440-870 one: 500-870.
GROUND_EXPONENT_NM = (500.0, 870.0)


@dataclass
class Site:
    """A station or platform kept for the run: its ground values at the
    products' bands, only near the times of its candidate products."""

    name: str
    kind: str
    source: str
    times: np.ndarray  # datetime64[ms]
    values: np.ndarray  # (n, bands) float64
    angstrom: np.ndarray  # (n,)
    fine_mode_fraction: np.ndarray  # (n,)


def check_products(paths: Sequence) -> list[Product]:
    """The Products of the paths; raises ValidationError for the first that
    is not a product or whose bands differ from the first's."""
    if not paths:
        raise ValidationError("no products to validate")
    products: list[Product] = []
    for path in paths:
        product = describe(path)
        if products and not np.allclose(product.wavelengths, products[0].wavelengths, atol=1.0):
            raise ValidationError(f"{path}: bands {', '.join(f'{w:g}' for w in product.wavelengths)} nm differ from "
                                  f"{products[0].path}'s")
        products.append(product)
    return products


def _positions(ground, times):
    """(latitude, longitude) of a platform at each product time, NaN where a
    ship's track does not span it."""
    if ground.kind == "station":
        return np.full(times.size, ground.latitude[0]), np.full(times.size, ground.longitude[0])
    lat = np.full(times.size, np.nan)
    lon = np.full(times.size, np.nan)
    for i, when in enumerate(times):
        at = groundmod.position_at(ground, when)
        if at is not None:
            lat[i], lon[i] = at
    return lat, lon


def _site_of(ground, products, candidates, settings, wavelengths):
    """The Site of a platform, its observations kept within the window of
    its candidate products' time coverage."""
    window = np.timedelta64(int(round(settings.window_minutes * 60_000)), "ms")
    keep = np.zeros(ground.times.size, dtype=bool)
    for i in candidates:
        keep |= (ground.times >= products[i].start - window) & (ground.times <= products[i].end + window)
    kept = ground.subset(np.flatnonzero(keep))
    values = np.stack([groundmod.aod_at(kept.wavelengths, kept.aod, nm) for nm in wavelengths], axis=1) \
        if kept.times.size else np.empty((0, len(wavelengths)))
    exponent = kept.angstrom.copy()
    if not np.isfinite(exponent).any():
        exponent = groundmod.angstrom_exponent(kept.wavelengths, kept.aod, *GROUND_EXPONENT_NM)
    return Site(kept.name, kept.kind, kept.source, kept.times, values.reshape(-1, len(wavelengths)), exponent,
                kept.fine_mode_fraction)


def gather_sites(ground_files: Sequence, products: list[Product], settings: Settings):
    """(sites, targets): the Sites of the ground files, and for each product
    index the (site index, latitude, longitude) within reach of its
    footprint at its time. Files are read one at a time; what is kept of
    each is what its candidate products need."""
    if not ground_files:
        raise ValidationError("no ground files: --stations FILE... is needed")
    times = np.array([p.time for p in products], dtype="datetime64[ms]")
    wavelengths = products[0].wavelengths
    sites: list[Site] = []
    targets: dict[int, list] = {}
    for path in ground_files:
        for ground in groundmod.read_ground(path):
            if not ground.times.size:
                continue
            lat, lon = _positions(ground, times)
            candidates = [i for i, p in enumerate(products)
                          if np.isfinite(lat[i]) and bool(near_footprint(p.footprint, lat[i], lon[i],
                                                                         settings.radius_km))]
            if not candidates:
                continue
            sites.append(_site_of(ground, products, candidates, settings, wavelengths))
            for i in candidates:
                targets.setdefault(i, []).append((len(sites) - 1, float(lat[i]), float(lon[i])))
    return sites, targets


# ---------------------------------------------------------------------------
# The cluster


def _ready():
    from . import matchups  # noqa: F401
    return True


def connect(scheduler=None, workers=None):
    """(client, cluster): ``connect_readers`` of the match-ups' tasks; a
    failure is a ValidationError."""
    return connect_readers(scheduler, workers, _ready, ValidationError)


def _results(tasks, settings, client):
    """Yields (product index, targets, results) in the order of tasks, a
    window of tasks in flight."""
    if client is None:
        from concurrent.futures import ThreadPoolExecutor
        threads = available_cores()
        with ThreadPoolExecutor(threads) as pool:
            pending: list = []
            following = 0
            while following < len(tasks) or pending:
                while following < len(tasks) and len(pending) < TASKS_PER_THREAD * threads:
                    i, product, targets = tasks[following]
                    pending.append((i, targets, pool.submit(target_pixels, product, targets, settings)))
                    following += 1
                i, targets, future = pending.pop(0)
                yield i, targets, future.result()
                raise_if_stopped()
        return
    window = TASKS_PER_THREAD * max(1, sum(client.nthreads().values()))
    pending = []
    following = 0
    try:
        while following < len(tasks) or pending:
            while following < len(tasks) and len(pending) < window:
                i, product, targets = tasks[following]
                pending.append((i, targets, client.submit(target_pixels, product, targets, settings, pure=False)))
                following += 1
            i, targets, future = pending.pop(0)
            yield i, targets, future.result()
            future.release()
            raise_if_stopped()
    except BaseException:
        for _, _, future in pending:
            future.cancel()
        raise


def _ground_mean(site, when, settings, nbands):
    """(mean, std, count per band, observations, exponent, fine-mode
    fraction) of the site's observations within the window of a time."""
    window = np.timedelta64(int(round(settings.window_minutes * 60_000)), "ms")
    lo = np.searchsorted(site.times, when - window, side="left")
    hi = np.searchsorted(site.times, when + window, side="right")
    values = site.values[lo:hi]
    finite = np.isfinite(values)
    count = finite.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(count > 0, np.nansum(values, axis=0) / np.maximum(count, 1), np.nan)
        std = np.array([np.std(values[finite[:, b], b], ddof=1) if count[b] > 1 else np.nan
                        for b in range(nbands)])
    observed = int(finite.any(axis=1).sum()) if values.size else 0

    def mean_of(a):
        a = a[lo:hi]
        a = a[np.isfinite(a)]
        return float(a.mean()) if a.size else float("nan")

    return mean, std, count, observed, mean_of(site.angstrom), mean_of(site.fine_mode_fraction)


def collect(products: list[Product], sites: list[Site], targets: dict, settings: Settings, client=None) -> list:
    """The match-up records, in product order, then site order."""
    tasks = [(i, products[i], targets[i]) for i in sorted(targets)]
    nbands = len(products[0].wavelengths)
    records = []
    for i, chosen, results in _results(tasks, settings, client):
        for (s, lat, lon), pixels in zip(chosen, results):
            if pixels is None:
                continue
            site = sites[s]
            mean, std, count, observed, exponent, fmf = _ground_mean(site, pixels["time"], settings, nbands)
            if observed == 0:
                continue
            records.append({"station": site.name, "platform": site.kind, "ground_file": site.source,
                            "product": products[i].path, "product_time": products[i].time,
                            "latitude": lat, "longitude": lon, "pixels": pixels, "ground": mean,
                            "ground_std": std, "ground_count": count, "ground_observations": observed,
                            "ground_angstrom": exponent, "ground_fmf": fmf})
    return records


# ---------------------------------------------------------------------------
# Datasets


def _attrs(long_name, units=None, **more):
    attrs = {"long_name": long_name}
    if units is not None:
        attrs["units"] = units
    attrs.update(more)
    return attrs


def matchup_dataset(records: list, wavelengths: Sequence[float], settings: Settings) -> xr.Dataset:
    """The match-ups as a CF Dataset on (matchup[, band])."""
    m, k = len(records), len(wavelengths)

    def column(key, dtype=np.float64):
        return np.array([r[key] for r in records], dtype=dtype).reshape(m)

    def pixels(key, dtype=np.float64):
        return np.array([r["pixels"][key] for r in records], dtype=dtype).reshape(m, k)

    def per_band(key, dtype=np.float64):
        return np.array([r[key] for r in records], dtype=dtype).reshape(m, k)

    def text(key):
        return np.array([r[key] for r in records], dtype=object).reshape(m)

    aod = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
    mb = ("matchup", "band")
    ds = xr.Dataset(
        {
            "station": ("matchup", text("station"), _attrs("station or platform name", cf_role="timeseries_id")),
            "platform": ("matchup", text("platform"), _attrs("kind of platform: station (fixed) or ship (a track)")),
            "ground_file": ("matchup", text("ground_file"), _attrs("ground file of the station or platform")),
            "product": ("matchup", text("product"), _attrs("granule product")),
            "product_time": ("matchup", column("product_time", "datetime64[ms]"),
                             _attrs("the product's time (the granule's middle)", standard_name="time")),
            "time": ("matchup", np.array([r["pixels"]["time"] for r in records], dtype="datetime64[ms]").reshape(m),
                     _attrs("overpass time: mean time of the pixels counted at 550 nm", standard_name="time")),
            "latitude": ("matchup", column("latitude"), _attrs("latitude of the station or platform at the "
                                                              "product's time", "degrees_north",
                                                              standard_name="latitude")),
            "longitude": ("matchup", column("longitude"), _attrs("longitude of the station or platform at the "
                                                                "product's time", "degrees_east",
                                                                standard_name="longitude")),
            "satellite_aot": (mb, pixels("mean"), _attrs("mean aerosol optical thickness of the pixels counted",
                                                         "1", standard_name=aod)),
            "satellite_aot_median": (mb, pixels("median"), _attrs("median aerosol optical thickness of the pixels "
                                                                  "counted", "1")),
            "satellite_aot_std": (mb, pixels("std"), _attrs("sample standard deviation of the pixels counted", "1")),
            "satellite_count": (mb, pixels("count", np.int32), _attrs("pixels counted", "1")),
            "satellite_aot_uncertainty": (mb, pixels("uncertainty"), _attrs(
                "root mean square of the counted pixels' aot_uncertainty", "1")),
            "satellite_angstrom_exponent": ("matchup", np.array([r["pixels"][ANGSTROM] for r in records],
                                                                dtype=np.float64).reshape(m),
                                            _attrs("mean 550-870 nm Angstrom exponent of the pixels counted", "1")),
            "satellite_fine_mode_fraction": ("matchup", np.array([r["pixels"][FINE_MODE_FRACTION] for r in records],
                                                                 dtype=np.float64).reshape(m),
                                             _attrs("mean 550 nm fine-mode fraction of the pixels counted", "1")),
            "ground_aot": (mb, per_band("ground"), _attrs("mean ground aerosol optical thickness at the band "
                                                          "within the time window", "1", standard_name=aod)),
            "ground_aot_std": (mb, per_band("ground_std"), _attrs("sample standard deviation of the ground "
                                                                  "observations within the window", "1")),
            "ground_count": (mb, per_band("ground_count", np.int32), _attrs("ground observations with a value "
                                                                            "at the band within the window", "1")),
            "ground_observations": ("matchup", column("ground_observations", np.int32),
                                    _attrs("ground observations within the window", "1")),
            "ground_angstrom_exponent": ("matchup", column("ground_angstrom"), _attrs(
                "mean ground Angstrom exponent (440-870 nm of the file, else 500-870 nm)", "1")),
            "ground_fine_mode_fraction": ("matchup", column("ground_fmf"), _attrs(
                "mean ground fine-mode fraction, where the file has one", "1")),
        },
        coords={"band": ("band", np.asarray(wavelengths, dtype=np.float32),
                         _attrs("centre wavelength of the band", "nm", standard_name="radiation_wavelength"))},
        attrs={"Conventions": "CF-1.10", "featureType": "point",
               "title": "Match-ups of aerosol products with ground photometers",
               "radius_km": float(settings.radius_km), "window_minutes": float(settings.window_minutes),
               "min_pixels": int(settings.min_pixels), "min_quality": int(settings.min_quality)},
    )
    return ds


def statistics_dataset(matchups: xr.Dataset, envelopes: Sequence[tuple[float, float]] = DEFAULT_ENVELOPES
                       ) -> xr.Dataset:
    """The statistics of the match-ups on (group, quantity[, envelope]):
    group "all" then each station in order of appearance; quantity each band
    with ground data (its wavelength in nm as text), then the Ångström
    exponent and the fine-mode fraction where both sides have them."""
    stations = list(dict.fromkeys(str(s) for s in matchups["station"].values))
    groups = ["all"] + stations
    wavelengths = np.asarray(matchups["band"].values, dtype=np.float64)
    quantities: list[str] = []
    pairs: list[tuple] = []
    ground = np.asarray(matchups["ground_aot"].values).reshape(-1, wavelengths.size)
    for b, nm in enumerate(wavelengths):
        if np.isfinite(ground[:, b]).any():
            quantities.append("%g" % nm)
            pairs.append(("satellite_aot", "ground_aot", "satellite_aot_uncertainty", b))
    for quantity, sat, gnd in ((ANGSTROM, "satellite_angstrom_exponent", "ground_angstrom_exponent"),
                               (FINE_MODE_FRACTION, "satellite_fine_mode_fraction", "ground_fine_mode_fraction")):
        both = np.isfinite(matchups[sat].values) & np.isfinite(matchups[gnd].values)
        if both.any():
            quantities.append(quantity)
            pairs.append((sat, gnd, None, None))
    keys = [envelope_key(a, b) for a, b in envelopes]
    shape = (len(groups), len(quantities))
    table = {name: np.full(shape, np.nan) for name in NAMES}
    table["n"] = np.zeros(shape, dtype=np.int64)
    within = np.full(shape + (len(keys),), np.nan)
    sigma = {s: np.full(shape, np.nan) for s in ("uncertainty_within_1sigma", "uncertainty_within_2sigma")}
    station_of = np.asarray([str(s) for s in matchups["station"].values], dtype=object)
    for g, group in enumerate(groups):
        rows = np.ones(station_of.size, dtype=bool) if g == 0 else station_of == group
        for q, (sat, gnd, unc, b) in enumerate(pairs):
            y = np.asarray(matchups[sat].values, dtype=np.float64)[rows]
            x = np.asarray(matchups[gnd].values, dtype=np.float64)[rows]
            u = None
            if b is not None:
                y, x = y[:, b], x[:, b]
                u = np.asarray(matchups[unc].values, dtype=np.float64)[rows][:, b]
            found = agreement(y, x, u, envelopes if b is not None else ())
            for name in NAMES:
                table[name][g, q] = found[name]
            if b is not None:
                within[g, q] = [found["within"][key] for key in keys]
            for name in sigma:
                if name in found:
                    sigma[name][g, q] = found[name]
    dims = ("group", "quantity")
    data: dict = {name: (dims, values) for name, values in table.items()}
    data["within"] = (dims + ("envelope",), within, _attrs("fraction of match-ups with |sat - ground| <= A + B * "
                                                           "ground"))
    for name, values in sigma.items():
        data[name] = (dims, values)
    coords = {"group": ("group", np.array(groups, dtype=object)),
              "quantity": ("quantity", np.array(quantities, dtype=object)),
              "envelope": ("envelope", np.array(keys, dtype=object)),
              "envelope_a": ("envelope", np.array([a for a, _ in envelopes], dtype=np.float64)),
              "envelope_b": ("envelope", np.array([b for _, b in envelopes], dtype=np.float64))}
    return xr.Dataset(data, coords=coords)


def run_validation(products: Sequence, ground_files: Sequence, settings: Settings, *, scheduler=None, workers=None):
    """(matchups, products): the match-up Dataset of the products against
    the ground files, and the products' descriptions."""
    described = check_products([os.fspath(p) for p in products])
    sites, targets = gather_sites([os.fspath(g) for g in ground_files], described, settings)
    records: list = []
    if targets:
        client, cluster = connect(scheduler, workers)
        try:
            records = collect(described, sites, targets, settings, client)
        except ValidationError:
            raise
        except Exception as exc:
            raise ValidationError(one_line(exc)) from None
        finally:
            close_cluster(client, cluster)
    return matchup_dataset(records, described[0].wavelengths, settings), described
