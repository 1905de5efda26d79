"""Pictures of a granule product (matplotlib, for notebooks and quicklooks).

Every panel is a function of a result Dataset (as ``granule.product_dataset``
returns it or as a written product opens) and an Axes:

    from ocean_retrieval import plot
    plot.aot_map(product, ax)            # 0.55 µm optical thickness
    plot.uncertainty_map(product, ax)    # its noise-ensemble uncertainty
    plot.code_map(product, ax)           # error codes, legend of meanings
    plot.histograms(product, ax1, ax2)   # thickness and fine-mode fraction
    plot.spectra(product, ax)            # measured and modelled spectra
    plot.summary(product, ax)            # pixels, codes, tables, dates
    fig = plot.quicklook(product)        # all of them in one figure

and of a gridded product (``ocean-retrieval-grid``):

    fig = plot.grid_quicklook(grid)      # mean, quality-weighted mean, counts
    plot.cell_map(grid, "aot_mean", ax)  # one statistic on latitude-longitude axes

and of a validation against ground photometers (``ocean-retrieval-validate``;
the module is imported only when asked for):

    from ocean_retrieval.plot import validation
    fig = validation.scatter(matchups, statistics, "550")

The package draws on the Axes it is given and makes its own figures with
``matplotlib.figure.Figure`` on the Agg canvas: it never imports pyplot,
never selects a backend and never changes ``matplotlib.rcParams``.
"""

from .grid import band_index, cell_map, grid_quicklook, wavelengths
from .swath import (AOT_LABEL, DIMENSIONLESS, FLAGGED_WARMS, FMF_LABEL, GOOD_FIT_COLOUR, NOT_RETRIEVED_GREYS, absent,
                    aot_map, band_wavelengths, class_colour, class_label, code_classes, code_map, geolocation_lines,
                    histograms, pair_agreement_map, quicklook, sample_pixels, spectra, summary, summary_lines,
                    uncertainty_map)
