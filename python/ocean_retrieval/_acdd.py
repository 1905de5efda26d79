"""What the products and grids share of their ACDD 1.3 discovery
attributes: the standard-name vocabulary, durations and bounding boxes."""

import numpy as np

STANDARD_NAME_VOCABULARY = "CF Standard Name Table v79"


def iso_duration(delta):
    """ISO 8601 duration text of a numpy timedelta64 (milliseconds kept):
    ``P1DT10H0M7.25S``, ``PT0H5M0S``."""
    ms = int(np.timedelta64(delta).astype("timedelta64[ms]").astype(np.int64))
    days, ms = divmod(ms, 86_400_000)
    hours, ms = divmod(ms, 3_600_000)
    minutes, ms = divmod(ms, 60_000)
    seconds = f"{ms // 1000}.{ms % 1000:03d}".rstrip("0").rstrip(".")
    return f"P{days}DT{hours}H{minutes}M{seconds}S" if days else f"PT{hours}H{minutes}M{seconds}S"


def _box(lat0, lat1, lon0, lon1):
    corners = [(lon0, lat0), (lon1, lat0), (lon1, lat1), (lon0, lat1), (lon0, lat0)]
    return "((" + ", ".join(f"{lon:.12g} {lat:.12g}" for lon, lat in corners) + "))"


def geospatial_bounds(lat0, lat1, lon0, lon1):
    """The box of latitudes lat0..lat1 and longitudes lon0 (west) to lon1
    (east) as WKT in longitude-latitude order: a POLYGON, or, across 180
    degrees (lon0 > lon1), a MULTIPOLYGON of its parts on either side."""
    if lon0 <= lon1:
        return "POLYGON" + _box(lat0, lat1, lon0, lon1)
    return f"MULTIPOLYGON({_box(lat0, lat1, lon0, 180.0)}, {_box(lat0, lat1, -180.0, lon1)})"
