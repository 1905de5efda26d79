"""Pictures of a validation against ground photometers (matplotlib, without
pyplot), of the match-up and statistics Datasets of
``ocean_retrieval.validate``:

    from ocean_retrieval.plot import validation
    fig = validation.scatter(matchups, statistics, "550")   # density, 1:1, envelopes
    fig = validation.time_series(matchups, "Midway_Island")
    fig = validation.bias_map(matchups, statistics)
"""

from __future__ import annotations

import numpy as np

#: The band of the time series and of the map.
REFERENCE = "550"


def _figure(size=(6.0, 5.0)):
    from matplotlib.figure import Figure
    return Figure(figsize=size, dpi=100, layout="constrained")


def _band_index(matchups, quantity):
    wavelengths = np.asarray(matchups["band"].values, dtype=np.float64)
    return int(np.argmin(np.abs(wavelengths - float(quantity))))


def scatter(matchups, statistics, quantity: str = REFERENCE):
    """Density of satellite against ground values at a band (its wavelength
    as text), with the 1:1 line, each envelope's bounds and the headline
    statistics."""
    b = _band_index(matchups, quantity)
    x = np.asarray(matchups["ground_aot"].values, dtype=np.float64).reshape(-1, matchups.sizes["band"])[:, b]
    y = np.asarray(matchups["satellite_aot"].values, dtype=np.float64).reshape(-1, matchups.sizes["band"])[:, b]
    both = np.isfinite(x) & np.isfinite(y)
    x, y = x[both], y[both]
    fig = _figure()
    ax = fig.add_subplot()
    top = max(0.1, float(np.max(np.concatenate([x, y]))) * 1.1) if x.size else 1.0
    if x.size:
        edges = np.linspace(0.0, top, 41)
        counts, _, _ = np.histogram2d(x, y, bins=(edges, edges))  # type: ignore[arg-type]
        mesh = ax.pcolormesh(edges, edges, np.ma.masked_equal(counts, 0).T, cmap="viridis", shading="flat")
        fig.colorbar(mesh, ax=ax, label="match-ups")
    line = np.linspace(0.0, top, 50)
    ax.plot(line, line, color="black", lw=1, label="1:1")
    styles = ("--", ":", "-.")
    for e, (a, bb, key) in enumerate(zip(statistics["envelope_a"].values, statistics["envelope_b"].values,
                                         statistics["envelope"].values)):
        style = styles[e % len(styles)]
        ax.plot(line, line + a + bb * line, color="grey", ls=style, lw=1, label=f"±({key}τ)")
        ax.plot(line, line - a - bb * line, color="grey", ls=style, lw=1)
    ax.set_xlim(0, top)
    ax.set_ylim(0, top)
    ax.set_xlabel(f"ground AOT at {quantity} nm")
    ax.set_ylabel(f"satellite AOT at {quantity} nm")
    q = [str(v) for v in statistics["quantity"].values]
    if quantity in q:
        i = q.index(quantity)
        n = int(statistics["n"].values[0, i])
        within = ", ".join(f"{k}: {100 * v:.0f}%" for k, v in zip(statistics["envelope"].values,
                                                                   statistics["within"].values[0, i])
                           if np.isfinite(v))
        ax.set_title(f"N={n}  bias={statistics['bias'].values[0, i]:.3f}  RMSE={statistics['rmse'].values[0, i]:.3f}"
                     f"  R={statistics['r'].values[0, i]:.2f}\nwithin {within}", fontsize=9)
    ax.legend(loc="upper left", fontsize=8)
    return fig


def time_series(matchups, station: str, quantity: str = REFERENCE):
    """The ground's and the satellite's values at a band of one station's
    match-ups against time."""
    b = _band_index(matchups, quantity)
    rows = np.asarray([str(s) == station for s in matchups["station"].values], dtype=bool)
    times = np.asarray(matchups["time"].values)[rows]
    order = np.argsort(times)
    fig = _figure((8.0, 3.5))
    ax = fig.add_subplot()
    for name, label, marker in (("ground_aot", "ground", "o"), ("satellite_aot", "satellite", "s")):
        values = np.asarray(matchups[name].values)[rows][:, b]
        ax.plot(times[order], values[order], marker=marker, ms=4, lw=0.8, label=label)
    ax.set_ylabel(f"AOT at {quantity} nm")
    ax.set_title(station, fontsize=10)
    ax.legend(fontsize=8)
    ax.tick_params(axis="x", labelrotation=30)
    return fig


def bias_map(matchups, statistics, quantity: str = REFERENCE):
    """The stations and ships (the mean position of their match-ups),
    coloured by the bias of their match-ups at a band."""
    groups = [str(g) for g in statistics["group"].values][1:]
    q = [str(v) for v in statistics["quantity"].values]
    fig = _figure((8.0, 4.5))
    ax = fig.add_subplot()
    stations = np.asarray([str(s) for s in matchups["station"].values], dtype=object)
    lat = np.asarray(matchups["latitude"].values, dtype=np.float64)
    lon = np.asarray(matchups["longitude"].values, dtype=np.float64)
    where = [(float(np.mean(lon[stations == g])), float(np.mean(lat[stations == g]))) for g in groups]
    bias = (np.asarray(statistics["bias"].values[1:, q.index(quantity)], dtype=np.float64)
            if quantity in q else np.full(len(groups), np.nan))
    if groups:
        limit = max(0.01, float(np.nanmax(np.abs(bias))) if np.isfinite(bias).any() else 0.01)
        points = ax.scatter([w[0] for w in where], [w[1] for w in where], c=bias, cmap="RdBu_r", vmin=-limit,
                            vmax=limit, s=40, edgecolors="black", linewidths=0.5)
        fig.colorbar(points, ax=ax, label=f"bias at {quantity} nm (satellite - ground)")
    ax.set_xlim(-180, 180)
    ax.set_ylim(-90, 90)
    ax.set_xlabel("longitude (degrees east)")
    ax.set_ylabel("latitude (degrees north)")
    ax.set_aspect("equal")
    return fig
