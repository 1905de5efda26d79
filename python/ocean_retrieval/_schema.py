"""The package's schema as data: every output of the retrieval with the
product variable made of it, the code table, the band coordinate, the
statistics of the grid and the missing-reflectance marker.

Each row of ``VARIABLES`` is one output of ``retrieve`` (its key, dtype,
band axis and the attributes ``retrieve_dataset`` gives it) and, where the
granule product writes it, that product variable (its name, dtype, fill
value, CF attributes, when it is written, what the grid makes of it and its
label in pictures). The binding, the granule product, the grid, the plots
and the README's variable tables are all read from here; the core knows
only which of its results each key stores (``_core.fields()``).
"""

from dataclasses import dataclass
from typing import Dict, Optional, Tuple, Union

import numpy as np

from ._bands import BANDS_NM

#: The reflectance the programs read as missing (this or more).
MISSING_REFLECTANCE = 99999.0

NAN = float("nan")
AOT_STANDARD_NAME = "atmosphere_optical_thickness_due_to_ambient_aerosol_particles"
ANGSTROM_STANDARD_NAME = "angstrom_exponent_of_ambient_aerosol_in_air"
#: The comment of a spread in the results.
SPREAD_NOTE = ("standard deviation over the good solutions (fitting error at most 3 %); the spread of the solutions "
               "that fit, not an uncertainty estimate; NaN when fewer than two solutions are good")
#: The comment of a quantity averaged over the solutions, in the results.
AVERAGE_NOTE = "the average over the good solutions (or the weighted mean of the three best)"
#: The comment of the noise ensemble's statistics in the results.
ENSEMBLE_NOTE = ("sample standard deviation over the members of the noise ensemble that reported a thickness (error "
                 "codes 0 and 8); each member is the observation with every band's reflectance rho replaced by "
                 "rho + sigma z, sigma = sqrt((relative noise rho)^2 + absolute noise^2), z a standard normal draw "
                 "keyed on the observation's 13 values, the member and the seed, retrieved as an observation is; NaN "
                 "when fewer than two members were counted or the observation was not retrieved")
#: The comment of a product variable of the noise ensemble that the product
#: writes out with the ensemble's settings (``granule.schema.ensemble_comment``).
ENSEMBLE_METHOD = "the noise ensemble's method and noise model, with its settings"


# ---------------------------------------------------------------------------
# The codes

@dataclass(frozen=True)
class Code:
    """One value of a flag variable."""

    value: int
    #: Its one word of ``flag_meanings``.
    meaning: str
    #: What it says, in ``error_code``'s comment ("" for none).
    comment: str = ""


#: The retrieval's error codes (the result line's Q).
ERROR_CODES = (
    Code(-9, "aot_550_above_5_or_not_a_number", "reported 0.55 µm thickness above 5 or not a number (retrieved)"),
    Code(-8, "aot_550_at_most_minus_0.01", "reported 0.55 µm thickness at most -0.01 (retrieved)"),
    Code(-6, "geometry_outside_tables", "geometry outside the tables (solar zenith 0-84, view zenith 0-72, "
                                        "relative azimuth 0-180; not retrieved)"),
    Code(0, "good_fit_or_not_processed_in_glint_or_missing_band",
         "at least two solutions with a fitting error of at most 3 % (retrieved), or not processed: glint angle at "
         "most 30 with the gate closed, or a missing value in bands 2-7 (not retrieved; see retrieval_performed)"),
    Code(3, "weak_signal_with_missing_band",
         "weak signal (band 4 between 1.1 and 1.5 times Rayleigh) with a missing value (not retrieved)"),
    Code(8, "fewer_than_two_good_solutions", "fewer than two good solutions, weighted mean of the three best "
                                             "(retrieved)"),
    Code(9, "aot_550_between_minus_0.01_and_0", "reported 0.55 µm thickness between -0.01 and 0 (retrieved)"),
    Code(10, "glint_angle_30_to_40_gate_closed", "glint angle above 30 and at most 40 degrees, gate closed "
                                                 "(not retrieved)"),
    Code(12, "in_glint_band_ratio_flag", "in-glint band-ratio flag set (glint angle at most 40, ratio 0.47/0.66 µm "
                                         "at most 0.95)"),
    Code(14, "off_glint_band_ratio_flag", "off-glint band-ratio flag set (glint angle above 40, ratio at most 0.75)"),
    Code(20, "band_870_below_1.1_times_rayleigh", "band-4 reflectance below 1.1 times its Rayleigh reflectance "
                                                  "(not retrieved)"),
)
#: The quality levels (the result line's QC).
QUALITY_LEVELS = (Code(0, "no_confidence"), Code(1, "low_confidence"), Code(2, "medium_confidence"),
                  Code(3, "high_confidence"))
#: Whether the inversion ran.
RETRIEVAL_PERFORMED = (Code(0, "not_retrieved"), Code(1, "retrieved"))
#: The product's comment of ``error_code``: every code's meaning.
ERROR_CODE_COMMENT = "; ".join(f"{c.value}: {c.comment}" for c in ERROR_CODES)
#: The reasons a pixel is left out of the retrieval: the bits of
#: ``pixel_screening`` (a pixel carries every one that applies).
SCREENING_FLAGS = (
    Code(1, "land", "the land mask's nearest cell, or the input's own land mask, is land (fraction above the land "
                    "threshold)"),
    Code(2, "coast", "sea within the coast buffer of the nearest land cell of the mask (or land pixel of the "
                     "input's own mask)"),
    Code(4, "cloud_input", "the input's own cloud mask (cloud_binary_mask, or cloud_area_fraction above 0.5)"),
    Code(8, "cloud_variability", "standard deviation of the 0.55 µm reflectance over the 3 x 3 neighbourhood above "
                                 "the variability threshold"),
    Code(16, "cloud_brightness", "0.47 µm reflectance above the brightness threshold"),
    Code(32, "cloud_adjacent", "within cloud_adjacent_pixels rows and columns of a cloud pixel (any cloud flag), "
                               "not itself one"),
)
#: The product's comment of ``pixel_screening``.
SCREENING_COMMENT = ("a pixel with any bit set was not retrieved (retrieval_performed 0, error_code and quality_level "
                     "their fill values); " + "; ".join(f"{c.value}: {c.comment}" for c in SCREENING_FLAGS) +
                     "; the 3 x 3 neighbourhood is clipped at the swath's edges and leaves missing values out; "
                     "a pixel whose own 0.55 µm value is missing, or with fewer than four finite values in its "
                     "neighbourhood, is not flagged by the variability test")


# ---------------------------------------------------------------------------
# The rows

@dataclass(frozen=True)
class Attributes:
    """The CF attributes of a variable."""

    long_name: str
    units: Optional[str] = "1"  # None: no units (a flag)
    standard_name: str = ""  # "" where CF has none
    comment: str = ""
    flags: Tuple[Code, ...] = ()
    #: The flags are bits (``flag_masks``), not values (``flag_values``).
    masks: bool = False

    def as_dict(self, dtype: Union[str, np.dtype]) -> dict:
        """The attributes as a variable of dtype carries them, in the order
        written: ``standard_name``, ``long_name``, ``units``,
        ``flag_values`` (of dtype) and ``flag_meanings``, ``comment``; those
        that are empty left out."""
        attrs: Dict[str, object] = {}
        if self.standard_name:
            attrs["standard_name"] = self.standard_name
        attrs["long_name"] = self.long_name
        if self.units is not None:
            attrs["units"] = self.units
        if self.flags:
            key = "flag_masks" if self.masks else "flag_values"
            attrs[key] = np.array([c.value for c in self.flags], dtype=dtype)
            attrs["flag_meanings"] = " ".join(c.meaning for c in self.flags)
        if self.comment:
            attrs["comment"] = self.comment
        return attrs


# The grid's statistics of a quantity

@dataclass(frozen=True)
class Statistic:
    """A statistic of the cells, ``<name>_<suffix>`` of a gridded quantity;
    in its long name ``{name}`` is the quantity's name and ``{long_name}``
    its long name in the grid (``Gridded.long_name``)."""

    suffix: str
    dtype: str
    long_name: str
    cell_methods: str = ""
    #: Its standard name and units; None: the quantity's.
    standard_name: Optional[str] = None
    units: Optional[str] = None
    comment: str = ""


#: The pixels counted in each cell: the ancillary variable of the statistics.
GRID_COUNT = Statistic("count", "int32", "number of pixels in the cell counted for the statistics of {name}",
                       standard_name="number_of_observations", units="1",
                       comment="pixels with retrieval_performed 1, quality_level at least the minimum and a finite "
                               "value")
#: The statistics of a gridded quantity, in the grid's order (float32, NaN
#: where the count is 0), by suffix.
GRID_STATISTICS = {s.suffix: s for s in (
    Statistic("mean", "float32", "mean of {long_name} in the cell", "area: mean"),
    Statistic("std", "float32", "population standard deviation of {long_name} in the cell",
              "area: standard_deviation"),
    Statistic("min", "float32", "minimum of {long_name} in the cell", "area: minimum"),
    Statistic("max", "float32", "maximum of {long_name} in the cell", "area: maximum"),
    Statistic("qa_mean", "float32", "mean weighted by quality_level of {long_name} in the cell",
              "area: mean (weighted by quality_level)"),
)}


@dataclass(frozen=True)
class Gridded:
    """What the grid command makes of a product variable: its statistics in
    each cell."""

    #: The quantity's long name in the statistics' (``mean of ... in the cell``).
    long_name: str
    statistics: Tuple[str, ...] = tuple(GRID_STATISTICS)


#: When a product variable is written: in every product, in every product
#: unless ``--variables`` leaves it out, with a noise ensemble only, or in
#: every product of a run that screens land or clouds.
ALWAYS, DEFAULT, WITH_ENSEMBLE, SCREENED = "always", "default", "ensemble", "screened"


# The product's variables and the outputs they are made of

@dataclass(frozen=True)
class ProductVariable:
    """A variable of the granule product."""

    name: str
    attrs: Attributes
    dtype: str = "float32"
    #: The stored ``_FillValue`` (NaN for a retrieved float; None: none).
    fill: Optional[float] = NAN
    #: A retrieved quantity: NaN where nothing was retrieved (an integer
    #: output made float32 so), the flags its ``ancillary_variables``.
    retrieved: bool = True
    written: str = DEFAULT
    #: Subtracted from the output's values (the big mode's index).
    offset: int = 0
    grid: Optional[Gridded] = None
    #: The label of its values in the product's pictures ("" if not drawn).
    plot_label: str = ""


@dataclass(frozen=True)
class Variable:
    """One output of ``retrieve`` and the product variable made of it."""

    #: The output's name in ``retrieve``'s dict; None for a product variable
    #: that is not retrieved (the granule's measured reflectance).
    key: Optional[str]
    dtype: str
    #: A last axis of the seven bands in the results, the band dimension
    #: first in the product.
    banded: bool
    #: The attributes ``retrieve_dataset`` gives it (None: not an output).
    attrs: Optional[Attributes]
    product: Optional[ProductVariable] = None


def _averaged(key, long_name, units="1", *, banded=False, standard_name="", spread_long_name):
    """A reported quantity averaged over the solutions and its spread."""
    return (Variable(key, "float32", banded, Attributes(long_name, units, standard_name, AVERAGE_NOTE)),
            _spread(key, spread_long_name, units, banded=banded))


def _spread(key, long_name, units="1", *, banded=False):
    return Variable(f"{key}_spread", "float32", banded, Attributes(long_name, units, comment=SPREAD_NOTE))


def _not_produced(key, long_name, *, banded=False, spread_long_name):
    """A reported quantity the programs always give as 0, and its spread."""
    return (Variable(key, "float32", banded, Attributes(long_name)), _spread(key, spread_long_name, banded=banded))


_ANGSTROM_COMMENT = ("the average of the solutions' exponents (-999 in a solution with a non-positive thickness at "
                     "either band)")
_FMF_COMMENT = "the average of the solutions' fractions; a solution with a non-positive thickness contributes -999"

#: Every output of ``retrieve`` and every variable of the granule product:
#: first those of the product in the product's order (the noise ensemble's
#: last), then the outputs it does not write. The outputs' own order is the
#: core's (``result_fields``).
VARIABLES = (
    Variable("aot", "float32", True, Attributes("aerosol optical thickness (the result line's T470 ... T2140)",
                                                standard_name=AOT_STANDARD_NAME), ProductVariable(
        "aot", Attributes("aerosol optical thickness (the result line's T470 ... T2140)",
                          standard_name=AOT_STANDARD_NAME),
        grid=Gridded("aerosol optical thickness"), plot_label="aerosol optical thickness at 0.55 µm")),
    Variable("tau_small", "float32", True, Attributes("optical thickness of the small (fine) aerosol mode",
                                                      comment=AVERAGE_NOTE), ProductVariable(
        "aot_small_mode", Attributes("optical thickness of the small (fine) aerosol mode"))),
    Variable("tau_big", "float32", True, Attributes("optical thickness of the big (coarse) aerosol mode",
                                                    comment=AVERAGE_NOTE), ProductVariable(
        "aot_big_mode", Attributes("optical thickness of the big (coarse) aerosol mode"))),
    Variable("small_mode_weighting", "float32", False, Attributes(
        "small-mode weighting of the reflectance mixture (the result line's SMW)"), ProductVariable(
        "small_mode_weighting", Attributes("small-mode weighting of the reflectance mixture"))),
    Variable("fmf_550", "float32", False, Attributes(
        "small-mode (fine-mode) fraction of the 0.55 um optical thickness", comment=_FMF_COMMENT), ProductVariable(
        "fine_mode_fraction_550", Attributes("small-mode (fine-mode) fraction of the 0.55 µm optical thickness",
                                             comment=_FMF_COMMENT),
        grid=Gridded("small-mode (fine-mode) fraction of the 0.55 um optical thickness"),
        plot_label="fine-mode fraction at 0.55 µm")),
    Variable("ang_550_870", "float32", False, Attributes(
        "Angstrom exponent between 0.55 and 0.87 um", standard_name=ANGSTROM_STANDARD_NAME,
        comment=_ANGSTROM_COMMENT), ProductVariable(
        "angstrom_exponent_550_870", Attributes(
            "Angstrom exponent between 0.55 and 0.87 µm", standard_name=ANGSTROM_STANDARD_NAME,
            comment="band pair 550 nm and 870 nm; " + _ANGSTROM_COMMENT),
        grid=Gridded("Angstrom exponent between 0.55 and 0.87 um"))),
    Variable("ang_870_2140", "float32", False, Attributes(
        "Angstrom exponent between 0.87 and 2.13 um", standard_name=ANGSTROM_STANDARD_NAME,
        comment=_ANGSTROM_COMMENT), ProductVariable(
        "angstrom_exponent_870_2130", Attributes(
            "Angstrom exponent between 0.87 and 2.13 µm", standard_name=ANGSTROM_STANDARD_NAME,
            comment="band pair 870 nm and 2130 nm; " + _ANGSTROM_COMMENT))),
    Variable("asym", "float32", True, Attributes("asymmetry factor of the aerosol mode mixture", comment=AVERAGE_NOTE),
             ProductVariable("asymmetry_factor", Attributes(
                 "asymmetry factor of the aerosol mode mixture",
                 standard_name="asymmetry_factor_of_ambient_aerosol_particles"))),
    Variable("fitting_error", "float32", False, Attributes(
        "spectral fitting error of the reported solution (the result line's ERR)", "percent"), ProductVariable(
        "fitting_error", Attributes("spectral fitting error of the reported solution", "percent"))),
    Variable("aot_spread", "float32", True, Attributes("spread of the aerosol optical thickness", comment=SPREAD_NOTE),
             ProductVariable("aot_spread", Attributes(
                 "standard deviation of the aerosol optical thickness over the good solutions (fitting error at "
                 "most 3 %); the spread of the solutions that fit, not an uncertainty estimate",
                 comment="NaN when fewer than two solutions are good"))),
    Variable("good_solutions", "int32", False, Attributes("number of solutions with a fitting error of at most 3 %"),
             ProductVariable("good_solutions", Attributes("number of solutions with a fitting error of at most 3 %"))),
    Variable("small_mode", "int32", False, Attributes(
        "small aerosol mode of the best solution (the result line's ISML, 1-4)",
        comment="0 where nothing was retrieved"), ProductVariable(
        "small_mode_index", Attributes("small aerosol mode of the best solution (1-4; the result line's ISML)"))),
    Variable("big_mode", "int32", False, Attributes(
        "big aerosol mode of the best solution plus 4 (the result line's IBIG, 5-9)",
        comment="0 where nothing was retrieved"), ProductVariable(
        "big_mode_index", Attributes("big aerosol mode of the best solution (1-5; the result line's IBIG less 4)"),
        offset=4)),
    Variable("model_reflectance", "float32", True, Attributes(
        "modelled top-of-atmosphere reflectance of the best-ranked solution"), ProductVariable(
        "model_reflectance", Attributes("modelled top-of-atmosphere reflectance of the best solution"),
        plot_label="reflectance")),
    Variable("scattering_angle", "float32", False, Attributes(
        "scattering angle (the result line's SCAT)", "degree", "scattering_angle"), ProductVariable(
        "scattering_angle", Attributes("scattering angle", "degree", "scattering_angle"), fill=None,
        retrieved=False)),
    Variable("relative_azimuth", "float32", False, Attributes(
        "relative azimuth angle between sun and sensor (the result line's PHI)", "degree",
        comment="| (solar azimuth - view azimuth) - 180 |, folded into 0-180 (0 on the specular side)"),
        ProductVariable("relative_azimuth_angle", Attributes(
            "relative azimuth angle between sun and sensor", "degree",
            comment="| (solar azimuth - sensor azimuth) - 180 |, folded into 0-180 (0 on the specular side)"),
            fill=None, retrieved=False)),
    Variable(None, "float32", True, None, ProductVariable(
        "reflectance", Attributes("measured top-of-atmosphere reflectance (input)",
                                  standard_name="toa_bidirectional_reflectance"),
        fill=None, retrieved=False, plot_label="reflectance")),
    Variable("error_code", "int32", False, Attributes(
        "retrieval error code (the result line's Q)", standard_name="status_flag", flags=ERROR_CODES),
        ProductVariable("error_code", Attributes(
            "retrieval error code (the result line's Q)", None, "status_flag", ERROR_CODE_COMMENT, ERROR_CODES),
            dtype="int16", fill=-32767, retrieved=False, written=ALWAYS)),
    Variable("quality_level", "int32", False, Attributes(
        "quality level (the result line's QC)", standard_name="quality_flag", flags=QUALITY_LEVELS,
        comment="3 is also given to observations that were not retrieved (codes 0 and 20); read it with retrieved"),
        ProductVariable("quality_level", Attributes(
            "quality level (the result line's QC)", None, "quality_flag",
            "3 is also given to pixels that were not retrieved (codes 0 and 20 without a retrieval); read it with "
            "retrieval_performed", QUALITY_LEVELS), dtype="int8", fill=-127, retrieved=False, written=ALWAYS)),
    Variable("retrieved", "bool", False, Attributes("the inversion ran for this observation"), ProductVariable(
        "retrieval_performed", Attributes("the inversion ran for this pixel", None, flags=RETRIEVAL_PERFORMED),
        dtype="int8", fill=-127, retrieved=False, written=ALWAYS)),
    Variable(None, "uint8", False, None, ProductVariable(
        "pixel_screening", Attributes("reasons the pixel was left out of the retrieval", None, "", SCREENING_COMMENT,
                                      SCREENING_FLAGS, masks=True),
        dtype="uint8", fill=255, retrieved=False, written=SCREENED)),
    # The noise ensemble's statistics.
    Variable("aot_uncertainty", "float32", True, Attributes(
        "uncertainty of the aerosol optical thickness from the noise ensemble",
        standard_name=AOT_STANDARD_NAME + " standard_error", comment=ENSEMBLE_NOTE), ProductVariable(
        "aot_uncertainty", Attributes("uncertainty of the aerosol optical thickness from the noise ensemble",
                                      standard_name=AOT_STANDARD_NAME + " standard_error", comment=ENSEMBLE_METHOD),
        written=WITH_ENSEMBLE, plot_label="standard deviation over the noise ensemble")),
    Variable("fmf_550_uncertainty", "float32", False, Attributes(
        "uncertainty of the small-mode fraction of the 0.55 um optical thickness from the noise ensemble",
        comment=ENSEMBLE_NOTE), ProductVariable(
        "fine_mode_fraction_550_uncertainty", Attributes(
            "uncertainty of the small-mode fraction of the 0.55 µm optical thickness from the noise ensemble",
            comment=ENSEMBLE_METHOD), written=WITH_ENSEMBLE)),
    Variable("small_mode_weighting_uncertainty", "float32", False, Attributes(
        "uncertainty of the small-mode weighting from the noise ensemble", comment=ENSEMBLE_NOTE), ProductVariable(
        "small_mode_weighting_uncertainty", Attributes(
            "uncertainty of the small-mode weighting from the noise ensemble", comment=ENSEMBLE_METHOD),
        written=WITH_ENSEMBLE)),
    Variable("pair_agreement", "float32", False, Attributes(
        "share of the ensemble members whose best mode pair is the retrieval's own",
        comment="over the members that reported a thickness (error codes 0 and 8); NaN when fewer than two were "
                "counted or the observation was not retrieved"), ProductVariable(
        "pair_agreement", Attributes(
            "share of the ensemble members whose best mode pair is the pixel's own",
            comment="over the members counted in ensemble_retrieved; NaN where fewer than two"),
        written=WITH_ENSEMBLE, plot_label="share")),
    Variable("ensemble_retrieved", "int32", False, Attributes(
        "number of noise ensemble members that reported a thickness",
        comment="members with error codes 0 and 8; 0 where the observation was not retrieved"), ProductVariable(
        "ensemble_retrieved", Attributes(
            "number of noise ensemble members that reported a thickness (error codes 0 and 8)"),
        written=WITH_ENSEMBLE)),
    # The outputs the product does not write.
    Variable("low_signal_notice", "bool", False, Attributes(
        "weak aerosol signal: the single program prints its notice")),
    _spread("tau_small", "spread of the optical thickness of the small aerosol mode", banded=True),
    _spread("tau_big", "spread of the optical thickness of the big aerosol mode", banded=True),
    Variable("mass", "float32", False, Attributes(
        "aerosol mass concentration (column)", "1e-6 g cm-2",
        comment="4/3 pi times the modes' particle numbers times their third size moments, over 10^6 (a particle "
                "density of 1 g cm-3); the units assume the tables' extinctions per particle in um2")),
    _spread("mass", "spread of the aerosol mass concentration", "1e-6 g cm-2"),
    Variable("ccn", "float32", False, Attributes(
        "cloud condensation nuclei of the small mode (column)", "cm-2",
        comment="the small mode's particle number times its CCN per particle; the units assume the tables' "
                "extinctions per particle in um2")),
    _spread("ccn", "spread of the cloud condensation nuclei", "cm-2"),
    _spread("asym", "spread of the asymmetry factor", banded=True),
    *_averaged("backscatt", "backscattering ratio of the aerosol mode mixture", banded=True,
               spread_long_name="spread of the backscattering ratio"),
    _spread("ang_550_870", "spread of the Angstrom exponent between 0.55 and 0.87 um"),
    _spread("ang_870_2140", "spread of the Angstrom exponent between 0.87 and 2.13 um"),
    *_averaged("refflux", "aerosol reflected flux (fraction, times the cosine of the solar zenith)", banded=True,
               spread_long_name="spread of the aerosol reflected flux"),
    *_averaged("transflux", "transmitted flux (fraction)", banded=True,
               spread_long_name="spread of the transmitted flux"),
    _spread("fmf_550", "spread of the small-mode fraction of the 0.55 um optical thickness"),
    *_not_produced("cloud_frac", "cloud fraction (always 0: not produced)",
                   spread_long_name="spread of the cloud fraction"),
    *_not_produced("n_obs_550", "number of observations at 0.55 um (always 0: not produced)",
                   spread_long_name="spread of the number of observations at 0.55 um"),
    *_averaged("ref", "measured top-of-atmosphere reflectance", banded=True,
               standard_name="toa_bidirectional_reflectance", spread_long_name="spread of the measured reflectance"),
    *_not_produced("ref_sdev", "standard deviation of the measured reflectance (always 0: not produced)", banded=True,
                   spread_long_name="spread of the standard deviation of the measured reflectance"),
    *_averaged("q_fit", "quality code at the time of the fit",
               spread_long_name="spread of the quality code at the time of the fit"),
    *_averaged("reff", "effective radius of the aerosol mode mixture", "um",
               spread_long_name="spread of the effective radius"),
)

#: The outputs of ``retrieve`` by key.
OUTPUTS = {v.key: v for v in VARIABLES if v.key is not None}
#: The granule product's variables by name, in the product's order.
PRODUCT = {v.product.name: v for v in VARIABLES if v.product is not None}
#: The output of ``retrieve`` that says whether the inversion ran.
RETRIEVED = "retrieved"
#: The product variables the grid reduces, in the grid's order.
GRIDDED = tuple(name for name, v in PRODUCT.items() if v.product.grid is not None)


# ---------------------------------------------------------------------------
# The band coordinate

@dataclass(frozen=True)
class Coordinate:
    """A coordinate of the results and products."""

    name: str
    dtype: str
    values: Tuple[float, ...]
    attrs: Attributes


#: The bands' centre wavelengths: the ``band`` coordinate of the products
#: and grids (``radiation_wavelength`` of ``retrieve_dataset``'s results).
BAND = Coordinate("band", "float32", tuple(float(nm) for nm in BANDS_NM),
                  Attributes("centre wavelength of the band", "nm", "radiation_wavelength"))


# ---------------------------------------------------------------------------
# The README's tables of variables

def _code(text):
    return f"`{text}`" if text else ""


def _fill_text(fill):
    if fill is None:
        return "none"
    return "NaN" if fill != fill else f"{fill:g}"


_WRITTEN_TEXT = {ALWAYS: "always", DEFAULT: "by default", WITH_ENSEMBLE: "with `--ensemble`",
                 SCREENED: "with a land or cloud mask"}


def _markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def product_table() -> str:
    """The README's table of the granule product's variables (Markdown):
    the band coordinate, then every product variable in the product's
    order."""
    a = BAND.attrs
    rows = [[f"`{BAND.name}` (band)", "", f"{BAND.dtype}, none", a.units or "", _code(a.standard_name), a.long_name,
             "always"]]
    for v in PRODUCT.values():
        p = v.product
        dims = "(band, pixels)" if v.banded else "(pixels)"
        rows.append([f"`{p.name}` {dims}", _code(v.key), f"{p.dtype}, {_fill_text(p.fill)}", p.attrs.units or "",
                     _code(p.attrs.standard_name), p.attrs.long_name, _WRITTEN_TEXT[p.written]])
    return _markdown(["variable", "from `retrieve`", "type, `_FillValue`", "units", "`standard_name`", "`long_name`",
                      "written"], rows)


def grid_tables() -> Tuple[str, str]:
    """The README's tables of the gridded product (Markdown): the quantities
    gridded, and the statistics of each."""
    quantities = []
    for name in GRIDDED:
        v = PRODUCT[name]
        dims = "(time, band, lat, lon)" if v.banded else "(time, lat, lon)"
        quantities.append([f"`{name}`", dims, v.product.attrs.units or "", _code(v.product.attrs.standard_name),
                           v.product.grid.long_name])
    statistics = []
    for s in (GRID_COUNT, *GRID_STATISTICS.values()):
        fill = "none" if s.dtype.startswith("int") else "NaN"
        statistics.append([f"`<name>_{s.suffix}`", f"{s.dtype}, {fill}", _code(s.cell_methods),
                           s.long_name.format(name="`<name>`", long_name="`<long_name>`")])
    return (_markdown(["quantity", "dimensions", "units", "`standard_name`", "`long_name` in the grid"], quantities),
            _markdown(["statistic", "type, `_FillValue`", "`cell_methods`", "`long_name`"], statistics))
