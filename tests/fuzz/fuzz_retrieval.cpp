// The retrieval through the public API on arbitrary observation values: each
// of the 13 numbers is that of a simulated observation, scaled, a special
// value (NaN, infinities, huge values, subnormals, zeros of both signs,
// missing markers) or raw float bits. A retrieval must end with a result
// line, and a second one of the same observation must give the same bits.
//
// Input: bytes 0-12 choose the 13 values (low 2 bits: simulated, special,
// raw, scaled); the rest are the raw bits, 4 bytes per raw value.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "ocean_retrieval/ocean_retrieval.h"
#include "tablegen.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  std::shared_ptr<const ocean::Tables> tables;
  ocean::Observation simulated;
};

const Setup& setup() {
  static const Setup s = [] {
    std::string dir = (fs::temp_directory_path() / "ocean_fuzz_retrieval_XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::string message;
    if (!tablegen::write_table_files(dir, 1, tablegen::FormatOptions{}, message)) std::abort();
    Setup s{ocean::load_tables(dir), ocean::parse_observations(tablegen::observation_text(1)).at(0)};
    fs::remove_all(dir);
    return s;
  }();
  return s;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSpecial[] = {
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), kInf, -kInf,
    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e30f, -1e30f,
    std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
    std::numeric_limits<float>::min(), 0.0f, -0.0f, 99999.0f, 99998.99f, 1e5f, -99999.0f, 2147483648.0f,
    -2147483904.0f, 1e-30f, 90.0f, 180.0f, 360.0f, -180.0f, 1.0f, -1.0f};

void values(const ocean::Observation& o, float* v) {
  const float head[6] = {o.solar_zenith, o.solar_azimuth, o.view_zenith, o.view_azimuth, o.wind_u, o.wind_v};
  std::memcpy(v, head, sizeof head);
  std::memcpy(v + 6, o.reflectance.data(), sizeof(float) * 7);
}

ocean::Observation observation(const float* v) {
  ocean::Observation o;
  o.solar_zenith = v[0];
  o.solar_azimuth = v[1];
  o.view_zenith = v[2];
  o.view_azimuth = v[3];
  o.wind_u = v[4];
  o.wind_v = v[5];
  std::memcpy(o.reflectance.data(), v + 6, sizeof(float) * 7);
  return o;
}

bool same(const ocean::Result& a, const ocean::Result& b) {
  const std::string la = ocean::format_result_line(a), lb = ocean::format_result_line(b);
  return la == lb && a.retrieved == b.retrieved && a.low_signal_notice == b.low_signal_notice &&
         a.good_solutions == b.good_solutions &&
         std::memcmp(a.reported.data(), b.reported.data(), sizeof(float) * a.reported.size()) == 0 &&
         std::memcmp(a.spread.data(), b.spread.data(), sizeof(float) * a.spread.size()) == 0 &&
         std::memcmp(a.model_reflectance.data(), b.model_reflectance.data(), sizeof(float) * ocean::kBands) == 0;
}

}  // namespace

// The fixed inputs are made before the first run (and not timed with it).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const Setup& s = setup();
  float v[13];
  values(s.simulated, v);
  size_t raw = 13;
  for (int k = 0; k < 13; ++k) {
    const unsigned b = data[k];
    switch (b & 3) {
      case 0: break;
      case 1: v[k] = kSpecial[(b >> 2) % (sizeof kSpecial / sizeof kSpecial[0])]; break;
      case 2:
        if (raw + 4 <= size) {
          std::memcpy(&v[k], data + raw, 4);
          raw += 4;
        }
        break;
      case 3: v[k] *= static_cast<float>(b >> 2) / 16.0f; break;
    }
  }
  const ocean::Observation obs = observation(v);
  ocean::Retriever r(s.tables);
  const ocean::Result first = r.retrieve(obs);
  const ocean::Result again = r.retrieve(obs);
  if (ocean::format_result_line(first).size() != 115 || !same(first, again)) {
    std::fprintf(stderr, "retrieval differs on a second run: %s\n", ocean::format_result_line(first).c_str());
    std::abort();
  }
  return 0;
}
