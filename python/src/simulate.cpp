// ocean_retrieval._core.simulate_reflectance: the tables' reflectances of
// known mode mixtures, for synthetic granules.
#include "simulate.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ocean_retrieval/ocean_retrieval.h"

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Runs body(begin, end) over [0, n) on every core, in contiguous parts.
template <class Body>
void in_parallel(size_t n, const Body& body) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t parts = std::min(cores, std::max<size_t>(1, n / 256));
  std::vector<std::thread> threads;
  std::exception_ptr failure;
  std::mutex m;
  for (size_t p = 0; p < parts; ++p)
    threads.emplace_back([&, p] {
      try {
        body(n * p / parts, n * (p + 1) / parts);
      } catch (...) {
        std::lock_guard<std::mutex> lock(m);
        if (!failure) failure = std::current_exception();
      }
    });
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

py::array_t<float> simulate(const py::bytes& table_dir, const Floats& sza, const Floats& saz, const Floats& vza,
                            const Floats& vaz, const Floats& u, const Floats& v, const Ints& small_mode,
                            const Ints& big_mode, const Floats& weighting, const Floats& aot_550) {
  const auto n = static_cast<size_t>(sza.size());
  for (const auto* a : {&saz, &vza, &vaz, &u, &v, &weighting, &aot_550})
    if (static_cast<size_t>(a->size()) != n) throw std::invalid_argument("simulate_reflectance: unequal lengths");
  if (static_cast<size_t>(small_mode.size()) != n || static_cast<size_t>(big_mode.size()) != n)
    throw std::invalid_argument("simulate_reflectance: unequal lengths");
  py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ocean::kBands)});
  float* r = out.mutable_data();
  const float *p0 = sza.data(), *p1 = saz.data(), *p2 = vza.data(), *p3 = vaz.data(), *p4 = u.data(),
              *p5 = v.data(), *w = weighting.data(), *t = aot_550.data();
  const int32_t *is = small_mode.data(), *ib = big_mode.data();
  const std::string dir = table_dir;
  py::gil_scoped_release unlocked;
  const std::shared_ptr<const ocean::Tables> tables = ocean::load_tables(std::filesystem::path(dir));
  in_parallel(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      ocean::Observation obs;
      obs.solar_zenith = p0[i];
      obs.solar_azimuth = p1[i];
      obs.view_zenith = p2[i];
      obs.view_azimuth = p3[i];
      obs.wind_u = p4[i];
      obs.wind_v = p5[i];
      const auto spectrum = ocean::simulate_reflectance(*tables, obs, ocean::Mixture{is[i], ib[i], w[i], t[i]});
      std::copy(spectrum.begin(), spectrum.end(), r + i * ocean::kBands);
    }
  });
  return out;
}

}  // namespace

void add_simulation(py::module_& m) {
  m.def("simulate_reflectance", &simulate, py::arg("table_dir"), py::arg("solar_zenith"),
        py::arg("solar_azimuth"), py::arg("view_zenith"), py::arg("view_azimuth"), py::arg("wind_u"),
        py::arg("wind_v"), py::arg("small_mode"), py::arg("big_mode"), py::arg("small_mode_weighting"),
        py::arg("aot_550"),
        "The tables' reflectances (n, 7) of the mode mixtures at the given geometries and winds (1-D arrays "
        "of one length; table_dir as bytes); NaN where the tables cannot reach the geometry.");
}
