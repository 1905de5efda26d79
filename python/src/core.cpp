// ocean_retrieval._core: the library's tables, retrieval and observation
// reader for the Python package. The package's Python modules check and
// convert their arguments; here the inputs arrive as float32 arrays already
// broadcast to one shape (any strides), and the results leave as new arrays
// of that shape.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ocean_retrieval/ocean_retrieval.h"
#include "simulate.h"

namespace py = pybind11;

namespace {

using ocean::kBands;
using ocean::Quantity;

// ---------------------------------------------------------------------------
// Text across the boundary: C++ strings are bytes, file names above all.

py::str text(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::str file_name(std::string_view s) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// ---------------------------------------------------------------------------
// Errors: the library's exceptions become the package's, with their fields.

const char* kind_name(ocean::TableError::Kind k) {
  using K = ocean::TableError::Kind;
  switch (k) {
    case K::missing: return "missing";
    case K::open: return "open";
    case K::read: return "read";
    case K::end_of_file: return "end_of_file";
    case K::bad_value: return "bad_value";
    case K::not_regular: return "not_regular";
  }
  return "read";
}

const char* kind_name(ocean::InputError::Kind k) {
  using K = ocean::InputError::Kind;
  switch (k) {
    case K::bad_token: return "bad_token";
    case K::too_few: return "too_few";
    case K::empty: return "empty";
    case K::read: return "read";
  }
  return "read";
}

void raise_instance(const py::object& error) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr()); }

py::object package_error(const char* name) { return py::module_::import("ocean_retrieval._errors").attr(name); }

void translate_errors(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const ocean::TableError& e) {
    raise_instance(package_error("TableError")(text(e.what()), kind_name(e.kind()), file_name(e.file().native()),
                                               e.line(), e.first_column(), e.last_column(), e.os_error()));
  } catch (const ocean::InputError& e) {
    raise_instance(package_error("InputError")(text(e.what()), kind_name(e.kind()), e.line(), e.column(),
                                               text(e.token())));
  }
}

// ---------------------------------------------------------------------------
// Tables

struct TablesHandle {
  std::shared_ptr<const ocean::Tables> tables;
  std::string path;  // absolute, bytes of the file system
};

// Loads from path as given (so that diagnostics name it as the programs
// would); the handle keeps the absolute path.
TablesHandle load_tables(const py::bytes& path, const py::bytes& absolute) {
  TablesHandle h;
  h.path = absolute;
  const std::string given = path;
  py::gil_scoped_release unlocked;
  h.tables = ocean::load_tables(std::filesystem::path(given));
  return h;
}

// ---------------------------------------------------------------------------
// Observations read as the programs read them

py::dict read_observations(const py::bytes& path) {
  const std::string p = path;
  std::vector<ocean::Observation> obs;
  try {
    py::gil_scoped_release unlocked;
    obs = ocean::read_observations(std::filesystem::path(p));
  } catch (const ocean::InputError& e) {
    if (e.kind() != ocean::InputError::Kind::read || e.os_error() == 0) throw;
    // A file that cannot be opened or read: the OSError of its errno
    // (FileNotFoundError, PermissionError, ...).
    raise_instance(py::reinterpret_borrow<py::object>(PyExc_OSError)(e.os_error(), std::strerror(e.os_error()),
                                                                     file_name(p)));
    throw py::error_already_set();
  }
  const auto n = static_cast<py::ssize_t>(obs.size());
  const char* names[6] = {"solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v"};
  py::array_t<float> columns[6];
  for (auto& c : columns) c = py::array_t<float>(n);
  py::array_t<float> reflectance({n, static_cast<py::ssize_t>(kBands)});
  float* col[6];
  for (int k = 0; k < 6; ++k) col[k] = columns[k].mutable_data();
  float* refl = reflectance.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    const ocean::Observation& o = obs[static_cast<size_t>(i)];
    const float v[6] = {o.solar_zenith, o.solar_azimuth, o.view_zenith, o.view_azimuth, o.wind_u, o.wind_v};
    for (int k = 0; k < 6; ++k) col[k][i] = v[k];
    for (int b = 0; b < kBands; ++b) refl[i * kBands + b] = o.reflectance[static_cast<size_t>(b)];
  }
  py::dict out;
  for (int k = 0; k < 6; ++k) out[names[k]] = columns[k];
  out["reflectance"] = reflectance;
  return out;
}

// ---------------------------------------------------------------------------
// The returned fields

enum class Type { f4, i4, b1 };

// One returned array: a result field, or a reported quantity or its spread.
struct Field {
  std::string name;
  Type type;
  bool banded;  // a last axis of the seven bands
};

// Quantities with a field of their own among the first ones (the values of
// the result line); every other one is returned under its column name.
bool on_the_result_line(Quantity q) {
  const int i = static_cast<int>(q);
  return q == Quantity::ISML || q == Quantity::SCAT || (i >= static_cast<int>(Quantity::T470) &&
         i <= static_cast<int>(Quantity::T2140)) || q == Quantity::ERR || q == Quantity::SMW || q == Quantity::IBIG;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The fixed fields in their order, then each other quantity and its spread.
const std::vector<Field>& fields() {
  static const std::vector<Field> list = [] {
    std::vector<Field> v = {
        {"aot", Type::f4, true},
        {"small_mode", Type::i4, false},
        {"big_mode", Type::i4, false},
        {"small_mode_weighting", Type::f4, false},
        {"fitting_error", Type::f4, false},
        {"error_code", Type::i4, false},
        {"quality_level", Type::i4, false},
        {"retrieved", Type::b1, false},
        {"low_signal_notice", Type::b1, false},
        {"good_solutions", Type::i4, false},
        {"model_reflectance", Type::f4, true},
        {"aot_spread", Type::f4, true},
        {"relative_azimuth", Type::f4, false},
        {"scattering_angle", Type::f4, false},
    };
    for (const ocean::QuantityInfo& q : ocean::quantities()) {
      if (on_the_result_line(q.quantity)) continue;
      v.push_back({lower(q.name), Type::f4, false});
      v.push_back({lower(q.name) + "_spread", Type::f4, false});
    }
    return v;
  }();
  return list;
}

// Where store() writes: one pointer per field, in the order of fields().
struct Destinations {
  float *aot, *small_mode_weighting, *fitting_error, *model_reflectance, *aot_spread, *relative_azimuth,
      *scattering_angle;
  int32_t *small_mode, *big_mode, *error_code, *quality_level, *good_solutions;
  uint8_t *retrieved, *low_signal_notice;
  std::vector<std::pair<size_t, float*>> values, spreads;  // quantity index, array
};

void store(const Destinations& d, size_t i, const ocean::Result& r) {
  const size_t b0 = i * kBands;
  for (size_t b = 0; b < kBands; ++b) {
    d.aot[b0 + b] = r.aot[b];
    d.model_reflectance[b0 + b] = r.model_reflectance[b];
    d.aot_spread[b0 + b] = r.spread[ocean::index(Quantity::T470) + b];
  }
  d.small_mode[i] = r.small_mode;
  d.big_mode[i] = r.big_mode;
  d.small_mode_weighting[i] = r.small_mode_weighting;
  d.fitting_error[i] = r.fitting_error;
  d.error_code[i] = r.error_code;
  d.quality_level[i] = r.quality_level;
  d.retrieved[i] = r.retrieved;
  d.low_signal_notice[i] = r.low_signal_notice;
  d.good_solutions[i] = r.good_solutions;
  d.relative_azimuth[i] = r.relative_azimuth;
  d.scattering_angle[i] = r.scattering_angle;
  for (const auto& [q, p] : d.values) p[i] = r.reported[q];
  for (const auto& [q, p] : d.spreads) p[i] = r.spread[q];
}

// Allocates every returned array of shape (and shape + (7,) for banded
// fields) into out and points d at them.
Destinations allocate(const std::vector<py::ssize_t>& shape, py::dict& out) {
  std::vector<py::ssize_t> banded = shape;
  banded.push_back(kBands);
  std::vector<void*> data;
  for (const Field& f : fields()) {
    const std::vector<py::ssize_t>& s = f.banded ? banded : shape;
    py::array a;
    switch (f.type) {
      case Type::f4: a = py::array_t<float>(s); break;
      case Type::i4: a = py::array_t<int32_t>(s); break;
      case Type::b1: a = py::array_t<bool>(s); break;
    }
    data.push_back(a.mutable_data());
    out[f.name.c_str()] = a;
  }
  Destinations d{};
  size_t k = 0;
  auto f4 = [&] { return static_cast<float*>(data[k++]); };
  auto i4 = [&] { return static_cast<int32_t*>(data[k++]); };
  auto b1 = [&] { return static_cast<uint8_t*>(data[k++]); };
  d.aot = f4();
  d.small_mode = i4();
  d.big_mode = i4();
  d.small_mode_weighting = f4();
  d.fitting_error = f4();
  d.error_code = i4();
  d.quality_level = i4();
  d.retrieved = b1();
  d.low_signal_notice = b1();
  d.good_solutions = i4();
  d.model_reflectance = f4();
  d.aot_spread = f4();
  d.relative_azimuth = f4();
  d.scattering_angle = f4();
  for (const ocean::QuantityInfo& q : ocean::quantities()) {
    if (on_the_result_line(q.quantity)) continue;
    d.values.emplace_back(ocean::index(q.quantity), f4());
    d.spreads.emplace_back(ocean::index(q.quantity), f4());
  }
  return d;
}

// ---------------------------------------------------------------------------
// Inputs: seven float32 arrays of one shape (the reflectance with a last
// axis of seven bands), any strides, read element by element in C order.

constexpr int kInputs = 7;

struct Inputs {
  std::array<const char*, kInputs> base{};
  std::vector<py::ssize_t> shape;
  std::vector<std::array<py::ssize_t, kInputs>> strides;  // bytes, per dimension
  py::ssize_t band_stride = 0;

  float at(const char* p) const {
    float v;
    std::memcpy(&v, p, sizeof v);  // numpy allows unaligned arrays
    return v;
  }

  void fetch(size_t i, ocean::Observation& obs) const {
    std::array<py::ssize_t, kInputs> offset{};
    auto rest = static_cast<py::ssize_t>(i);
    for (size_t d = shape.size(); d-- > 0;) {
      const py::ssize_t k = rest % shape[d];
      rest /= shape[d];
      for (int j = 0; j < kInputs; ++j) offset[j] += k * strides[d][j];
    }
    obs.solar_zenith = at(base[0] + offset[0]);
    obs.solar_azimuth = at(base[1] + offset[1]);
    obs.view_zenith = at(base[2] + offset[2]);
    obs.view_azimuth = at(base[3] + offset[3]);
    obs.wind_u = at(base[4] + offset[4]);
    obs.wind_v = at(base[5] + offset[5]);
    const char* r = base[6] + offset[6];
    for (size_t b = 0; b < kBands; ++b) obs.reflectance[b] = at(r + static_cast<py::ssize_t>(b) * band_stride);
  }
};

Inputs inputs_of(const std::vector<py::array>& arrays, const std::vector<py::ssize_t>& shape) {
  if (arrays.size() != kInputs) throw std::invalid_argument("seven input arrays are needed");
  Inputs in;
  in.shape = shape;
  in.strides.resize(shape.size());
  for (int j = 0; j < kInputs; ++j) {
    const py::array& a = arrays[static_cast<size_t>(j)];
    if (!a.dtype().is(py::dtype::of<float>())) throw std::invalid_argument("inputs must be float32 arrays");
    const size_t extra = j == kInputs - 1 ? 1 : 0;
    if (static_cast<size_t>(a.ndim()) != shape.size() + extra)
      throw std::invalid_argument("inputs must have the broadcast shape");
    for (size_t d = 0; d < shape.size(); ++d) {
      if (a.shape(static_cast<py::ssize_t>(d)) != shape[d])
        throw std::invalid_argument("inputs must have the broadcast shape");
      in.strides[d][static_cast<size_t>(j)] = a.strides(static_cast<py::ssize_t>(d));
    }
    if (extra) {
      if (a.shape(a.ndim() - 1) != kBands) throw std::invalid_argument("the reflectance needs 7 bands");
      in.band_stride = a.strides(a.ndim() - 1);
    }
    in.base[static_cast<size_t>(j)] = static_cast<const char*>(a.data());
  }
  return in;
}

py::dict retrieve(const TablesHandle& t, const std::vector<py::array>& arrays, const std::vector<py::ssize_t>& shape,
                  unsigned threads) {
  const Inputs in = inputs_of(arrays, shape);
  size_t n = 1;
  for (py::ssize_t s : shape) n *= static_cast<size_t>(s);
  py::dict out;
  const Destinations d = allocate(shape, out);

  ocean::ManyOptions options;
  options.threads = threads;
  // Now and then the calling thread looks for a pending signal (Ctrl-C), so
  // that a long retrieval can be interrupted; other threads do not.
  const std::thread::id caller = std::this_thread::get_id();
  options.progress = [caller](size_t, size_t) {
    if (std::this_thread::get_id() != caller) return;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  {
    py::gil_scoped_release unlocked;
    ocean::retrieve_each(
        *t.tables, n, [&in](size_t i, ocean::Observation& obs) { in.fetch(i, obs); },
        [&d](size_t i, const ocean::Result& r) { store(d, i, r); }, options);
  }
  return out;
}

py::list field_list() {
  py::list out;
  for (const Field& f : fields()) {
    const char* type = f.type == Type::f4 ? "float32" : f.type == Type::i4 ? "int32" : "bool";
    out.append(py::make_tuple(f.name, type, f.banded));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The retrieval library's tables, parallel retrieval and observation reader.";
  py::register_exception_translator(translate_errors);
  add_simulation(m);

  py::class_<TablesHandle>(m, "Tables", "Lookup tables loaded into memory (read-only, shared by threads).")
      .def_property_readonly("path", [](const TablesHandle& h) { return file_name(h.path); },
                             "The absolute path of the table directory.")
      .def("__reduce__",
           [](const TablesHandle& h) {
             // Pickled as its path: loaded once in the process that unpickles it.
             return py::make_tuple(py::module_::import("ocean_retrieval._tables").attr("tables_from_pickle"),
                                   py::make_tuple(file_name(h.path)));
           })
      .def("__repr__", [](const TablesHandle& h) {
        return py::str("ocean_retrieval.Tables({!r})").format(file_name(h.path));
      });

  m.def("load_tables", &load_tables, py::arg("path"), py::arg("absolute"),
        "Reads the eight table files of the directory path (bytes); absolute is its absolute path.");
  m.def("read_observations", &read_observations, py::arg("path"),
        "The observations of a file in the batch program's input format (path as bytes).");
  m.def("retrieve", &retrieve, py::arg("tables"), py::arg("inputs"), py::arg("shape"), py::arg("threads"),
        "Retrieves the seven broadcast float32 inputs of the given shape; a dict of new arrays.");
  m.def("fields", &field_list, "(name, dtype, banded) of every returned array, in the order of the dict.");
  m.def("quantities", [] {
    py::list out;
    for (const ocean::QuantityInfo& q : ocean::quantities()) out.append(py::str(std::string(q.name)));
    return out;
  }, "The 77 reported quantities' column names, in row order.");
  m.def("table_file_names", [] {
    py::list out;
    for (const std::string& s : ocean::table_file_names()) out.append(s);
    return out;
  }, "The eight table file names in reading order.");
  m.def("library_version", [] { return std::string(ocean::version()); });
}
