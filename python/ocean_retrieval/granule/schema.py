"""The product's schema: its variables with their CF attributes, as the
package's table (``ocean_retrieval._schema``) declares them, made of what
``retrieve_dataset`` returns or laid out empty, and the global attributes."""

import datetime
import hashlib
import os
import re
from typing import Iterable, Optional

import numpy as np
import xarray as xr

from .. import _core
from .._acdd import STANDARD_NAME_VOCABULARY, geospatial_bounds, iso_duration
from .._dataset import ensemble_attributes, retrieve_dataset
from .._retrieve import NO_ENSEMBLE, EnsembleSettings
from .._schema import ALWAYS, BAND, ENSEMBLE_METHOD, PRODUCT, RETRIEVED, SCREENED, WITH_ENSEMBLE
from .._tables import Tables, load_tables
from .errors import GranuleError
from .inputs import MISSING_REFLECTANCE, Inputs, read_inputs


#: The flags, written in every product: the ancillary variables of every
#: retrieved variable.
ALWAYS_WRITTEN = tuple(name for name, v in PRODUCT.items() if v.product.written == ALWAYS)
ANCILLARY = " ".join(ALWAYS_WRITTEN)
#: The attributes of the product's ``band`` coordinate.
BAND_ATTRS = BAND.attrs.as_dict(BAND.dtype)

#: The flags' types and fill values, outside their flag_values: a chunk a
#: store lacks reads as the fill, never as a valid code. The error code is
#: int16 for readers without a signed byte type.
FLAG_TYPES: "dict[str, type[np.signedinteger]]" = {name: np.dtype(PRODUCT[name].product.dtype).type for name in ALWAYS_WRITTEN}
FLAG_FILL_VALUES = {name: PRODUCT[name].product.fill for name in ALWAYS_WRITTEN}


def _masked(variable):
    """Whether a product variable is an integer output made float32, NaN
    where nothing was retrieved."""
    return np.dtype(variable.dtype).kind != "f" and np.dtype(variable.product.dtype).kind == "f"


def _outputs_of(variable):
    """The outputs of retrieve_dataset a product variable is made of (none
    for the granule's own reflectance)."""
    if variable.key is None:
        return ()
    return (variable.key,) + ((RETRIEVED,) if _masked(variable) else ())


#: The outputs of ``retrieve_dataset`` each product variable is made of, in
#: the product's order (the measured reflectance is the granule's own), and
#: those of the variables of the noise ensemble, written with one: only the
#: outputs of the variables written are computed.
VARIABLE_SOURCES = {name: _outputs_of(v) for name, v in PRODUCT.items()
                    if v.product.written not in (WITH_ENSEMBLE, SCREENED)}
#: The screening's flags, written by a run that screens land or clouds.
SCREENING_VARIABLE = next(name for name, v in PRODUCT.items() if v.product.written == SCREENED)
ENSEMBLE_VARIABLE_SOURCES = {name: _outputs_of(v) for name, v in PRODUCT.items()
                             if v.product.written == WITH_ENSEMBLE}


def _sources(names):
    """The outputs of retrieve_dataset the product variables are made of."""
    table = {**VARIABLE_SOURCES, **ENSEMBLE_VARIABLE_SOURCES}
    return tuple(dict.fromkeys(q for name in names for q in table[name]))


def chosen_variables(names: Iterable[str], *, ensemble: bool = False) -> tuple:
    """The product variables to write of a choice: those named and the
    flags, in the product's order.

    Parameters
    ----------
    names : iterable of str
        Names of product variables (``VARIABLE_SOURCES``, and with an
        ensemble ``ENSEMBLE_VARIABLE_SOURCES``); the flags may be named,
        they are written anyway.
    ensemble : bool
        Whether the product has a noise ensemble: its variables may be
        chosen, and one of them must be (the ensemble costs its members'
        retrievals).

    Returns
    -------
    tuple of str

    Raises
    ------
    GranuleError
        A name that is no product variable (the message begins with it
        and lists the names), one of the ensemble without one, none of the
        ensemble with one.
    """
    names = list(names)
    optional = [n for n in VARIABLE_SOURCES if n not in ALWAYS_WRITTEN]
    ensemble_names = list(ENSEMBLE_VARIABLE_SOURCES)
    for name in names:
        if name in ENSEMBLE_VARIABLE_SOURCES and not ensemble:
            raise GranuleError(f"{name}: a variable of the noise ensemble, written with --ensemble only")
        if name not in VARIABLE_SOURCES and name not in ENSEMBLE_VARIABLE_SOURCES:
            listed = ", ".join(optional + (ensemble_names if ensemble else []))
            raise GranuleError(f"{name}: no such product variable; one of {listed}; the geolocation, time, "
                               f"coordinates and flags are always written")
    if ensemble and not set(names) & set(ensemble_names):
        raise GranuleError(f"{','.join(names)}: names none of the variables of the noise ensemble that --ensemble "
                           f"computes ({', '.join(ensemble_names)})")
    return tuple(n for n in {**VARIABLE_SOURCES, **ENSEMBLE_VARIABLE_SOURCES}
                 if n in names or n in ALWAYS_WRITTEN)


def _chosen(variables, ensemble):
    """The product variables written: those of ``chosen_variables``, or
    every one (the noise ensemble's with one) for None."""
    if variables is None:
        return tuple(VARIABLE_SOURCES) + (tuple(ENSEMBLE_VARIABLE_SOURCES) if ensemble.members else ())
    return chosen_variables(variables, ensemble=ensemble.members > 0)


def variable_attributes(name: str, written: Iterable[str], ensemble_attrs: Optional[dict] = None) -> dict:
    """The attributes of a product variable, as the table declares them.

    Parameters
    ----------
    name : str
        A product variable.
    written : iterable of str
        The product variables written beside it: a retrieved variable names
        the flags and its own uncertainty, where written, as its
        ``ancillary_variables``.
    ensemble_attrs : dict, optional
        The attributes of a noise ensemble (``ensemble_attributes``): the
        comment of the variables of the ensemble that describe its method.

    Returns
    -------
    dict
    """
    variable = PRODUCT[name].product
    attrs = variable.attrs.as_dict(variable.dtype)
    if attrs.get("comment") == ENSEMBLE_METHOD:
        attrs["comment"] = ensemble_comment(ensemble_attrs)
    if variable.retrieved:
        uncertainty = name + "_uncertainty"
        attrs["ancillary_variables"] = f"{uncertainty} {ANCILLARY}" if uncertainty in written else ANCILLARY
    return attrs


class _Outputs(dict):
    """The arrays of a result of retrieve_dataset by name, None for an
    output it lacks (one not asked for), and its attributes."""

    def __init__(self, result):
        super().__init__(result.data_vars.items())
        self.attrs = result.attrs

    def __missing__(self, name):
        return None


def _where_retrieved(result, name, offset=0):
    """An integer output less offset as float32, NaN where nothing was
    retrieved; None when the result lacks it."""
    var = result[name]
    if var is None or result[RETRIEVED] is None:
        return None
    if offset:
        var = var - offset
    return var.where(result[RETRIEVED]).astype(np.float32)


def _made_of(result, variable):
    """The values of a product variable made of the outputs of a result
    (None when it lacks them), in the product variable's dtype."""
    if _masked(variable):
        return _where_retrieved(result, variable.key, variable.product.offset)
    var = result[variable.key]
    if var is None or var.dtype == np.dtype(variable.product.dtype):
        return var
    return var.astype(variable.product.dtype)


def product_variables(result, reflectance):
    """(name, DataArray, attrs, filled) of the product variables, from the
    Dataset retrieve_dataset returns: those made of the outputs it has
    (``VARIABLE_SOURCES``; every one of a full result, and those of the
    noise ensemble of a result with one), and the measured ``reflectance``
    unless it is None. ``filled``: NaN where nothing was retrieved."""
    result = _Outputs(result)  # an output not computed reads as None: its variable is left out
    ensemble = result.attrs if "ensemble_members" in result.attrs else None
    made = {}
    for name, variable in PRODUCT.items():
        if variable.product.written == WITH_ENSEMBLE and ensemble is None or variable.product.written == SCREENED:
            continue
        var = reflectance if variable.key is None else _made_of(result, variable)
        if var is not None:
            made[name] = var
    # The retrieved floats come NaN where nothing was retrieved, the indices
    # and counts were masked above: nothing is filled here.
    return [(name, var, variable_attributes(name, made, ensemble), PRODUCT[name].product.retrieved)
            for name, var in made.items()]


def ensemble_comment(attrs):
    """The method and the noise model of the noise ensemble, from the
    attributes ``retrieve_dataset`` gives a result with one."""
    def values(a):
        a = np.asarray(a, dtype=np.float32)
        return f"{a[0]:g}" if (a == a[0]).all() else ", ".join(f"{v:g}" for v in a)
    return (f"sample standard deviation over the members of a noise ensemble of {int(attrs['ensemble_members'])} "
            "that reported a thickness (error codes 0 and 8; their number in ensemble_retrieved): each member the "
            "pixel with every band's reflectance rho replaced by rho + sigma z, z standard normal, "
            f"sigma = sqrt((r rho)^2 + a^2) with r = {values(attrs['reflectance_noise_relative'])} and "
            f"a = {values(attrs['reflectance_noise_absolute'])} (per band from 0.47 to 2.13 µm where they differ), "
            "retrieved as the pixel is; the draws from SplitMix64 keyed on the pixel's 13 input values, the member "
            f"and the seed {attrs['ensemble_seed']}; NaN where fewer than two members were counted")


def product_dataset(granule, tables, *, threads=None, time_bounds=None, ensemble=NO_ENSEMBLE, neighbours=None,
                    variables=None, inputs: Optional[Inputs] = None,
                    screening: Optional[xr.DataArray] = None) -> xr.Dataset:
    """The product of an opened granule (an ``xarray.Dataset`` with CF
    standard names), lazily when the granule is Dask-backed.

    Variables, attributes and flags as the written product has them: every
    per-band variable ``(band, pixels...)`` on the ``band`` coordinate of
    the bands' wavelengths (nm), ``_FillValue`` NaN in the encoding of
    every retrieved field and ``FLAG_FILL_VALUES`` in the flags', latitude
    and longitude carried as coordinates (on a swath with the corners of
    its pixels as their bounds, ``corner_variables``), the granule's time
    as a scalar ``time`` (the middle of ``time_bnds``) and each
    observation's offset from it in ``scan_time_offset`` (seconds) on the
    pixel dimensions; no global attributes beyond ``Conventions``.

    For a part of a granule retrieved on its own, ``time_bounds`` (first,
    last) in the time's units sets the middle and bounds (default: those
    of the part's times), and ``neighbours`` (above, below), the granule's
    rows on either side as ``neighbour_rows`` gives them, the corners of
    the part's first and last rows (default: the part's edges are the
    granule's). ``ensemble`` (``EnsembleSettings``) adds the noise
    ensemble's variables. ``variables`` (names of product variables,
    ``chosen_variables``) makes the product of those only, and of what every
    product has: the flags, the geolocation, the time and the coordinates;
    only the outputs they are made of are retrieved, their values the same
    bits as in the whole product. ``inputs``: the granule's ``Inputs``,
    read once for all the parts of one granule (default
    ``read_inputs(granule)``). ``screening``: the flags of
    ``pixel_screening`` on the pixel dimensions, with its attributes; a
    pixel with any flag set is not retrieved (``screened_result``) and the
    product gains the variable. Raises GranuleError for inputs that cannot
    be retrieved and for variables that cannot be chosen.
    """
    chosen = _chosen(variables, ensemble)
    inputs = read_inputs(granule) if inputs is None else inputs
    pixel_dims, carried = inputs.pixel_dims, inputs.carried_variables(granule)
    retrieved = inputs.retrieval_inputs(granule)
    noise = (ensemble.relative, ensemble.absolute) if ensemble.members else None
    withheld = None if screening is None else screening != 0
    result = retrieve_dataset(retrieved if withheld is None else withheld_inputs(retrieved, withheld), tables,
                              band_dim="band", threads=threads, quantities=_sources(chosen),
                              ensemble=ensemble.members, reflectance_noise=noise, seed=ensemble.seed)
    if withheld is not None:
        result = screened_result(result, withheld)
    reflectance = retrieved["reflectance"]
    made = {name: (var, attrs) for name, var, attrs, _ in product_variables(
        result, reflectance.where(reflectance < MISSING_REFLECTANCE) if "reflectance" in chosen else None)
        if name in chosen}
    if screening is not None:
        made = _with_screening(made, screening, dict(screening.attrs))
    return _product(made, pixel_dims, carried, time_bounds, neighbours)


def withheld_inputs(retrieved: xr.Dataset, withheld: xr.DataArray) -> xr.Dataset:
    """The inputs of the retrieval with every band of the withheld pixels
    missing: the programs screen them out before any inversion, and the
    other pixels are retrieved as they stand."""
    reflectance = retrieved["reflectance"]
    missing = xr.where(withheld, np.float32(MISSING_REFLECTANCE), reflectance).astype(np.float32)
    return retrieved.assign(reflectance=missing.transpose(*reflectance.dims))


def screened_result(result: xr.Dataset, withheld: xr.DataArray) -> xr.Dataset:
    """A result of retrieve_dataset with the withheld pixels marked as
    screened out: not retrieved, the error code and quality level their
    product fill values (outside their flag_values), not a code of the
    retrieval."""
    out = result.copy()
    if RETRIEVED in out:
        out[RETRIEVED] = out[RETRIEVED] & ~withheld
    for name in ("error_code", "quality_level"):
        if name in out:
            fill = out[name].dtype.type(PRODUCT[name].product.fill)
            out[name] = xr.where(withheld, fill, out[name]).astype(out[name].dtype).transpose(*out[name].dims)
    return out


def _with_screening(made: dict, flags, attrs: dict) -> dict:
    """made with pixel_screening after the flags (in the product's order)
    and named in every retrieved variable's ``ancillary_variables``."""
    variable = PRODUCT[SCREENING_VARIABLE].product
    out = {}
    for name, (var, var_attrs) in made.items():
        if "ancillary_variables" in var_attrs:
            var_attrs = dict(var_attrs, ancillary_variables=f"{var_attrs['ancillary_variables']} {SCREENING_VARIABLE}")
        out[name] = (var, var_attrs)
    own = dict(variable.attrs.as_dict(variable.dtype), **attrs)
    flags = flags if isinstance(flags, xr.DataArray) else xr.DataArray(flags)
    out[SCREENING_VARIABLE] = (xr.DataArray(flags.variable.data.astype(variable.dtype), dims=flags.dims), own)
    order = list(PRODUCT)
    return dict(sorted(out.items(), key=lambda item: order.index(item[0])))


def product_template(granule: xr.Dataset, *, time_bounds: Optional[tuple] = None,
                     ensemble: EnsembleSettings = NO_ENSEMBLE, variables: Optional[Iterable[str]] = None,
                     inputs: Optional[Inputs] = None, screening: Optional[dict] = None) -> xr.Dataset:
    """The layout of the product of an opened granule, from the table alone:
    ``product_dataset``'s variables, dimensions, dtypes, attributes and
    encodings, with none of the granule's rows, and nothing retrieved.

    Parameters
    ----------
    granule : xarray.Dataset
        An opened granule; only its variables' descriptions are read, and
        the values of those not along its rows (the first pixel dimension).
    time_bounds : (first, last), optional
        The granule's first and last time, in its time's units: the product's
        ``time`` and ``time_bnds``, as ``product_dataset`` takes them.
    ensemble : EnsembleSettings
        The noise ensemble, whose variables (and their comment) it adds.
    variables : iterable of str, optional
        The product variables written (``chosen_variables``; default all).
    inputs : Inputs, optional
        The granule's inputs, read once for the granule (default
        ``read_inputs(granule)``).
    screening : dict, optional
        The attributes of ``pixel_screening`` in a run that screens land
        or clouds: the product has the variable.

    Returns
    -------
    xarray.Dataset
        The product of zero rows: every variable along the rows with a row
        dimension of length 0, those that are not (``band``, ``time``,
        ``time_bnds``) with their values; the order, dimensions, dtypes,
        attributes and ``_FillValue`` encodings of the product of any rows
        of the granule.

    Raises
    ------
    GranuleError
        As ``product_dataset``: inputs that cannot be retrieved, variables
        that cannot be chosen.
    """
    chosen = _chosen(variables, ensemble)
    inputs = read_inputs(granule) if inputs is None else inputs
    pixel_dims = inputs.pixel_dims
    # The descriptions, and the values of what is not along the rows.
    empty = inputs.needed(granule).isel({inputs.row_dim: slice(0, 0)}).load()
    carried = inputs.carried_variables(empty)
    sizes = inputs.variables(empty)["solar_zenith"].sizes
    ensemble_attrs = ensemble_attributes(ensemble) if ensemble.members else None
    made = {}
    for name in chosen:
        row = PRODUCT[name]
        dims = (BAND.name,) * row.banded + pixel_dims
        shape = tuple(len(BAND.values) if d == BAND.name else sizes[d] for d in dims)
        made[name] = (xr.DataArray(np.zeros(shape, dtype=row.product.dtype), dims=dims),
                      variable_attributes(name, chosen, ensemble_attrs))
    if screening is not None:
        flags = xr.DataArray(np.zeros(tuple(sizes[d] for d in pixel_dims), dtype=np.uint8), dims=pixel_dims)
        made = _with_screening(made, flags, screening)
    return _product(made, pixel_dims, carried, time_bounds, None)


def _product(made, pixel_dims, carried, time_bounds, neighbours):
    """The product Dataset of its variables ({name: (DataArray, attrs)}, in
    the product's order) and the carried geolocation and time."""
    data = {}
    for name, (var, attrs) in made.items():
        var = var.transpose(*([BAND.name] if BAND.name in var.dims else []), *pixel_dims)
        var = xr.DataArray(var.variable.data, dims=var.dims, attrs=attrs)
        var.encoding = {"_FillValue": _fill_value(name)}
        data[name] = var
    coords = {BAND.name: _band_coordinate()}
    for name, var in carried.items():
        var = var.transpose(*[d for d in pixel_dims if d in var.dims])
        if var.attrs.get("standard_name") == "time":
            time, bounds, offset = time_variables(var, time_bounds)
            coords["time"] = time
            data["time_bnds"] = bounds
            if offset is not None:
                # On every pixel, as the swath's other variables (per-row
                # times repeat along the row: they compress to little).
                offset = offset.broadcast_like(data["error_code"]).transpose(*pixel_dims)
                data["scan_time_offset"] = _unfilled(offset)
            continue
        coords[name] = _unfilled(xr.DataArray(var.variable.data, dims=var.dims, attrs=dict(var.attrs)))
    data.update(corner_variables(coords, carried, pixel_dims, neighbours))
    ds = xr.Dataset(data, coords=coords)
    ds.attrs["Conventions"] = "CF-1.10"
    return ds


def _band_coordinate():
    """The product's ``band`` coordinate: the bands' centre wavelengths, nm."""
    return _unfilled(xr.DataArray(np.array(BAND.values, dtype=BAND.dtype), dims=(BAND.name,),
                                  attrs=dict(BAND_ATTRS)))


def _fill_value(name):
    """The stored fill value of a product variable: NaN for the retrieved
    floats, the flags' own, none for the rest."""
    variable = PRODUCT[name].product
    return None if variable.fill is None else np.dtype(variable.dtype).type(variable.fill)


def _unfilled(var):
    var.encoding = {"_FillValue": None}
    return var


# ---------------------------------------------------------------------------
# Pixel corners: the bounds of a swath's latitude and longitude

#: The dimension of a pixel's four corners.
CORNER_DIM = "nv4"


def swath_geolocation(carried, pixel_dims):
    """(latitude name, longitude name) of the carried variables when both
    lie on the two pixel dimensions of a swath, else None: only then do
    pixels have corners."""
    names = {}
    for name, var in carried.items():
        standard_name = var.attrs.get("standard_name")
        if standard_name in ("latitude", "longitude") and len(pixel_dims) == 2 and set(var.dims) == set(pixel_dims):
            names.setdefault(standard_name, name)
    return (names["latitude"], names["longitude"]) if len(names) == 2 else None


def neighbour_rows(granule: xr.Dataset, start: int, stop: int, inputs: Optional[Inputs] = None) -> tuple:
    """(above, below): the latitude and longitude of an opened granule's
    row start - 1 and row stop, each a loaded Dataset of that one row, or
    None beyond its first or last row or when its pixels have no corners;
    the ``neighbours`` of ``product_dataset`` for rows start..stop.
    ``inputs``: the granule's ``Inputs`` (default ``read_inputs(granule)``)."""
    inputs = read_inputs(granule) if inputs is None else inputs
    pixel_dims = inputs.pixel_dims
    names = swath_geolocation(inputs.carried_variables(granule), pixel_dims)
    row_dim = pixel_dims[0]
    rows = granule.sizes[row_dim]

    def row(i):
        if names is None or not 0 <= i < rows:
            return None
        return granule[list(names)].isel({row_dim: slice(i, i + 1)}).load()
    return row(start - 1), row(stop)


def _wrapped(d):
    """Longitude differences into [-180, 180) degrees."""
    return (d + 180.0) % 360.0 - 180.0


def _beyond(edge, inner, circular):
    """The centre one step beyond edge, linearly from inner: edge less the
    step from edge to inner (wrapped for longitudes)."""
    step = inner - edge
    return edge - (_wrapped(step) if circular else step)


def _extended(values, above, below, circular):
    """Centres (rows, cols) with one more row and column on every side: the
    neighbouring rows where given, else each side extrapolated from its two
    nearest rows or columns (from one alone: that one repeated)."""
    parts = [p for p in (above, values, below) if p is not None]
    v = np.concatenate(parts, axis=0) if len(parts) > 1 else values
    if above is None:
        v = np.concatenate([_beyond(v[:1], v[1:2] if v.shape[0] > 1 else v[:1], circular), v], axis=0)
    if below is None:
        v = np.concatenate([v, _beyond(v[-1:], v[-2:-1] if v.shape[0] > 1 else v[-1:], circular)], axis=0)
    inner_first = v[:, 1:2] if v.shape[1] > 1 else v[:, :1]
    inner_last = v[:, -2:-1] if v.shape[1] > 1 else v[:, -1:]
    return np.concatenate([_beyond(v[:, :1], inner_first, circular), v,
                           _beyond(v[:, -1:], inner_last, circular)], axis=1)


def pixel_corners(latitude, longitude, above=None, below=None):
    """The four corners of every pixel of a swath, from its centres.

    A corner lies half-way between the four pixel centres around it: the
    mean of their latitudes, and of their longitudes taken relative to the
    first of them (so across 180 degrees too); beyond the swath's edges the
    centres are extrapolated linearly from the two nearest rows or columns
    (a single row or column gives cells without height or width). Each
    corner's longitude is then taken to within 180 degrees of its pixel's
    own (it may lie a little beyond -180 or 180), the latitudes clipped to
    [-90, 90], and the corners ordered anticlockwise in longitude and
    latitude around their pixel. Computed in float64, elementwise from the
    centres around each corner: the corners of a row are the same whatever
    part of the swath it is computed in.

    Parameters
    ----------
    latitude, longitude : array_like, (rows, cols)
        Pixel centres, degrees (numpy or Dask arrays).
    above, below : (latitude, longitude) of arrays (1, cols), optional
        The swath's rows just before and after these rows, when they are a
        part of it; None at the swath's own edges.

    Returns
    -------
    (latitude_bounds, longitude_bounds) : arrays (rows, cols, 4)
        Of latitude's floating-point type (at least float32).
    """
    dtype = np.result_type(latitude.dtype, np.float32)
    above, below = above or (None, None), below or (None, None)

    def extended(k, values, circular):
        rows = [None if r[k] is None else r[k].astype(np.float64) for r in (above, below)]
        return _extended(values.astype(np.float64), *rows, circular)

    lat = extended(0, latitude, False)
    lon = extended(1, longitude, True)
    # The corner between centres a b / c d (rows r, r + 1; columns k, k + 1).
    lat_corner = (lat[:-1, :-1] + lat[:-1, 1:] + lat[1:, :-1] + lat[1:, 1:]) * 0.25
    a = lon[:-1, :-1]
    lon_corner = a + (_wrapped(lon[:-1, 1:] - a) + _wrapped(lon[1:, :-1] - a) + _wrapped(lon[1:, 1:] - a)) * 0.25

    def around(k):  # the pixel's corners in index order (r, k), (r, k + 1), (r + 1, k + 1), (r + 1, k)
        return np.stack([k[:-1, :-1], k[:-1, 1:], k[1:, 1:], k[1:, :-1]], axis=-1)

    own = longitude.astype(np.float64)[..., np.newaxis]
    lat_bounds = np.clip(around(lat_corner), -90.0, 90.0)
    lon_bounds = around(lon_corner)
    lon_bounds = lon_bounds - 360.0 * np.round((lon_bounds - own) / 360.0)
    # Twice the signed area (the shoelace formula): negative for a clockwise order.
    x, y = lon_bounds - own, lat_bounds
    area = 0.0
    for k in range(4):
        area = area + (x[..., k] * y[..., (k + 1) % 4] - x[..., (k + 1) % 4] * y[..., k])
    clockwise = (area < 0)[..., np.newaxis]
    reverse = [0, 3, 2, 1]
    lat_bounds = np.where(clockwise, lat_bounds[..., reverse], lat_bounds)
    lon_bounds = np.where(clockwise, lon_bounds[..., reverse], lon_bounds)
    return lat_bounds.astype(dtype), lon_bounds.astype(dtype)


def corner_variables(coords, carried, pixel_dims, neighbours=None):
    """{name: DataArray} of the bounds ``<latitude>_bnds`` and
    ``<longitude>_bnds`` (pixels, 4) of a swath's pixels, the ``bounds``
    attribute set on the latitude and longitude in coords; none when its
    pixels have no corners (``swath_geolocation``)."""
    names = swath_geolocation(carried, pixel_dims)
    if names is None:
        return {}
    rows = [None if row is None else tuple(row[name].transpose(*pixel_dims).variable.data for name in names)
            for row in (neighbours or (None, None))]
    bounds = pixel_corners(*(coords[name].variable.data for name in names), *rows)
    out = {}
    for name, values in zip(names, bounds):
        if hasattr(values, "rechunk"):  # lazily: in the chunks of the centres
            values = values.rechunk(coords[name].data.chunks + ((4,),))
        coords[name].attrs["bounds"] = f"{name}_bnds"
        out[f"{name}_bnds"] = _unfilled(xr.DataArray(values, dims=(*pixel_dims, CORNER_DIM)))
    return out


# ---------------------------------------------------------------------------
# Time: the granule's middle, its bounds, and each observation's offset

_SECONDS = {"s": 1.0, "sec": 1.0, "secs": 1.0, "second": 1.0, "seconds": 1.0,
            "min": 60.0, "mins": 60.0, "minute": 60.0, "minutes": 60.0,
            "h": 3600.0, "hr": 3600.0, "hrs": 3600.0, "hour": 3600.0, "hours": 3600.0,
            "d": 86400.0, "day": 86400.0, "days": 86400.0}


def seconds_per_unit(var):
    """Seconds in one unit of a time variable's "<unit> since <date>"."""
    units = str(var.attrs.get("units", ""))
    match = re.match(r"\s*([A-Za-z]+)\s+since\s+\S", units)
    factor = _SECONDS.get(match.group(1).lower()) if match else None
    if factor is None:
        raise GranuleError(f"time '{var.name}' has units {units!r}; '<seconds|minutes|hours|days> since <date>' "
                           f"is read")
    return factor


#: Values of a variable read at a time for its range.
RANGE_BLOCK_VALUES = 1 << 20


def _finite_blocks(var):
    """The finite values of a variable as float64, flat, block by block of
    rows of about RANGE_BLOCK_VALUES values (bounded memory)."""
    if var.ndim == 0:
        blocks = [var]
    else:
        row_dim = var.dims[0]
        per_row = max(1, var.size // max(var.sizes[row_dim], 1))
        step = max(1, RANGE_BLOCK_VALUES // per_row)
        blocks = (var.isel({row_dim: slice(i, i + step)}) for i in range(0, var.sizes[row_dim], step))
    for block in blocks:
        values = np.asarray(block.values, dtype=np.float64).ravel()
        finite = values[np.isfinite(values)]
        if finite.size:
            yield finite


def finite_range(var):
    """(min, max) of a variable's finite values as float64, or None when it
    has none; read in blocks of rows (bounded memory)."""
    low = high = None
    for finite in _finite_blocks(var):
        lo, hi = float(finite.min()), float(finite.max())
        low = lo if low is None else min(low, lo)
        high = hi if high is None else max(high, hi)
    return None if low is None else (low, high)


#: Sectors of the circle by which longitudes are gathered for their arc.
LONGITUDE_SECTORS = 8


def longitude_arc(var):
    """(west, east): the ends of the shortest arc of the circle that holds
    every finite longitude of a variable, each in [-180, 180) degrees
    (west > east when the arc crosses 180 degrees), or None when it has
    none; read in blocks of rows (bounded memory).

    The longitudes are gathered by sectors of 360 / LONGITUDE_SECTORS
    degrees, keeping each sector's smallest and largest value, and the arc
    is the shortest of those that begin at the start of a sector: the
    shortest of all whenever it leaves a gap of more than one sector (an
    arc under 315 degrees); else one that still holds every longitude. A
    tie goes to the arc that does not cross 180 degrees. The ends are
    longitudes of the variable (values in [-180, 180) as they are).
    """
    width = 360.0 / LONGITUDE_SECTORS
    low = np.full(LONGITUDE_SECTORS, np.inf)
    high = np.full(LONGITUDE_SECTORS, -np.inf)
    for finite in _finite_blocks(var):
        outside = (finite < -180.0) | (finite >= 180.0)
        if outside.any():
            finite = np.where(outside, _wrapped(finite), finite)
        sector = np.minimum(((finite + 180.0) / width).astype(np.intp), LONGITUDE_SECTORS - 1)
        occupied = np.flatnonzero(np.bincount(sector, minlength=LONGITUDE_SECTORS))
        for k in occupied:
            values = finite[sector == k] if occupied.size > 1 else finite
            low[k], high[k] = min(low[k], values.min()), max(high[k], values.max())
    occupied = np.flatnonzero(np.isfinite(low))
    if not occupied.size:
        return None
    best = None
    for cut in range(LONGITUDE_SECTORS):
        # The circle cut at the start of sector `cut`: the sectors before it
        # come after the last one, their longitudes 360 degrees on.
        after, before = occupied[occupied >= cut], occupied[occupied < cut]
        west = low[after].min() if after.size else low[before].min()
        east = high[before].max() if before.size else high[after].max()
        length = (east + (360.0 if before.size else 0.0)) - (west + (0.0 if after.size else 360.0))
        if best is None or length < best[0]:
            best = (length, float(west), float(east))
    return best[1], best[2]


def time_bounds_of(var):
    """(first, last) of a time variable's finite values in its units, or
    None when it has none."""
    return finite_range(var)


def time_variables(var, bounds=None):
    """(time, time_bnds, scan_time_offset) of the granule's time variable:
    a scalar time at the middle of bounds (default: the first and last of
    var's values), the bounds, and each value's offset from the middle in
    seconds (None for a scalar time; NaN where the time is missing)."""
    factor = seconds_per_unit(var)
    bounds = time_bounds_of(var) if bounds is None else bounds
    first, last = bounds if bounds is not None else (np.nan, np.nan)
    middle = first + (last - first) / 2.0
    attrs = {"standard_name": "time", "long_name": "middle of the granule's observation time",
             "units": str(var.attrs["units"]), "calendar": str(var.attrs.get("calendar", "standard")),
             "bounds": "time_bnds"}
    time = _unfilled(xr.DataArray(np.float64(middle), dims=(), attrs=attrs))
    time_bnds = _unfilled(xr.DataArray(np.array([first, last], dtype=np.float64), dims=("nv",)))
    if var.ndim == 0:
        return time, time_bnds, None
    values = var.variable.data
    offset = (values.astype(np.float64) - middle) * factor
    offset = _unfilled(xr.DataArray(offset, dims=var.dims, attrs={
        "long_name": "observation time less the granule's middle time", "units": "s",
        "comment": "the time of an observation is time + scan_time_offset"}))
    return time, time_bnds, offset


# ---------------------------------------------------------------------------
# Global attributes

PRODUCT_TITLE = "Aerosol over the open ocean: optical thickness in seven bands, fine and coarse modes"
PRODUCT_SUMMARY = ("Aerosol optical thickness in seven bands from 0.47 to 2.13 µm, with that of a small (fine) and "
                   "a big (coarse) aerosol mode, the fine-mode fraction and Angstrom exponents, retrieved pixel by "
                   "pixel over the open ocean from the top-of-atmosphere reflectance of a satellite granule by "
                   "fitting mixtures of the two modes from lookup tables; with the error code and quality level "
                   "of every pixel")
PRODUCT_KEYWORDS = ("aerosol optical thickness, Angstrom exponent, fine-mode fraction, aerosol size modes, ocean, "
                    "top-of-atmosphere reflectance")

#: What only a granule's maker knows, carried from the input granule's
#: global attributes where it has them, else left out.
CARRIED_ATTRIBUTES = ("naming_authority", "institution", "creator_name", "creator_email", "creator_url", "license",
                      "platform", "instrument")
#: satpy's names of the platform and the instrument: carried as given, and
#: ACDD's platform and instrument from them where the granule lacks those.
SATPY_ATTRIBUTES = {"platform_name": "platform", "sensor": "instrument"}


def granule_extent(granule: xr.Dataset, inputs: Optional[Inputs] = None) -> dict:
    """{"lat": (min, max), "lon": (west, east), "time": (first, last),
    "time_var", "pixel_dims"} of an opened granule: its latitudes' range
    and its longitudes' arc (``longitude_arc``), its times, where it has
    them (NaN and fill values left out), and its pixel dimensions.
    ``inputs``: the granule's ``Inputs`` (default ``read_inputs(granule)``)."""
    inputs = read_inputs(granule) if inputs is None else inputs
    extent: dict = {"pixel_dims": inputs.pixel_dims}
    for name, var in inputs.carried_variables(granule).items():
        standard_name = var.attrs["standard_name"]  # latitude, longitude or time
        if standard_name == "time":
            seconds_per_unit(var)
            bounds = time_bounds_of(var)
            if bounds is not None:
                extent["time"], extent["time_var"] = bounds, var
            continue
        bounds = longitude_arc(var) if standard_name == "longitude" else finite_range(var)
        if bounds is not None:
            extent[standard_name[:3]] = bounds
    return extent


def _decoded_time(var, value):
    return xr.coding.times.decode_cf_datetime(np.array([value]), var.attrs["units"],
                                              var.attrs.get("calendar", "standard"))[0]


def _iso_time(var, value):
    decoded = _decoded_time(var, value)
    if isinstance(decoded, np.datetime64):
        whole = decoded.astype("datetime64[s]") == decoded
        return np.datetime_as_string(decoded, unit="s" if whole else "ms") + "Z"
    return decoded.isoformat() + "Z"


def discovery_attributes(extent):
    """The ACDD 1.3 discovery attributes of a product of the granule extent
    (``granule_extent``): what the product is, where and when."""
    from .. import __version__
    pixel_dims = extent.get("pixel_dims", ("y", "x"))
    attrs = {
        "processing_level": "L2",
        "cdm_data_type": "Swath" if len(pixel_dims) == 2 else "Point",
        "product_version": __version__,
        "keywords": PRODUCT_KEYWORDS,
        "standard_name_vocabulary": STANDARD_NAME_VOCABULARY,
    }
    if "lat" in extent:
        attrs.update(geospatial_lat_min=extent["lat"][0], geospatial_lat_max=extent["lat"][1],
                     geospatial_lat_units="degrees_north")
    if "lon" in extent:
        attrs.update(geospatial_lon_min=extent["lon"][0], geospatial_lon_max=extent["lon"][1],
                     geospatial_lon_units="degrees_east")
    if "lat" in extent and "lon" in extent:
        attrs.update(geospatial_bounds=geospatial_bounds(*extent["lat"], *extent["lon"]),
                     geospatial_bounds_crs="EPSG:4326")
    if "time" in extent:
        var = extent["time_var"]
        first, last = extent["time"]
        attrs.update(time_coverage_start=_iso_time(var, first), time_coverage_end=_iso_time(var, last),
                     time_coverage_duration=iso_duration(_decoded_time(var, last) - _decoded_time(var, first)))
    return attrs


def _attribute_value(value):
    """An attribute as a file stores it: a set or list of texts (satpy's
    sensors) as one text."""
    if isinstance(value, (set, frozenset, list, tuple)) and all(isinstance(v, str) for v in value):
        return ", ".join(sorted(value) if isinstance(value, (set, frozenset)) else value)
    return value


def carried_attributes(input_attrs):
    """The attributes of CARRIED_ATTRIBUTES and SATPY_ATTRIBUTES that the
    input granule's global attributes hold (empty texts left out)."""
    given = {k: _attribute_value(v) for k, v in (input_attrs or {}).items()
             if not (isinstance(v, str) and not v.strip())}
    attrs = {name: given[name] for name in CARRIED_ATTRIBUTES if name in given}
    for satpy_name, name in SATPY_ATTRIBUTES.items():
        if satpy_name in given:
            attrs.setdefault(name, given[satpy_name])
            attrs[satpy_name] = given[satpy_name]
    return attrs


def product_id(output_path):
    """The product's ACDD ``id``: its file or store name without the suffix."""
    return os.path.splitext(os.path.basename(os.fspath(output_path).rstrip("/")))[0]


#: The default name's platform or sensor when the granule does not give one.
UNKNOWN_NAME_PART = "unknown"
#: Characters at most of the platform or the sensor in the default name.
NAME_PART_LENGTH = 64
#: The suffix of each kind of product.
PRODUCT_SUFFIXES = {"netcdf": ".nc", "zarr": ".zarr"}


def _name_part(value) -> str:
    """A platform or sensor as a part of a file name: letters, digits and
    ``+ - _ .`` kept, every other run of characters (a slash, a NUL,
    spaces, the commas of a list of sensors) one underscore, a run of dots
    one dot, dots, dashes and underscores at either end left out, at most
    NAME_PART_LENGTH characters; UNKNOWN_NAME_PART when nothing is left."""
    text = re.sub(r"[^A-Za-z0-9+_.-]+", "_", str(_attribute_value(value)))
    text = re.sub(r"\.{2,}", ".", text)[:NAME_PART_LENGTH].strip("._-")
    return text or UNKNOWN_NAME_PART


def _name_time(var, value) -> str:
    """A time of the granule's time variable as YYYYmmddHHMMSS (UTC, the
    seconds truncated)."""
    decoded = _decoded_time(var, value)
    if isinstance(decoded, np.datetime64):
        return re.sub(r"\D", "", np.datetime_as_string(decoded.astype("datetime64[s]"), unit="s"))[-14:]
    return decoded.strftime("%Y%m%d%H%M%S")


def default_product_name(input_attrs: dict, extent: dict, kind: str = "netcdf") -> str:
    """The file name of a product written into a directory, the one satpy's
    ``satpy_cf_nc`` reader recognises:
    ``{platform_name}-{sensor}-{start:%Y%m%d%H%M%S}-{end:%Y%m%d%H%M%S}.nc``
    (``.zarr`` for a Zarr store).

    Parameters
    ----------
    input_attrs : dict
        The input granule's global attributes: satpy's ``platform_name`` and
        ``sensor`` where it has them (the product carries them,
        ``carried_attributes``), else UNKNOWN_NAME_PART for either; each
        made safe as one part of a file name (``_name_part``: no slash, no
        ``..``, no NUL).
    extent : dict
        ``granule_extent`` of the granule: its first and last times, the
        seconds truncated.
    kind : {"netcdf", "zarr"}

    Returns
    -------
    str

    Raises
    ------
    GranuleError
        A granule without times, which such a name needs.
    """
    if "time" not in extent:
        raise GranuleError("the granule has no times, which the product's default name needs: give OUTPUT a file "
                           "name")
    carried = carried_attributes(input_attrs)
    platform, sensor = (_name_part(carried.get(name, UNKNOWN_NAME_PART)) for name in SATPY_ATTRIBUTES)
    start, end = (_name_time(extent["time_var"], value) for value in extent["time"])
    return f"{platform}-{sensor}-{start}-{end}{PRODUCT_SUFFIXES[kind]}"


def table_hashes(tables):
    """{file name: SHA-256 hex digest} of the eight table files of a loaded
    ``Tables`` (the fingerprint its workers check), or of a directory."""
    if not isinstance(tables, Tables):
        tables = load_tables(tables)
    return tables.sha256


def global_attributes(tables, command_line, input_path, extent=None, *, output_path=None, input_attrs=None):
    """The product's global attributes: conventions, what it is, provenance,
    the ACDD discovery attributes of the granule extent (``granule_extent``),
    the SHA-256 of each table file of ``tables`` (a loaded ``Tables`` or a
    directory); the ``id`` of the product at output_path (where given), and
    what only the granule's maker knows (``carried_attributes``) from the
    input granule's global attributes input_attrs."""
    tables_dir = tables.path if isinstance(tables, Tables) else tables
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%SZ")
    from .. import __version__
    attrs = {"Conventions": "CF-1.10, ACDD-1.3", "title": PRODUCT_TITLE, "summary": PRODUCT_SUMMARY}
    if output_path is not None:
        attrs["id"] = product_id(output_path)
    attrs.update(carried_attributes(input_attrs))
    attrs.update({
        "source": f"ocean_retrieval Python package {__version__}, retrieval library {_core.library_version()}",
        "history": f"{stamp} {command_line}",
        "date_created": stamp,
        "input_granule": os.path.basename(os.fspath(input_path).rstrip("/")),
        "lookup_tables": os.path.abspath(tables_dir),
    })
    attrs.update(discovery_attributes(extent or {}))
    hashes = table_hashes(tables)
    attrs["lookup_tables_sha256"] = table_set_hash(hashes)
    for name, digest in hashes.items():
        attrs["sha256_" + name.replace(".", "_")] = digest
    return attrs


def table_set_hash(hashes):
    """The SHA-256 of the table set: of the listing `sha256sum` prints for
    the eight files in the programs' order ("<digest>  <name>" lines)."""
    listing = "".join(f"{digest}  {name}\n" for name, digest in hashes.items())
    return hashlib.sha256(listing.encode()).hexdigest()
