"""The quicklook's panels hold the product's data."""

import numpy as np
import pytest

from ocean_retrieval import granule, plot


@pytest.fixture(scope="module")
def product(tables):
    return granule.product_dataset(granule.make_demo_granule(tables, 24, 30, seed=3), tables, threads=2).load()


def by_gid(fig, gid):
    found = fig.findobj(lambda artist: artist.get_gid() == gid)
    assert found, gid
    return found


def test_quicklook_panels_show_the_product(product, tmp_path):
    fig = plot.quicklook(product)
    aot = np.asarray(by_gid(fig, "aot_550")[0].get_array())
    assert np.array_equal(aot, product["aot"].values[1], equal_nan=True)

    values, meanings = plot._codes(product)
    index = np.ma.filled(by_gid(fig, "error_code")[0].get_array(), -1)
    assert np.array_equal(np.asarray(values)[index], product["error_code"].values)
    legend = [t.get_text() for t in fig.axes[1].get_legend().get_texts()]
    present = sorted(set(product["error_code"].values.ravel().tolist()))
    assert [int(t.split(":")[0]) for t in legend] == present
    assert all(meanings[values.index(int(t.split(":")[0]))].replace("_", " ") in t for t in legend)

    aot550 = product["aot"].values[1]
    heights = [p.get_height() for p in by_gid(fig, "aot_550_histogram")]
    assert sum(heights) == np.isfinite(aot550).sum()
    fmf = product["fine_mode_fraction_550"].values
    counts, _ = np.histogram(fmf[np.isfinite(fmf)], bins=50, range=(0.0, 1.0))
    assert [p.get_height() for p in by_gid(fig, "fmf_histogram")] == counts.tolist()

    pixels = plot.sample_pixels(product)
    assert len(pixels) == 4
    assert np.all(product["retrieval_performed"].values.ravel()[pixels] == 1)
    for p in pixels:
        measured = by_gid(fig, f"measured_{p}")[0]
        modelled = by_gid(fig, f"modelled_{p}")[0]
        assert np.array_equal(measured.get_xdata(), product["radiation_wavelength"].values)
        assert np.array_equal(measured.get_ydata(), product["reflectance"].values.reshape(7, -1)[:, p])
        assert np.array_equal(modelled.get_ydata(), product["model_reflectance"].values.reshape(7, -1)[:, p])
    fig.savefig(tmp_path / "q.png")
    assert (tmp_path / "q.png").stat().st_size > 10000
