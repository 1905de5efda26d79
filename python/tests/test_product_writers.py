"""The product writers' one interface, for netCDF-4 and Zarr alike: a
product defined from a template, written block by block through its
``store_block`` (pickled, as a worker gets it), published under its name
only once complete, or aborted with nothing left behind."""

import os
import pickle
import signal

import pytest

from ocean_retrieval._demo import make_demo_granule
from ocean_retrieval._errors import WriteFailed
from ocean_retrieval._files import open_product
from ocean_retrieval._signals import StopSignals, Stopped
from ocean_retrieval._writers import product_writer
from ocean_retrieval.granule.schema import product_dataset

KINDS = [("netcdf", "nc"), ("zarr", "zarr")]
#: Global attributes, one of them text beyond ASCII.
ATTRS = {"title": "a product of the writers' tests", "comment": "bands from 0.47 to 2.13 \u00b5m"}
ROWS = 10


@pytest.fixture(scope="module")
def product(tables):
    """The whole product of a small demo granule, in memory."""
    return product_dataset(make_demo_granule(tables, ROWS, 4), tables)


def expected(product, attrs=ATTRS):
    out = product.copy()
    out.attrs = dict(attrs)
    return out


def define(kind, path, product, chunk_rows, attrs=ATTRS):
    """A writer of the product at path, defined from the product's first
    row."""
    writer = product_writer(kind, path)
    writer.define(product.isel(y=slice(0, 1)), attrs, dict(product.sizes), chunk_rows, "y")
    return writer


def write_blocks(writer, product, chunk_rows, stop=ROWS):
    """Writes the blocks of chunk_rows rows up to row stop, each through a
    copy of store_block, as a worker of a cluster runs it."""
    for start in range(0, stop, chunk_rows):
        store_block = pickle.loads(pickle.dumps(writer.store_block))
        writer.write(start, store_block(product.isel(y=slice(start, start + chunk_rows)), start))


def write_whole(kind, path, product, chunk_rows=4, attrs=ATTRS):
    writer = define(kind, path, product, chunk_rows, attrs)
    write_blocks(writer, product, chunk_rows)
    writer.publish()


def read(path):
    with open_product(path) as ds:
        return ds.load()


@pytest.mark.parametrize("chunk_rows", [3, ROWS, 64], ids=["short_last_chunk", "one_chunk", "more_than_the_rows"])
@pytest.mark.parametrize("kind, suffix", KINDS)
def test_blocks_written_then_published_read_back_as_the_product(kind, suffix, chunk_rows, product, tmp_path):
    out = tmp_path / f"product.{suffix}"
    writer = define(kind, out, product, chunk_rows)
    assert writer.is_store == (kind == "zarr")
    assert len(pickle.dumps(writer.store_block)) < 4096  # sent with every block
    write_blocks(writer, product, chunk_rows)
    assert not out.exists()  # nothing under the output's name before it is published
    writer.publish()
    writer.abort()  # harmless once published
    written = read(out)
    assert written.identical(expected(product))
    chunks = written["aot"].encoding["chunksizes" if kind == "netcdf" else "chunks"]
    assert tuple(chunks) == (7, min(chunk_rows, ROWS), 4)
    assert os.listdir(tmp_path) == [out.name]


@pytest.mark.parametrize("kind, suffix", KINDS)
def test_an_earlier_output_is_replaced_only_when_published(kind, suffix, product, tmp_path):
    out = tmp_path / f"product.{suffix}"
    earlier = {"title": "the earlier product"}
    write_whole(kind, out, product, attrs=earlier)
    writer = define(kind, out, product, 4)
    write_blocks(writer, product, 4)
    assert read(out).attrs == earlier
    writer.publish()
    assert read(out).identical(expected(product))
    assert os.listdir(tmp_path) == [out.name]


#: How far a writer got before its run failed.
ABORT_MOMENTS = ["made", "defined", "written in part", "written whole"]


@pytest.mark.parametrize("moment", ABORT_MOMENTS)
@pytest.mark.parametrize("kind, suffix", KINDS)
def test_abort_leaves_nothing_behind_and_the_earlier_output_as_it_was(kind, suffix, moment, product, tmp_path):
    out = tmp_path / f"product.{suffix}"
    earlier = {"title": "the earlier product"}
    write_whole(kind, out, product, attrs=earlier)
    if moment == "made":
        writer = product_writer(kind, out)
    else:
        writer = define(kind, out, product, 3)
        write_blocks(writer, product, 3, stop={"defined": 0, "written in part": 4, "written whole": ROWS}[moment])
    assert len(os.listdir(tmp_path)) == (1 if moment == "made" else 2)  # the temporary beside the output
    writer.abort()
    writer.abort()
    assert os.listdir(tmp_path) == [out.name]
    assert read(out).identical(expected(product, earlier))


@pytest.mark.parametrize("kind, suffix", KINDS)
def test_a_stop_signal_that_came_while_finishing_stops_the_publication(kind, suffix, product, tmp_path):
    """A signal whose exception was dropped (raised in a finaliser) stops
    the run before the rename."""
    out = tmp_path / f"product.{suffix}"
    writer = define(kind, out, product, 4)
    write_blocks(writer, product, 4)
    stops = StopSignals()
    try:
        stops.stopping, stops.signum = True, signal.SIGTERM  # as its handler leaves them
        with pytest.raises(Stopped):
            writer.publish()
    finally:
        stops.restore()
    writer.abort()
    assert os.listdir(tmp_path) == []


def test_a_block_stored_into_an_aborted_store_fails_and_makes_no_store(product, tmp_path):
    """A worker that stores its block after the run aborted (a block of a
    scheduler the run does not own): the store is not made anew."""
    writer = define("zarr", tmp_path / "product.zarr", product, 4)
    store_block = writer.store_block
    writer.abort()
    with pytest.raises(WriteFailed, match="No such file or directory"):
        store_block(product.isel(y=slice(4, 8)), 4)
    assert os.listdir(tmp_path) == []

