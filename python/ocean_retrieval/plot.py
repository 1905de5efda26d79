"""Pictures of a granule product (matplotlib, for notebooks and quicklooks).

Every panel is a function of a result Dataset (as ``granule.product_dataset``
returns it or as a written product opens) and an Axes:

    from ocean_retrieval import plot
    plot.aot_map(product, ax)            # 0.55 µm optical thickness
    plot.code_map(product, ax)           # error codes, legend of meanings
    plot.histograms(product, ax1, ax2)   # thickness and fine-mode fraction
    plot.spectra(product, ax)            # measured and modelled spectra
    fig = plot.quicklook(product)        # all of them in one figure
"""

import numpy as np

from ._bands import BAND_550
from ._codes import codes_of


def _pyplot():
    import matplotlib
    if matplotlib.get_backend().lower() not in ("agg", "module://matplotlib_inline.backend_inline"):
        try:
            matplotlib.use("Agg")
        except Exception:
            pass
    import matplotlib.pyplot as plt
    return plt


def _image(values):
    """A 2-D array for imshow: a swath as it is, a list of pixels as one row."""
    values = np.asarray(values)
    if values.ndim == 1:
        return values[np.newaxis, :]
    if values.ndim > 2:
        return values.reshape(values.shape[0], -1)
    return values


def _codes(product):
    return codes_of(product["error_code"])


def aot_map(product, ax, *, vmax=None):
    """Map of the 0.55 µm optical thickness (missing where not retrieved)."""
    aot = _image(product["aot"].isel(band=BAND_550).values)
    finite = aot[np.isfinite(aot)]
    vmax = vmax if vmax is not None else (float(np.percentile(finite, 99)) if finite.size else 1.0)
    im = ax.imshow(aot, cmap="viridis", vmin=0.0, vmax=max(vmax, 1e-3), interpolation="nearest", aspect="auto")
    im.set_gid("aot_550")
    ax.set_title("aerosol optical thickness 0.55 µm")
    ax.figure.colorbar(im, ax=ax, shrink=0.8)
    return im


def code_map(product, ax):
    """Map of the error codes, one colour per code, with a legend of meanings."""
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch
    plt = _pyplot()
    values, meanings = _codes(product)
    codes = _image(product["error_code"].values).astype(np.int16)
    index = np.full(codes.shape, -1, dtype=np.int16)
    for i, v in enumerate(values):
        index[codes == v] = i
    colours = plt.get_cmap("tab20")(np.linspace(0, 1, len(values)))
    im = ax.imshow(np.ma.masked_less(index, 0), cmap=ListedColormap(colours),
                   norm=BoundaryNorm(np.arange(len(values) + 1) - 0.5, len(values)), interpolation="nearest",
                   aspect="auto")
    im.set_gid("error_code")
    present = [i for i, v in enumerate(values) if np.any(codes == v)]
    ax.legend(handles=[Patch(color=colours[i], label=f"{values[i]}: {meanings[i].replace('_', ' ')}")
                       for i in present], loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="x-small",
              frameon=False)
    ax.set_title("error code")
    return im


def histograms(product, ax_aot, ax_fmf, *, bins=50):
    """Histograms of the 0.55 µm optical thickness and the fine-mode
    fraction of the retrieved pixels (finite values; the -999 markers of
    the fraction left out)."""
    aot = np.asarray(product["aot"].isel(band=BAND_550).values).ravel()
    aot = aot[np.isfinite(aot)]
    fmf = np.asarray(product["fine_mode_fraction_550"].values).ravel()
    fmf = fmf[np.isfinite(fmf) & (fmf >= 0.0) & (fmf <= 1.0)]
    ax_aot.hist(aot, bins=bins, color="tab:blue", gid="aot_550_histogram")
    ax_aot.set_title("optical thickness 0.55 µm")
    ax_aot.set_xlabel("aot")
    ax_aot.set_ylabel("pixels")
    ax_fmf.hist(fmf, bins=bins, range=(0.0, 1.0), color="tab:orange", gid="fmf_histogram")
    ax_fmf.set_title("fine-mode fraction 0.55 µm")
    ax_fmf.set_xlabel("fraction")
    return aot, fmf


def sample_pixels(product, count=4):
    """Flat indices of up to count retrieved pixels spread over the granule."""
    retrieved = np.flatnonzero(np.asarray(product["retrieval_performed"].values).ravel() == 1)
    if retrieved.size == 0:
        return retrieved
    picks = np.linspace(0, retrieved.size - 1, min(count, retrieved.size)).round().astype(np.int64)
    return retrieved[np.unique(picks)]


def _pixel_spectra(var, pixels):
    """The spectra (len(pixels), bands) of a banded variable at flat pixel
    indices, reading only those pixels."""
    dims = [d for d in var.dims if d != "band"]
    where = np.unravel_index(np.asarray(pixels, dtype=np.int64), [var.sizes[d] for d in dims])
    import xarray as xr
    picked = var.isel({d: xr.DataArray(w, dims="pixel") for d, w in zip(dims, where)})
    return np.asarray(picked.transpose("pixel", "band").values).reshape(len(pixels), -1)


def spectra(product, ax, pixels=None):
    """Measured (points) and modelled (lines) spectra of a few retrieved
    pixels (flat indices; default: sample_pixels)."""
    pixels = sample_pixels(product) if pixels is None else np.asarray(pixels)
    wavelengths = np.asarray(product["radiation_wavelength"].values)
    measured, modelled = (_pixel_spectra(product[name], pixels) for name in ("reflectance", "model_reflectance"))
    for k, p in enumerate(pixels):
        colour = f"C{k % 10}"
        ax.plot(wavelengths, measured[k], "o", color=colour, gid=f"measured_{p}", label=f"pixel {p} measured")
        ax.plot(wavelengths, modelled[k], "-", color=colour, gid=f"modelled_{p}", label=f"pixel {p} model")
    from matplotlib.ticker import NullFormatter
    ax.set_xscale("log")
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xticks(wavelengths)
    ax.set_xticklabels([f"{w:g}" for w in wavelengths], fontsize="x-small")
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel("reflectance")
    ax.set_title("measured and modelled spectra")
    if len(pixels):
        ax.legend(fontsize="xx-small", frameon=False)
    return pixels


def quicklook(product, *, title=None):
    """One figure: the 0.55 µm thickness map, the code map with its legend,
    histograms of thickness and fine-mode fraction, the spectra of a few
    retrieved pixels. Returns the Figure (Agg backend)."""
    plt = _pyplot()
    fig = plt.figure(figsize=(14, 9), dpi=100)
    grid = fig.add_gridspec(2, 3, width_ratios=(1, 1, 1))
    ax_aot = fig.add_subplot(grid[0, 0])
    ax_code = fig.add_subplot(grid[0, 1])
    ax_h1 = fig.add_subplot(grid[1, 0])
    ax_h2 = fig.add_subplot(grid[1, 1])
    ax_spec = fig.add_subplot(grid[1, 2])
    aot_map(product, ax_aot)
    code_map(product, ax_code)
    histograms(product, ax_h1, ax_h2)
    spectra(product, ax_spec)
    fig.suptitle(title or product.attrs.get("title", "granule product"), fontsize="medium")
    fig.subplots_adjust(left=0.05, right=0.97, wspace=0.45, hspace=0.3)
    return fig
