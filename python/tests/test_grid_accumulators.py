"""The grid's statistics as accumulators: each merges two partials as the
pixels of both added one block after the other, to the bit, also when the
partial crossed a process boundary; an empty cell's values; a statistic
added as one class flows through the grid's reduction and leaves the others'
bits alone."""

import pickle

import numpy as np
import pytest

from ocean_retrieval.grid import cells, run
from test_grid import hand_product, scattered

K, CELLS = 3, 40
NAMES = tuple(cells.ACCUMULATORS)


def block(seed, pixels=600):
    """(cells, quality, values) of a block: a tenth of its pixels outside the
    window, some values NaN or infinite, some qualities 0."""
    rng = np.random.default_rng(seed)
    where = rng.integers(-4, CELLS, pixels)
    quality = rng.integers(0, 4, pixels).astype(np.int8)
    values = rng.gamma(2.0, 0.1, (K, pixels)).astype(np.float32)
    values[rng.random((K, pixels)) < 0.1] = np.nan
    values[rng.random((K, pixels)) < 0.02] = np.inf
    return np.maximum(where, -1), quality, values


def state(accumulator):
    """The arrays an accumulator holds, by attribute name."""
    return {name: value for name, value in vars(accumulator).items() if isinstance(value, np.ndarray)}


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


def direct(name, v, w):
    """The statistic of one cell's finite values v (float64) of weights w."""
    return {"count": v.size, "mean": v.mean(), "std": v.std(), "min": v.min(), "max": v.max(),
            "qa_mean": (v * w).sum() / w.sum() if w.sum() > 0 else np.nan}[name]


@pytest.mark.parametrize("name", NAMES)
def test_merging_two_partials_is_adding_their_blocks_in_order(name):
    a, b = block(1), block(2)
    added = cells.CellSums(K, CELLS).update(*a).update(*b)
    partial_a, partial_b = cells.CellSums(K, CELLS).update(*a), cells.CellSums(K, CELLS).update(*b)
    sent = pickle.loads(pickle.dumps(cells.CellSums.of_block(*b)))  # as from a worker
    for merged in (partial_a.merge(partial_b), cells.CellSums(K, CELLS).update(*a).merge(sent)):
        for field, value in state(added[name]).items():
            assert np.array_equal(bits(state(merged[name])[field]), bits(value)), field
        assert np.array_equal(bits(merged.finalise()[name]), bits(added.finalise()[name]))
    got = added.finalise()[name]
    where, quality, values = (np.concatenate(parts, axis=-1) for parts in zip(a, b))
    for cell in range(CELLS):
        for r in range(K):
            v = values[r, where == cell].astype(np.float64)
            w = quality[where == cell].astype(np.float64)
            ok = np.isfinite(v)
            if ok.any():
                np.testing.assert_allclose(got[r, cell], direct(name, v[ok], w[ok]), rtol=2e-6, atol=1e-7)


# Cell 0: no pixel; cell 1: only values that do not count; cell 2: two of
# 0.5 at quality level 0 (no weight).
EMPTY_CELLS = {"count": (0, 0, 2), "mean": (np.nan, np.nan, 0.5), "std": (np.nan, np.nan, 0.0),
               "min": (np.nan, np.nan, 0.5), "max": (np.nan, np.nan, 0.5), "qa_mean": (np.nan, np.nan, np.nan)}


@pytest.mark.parametrize("name, expected", EMPTY_CELLS.items())
def test_cells_with_nothing_counted(name, expected):
    values = np.array([[np.nan, np.inf, 0.5, 0.5]], dtype=np.float32)
    sums = cells.CellSums(1, 3).update(np.array([1, 1, 2, 2]), np.array([3, 3, 0, 0]), values)
    got = sums.finalise()[name]
    assert got.dtype == (np.int32 if name == "count" else np.float32)
    np.testing.assert_array_equal(got[0], np.array(expected, dtype=got.dtype))


def test_every_statistic_of_the_grid_is_an_accumulator():
    assert set(EMPTY_CELLS) == set(NAMES)


def add_root_mean_square(monkeypatch):
    """Adds a statistic, for the test only: one class."""
    monkeypatch.setattr(cells, "ACCUMULATORS", dict(cells.ACCUMULATORS))

    class RootMeanSquare(cells.Accumulator):
        name = "rms"
        reads = ("count",)

        def __init__(self, k, n, read):
            super().__init__(k, n, read)
            self.squares = np.zeros((k, n))

        def update(self, r, quantity):
            self.squares[r] = quantity.reduce(np.add, quantity.values64 * quantity.values64)

        def merge(self, other, where):
            self.squares[:, where] = self.squares[:, where] + other.squares

        def finalise(self):
            count = self.read["count"].values
            with np.errstate(invalid="ignore", divide="ignore"):
                return np.where(count > 0, np.sqrt(self.squares / count), np.nan).astype(np.float32)

    return RootMeanSquare


def grid_statistics(product):
    """The statistics of a product on a 20 degree grid, reduced in blocks of
    7 rows by Dask's threaded scheduler."""
    selection = run.Selection(grid=cells.make_grid(20), min_quality=1)
    return run.grid_sums(run.check_inputs([product]), selection, workers=0, chunk_rows=7).finalise()


def test_a_statistic_added_as_one_class_is_gridded(tmp_path, monkeypatch):
    f = scattered(3)
    product = hand_product(tmp_path / "p.nc", f["lat"], f["lon"], f["aot"], f["fmf"], f["ang"], f["retrieved"],
                           f["quality"])
    before = grid_statistics(product)
    add_root_mean_square(monkeypatch)
    after = grid_statistics(product)
    assert list(after) == list(before) + ["rms"]
    for name in before:
        assert np.array_equal(bits(after[name]), bits(before[name])), name
    counted = after["count"] > 0
    assert counted.sum() > 100 and np.isnan(after["rms"][~counted]).all()
    rms = np.sqrt(after["mean"].astype(np.float64) ** 2 + after["std"].astype(np.float64) ** 2)
    np.testing.assert_allclose(after["rms"][counted], rms[counted], rtol=1e-5)


def test_a_statistic_reads_only_those_defined_before_it(monkeypatch):
    monkeypatch.setattr(cells, "ACCUMULATORS", dict(cells.ACCUMULATORS))
    with pytest.raises(TypeError, match="reads later"):
        type("Early", (cells.Accumulator,), {"name": "early", "reads": ("later",)})
    assert "early" not in cells.ACCUMULATORS
