// The minimiser's shared record: filled by submin, read by fmin.
#pragma once

#include <cstdint>

#include "lut/array.h"

namespace ocean {

struct Two {
  int32_t ntau;           // optical-thickness grid points used by the objective (6)
  int32_t nwave;          // bands (7)
  Array<float, 7> refray; // Rayleigh reflectance per band at the observation
};

}  // namespace ocean
