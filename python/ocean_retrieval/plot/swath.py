"""Pictures of a granule product: its panels and its quicklook."""

import numpy as np

from .. import _schema
from .._bands import BAND_550
from .._codes import ERROR_CODES, CodeCounts, codes_of

DIMENSIONLESS = "dimensionless"


def value_label(name: str) -> str:
    """The label of a product variable's values in the pictures: its
    ``plot_label`` in the table and its units (``ocean_retrieval._schema``)."""
    variable = _schema.PRODUCT[name].product
    units = variable.attrs.units
    return f"{variable.plot_label} ({DIMENSIONLESS if units == '1' else units})"


AOT_LABEL = value_label("aot")
FMF_LABEL = value_label("fine_mode_fraction_550")

#: A retrieved good fit (code 0).
GOOD_FIT_COLOUR = "#3a7dbf"
#: Pixels that were not retrieved, by code: greys.
NOT_RETRIEVED_GREYS = {0: "#d9d9d9", 3: "#f0f0f0", 10: "#bdbdbd", 12: "#a3a3a3", 14: "#8a8a8a", 20: "#707070",
                       -6: "#4d4d4d"}
#: Retrieved pixels whose result is flagged, by code: warm colours.
FLAGGED_WARMS = {8: "#fdae61", 9: "#f46d43", -8: "#d73027", -9: "#a50026", 12: "#fee08b", 14: "#e08214"}
OTHER_GREY, OTHER_WARM = "#969696", "#b2182b"


def _image(values):
    """A 2-D array for imshow: a swath as it is, a list of pixels as one row."""
    values = np.asarray(values)
    if values.ndim == 1:
        return values[np.newaxis, :]
    if values.ndim > 2:
        return values.reshape(values.shape[0], -1)
    return values


def _flag_values(var):
    """A flag variable's values as integers; missing ones (NaN, as xarray
    decodes a fill value) become a value outside every flag table."""
    values = np.asarray(var.values)
    if values.dtype.kind == "f":
        values = np.where(np.isnan(values), np.iinfo(np.int16).min, values)
    return values.astype(np.int16)


def _codes(product):
    return codes_of(product["error_code"])


def _geolocation(product):
    """(latitude, longitude) as images of the pixel grid, or None when the
    product has no 2-D latitude and longitude on its pixels."""
    shape = _image(product["error_code"].values).shape
    try:
        lat = np.asarray(product["latitude"].values, dtype=np.float64)
        lon = np.asarray(product["longitude"].values, dtype=np.float64)
    except KeyError:
        return None
    if lat.shape != shape or lon.shape != shape:
        return None
    return lat, lon


def _origin(product):
    """Image origin putting north up: "lower" when the latitudes grow along the rows."""
    located = _geolocation(product)
    if located is None or located[0].shape[0] < 2:
        return "upper"
    rows = np.nanmean(located[0], axis=1)
    return "lower" if np.isfinite(rows[[0, -1]]).all() and rows[-1] > rows[0] else "upper"


def _degrees(value, positive, negative):
    return f"{abs(value):g}°{positive if value >= 0 else negative}"


def _contour_levels(values, count=5):
    finite = values[np.isfinite(values)]
    if finite.size == 0 or finite.min() == finite.max():
        return np.array([])
    from matplotlib.ticker import MaxNLocator
    levels = MaxNLocator(count).tick_values(finite.min(), finite.max())
    return levels[(levels > finite.min()) & (levels < finite.max())]


def geolocation_lines(product, ax):
    """Labelled contour lines of the latitudes and longitudes over the pixel
    grid of a map panel (none for a product without 2-D geolocation).
    Returns the (latitude, longitude) contour sets, or None."""
    located = _geolocation(product)
    if located is None:
        return None
    sets = []
    for values, name, (positive, negative) in zip(located, ("latitude", "longitude"), ("NS", "EW")):
        levels = _contour_levels(values)
        if levels.size == 0:
            sets.append(None)
            continue
        lines = ax.contour(values, levels=levels, colors="0.15", linewidths=0.6,
                           linestyles="dashed" if name == "longitude" else "solid")
        for label in ax.clabel(lines, fmt=lambda v, p=positive, n=negative: _degrees(v, p, n), fontsize="xx-small"):
            label.set_gid(f"{name}_label")
        sets.append(lines)
    ax.set_xlabel("pixel (latitude —, longitude - - -)", fontsize="x-small")
    return tuple(sets)


def absent(ax, names, title):
    """The panel of a picture of variables the product lacks (one written
    with a subset of its variables): its title and the names, no axes."""
    ax.set_axis_off()
    ax.set_title(title)
    return ax.text(0.5, 0.5, f"not in the product: {', '.join(names)}", ha="center", va="center",
                   transform=ax.transAxes, gid="not_in_product")


def _value_map(product, ax, values, *, cmap, vmin, vmax, gid, title, label):
    """One field of the product on its pixels, with its colour bar and the
    latitude and longitude lines."""
    im = ax.imshow(values, cmap=cmap, vmin=vmin, vmax=vmax, interpolation="nearest", aspect="auto",
                   origin=_origin(product))
    im.set_gid(gid)
    ax.set_title(title)
    bar = ax.figure.colorbar(im, ax=ax, shrink=0.8)
    bar.set_label(label, fontsize="x-small")
    geolocation_lines(product, ax)
    return im


def _upper(values, vmax):
    """The colour scale's top: vmax, else the 99th percentile of the finite
    values (1 where there are none)."""
    if vmax is not None:
        return vmax
    finite = values[np.isfinite(values)]
    return float(np.percentile(finite, 99)) if finite.size else 1.0


def aot_map(product, ax, *, vmax=None):
    """Map of the 0.55 µm optical thickness (missing where not retrieved),
    with its colour bar and the latitude and longitude lines."""
    aot = _image(product["aot"].isel(band=BAND_550).values)
    return _value_map(product, ax, aot, cmap="viridis", vmin=0.0, vmax=max(_upper(aot, vmax), 1e-3), gid="aot_550",
                      title="aerosol optical thickness, 0.55 µm", label=AOT_LABEL)


def uncertainty_map(product, ax, *, vmax=None):
    """Map of the noise ensemble's uncertainty of the 0.55 µm optical
    thickness (a product made with an ensemble), missing where fewer than
    two members were counted."""
    unc = _image(product["aot_uncertainty"].isel(band=BAND_550).values)
    members = product.attrs.get("ensemble_members")
    return _value_map(product, ax, unc, cmap="magma", vmin=0.0, vmax=max(_upper(unc, vmax), 1e-4),
                      gid="aot_550_uncertainty",
                      title="uncertainty of the optical thickness, 0.55 µm" + (f" ({members} members)" if members else ""),
                      label=value_label("aot_uncertainty"))


def pair_agreement_map(product, ax):
    """Map of the share of the ensemble members whose best mode pair is the
    pixel's own."""
    return _value_map(product, ax, _image(product["pair_agreement"].values), cmap="cividis", vmin=0.0, vmax=1.0,
                      gid="pair_agreement", title="ensemble members with the pixel's mode pair",
                      label=value_label("pair_agreement"))


def code_classes(product):
    """The (code, retrieved) pairs present in the product, in the code
    table's order with the unretrieved pixels of a code first, and the
    class index of every pixel (an image of the pixel grid)."""
    codes = _image(_flag_values(product["error_code"]))
    performed = _image(product["retrieval_performed"].values) == 1
    classes = []
    index = np.full(codes.shape, -1, dtype=np.int16)
    for code, _ in ERROR_CODES:
        for retrieved in (False, True):
            where = (codes == code) & (performed == retrieved)
            if where.any():
                index[where] = len(classes)
                classes.append((code, retrieved))
    return classes, index


def class_colour(code, retrieved):
    """Calm for a retrieved good fit, greys for codes not retrieved, warm
    colours for retrieved results with a flag."""
    if not retrieved:
        return NOT_RETRIEVED_GREYS.get(code, OTHER_GREY)
    if code == 0:
        return GOOD_FIT_COLOUR
    return FLAGGED_WARMS.get(code, OTHER_WARM)


def class_label(code, retrieved, meaning):
    """The legend text of a class: the code, its meaning, whether retrieved."""
    if code == 0:
        meaning = "good fit" if retrieved else "not processed (glint gate or missing band)"
    else:
        meaning = meaning.replace("_", " ")
    return f"{code}: {meaning} ({'retrieved' if retrieved else 'not retrieved'})"


def code_map(product, ax, *, legend_ax=None):
    """Map of the error codes, one colour per code and retrieval, with a
    legend of meanings that says which pixels were retrieved: right of the
    map, or in the lower left of legend_ax."""
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch
    values, meanings = _codes(product)
    classes, index = code_classes(product)
    colours = [class_colour(code, retrieved) for code, retrieved in classes] or ["white"]
    im = ax.imshow(np.ma.masked_less(index, 0), cmap=ListedColormap(colours),
                   norm=BoundaryNorm(np.arange(len(colours) + 1) - 0.5, len(colours)), interpolation="nearest",
                   aspect="auto", origin=_origin(product))
    im.set_gid("error_code")
    handles = [Patch(facecolor=class_colour(code, retrieved), edgecolor="0.3", linewidth=0.3,
                     label=class_label(code, retrieved, meanings[values.index(code)]))
               for code, retrieved in classes]
    if legend_ax is None:
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="x-small", frameon=False)
    else:
        legend_ax.legend(handles=handles, loc="lower left", bbox_to_anchor=(0.0, 0.0), fontsize="x-small",
                         title="error code", title_fontsize="x-small", frameon=False)
    ax.set_title("error code")
    geolocation_lines(product, ax)
    return im


def histograms(product, ax_aot, ax_fmf, *, bins=50):
    """Histograms of the 0.55 µm optical thickness and the fine-mode
    fraction of the retrieved pixels (finite values; the -999 markers of
    the fraction left out). Empty histograms for a product with nothing
    retrieved; a note in place of the histogram of a variable the product
    lacks (its values then empty)."""
    aot = fmf = np.array([], dtype=np.float32)
    if "aot" in product:
        aot = np.asarray(product["aot"].isel(band=BAND_550).values).ravel()
        aot = aot[np.isfinite(aot)]
        ax_aot.hist(aot, bins=bins, range=None if aot.size else (0.0, 1.0), color=GOOD_FIT_COLOUR,
                    gid="aot_550_histogram")
        ax_aot.set_title("optical thickness, 0.55 µm")
        ax_aot.set_xlabel(AOT_LABEL, fontsize="x-small")
        ax_aot.set_ylabel("pixels")
    else:
        absent(ax_aot, ["aot"], "optical thickness, 0.55 µm")
    if "fine_mode_fraction_550" in product:
        fmf = np.asarray(product["fine_mode_fraction_550"].values).ravel()
        fmf = fmf[np.isfinite(fmf) & (fmf >= 0.0) & (fmf <= 1.0)]
        ax_fmf.hist(fmf, bins=bins, range=(0.0, 1.0), color="#5aae61", gid="fmf_histogram")
        ax_fmf.set_title("fine-mode fraction, 0.55 µm")
        ax_fmf.set_xlabel(FMF_LABEL, fontsize="x-small")
        ax_fmf.set_ylabel("pixels")
    else:
        absent(ax_fmf, ["fine_mode_fraction_550"], "fine-mode fraction, 0.55 µm")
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
    import xarray as xr
    dims = [d for d in var.dims if d != "band"]
    where = np.unravel_index(np.asarray(pixels, dtype=np.int64), [var.sizes[d] for d in dims])
    picked = var.isel({d: xr.DataArray(w, dims="pixel") for d, w in zip(dims, where)})
    return np.asarray(picked.transpose("pixel", "band").values).reshape(len(pixels), -1)


def band_wavelengths(product):
    """The bands' wavelengths (nm) of a product: its ``band`` coordinate, or
    the ``radiation_wavelength`` along ``band`` of products written before
    it (and of ``retrieve_dataset``'s results)."""
    along = [(name, var) for name, var in product.variables.items() if var.dims == ("band",)]
    for name, var in along:
        if var.attrs.get("standard_name") == "radiation_wavelength":
            return np.asarray(var.values)
    for name, var in along:
        if name == "radiation_wavelength":
            return np.asarray(var.values)
    raise KeyError("the product has no wavelengths along 'band' (a band or radiation_wavelength coordinate)")


def spectra(product, ax, pixels=None):
    """Measured (points) and modelled (lines) spectra of a few retrieved
    pixels (flat indices; default: sample_pixels), those of them the
    product has; a note when there is no pixel, or neither."""
    from matplotlib.ticker import NullFormatter
    kinds = [kind for kind in (("reflectance", "o", "measured", "measured"),
                               ("model_reflectance", "-", "modelled", "model")) if kind[0] in product]
    if not kinds:
        absent(ax, ["reflectance", "model_reflectance"], "measured and modelled spectra")
        return np.array([], dtype=np.int64)
    pixels = sample_pixels(product) if pixels is None else np.asarray(pixels, dtype=np.int64)
    wavelengths = band_wavelengths(product)
    if len(pixels):
        spectra_of = [_pixel_spectra(product[kind[0]], pixels) for kind in kinds]
        for k, p in enumerate(pixels):
            for values, (_, style, what, label) in zip(spectra_of, kinds):
                ax.plot(wavelengths, values[k], style, color=f"C{k % 10}", gid=f"{what}_{p}",
                        label=f"pixel {p} {label}")
        ax.legend(fontsize="xx-small", frameon=False)
    else:
        ax.text(0.5, 0.5, "no retrieved pixel: no spectra to show", ha="center", va="center",
                transform=ax.transAxes, gid="no_spectra")
    ax.set_xscale("log")
    ax.set_xlim(wavelengths.min() * 0.9, wavelengths.max() * 1.1)
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_xticks(wavelengths)
    ax.set_xticklabels([f"{w:g}" for w in wavelengths], fontsize="x-small")
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel(value_label(kinds[0][0]))
    ax.set_title(" and ".join(kind[2] for kind in kinds) + " spectra")
    return pixels


def summary_lines(product):
    """The run's summary as lines of text: pixels, retrieved share, the
    count of each code, the table set's short hash, the dates."""
    counts = CodeCounts.of(product["error_code"].values, product["retrieval_performed"].values)
    share = 100.0 * counts.retrieved / counts.pixels if counts.pixels else 0.0
    lines = [f"pixels: {counts.pixels}", f"retrieved: {counts.retrieved} ({share:.1f} %)", "pixels by code:"]
    cells = [f"{code:>3}: {counts.count(code):<8}" for code, _ in ERROR_CODES]
    lines += ["  " + "".join(cells[i:i + 4]).rstrip() for i in range(0, len(cells), 4)]
    if "pixel_screening" in product:
        lines += screening_lines(product)
    tables = product.attrs.get("lookup_tables_sha256")
    lines.append(f"tables: {tables[:12]}" if tables else "tables: not recorded")
    if "time_coverage_start" in product.attrs:
        lines.append(f"observed: {product.attrs['time_coverage_start']}")
    lines.append(f"made: {product.attrs.get('date_created', 'not recorded')}")
    return lines


#: The classes of the mask panel, in precedence (a pixel shows the first of
#: its reasons): (bits, label, colour).
SCREENING_CLASSES = ((1, "land", "#8c6d46"), (2, "coast", "#d2b48c"), (4 | 8 | 16, "cloud", "#f2f2f2"),
                     (32, "next to a cloud", "#a9a9a9"))
KEPT_COLOUR = "#3a75c4"


def _screening_flags(product):
    """pixel_screening as integers (0 where a reader decoded the fill to NaN)."""
    values = np.asarray(product["pixel_screening"].values)
    if values.dtype.kind == "f":
        values = np.where(np.isfinite(values), values, 0)
    return values.astype(np.int64)


def screening_lines(product):
    """The screened-out pixels as lines of the summary: all, and by reason."""
    flags = _screening_flags(product)
    lines = [f"screened out: {int(np.count_nonzero(flags))}"]
    words = str(product["pixel_screening"].attrs.get("flag_meanings", "")).split()
    masks = [int(m) for m in np.asarray(product["pixel_screening"].attrs.get("flag_masks", [])).ravel()]
    cells = [f"{word}: {int(np.count_nonzero(flags & mask))}" for word, mask in zip(words, masks)]
    lines += ["  " + ", ".join(cells[i:i + 2]) for i in range(0, len(cells), 2)]
    return lines


def screening_map(product, ax):
    """Map of the pixels left out of the retrieval, by their first reason
    (SCREENING_CLASSES), and those kept."""
    from matplotlib.colors import BoundaryNorm, ListedColormap
    from matplotlib.patches import Patch
    flags = _screening_flags(product)
    index = np.zeros(flags.shape, dtype=np.int64)
    for k, (bits, _, _) in reversed(list(enumerate(SCREENING_CLASSES, start=1))):
        index = np.where(flags & bits, k, index)
    colours = [KEPT_COLOUR] + [c for _, _, c in SCREENING_CLASSES]
    im = ax.imshow(index, cmap=ListedColormap(colours), norm=BoundaryNorm(np.arange(len(colours) + 1) - 0.5,
                                                                          len(colours)),
                   interpolation="nearest", aspect="auto", origin=_origin(product))
    im.set_gid("pixel_screening")
    labels = ["kept"] + [label for _, label, _ in SCREENING_CLASSES]
    ax.legend(handles=[Patch(facecolor=c, edgecolor="0.3", linewidth=0.3, label=f"{label}: "
                             f"{int(np.count_nonzero(index == k))}")
                       for k, (c, label) in enumerate(zip(colours, labels))],
              loc="upper right", fontsize="x-small", frameon=True)
    ax.set_title("screening mask")
    geolocation_lines(product, ax)
    return im


def summary(product, ax):
    """The run's summary (summary_lines) as text in a panel without axes."""
    ax.set_axis_off()
    text = ax.text(0.02, 0.98, "\n".join(summary_lines(product)), ha="left", va="top", family="monospace",
                   fontsize="small", transform=ax.transAxes, gid="summary")
    ax.set_title("summary")
    return text


def quicklook(product, *, title=None):
    """One figure: the 0.55 µm thickness map, the code map, the summary with
    the code map's legend, histograms of thickness and fine-mode fraction, the spectra
    of a few retrieved pixels; for a product with a noise ensemble also the
    maps of the 0.55 µm uncertainty and of the pair agreement, and for a
    screened product the map of the pixels screened out. A panel of
    variables a product lacks (written with some of its variables) says
    which. Returns a ``matplotlib.figure.Figure`` on the Agg canvas
    (``fig.savefig(path)`` writes it)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    with_ensemble = "aot_uncertainty" in product or "pair_agreement" in product
    screened = "pixel_screening" in product
    columns = 3 + with_ensemble + screened
    fig = Figure(figsize=(5 * columns, 9.5), dpi=100)
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(2, columns, left=0.04, right=0.98, top=0.91, bottom=0.07, wspace=0.3, hspace=0.3)
    ax_aot = fig.add_subplot(grid[0, 0])
    ax_code = fig.add_subplot(grid[0, 1])
    ax_summary = fig.add_subplot(grid[0, 2])
    ax_h1 = fig.add_subplot(grid[1, 0])
    ax_h2 = fig.add_subplot(grid[1, 1])
    ax_spec = fig.add_subplot(grid[1, 2])
    _panel(product, "aot", aot_map, ax_aot, "aerosol optical thickness, 0.55 µm")
    code_map(product, ax_code, legend_ax=ax_summary)
    summary(product, ax_summary)
    histograms(product, ax_h1, ax_h2)
    spectra(product, ax_spec)
    if with_ensemble:
        _panel(product, "aot_uncertainty", uncertainty_map, fig.add_subplot(grid[0, 3]),
               "uncertainty of the optical thickness, 0.55 µm")
        _panel(product, "pair_agreement", pair_agreement_map, fig.add_subplot(grid[1, 3]),
               "ensemble members with the pixel's mode pair")
    if screened:
        screening_map(product, fig.add_subplot(grid[0, columns - 1]))
    fig.suptitle(title or product.attrs.get("title", "granule product"), fontsize="medium")
    return fig


def _panel(product, name, draw, ax, title):
    """draw(product, ax), or the note that the product lacks name."""
    return draw(product, ax) if name in product else absent(ax, [name], title)
