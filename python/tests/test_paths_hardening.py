"""Outputs that would destroy data, refused before any work by every command:
an input inside the store at OUTPUT, a quicklook that is OUTPUT or an input
by any path or link, OUTPUT inside an input's store. Real runs of the granule
and grid commands in scratch directories."""

import os
import shutil

import pytest

from ocean_retrieval.granule import GranuleError, check_outputs

from conftest import package_command as command


@pytest.fixture(scope="module")
def made(tables_dir, tmp_path_factory):
    """A small granule, its product in netCDF and in Zarr."""
    d = tmp_path_factory.mktemp("made")
    status, _, err = command("granule", "--make-demo", d / "in.nc", "--tables", tables_dir, "--size", "12x10")
    assert status == 0, err
    for name in ("product.nc", "product.zarr"):
        status, _, err = command("granule", d / "in.nc", d / name, "--tables", tables_dir, "--workers", "0")
        assert status == 0, err
    return d


def tree(path):
    """{relative path: bytes} of every file under path (or of path itself)."""
    if path.is_file():
        return {".": path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def _copy(made, tmp, name, to):
    source = made / name
    (shutil.copytree if source.is_dir() else shutil.copyfile)(source, tmp / to)
    return tmp / to


# Each case: (command, setup) where setup(made, tmp) gives (arguments, the
# path whose files must stay as they were, a fragment of the message).

def _granule_input_inside_output_store(made, tmp):
    store = _copy(made, tmp, "product.zarr", "store.zarr")
    shutil.copyfile(made / "in.nc", store / "in.nc")
    return [store / "in.nc", store], store, "holds the input"


def _grid_input_inside_output_store(made, tmp):
    store = _copy(made, tmp, "product.zarr", "store.zarr")
    shutil.copyfile(made / "product.nc", store / "p.nc")
    return [store / "p.nc", store], store, "holds the input"


def _grid_output_inside_input_store(made, tmp):
    store = _copy(made, tmp, "product.zarr", "p.zarr")
    return [store, store / "grid.nc"], store, "lies inside the input"


def _quicklook_is_output(made, tmp):
    return [_copy(made, tmp, "in.nc", "in.nc"), tmp / "out.nc", "--quicklook", tmp / "out.nc"], tmp / "in.nc", \
        "the quicklook is OUTPUT"


def _quicklook_is_existing_output(made, tmp):
    out = _copy(made, tmp, "product.nc", "out.nc")
    return [_copy(made, tmp, "in.nc", "in.nc"), out, "--quicklook", tmp / "." / "out.nc"], out, \
        "the quicklook is OUTPUT"


def _quicklook_links_to_new_output(made, tmp):
    (tmp / "q.png").symlink_to("out.nc")  # dangling: OUTPUT is not written yet
    return [_copy(made, tmp, "in.nc", "in.nc"), tmp / "out.nc", "--quicklook", tmp / "q.png"], tmp / "in.nc", \
        "the quicklook is OUTPUT"


def _quicklook_hard_link_of_output(made, tmp):
    out = _copy(made, tmp, "product.nc", "out.nc")
    os.link(out, tmp / "q.png")
    return [_copy(made, tmp, "in.nc", "in.nc"), out, "--quicklook", tmp / "q.png"], out, "the quicklook is OUTPUT"


def _quicklook_links_to_input(made, tmp):
    source = _copy(made, tmp, "in.nc", "in.nc")
    (tmp / "q.png").symlink_to("in.nc")
    return [source, tmp / "out.nc", "--quicklook", tmp / "q.png"], source, "the quicklook is the input"


def _grid_quicklook_is_output(made, tmp):
    return [_copy(made, tmp, "product.nc", "p.nc"), tmp / "g.nc", "--quicklook", tmp / "g.nc"], tmp / "p.nc", \
        "the quicklook is OUTPUT"


def _grid_quicklook_links_to_product(made, tmp):
    source = _copy(made, tmp, "product.nc", "p.nc")
    (tmp / "q.png").symlink_to("p.nc")
    return [source, tmp / "g.nc", "--quicklook", tmp / "q.png"], source, "the quicklook is the input"


def _grid_quicklook_inside_product_store(made, tmp):
    store = _copy(made, tmp, "product.zarr", "p.zarr")
    return [store, tmp / "g.nc", "--quicklook", store / "q.png"], store, "lies inside the input"


CASES = [
    ("granule", _granule_input_inside_output_store),
    ("grid", _grid_input_inside_output_store),
    ("grid", _grid_output_inside_input_store),
    ("granule", _quicklook_is_output),
    ("granule", _quicklook_is_existing_output),
    ("granule", _quicklook_links_to_new_output),
    ("granule", _quicklook_hard_link_of_output),
    ("granule", _quicklook_links_to_input),
    ("grid", _grid_quicklook_is_output),
    ("grid", _grid_quicklook_links_to_product),
    ("grid", _grid_quicklook_inside_product_store),
]


@pytest.mark.parametrize("name, case", CASES, ids=[c.__name__.strip("_") for _, c in CASES])
def test_outputs_over_other_data_are_refused_touching_nothing(name, case, made, tables_dir, tmp_path):
    args, kept, message = case(made, tmp_path)
    options = ["--tables", tables_dir] if name == "granule" else []
    before_tree = tree(kept)
    before_names = sorted(p.name for p in tmp_path.rglob("*"))
    status, out, err = command(name, *args, *options, "--workers", "0")
    assert status == 2, err
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"ocean-retrieval-{name}: "), err
    assert message in lines[0], err
    assert out == ""
    assert tree(kept) == before_tree
    assert sorted(p.name for p in tmp_path.rglob("*")) == before_names


def test_the_check_compares_outputs_with_each_other_and_with_inputs(tmp_path):
    (tmp_path / "store.zarr").mkdir()
    (tmp_path / "store.zarr" / ".zgroup").write_text("{}")
    check_outputs([(tmp_path / "store.zarr", "OUTPUT", True), (tmp_path / "q.png", "the quicklook", False)],
                  [tmp_path / "in.nc"])
    with pytest.raises(GranuleError, match="the quicklook lies inside OUTPUT"):
        check_outputs([(tmp_path / "store.zarr", "OUTPUT", True),
                       (tmp_path / "store.zarr" / "q.png", "the quicklook", False)])
    with pytest.raises(GranuleError, match="existing directory, not a Zarr store"):
        check_outputs([(tmp_path, "OUTPUT", True)])
