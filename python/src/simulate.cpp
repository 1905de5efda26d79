// ocean_retrieval._core.simulate_reflectance and simulate_mixtures: the
// tables' reflectances of known mode mixtures, for synthetic granules and
// the package's simulate_reflectance.
#include "simulate.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ocean_retrieval/ocean_retrieval.h"
#include "os/parallel.h"
#include "tables_handle.h"

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Ints = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Observations per claim of a thread.
constexpr size_t kClaim = 256;

// The spectra (n, 7) of the mixtures of n observations (1-D arrays of n).
py::array_t<float> simulate_with(const ocean::Tables& tables, const Floats& sza, const Floats& saz,
                                 const Floats& vza, const Floats& vaz, const Floats& u, const Floats& v,
                                 const Ints& small_mode, const Ints& big_mode, const Floats& weighting,
                                 const Floats& aot_550) {
  // The element count of sza sets n for the whole call. size() counts elements, not dimensions, so
  // a 2-D array with the right total also passes and is read row by row.
  const auto n = static_cast<size_t>(sza.size());
  // The loop below reads the arrays through bare pointers with no bounds check, so a length that
  // differs has to be rejected before any data is touched.
  for (const auto* a : {&saz, &vza, &vaz, &u, &v, &weighting, &aot_550})
    if (static_cast<size_t>(a->size()) != n) throw std::invalid_argument("simulate_reflectance: unequal lengths");
  if (static_cast<size_t>(small_mode.size()) != n || static_cast<size_t>(big_mode.size()) != n)
    throw std::invalid_argument("simulate_reflectance: unequal lengths");
  // Creating the array needs the GIL, so it comes before the release. With n = 0 the result has no
  // rows.
  py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ocean::kBands)});
  float* r = out.mutable_data();
  const float *p0 = sza.data(), *p1 = saz.data(), *p2 = vza.data(), *p3 = vaz.data(), *p4 = u.data(),
              *p5 = v.data(), *w = weighting.data(), *t = aot_550.data();
  const int32_t *is = small_mode.data(), *ib = big_mode.data();
  // The loop uses only raw pointers and C++ objects, so other Python threads may run meanwhile.
  // unlocked is declared after out and so destroyed first: the GIL is held again before out can be
  // released, also when the loop throws.
  py::gil_scoped_release unlocked;
  // Rounds up so that a partial last claim is counted: n = 600 gives 855 / 256 = 3 claims,
  // covering 0-255, 256-511 and 512-599. n = 0 gives none.
  ocean::parallel_for((n + kClaim - 1) / kClaim, 0, [&](size_t k, int) {
    for (size_t i = k * kClaim; i < std::min(n, (k + 1) * kClaim); ++i) {
      ocean::Observation obs;
      obs.solar_zenith = p0[i];
      obs.solar_azimuth = p1[i];
      obs.view_zenith = p2[i];
      obs.view_azimuth = p3[i];
      obs.wind_u = p4[i];
      obs.wind_v = p5[i];
      const auto spectrum = ocean::simulate_reflectance(tables, obs, ocean::Mixture{is[i], ib[i], w[i], t[i]});
      // Row i belongs to one claim alone, so threads write disjoint parts of out and need no lock.
      std::copy(spectrum.begin(), spectrum.end(), r + i * ocean::kBands);
    }
  });
  return out;
}

// Takes the same route as simulate_with but without the four angles: length checks against u under
// the GIL, then claims of kClaim observations, each writing its own rows.
py::array_t<float> mixture_thickness(const TablesHandle& t, const Floats& u, const Floats& v, const Ints& small_mode,
                                     const Ints& big_mode, const Floats& weighting, const Floats& aot_550) {
  const auto n = static_cast<size_t>(u.size());
  for (const auto* a : {&v, &weighting, &aot_550})
    if (static_cast<size_t>(a->size()) != n) throw std::invalid_argument("mixture_thickness: unequal lengths");
  if (static_cast<size_t>(small_mode.size()) != n || static_cast<size_t>(big_mode.size()) != n)
    throw std::invalid_argument("mixture_thickness: unequal lengths");
  py::array_t<float> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ocean::kBands)});
  float* r = out.mutable_data();
  const float *pu = u.data(), *pv = v.data(), *w = weighting.data(), *tau = aot_550.data();
  const int32_t *is = small_mode.data(), *ib = big_mode.data();
  // Bound before the GIL is released, so the loop reads the tables without touching the handle or
  // its reference count.
  const ocean::Tables& tables = *t.tables;
  py::gil_scoped_release unlocked;
  ocean::parallel_for((n + kClaim - 1) / kClaim, 0, [&](size_t k, int) {
    for (size_t i = k * kClaim; i < std::min(n, (k + 1) * kClaim); ++i) {
      const auto spectrum =
          ocean::mixture_optical_thickness(tables, pu[i], pv[i], ocean::Mixture{is[i], ib[i], w[i], tau[i]});
      std::copy(spectrum.begin(), spectrum.end(), r + i * ocean::kBands);
    }
  });
  return out;
}

py::array_t<float> simulate(const py::bytes& table_dir, const Floats& sza, const Floats& saz, const Floats& vza,
                            const Floats& vaz, const Floats& u, const Floats& v, const Ints& small_mode,
                            const Ints& big_mode, const Floats& weighting, const Floats& aot_550) {
  // Copies the bytes out of the Python object while the GIL is held; load_tables then works from
  // the copy without it.
  const std::string dir = table_dir;
  std::shared_ptr<const ocean::Tables> tables;
  {
    // The inner scope ends the release before simulate_with runs, because that function allocates
    // a NumPy array and then releases the GIL itself, and both need it held.
    py::gil_scoped_release unlocked;
    tables = ocean::load_tables(std::filesystem::path(dir));
  }
  // The local shared_ptr keeps the tables alive until the last claim has finished.
  return simulate_with(*tables, sza, saz, vza, vaz, u, v, small_mode, big_mode, weighting, aot_550);
}

// Skips the load_tables call of simulate, so repeated calls can share the tables of one handle.
py::array_t<float> simulate_mixtures(const TablesHandle& t, const Floats& sza, const Floats& saz, const Floats& vza,
                                     const Floats& vaz, const Floats& u, const Floats& v, const Ints& small_mode,
                                     const Ints& big_mode, const Floats& weighting, const Floats& aot_550) {
  return simulate_with(*t.tables, sza, saz, vza, vaz, u, v, small_mode, big_mode, weighting, aot_550);
}

}  // namespace

void add_simulation(py::module_& m) {
  // The py::arg names bind by position, so their order has to follow the parameters of simulate;
  // swapping two names of Floats parameters would still compile and mix up the inputs.
  m.def("simulate_reflectance", &simulate, py::arg("table_dir"), py::arg("solar_zenith"),
        py::arg("solar_azimuth"), py::arg("view_zenith"), py::arg("view_azimuth"), py::arg("wind_u"),
        py::arg("wind_v"), py::arg("small_mode"), py::arg("big_mode"), py::arg("small_mode_weighting"),
        py::arg("aot_550"),
        "The tables' reflectances (n, 7) of the mode mixtures at the given geometries and winds (1-D arrays "
        "of one length; table_dir as bytes); NaN where the tables cannot reach the geometry or an input (but the "
        "modes) is NaN.");
  m.def("simulate_mixtures", &simulate_mixtures, py::arg("tables"), py::arg("solar_zenith"),
        py::arg("solar_azimuth"), py::arg("view_zenith"), py::arg("view_azimuth"), py::arg("wind_u"),
        py::arg("wind_v"), py::arg("small_mode"), py::arg("big_mode"), py::arg("small_mode_weighting"),
        py::arg("aot_550"), "simulate_reflectance with loaded tables (a TablesHandle).");
  m.def("mixture_thickness", &mixture_thickness, py::arg("tables"), py::arg("wind_u"), py::arg("wind_v"),
        py::arg("small_mode"), py::arg("big_mode"), py::arg("small_mode_weighting"), py::arg("aot_550"),
        "The optical thickness (n, 7) of the mode mixtures in each band at the given winds (1-D arrays of one "
        "length).");
}
