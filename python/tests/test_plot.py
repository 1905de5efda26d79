"""The quicklook's panels hold the product's data, in colours and units that
say what they show, without touching the caller's matplotlib."""

import hashlib
import re
import subprocess
import sys

import matplotlib.colors
import matplotlib.text
import numpy as np
import pytest

from ocean_retrieval import _core, granule, plot


@pytest.fixture(scope="module")
def product(tables, tables_dir):
    demo = granule.make_demo_granule(tables, 24, 30, seed=3)
    product = granule.product_dataset(demo, tables, threads=2).load()
    product.attrs.update(granule.global_attributes(tables_dir, "test", "demo.nc", granule.schema.granule_extent(demo)))
    return product


def by_gid(fig, gid):
    found = fig.findobj(lambda artist: artist.get_gid() == gid)
    assert found, gid
    return found


def rgb(colour):
    return np.array(matplotlib.colors.to_rgb(colour))


def texts(fig):
    return [t.get_text() for t in fig.findobj(matplotlib.text.Text)]


def test_quicklook_panels_show_the_product(product, tables_dir, tmp_path):
    fig = plot.quicklook(product)
    aot550 = product["aot"].values[1]
    aot_image = by_gid(fig, "aot_550")[0]
    assert np.array_equal(np.asarray(aot_image.get_array()), aot550, equal_nan=True)
    assert aot_image.origin == "lower"  # the demo's latitudes grow along the rows: north up

    # Code map: every pixel's class is its code and whether it was retrieved.
    codes, performed = product["error_code"].values, product["retrieval_performed"].values == 1
    classes, _ = plot.code_classes(product)
    index = np.ma.filled(by_gid(fig, "error_code")[0].get_array(), -1)
    assert np.array_equal(np.array([c for c, _ in classes])[index], codes)
    assert np.array_equal(np.array([r for _, r in classes])[index], performed)
    assert (0, True) in classes and (-6, False) in classes and (10, False) in classes
    legend = fig.axes[2].get_legend()
    labels = [t.get_text() for t in legend.get_texts()]
    assert len(labels) == len(classes)
    for (code, retrieved), label, patch in zip(classes, labels, legend.get_patches()):
        assert label.startswith(f"{code}: ") and label.endswith("(retrieved)" if retrieved else "(not retrieved)")
        r, g, b = rgb(patch.get_facecolor())
        if not retrieved:
            assert r == g == b, label              # greys
        elif code == 0:
            assert b > r + 0.2 and b > g, label    # a calm blue
        else:
            assert r > b + 0.2, label              # warm
    # Latitude and longitude lines, labelled, over the pixel grid.
    lat, lon = product["latitude"].values, product["longitude"].values
    for name, values, hemisphere in (("latitude", lat, "N"), ("longitude", lon, "W")):
        shown = [t.get_text() for t in by_gid(fig, f"{name}_label")]
        assert all(t.endswith("°" + hemisphere) for t in shown), shown
        degrees = [float(t[:-2]) * (-1 if hemisphere == "W" else 1) for t in shown]
        assert all(values.min() < v < values.max() for v in degrees), (name, degrees)

    heights = [p.get_height() for p in by_gid(fig, "aot_550_histogram")]
    assert sum(heights) == np.isfinite(aot550).sum()
    fmf = product["fine_mode_fraction_550"].values
    counts, _ = np.histogram(fmf[np.isfinite(fmf)], bins=50, range=(0.0, 1.0))
    assert [p.get_height() for p in by_gid(fig, "fmf_histogram")] == counts.tolist()

    pixels = plot.sample_pixels(product)
    assert len(pixels) == 4
    assert np.all(performed.ravel()[pixels])
    for p in pixels:
        measured = by_gid(fig, f"measured_{p}")[0]
        modelled = by_gid(fig, f"modelled_{p}")[0]
        assert np.array_equal(measured.get_xdata(), product["band"].values)
        assert np.array_equal(measured.get_ydata(), product["reflectance"].values.reshape(7, -1)[:, p])
        assert np.array_equal(modelled.get_ydata(), product["model_reflectance"].values.reshape(7, -1)[:, p])

    # The summary: pixels, retrieved share, each code's count, the table
    # set's short hash (that of the listing sha256sum prints), the dates.
    summary = by_gid(fig, "summary")[0].get_text()
    assert f"pixels: {codes.size}\n" in summary
    assert f"retrieved: {performed.sum()} ({100 * performed.sum() / codes.size:.1f} %)" in summary
    for code, _ in granule.ERROR_CODES:
        assert re.search(rf"(^|\s){code}: {np.count_nonzero(codes == code)}(\s|$)", summary), code
    names = _core.table_file_names()
    listing = subprocess.run(["sha256sum", *names], cwd=tables_dir, capture_output=True, check=True).stdout
    assert f"tables: {hashlib.sha256(listing).hexdigest()[:12]}\n" in summary
    assert product.attrs["time_coverage_start"] in summary and product.attrs["date_created"] in summary

    # Units as a reader writes them; colour bars say quantity and unit.
    shown = texts(fig)
    assert not [t for t in shown if re.search(r"\bum\b", t)]
    bar = [ax for ax in fig.axes if ax.get_label() == "<colorbar>"][0]
    assert bar.get_ylabel() == "aerosol optical thickness at 0.55 µm (dimensionless)"
    assert "wavelength (nm)" in shown
    fig.savefig(tmp_path / "q.png")
    assert (tmp_path / "q.png").stat().st_size > 10000


def test_product_without_retrievals_draws(tables, tmp_path):
    demo = granule.make_demo_granule(tables, 3, 4, seed=2)
    demo["sensor_zenith"][:] = np.float32(80.0)  # beyond the tables: nothing retrieved
    product = granule.product_dataset(demo, tables, threads=1).load()
    assert not product["retrieval_performed"].values.any()
    fig = plot.quicklook(product)
    assert np.isnan(np.asarray(by_gid(fig, "aot_550")[0].get_array())).all()
    for gid in ("aot_550_histogram", "fmf_histogram"):
        assert sum(p.get_height() for p in by_gid(fig, gid)) == 0
    assert "no retrieved pixel" in by_gid(fig, "no_spectra")[0].get_text()
    assert [t.get_text() for t in fig.axes[2].get_legend().get_texts()] == [
        "-6: geometry outside tables (not retrieved)"]
    assert "retrieved: 0 (0.0 %)" in by_gid(fig, "summary")[0].get_text()
    fig.savefig(tmp_path / "empty.png")


def test_plot_leaves_the_callers_matplotlib_alone(tables_dir, tmp_path):
    script = f"""
import sys
import matplotlib
matplotlib.use("svg")
matplotlib.rcParams["lines.linewidth"] = 3.5
before = dict(matplotlib.rcParams)
import ocean_retrieval
from ocean_retrieval import granule, plot
tables = ocean_retrieval.load_tables({str(tables_dir)!r})
product = granule.product_dataset(granule.make_demo_granule(tables, 8, 9), tables, threads=1).load()
fig = plot.quicklook(product)
fig.savefig({str(tmp_path / "q.png")!r})
assert matplotlib.get_backend() == "svg", matplotlib.get_backend()
assert "matplotlib.pyplot" not in sys.modules
assert dict(matplotlib.rcParams) == before
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "q.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
