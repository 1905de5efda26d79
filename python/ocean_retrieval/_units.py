"""The units the inputs are read in, as UDUNITS spells them: arc degrees for
the angles, metres per second for the winds. Nothing is converted: other
units are refused by their readers."""

from __future__ import annotations

import re

#: The arc degree by its UDUNITS names (any case) and symbol, singular and plural.
ANGLE_UNITS = ("degree", "degrees", "arc_degree", "arc_degrees", "angular_degree", "angular_degrees",
               "arcdeg", "arcdegs", "\u00b0")
#: Metres per second as UDUNITS reads it: the metre (m, or meter, metre and
#: their plurals in any case) and the second (s, or sec, second and plurals)
#: as a quotient (/, per) or a product (space, '.', '*', U+00B7) with the
#: exponent -1, ^-1 or **-1.
_METRE = r"(?:m|(?i:meters?|metres?))"
_SECOND = r"(?:s|(?i:secs?|seconds?))"
WIND_UNITS = re.compile(rf"{_METRE}(?:\s*/\s*|\s+(?i:per)\s+){_SECOND}"
                        rf"|{_METRE}(?:\s+|\s*[.*\u00b7]\s*){_SECOND}(?:\^|\*\*)?-1")


def is_angle_units(units: str) -> bool:
    """Whether units (runs of white space read as one space) name the arc degree."""
    text = " ".join(str(units).split())
    return text in ANGLE_UNITS or text.lower() in ANGLE_UNITS


def is_wind_units(units: str) -> bool:
    """Whether units (runs of white space read as one space) name metres per second."""
    return WIND_UNITS.fullmatch(" ".join(str(units).split())) is not None
