"""The inputs of a run over many granules and the names of their products.

An input argument is a path, a glob (``*``, ``?``, ``[``), a directory (its
``.nc`` files and ``.zarr`` stores, sorted by name; a Zarr store is one
input) or ``@FILE``, a file listing such arguments one a line (blank lines
and lines starting with ``#`` left out; relative paths from FILE's
directory). The products are named by a template of the input's stem and
its start time.
"""

from __future__ import annotations

import datetime
import glob
import os
import string

import numpy as np

from .._errors import CommonError
from .._files import is_zarr_store

INPUT_SUFFIXES = (".nc", ".zarr")
#: The product names by --format, when --name is not given.
DEFAULT_NAMES = {"netcdf": "{stem}_product.nc", "zarr": "{stem}_product.zarr"}
#: The fields of a --name template.
NAME_FIELDS = ("stem", "start")


def _is_glob(text: str) -> bool:
    return any(c in text for c in "*?[")


def _in_directory(path: str) -> list[str]:
    return [os.path.join(path, name) for name in sorted(os.listdir(path)) if name.endswith(INPUT_SUFFIXES)]


def expand_inputs(arguments: list[str], *, _listed_in: str | None = None) -> list[str]:
    """The input paths (absolute, in order, each once) of the arguments.

    Raises
    ------
    CommonError
        An argument that names nothing: a missing path, a glob or directory
        that matches no granule, an unreadable @FILE.
    """
    found: list[str] = []
    for argument in arguments:
        if argument.startswith("@"):
            listing = argument[1:]
            try:
                with open(listing, encoding="utf-8") as f:
                    lines = [line.strip() for line in f]
            except OSError as exc:
                raise CommonError(f"{argument}: cannot read the list: {exc.strerror or exc}") from None
            base = os.path.dirname(os.path.abspath(listing))
            listed = [line if os.path.isabs(line) else os.path.join(base, line)
                      for line in lines if line and not line.startswith("#")]
            found += expand_inputs(listed, _listed_in=argument)
            continue
        where = f" (in {_listed_in})" if _listed_in else ""
        if _is_glob(argument) and not os.path.exists(argument):
            matches = sorted(glob.glob(argument))
            if not matches:
                raise CommonError(f"{argument}{where}: no input matches")
            found += matches
        elif os.path.isdir(argument) and not is_zarr_store(argument):
            matches = _in_directory(argument)
            if not matches:
                raise CommonError(f"{argument}{where}: a directory of no .nc or .zarr granule")
            found += matches
        elif os.path.exists(argument):
            found.append(argument)
        else:
            raise CommonError(f"{argument}{where}: no such file or store")
    unique: dict[str, None] = {}
    for path in found:
        unique.setdefault(os.path.abspath(path.rstrip("/")), None)
    return list(unique)


def input_stem(path: str) -> str:
    """The input's file name without its .nc or .zarr suffix."""
    name = os.path.basename(path.rstrip("/"))
    for suffix in INPUT_SUFFIXES:
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def check_name_template(template: str) -> None:
    """Refuses a --name template of other fields than NAME_FIELDS, or of a
    path rather than a name."""
    try:
        fields = [f for _, f, _, _ in string.Formatter().parse(template) if f is not None]
    except ValueError as exc:
        raise CommonError(f"--name {template}: {exc}") from None
    unknown = [f for f in fields if f.split(".")[0].split("[")[0] not in NAME_FIELDS]
    if unknown:
        raise CommonError(f"--name {template}: unknown field {{{unknown[0]}}}; {{stem}} and {{start}} are known")
    if "/" in template or not template.endswith(INPUT_SUFFIXES):
        raise CommonError(f"--name {template}: a file name ending .nc or .zarr is needed")


def product_name(template: str, path: str, start: np.datetime64 | None) -> str:
    """The product's name of the input at path: the template with {stem}
    and {start} (a datetime, UTC: ``{start:%Y%m%dT%H%M%S}``; its default
    text ``YYYYmmddTHHMMSS``)."""
    when = None
    if start is not None:
        seconds = start.astype("datetime64[s]").astype(np.int64)
        when = _Start(datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc).replace(tzinfo=None))
    elif "{start" in template:
        raise CommonError(f"{path}: the granule has no times, which --name {template} needs")
    name = template.format(stem=input_stem(path), start=when)
    if "/" in name or name in (".", ".."):
        raise CommonError(f"{path}: --name {template} gives {name!r}, not a file name")
    return name


class _Start(datetime.datetime):
    """A start time whose text without a format is YYYYmmddTHHMMSS."""

    def __new__(cls, value: datetime.datetime) -> "_Start":
        return super().__new__(cls, value.year, value.month, value.day, value.hour, value.minute, value.second)

    def __format__(self, spec: str) -> str:
        return super().__format__(spec or "%Y%m%dT%H%M%S")
