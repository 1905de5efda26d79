// The lookup tables of the retrieval, as loaded from the eight table files.
//
// Index names: iws wind speed (1..4), iphi relative azimuth (1..16), ith view
// zenith (1..16), ith0 solar zenith (1..11), itau optical-thickness point (1..6,
// point 1 without aerosol), iwav band (1..7: 0.47, 0.55, 0.66, 0.87, 1.24, 1.64,
// 2.13 um), icase mode (1..4 small, 1..5 big). First index fastest.
//
// About 17.5 MB; allocated once with allocate_tables(), written only by the
// table reader and read-only afterwards, so one load serves any number of
// retrievals, from any number of threads.
#pragma once

#include <cstdint>
#include <memory>

#include "lut/array.h"

namespace ocean {

constexpr int kNws = 4;
constexpr int kNphi = 16;
constexpr int kNth = 16;
constexpr int kNth0 = 11;
constexpr int kNtau = 6;
constexpr int kNwav = 7;
constexpr int kNsmall = 4;
constexpr int kNbig = 5;
constexpr int kNmoment = 4;

class Tables {
 public:
  // Top-of-atmosphere values (reflectance * cos(solar zenith) / pi) per mode;
  // point itau = 1 is never filled.
  Array<float, kNws, kNphi, kNth, kNth0, kNtau, kNwav, kNsmall> aints;
  Array<float, kNws, kNphi, kNth, kNth0, kNtau, kNwav, kNbig> aintb;
  // The same without aerosol.
  Array<float, kNws, kNphi, kNth, kNth0, kNwav> ref_rayall;

  // Optical thickness of each mode at each band and grid point.
  Array<float, kNsmall, kNwav, kNtau> tauas;
  Array<float, kNbig, kNwav, kNtau> tauab;

  // Reflected and transmitted flux terms by solar zenith.
  Array<float, kNws, kNth0, kNtau, kNwav, kNsmall> albedo_r_small;
  Array<float, kNws, kNth0, kNtau, kNwav, kNsmall> albedo_t_small;
  Array<float, kNws, kNth0, kNtau, kNwav, kNbig> albedo_r_big;
  Array<float, kNws, kNth0, kNtau, kNwav, kNbig> albedo_t_big;

  // Mode properties.
  Array<float, kNws, kNsmall, kNwav> extsmall;
  Array<float, kNws, kNbig, kNwav> extbig;
  Array<float, kNws, kNsmall, kNwav> albedosmall;
  Array<float, kNws, kNbig, kNwav> albedobig;
  Array<float, kNws, kNsmall, kNwav> assymsmall;
  Array<float, kNws, kNbig, kNwav> assymbig;
  Array<float, kNws, kNsmall, kNwav> backscttsmall;
  Array<float, kNws, kNbig, kNwav> backscttbig;
  Array<float, kNws, kNsmall, kNmoment> momentssmall;
  Array<float, kNws, kNbig, kNmoment> momentsbig;
  Array<float, kNws, kNsmall> ccnsmall;
  Array<float, kNsmall> rgss;
  Array<float, kNsmall> sigmas;
  Array<float, kNbig> rgsb;
  Array<float, kNbig> sigmab;

  // Grids. thet0 has 16 slots of which 11 are used; thet0(5) is the switch
  // value of the solar-zenith bracketing.
  Array<float, 16> thet0;
  Array<float, kNth> thet;
  Array<float, kNphi> phc;
  Array<int32_t, kNphi> jphi;
  Array<float, kNwav> wave;
};

struct TablesDeleter {
  void operator()(Tables* t) const noexcept;
};
using TablesPtr = std::unique_ptr<Tables, TablesDeleter>;

// One zero-filled Tables, on huge pages where the system offers them.
TablesPtr allocate_tables();

}  // namespace ocean
