"""The screening of a granule's run: the land mask and the granule's own
masks found once at the start, and each block's ``pixel_screening``
computed from its rows and the rows around them."""

from __future__ import annotations

import dataclasses
from typing import Optional, Tuple

import numpy as np
import xarray as xr

from .._bands import BANDS_NM
from .._land_mask import CLOUD_STANDARD_NAMES, LAND_STANDARD_NAMES, MaskError, as_land_fraction, cloud_of_values, \
    own_mask, read_land_mask
from .._screening import FLAG_DTYPE, CoastBuffer, LandGrid, ScreeningSettings, cloud_flags, halo_rows, \
    land_flags, land_of_fraction, land_of_grid, shore_cells
from .errors import GranuleError
from .inputs import Inputs
from .schema import swath_geolocation


@dataclasses.dataclass(frozen=True)
class RunScreening:
    """What a run screens and from what: handed to every block task.

    ``grid``: the land mask file's cells over the granule; ``land`` and
    ``cloud``: the granule's own masks (name, standard_name, factor);
    ``coast``: the shore points of the coast buffer; ``position``: the
    latitude and longitude variables; ``swath``: whether the pixels are
    rows and columns (the neighbourhood tests need them)."""

    settings: ScreeningSettings
    grid: Optional[LandGrid]
    land: Optional[Tuple[str, str, float]]
    cloud: Optional[Tuple[str, str, float]]
    coast: Optional[CoastBuffer]
    position: Optional[Tuple[str, str]]
    swath: bool

    @property
    def clouds(self) -> bool:
        """Whether any cloud test runs (and so the rows around a block are read)."""
        return self.settings.cloud_screen or self.cloud is not None

    def attributes(self) -> dict:
        """The settings and sources ``pixel_screening`` records."""
        attrs = self.settings.attributes()
        sources = []
        if self.grid is not None:
            sources.append(f"land: the mask {self.settings.land_mask}")
        elif self.land is not None:
            sources.append(f"land: the input's {self.land[1]} '{self.land[0]}'")
        if self.cloud is not None:
            sources.append(f"clouds: the input's {self.cloud[1]} '{self.cloud[0]}'")
        if self.settings.cloud_screen:
            sources.append("clouds: the built-in screen")
        attrs["screening_sources"] = "; ".join(sources)
        return attrs

    def block_flags(self, granule: xr.Dataset, inputs: Inputs, block: xr.Dataset, start: int,
                    stop: int) -> np.ndarray:
        """``pixel_screening`` of rows start..stop of the granule (whose
        rows ``block`` holds, read), on the pixel dimensions."""
        pixel_dims = inputs.pixel_dims
        shape = tuple(block.sizes[d] for d in pixel_dims)
        flags = np.zeros(shape, dtype=FLAG_DTYPE)
        if self.grid is not None or self.land is not None:
            flags |= self._land(granule, block, pixel_dims, {inputs.row_dim: slice(start, stop)})
        if self.clouds:
            flags |= self._clouds(granule, inputs, start, stop)
        return flags

    def _position(self, block, pixel_dims):
        return pixel_positions(block, self.position, pixel_dims)

    def _land(self, granule, block, pixel_dims, rows):
        lat, lon = self._position(block, pixel_dims)
        if self.grid is not None:
            land, _ = land_of_grid(self.grid, lat, lon, self.settings.land_threshold)
        else:
            name, standard_name, factor = self.land
            values = granule[name].isel(rows).transpose(*pixel_dims).values
            land = land_of_fraction(as_land_fraction(values, standard_name, factor), self.settings.land_threshold)
        coast = self.coast.near(lat, lon) if self.coast is not None else None
        return land_flags(land, coast)

    def _clouds(self, granule, inputs, start, stop):
        pixel_dims, row_dim = inputs.pixel_dims, inputs.row_dim
        depth = halo_rows(self.settings) if self.swath else 0
        first, last = max(0, start - depth), min(granule.sizes[row_dim], stop + depth)
        rows = {row_dim: slice(first, last)}
        refl = granule[inputs.reflectance].isel(rows)
        r470, r550 = (refl.isel({inputs.band_dim: inputs.band_order[BANDS_NM.index(nm)]}).transpose(*pixel_dims)
                      .values.astype(np.float32, copy=False) for nm in (470, 550))
        given = None
        if self.cloud is not None:
            name, standard_name, factor = self.cloud
            given = cloud_of_values(granule[name].isel(rows).transpose(*pixel_dims).values, standard_name, factor)
        settings = self.settings if self.swath else dataclasses.replace(self.settings, adjacent=0)
        if not self.swath:
            r470, r550 = r470[:, np.newaxis], r550[:, np.newaxis]
            given = None if given is None else given[:, np.newaxis]
        flags = cloud_flags(r470, r550, settings, given)
        flags = flags[start - first:start - first + (stop - start)]
        return flags if self.swath else flags[:, 0]


def pixel_positions(ds: xr.Dataset, position: Tuple[str, str], pixel_dims: tuple) -> Tuple[np.ndarray, np.ndarray]:
    """(latitude, longitude) of every pixel of ds, on the pixel dimensions
    (a latitude along the rows and a longitude along the columns spread out)."""
    lat, lon = xr.broadcast(ds[position[0]], ds[position[1]])
    shape = tuple(ds.sizes[d] for d in pixel_dims)
    return tuple(np.broadcast_to(v.transpose(*[d for d in pixel_dims if d in v.dims]).values, shape)
                 for v in (lat, lon))  # type: ignore[return-value]


def _coast_of_pixels(granule, inputs, position, land_name, standard_name, factor, settings):
    """The coast buffer of the granule's own land mask: its shore pixels."""
    pixel_dims = inputs.pixel_dims
    values = granule[land_name].transpose(*pixel_dims).values
    land = land_of_fraction(as_land_fraction(values, standard_name, factor), settings.land_threshold)
    lat, lon = pixel_positions(granule, position, pixel_dims)
    shore = shore_cells(land) if land.ndim == 2 else land
    return CoastBuffer(lat[shore], lon[shore], settings.coast_buffer_km)


def _coast_of_grid(grid, settings):
    land = land_of_fraction(grid.fraction, settings.land_threshold)
    shore = shore_cells(land)
    lat, lon = np.meshgrid(grid.latitude, grid.longitude, indexing="ij")
    return CoastBuffer(lat[shore], lon[shore], settings.coast_buffer_km)


def prepare_screening(settings: ScreeningSettings, granule: xr.Dataset, inputs: Inputs,
                      extent: dict) -> Tuple[Optional[RunScreening], Optional[str]]:
    """(the run's screening, a warning or None) of an opened granule: None
    when nothing is screened (no mask file, no cloud screen, no mask of the
    granule's own), today's product.

    Raises GranuleError (a line naming the mask and the reason) for a land
    mask that cannot be used: no latitude-longitude grid, units that are not
    a fraction, no overlap with the granule; and for a granule without the
    positions a land mask or buffer needs."""
    pixel_dims = inputs.pixel_dims
    try:
        land = own_mask(granule, LAND_STANDARD_NAMES, pixel_dims)
        cloud = own_mask(granule, CLOUD_STANDARD_NAMES, pixel_dims)
    except MaskError as exc:
        raise GranuleError(str(exc)) from None
    if not (settings.land_mask or settings.cloud_screen or land is not None or cloud is not None):
        return None, None
    swath = len(pixel_dims) == 2
    if settings.cloud_screen and not swath:
        raise GranuleError("--cloud-screen needs a swath of rows and columns (its 3 x 3 neighbourhoods); the "
                           f"granule's pixels are on ({', '.join(map(str, pixel_dims))})")
    carried = inputs.carried_variables(granule)
    position = swath_geolocation(carried, pixel_dims)
    if position is None:
        names = {v.attrs.get("standard_name"): n for n, v in carried.items()}
        if "latitude" in names and "longitude" in names:
            position = (names["latitude"], names["longitude"])
    grid = coast = None
    warning = None
    needs_position = settings.land_mask or (land is not None and settings.coast_buffer_km > 0)
    if needs_position and (position is None or "lat" not in extent or "lon" not in extent):
        raise GranuleError("the land mask needs the granule's latitude and longitude, which it lacks")
    if settings.land_mask:
        try:
            grid, covers = read_land_mask(settings.land_mask, extent["lat"], extent["lon"], settings.coast_buffer_km)
        except MaskError as exc:
            raise GranuleError(f"--land-mask {exc}") from None
        if not covers:
            warning = (f"--land-mask {settings.land_mask}: covers the granule only in part; its pixels outside the "
                       "mask are taken as sea")
        if settings.coast_buffer_km > 0:
            coast = _coast_of_grid(grid, settings)
        land = None
    elif land is not None and settings.coast_buffer_km > 0:
        coast = _coast_of_pixels(granule, inputs, position, *land, settings)
    return RunScreening(settings, grid, land, cloud, coast, position, swath), warning


def needed_names(screening: Optional[RunScreening]) -> Tuple[str, ...]:
    """The granule's own mask variables a block reads beside its inputs."""
    if screening is None:
        return ()
    return tuple(m[0] for m in (screening.land, screening.cloud) if m is not None)
