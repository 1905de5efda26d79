"""Pictures of a gridded product (matplotlib, without pyplot: the caller's
backend and global state are left alone).

    from ocean_retrieval import plot
    fig = plot.grid_quicklook(grid)      # a matplotlib Figure
    fig.savefig("grid_quicklook.png")
    plot.cell_map(grid, "aot_mean", ax)  # one panel on the caller's Axes
"""

import numpy as np

from .._bands import dataset_wavelengths_nm, nearest_band

#: The band nearest a wavelength, by the ``band`` coordinate (or the
#: ``radiation_wavelength`` of grids written before it).
band_index = nearest_band


def wavelengths(grid):
    """The wavelength of each band of a grid, nm (float64)."""
    return dataset_wavelengths_nm(grid)


def _edges(grid, name):
    bounds = np.asarray(grid[f"{name}_bnds"].values, dtype=np.float64)
    return np.append(bounds[:, 0], bounds[-1, 1])


def _lon_label(value, _position=None):
    lon = (value + 180.0) % 360.0 - 180.0
    if abs(lon) < 1e-9 or abs(abs(lon) - 180.0) < 1e-9:
        return f"{abs(lon):g}°"
    return f"{abs(lon):g}°{'E' if lon > 0 else 'W'}"


def _lat_label(value, _position=None):
    if abs(value) < 1e-9:
        return "0°"
    return f"{abs(value):g}°{'N' if value > 0 else 'S'}"


def _field(grid, name, nm):
    var = grid[name]
    if "band" in var.dims:
        var = var.isel(band=band_index(grid, nm))
    if "time" in var.dims:
        var = var.isel(time=0)
    return np.asarray(var.transpose("lat", "lon").values)


def cell_map(grid, name, ax, *, nm=550.0, vmin=None, vmax=None, label=None):
    """Draws one statistic of the grid on latitude-longitude axes.

    Parameters
    ----------
    grid : xarray.Dataset
        A gridded product.
    name : str
        A variable on (lat, lon) or (band, lat, lon) (then the band nearest nm).
    ax : matplotlib.axes.Axes
    vmin, vmax : float, optional
        Colour limits (default 0 to the 99th percentile of the finite cells).
    label : str, optional
        Colour bar label (default the long name and units).

    Returns
    -------
    matplotlib.collections.QuadMesh
    """
    from matplotlib.ticker import FuncFormatter
    values = _field(grid, name, nm)
    if values.dtype.kind in "iu":
        values = np.ma.masked_equal(values, 0)
    else:
        values = np.ma.masked_invalid(values)
    shown = values.compressed()
    if vmin is None:
        vmin = 0.0
    if vmax is None:
        vmax = float(np.percentile(shown, 99)) if shown.size else 1.0
    mesh = ax.pcolormesh(_edges(grid, "lon"), _edges(grid, "lat"), values, shading="flat",
                         cmap="magma" if name.endswith("_count") else "viridis",
                         vmin=vmin, vmax=max(vmax, vmin + 1e-3))
    mesh.set_gid(name)
    ax.set_facecolor("0.9")  # cells without data
    lon, lat = _edges(grid, "lon"), _edges(grid, "lat")
    ax.set_xlim(lon[0], lon[-1])
    ax.set_ylim(lat[0], lat[-1])
    ax.set_aspect("equal" if (lon[-1] - lon[0]) <= 4 * (lat[-1] - lat[0]) else "auto")
    ax.xaxis.set_major_formatter(FuncFormatter(_lon_label))
    ax.yaxis.set_major_formatter(FuncFormatter(_lat_label))
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    if label is None:
        units = grid[name].attrs.get("units", "")
        label = grid[name].attrs.get("long_name", name) + ("" if units in ("", "1") else f" ({units})")
    ax.figure.colorbar(mesh, ax=ax, shrink=0.8, label=label)
    return mesh


def _summary(grid, ax):
    count = np.asarray(grid["aot_count"].isel(band=band_index(grid)).values)
    attrs = grid.attrs
    lines = [
        f"{int(attrs.get('input_product_count', 0))} products, {int(count.sum()):,} pixels counted at 0.55 µm",
        f"{int((count > 0).sum()):,} of {count.size:,} cells with data",
        f"resolution {attrs.get('grid_resolution', '?')}, quality level at least "
        f"{attrs.get('minimum_quality_level', '?')}",
        f"latitude {attrs.get('geospatial_lat_min', '?'):g} to {attrs.get('geospatial_lat_max', '?'):g}, "
        f"longitude {attrs.get('geospatial_lon_min', '?'):g} to {attrs.get('geospatial_lon_max', '?'):g}",
    ]
    if "time_coverage_start" in attrs:
        lines.append(f"{attrs['time_coverage_start']} to {attrs['time_coverage_end']}")
    ax.axis("off")
    ax.text(0.0, 1.0, "\n".join(lines), va="top", ha="left", transform=ax.transAxes, fontsize="small")
    ax.set_title("summary")


def grid_quicklook(grid, *, nm=550.0):
    """The quicklook of a gridded product: the mean optical thickness at the
    band nearest nm beside its quality-weighted mean (one colour scale), the
    pixels counted per cell, and a summary.

    Returns
    -------
    matplotlib.figure.Figure
        With an Agg canvas (``fig.savefig`` works; pyplot is not used).
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    fig = Figure(figsize=(13, 8), dpi=100, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(2, 2)
    k = band_index(grid, nm)
    wavelength = wavelengths(grid)[k] / 1000.0
    mean = _field(grid, "aot_mean", nm)
    finite = mean[np.isfinite(mean)]
    vmax = float(np.percentile(finite, 99)) if finite.size else 1.0
    cell_map(grid, "aot_mean", axes[0, 0], nm=nm, vmax=vmax, label="optical thickness")
    axes[0, 0].set_title(f"mean aerosol optical thickness {wavelength:g} µm")
    cell_map(grid, "aot_qa_mean", axes[0, 1], nm=nm, vmax=vmax, label="optical thickness")
    axes[0, 1].set_title(f"quality-weighted mean {wavelength:g} µm")
    count = _field(grid, "aot_count", nm)
    cell_map(grid, "aot_count", axes[1, 0], nm=nm, vmin=0.0, vmax=float(count.max()) if count.size else 1.0,
             label="pixels")
    axes[1, 0].set_title(f"pixels counted per cell ({wavelength:g} µm)")
    _summary(grid, axes[1, 1])
    return fig
