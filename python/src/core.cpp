// ocean_retrieval._core: the library's tables, retrieval and observation
// reader for the Python package. The package's Python modules check and
// convert their arguments; here the inputs arrive as float32 arrays already
// broadcast to one shape (any strides), and the results leave as new arrays
// of that shape.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ocean_retrieval/ocean_retrieval.h"
#include "chunk_codec.h"
#include "simulate.h"
#include "tables_handle.h"

namespace py = pybind11;

namespace {

using ocean::kBands;
using ocean::Quantity;

// ---------------------------------------------------------------------------
// Text across the boundary: C++ strings are bytes, file names above all.

py::str text(std::string_view s) {
  // With surrogateescape, a byte that is not valid UTF-8 becomes a lone surrogate (0xff becomes
  // U+DCFF) instead of raising UnicodeDecodeError. A message that quotes arbitrary bytes of a file
  // can thus still be reported.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  // The decoder returns a new reference, so it is stolen. Borrowing it would add a second count
  // that nobody releases.
  return py::reinterpret_steal<py::str>(o);
}

// File names go through Python's filesystem encoding and its error handler rather than plain
// UTF-8, so that os.fsencode turns the string back into the same bytes and the name can be opened
// again.
py::str file_name(std::string_view s) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// ---------------------------------------------------------------------------
// Errors: the library's exceptions become the package's, with their fields.

const char* kind_name(ocean::TableError::Kind k) {
  using K = ocean::TableError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // new kind without a name here. The return after the switch only serves a value outside the six
  // cases.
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

// The overload for InputError follows the same pattern. These words reach Python as the
// exception's kind argument, so changing one changes what callers compare against.
const char* kind_name(ocean::InputError::Kind k) {
  using K = ocean::InputError::Kind;
  switch (k) {
    case K::bad_token: return "bad_token";
    case K::too_few: return "too_few";
    case K::empty: return "empty";
    case K::read: return "read";
    case K::too_long: return "too_long";
  }
  return "read";
}

// Sets Python's error indicator to this very object, under the object's own type, so a subclass
// chosen by the constructor is kept. It does not throw: the caller must then return to pybind11
// from a translator, or throw py::error_already_set itself.
void raise_instance(const py::object& error) { PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr()); }

// Looks the class up when an error is raised, not when _core is loaded, so loading the extension
// does not depend on the package's error module. After the first time the import is a lookup in
// sys.modules.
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
  } catch (const ocean::Stopped&) {
    raise_instance(package_error("RetrievalCancelled")("the retrieval was cancelled"));
  }
}

// ---------------------------------------------------------------------------
// Tables

// Loads from path as given (so that diagnostics name it as the programs
// would).
TablesHandle load_tables(const py::bytes& path) {
  TablesHandle h;
  // The path is copied out of the Python object while the lock is still held, because after the
  // next line no Python object may be touched.
  const std::string given = path;
  // Lets other Python threads run during the reading. The guard's destructor takes the lock back
  // on return and on a throw alike, so a TableError reaches translate_errors with the lock held.
  py::gil_scoped_release unlocked;
  h.tables = ocean::load_tables(std::filesystem::path(given));
  return h;
}

// ---------------------------------------------------------------------------
// Observations read as the programs read them

py::dict read_observations(const py::bytes& path) {
  const std::string p = path;
  std::vector<ocean::Observation> obs;
  // The guard lives inside the try block, so unwinding takes the interpreter lock back before the
  // handler runs. The handler builds Python objects and needs it.
  try {
    py::gil_scoped_release unlocked;
    obs = ocean::read_observations(std::filesystem::path(p));
  } catch (const ocean::InputError& e) {
    // Only a read failure with an errno becomes an OSError. The rest, such as a bad token or a
    // read failure without an errno, is rethrown unchanged and turned into the package's
    // InputError by translate_errors.
    if (e.kind() != ocean::InputError::Kind::read || e.os_error() == 0) throw;
    // A file that cannot be opened or read: the OSError of its errno
    // (FileNotFoundError, PermissionError, ...).
    raise_instance(py::reinterpret_borrow<py::object>(PyExc_OSError)(e.os_error(), std::strerror(e.os_error()),
                                                                     file_name(p)));
    // raise_instance has only set the indicator; this picks the error up and carries it through
    // C++ to pybind11. Calling OSError with an errno yields the matching subclass, for example
    // FileNotFoundError for ENOENT, and raise_instance keeps that type.
    throw py::error_already_set();
  }
  const auto n = static_cast<py::ssize_t>(obs.size());
  const char* names[6] = {"solar_zenith", "solar_azimuth", "view_zenith", "view_azimuth", "wind_u", "wind_v"};
  py::array_t<float> columns[6];
  // Each column gets an array of its own. The new memory is not initialised, so the loop below
  // must write every element.
  for (auto& c : columns) c = py::array_t<float>(n);
  // Row i holds the seven bands of observation i, in C order. Band 3 of observation 2 is therefore
  // element 2 * 7 + 3 = 17 of the flat data.
  py::array_t<float> reflectance({n, static_cast<py::ssize_t>(kBands)});
  float* col[6];
  // The raw pointers are taken once, outside the loop over observations, as mutable_data checks on
  // each call that the array is writeable.
  for (int k = 0; k < 6; ++k) col[k] = columns[k].mutable_data();
  float* refl = reflectance.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    const ocean::Observation& o = obs[static_cast<size_t>(i)];
    // The order here must be that of names above: the index k alone ties a value to its column.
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
// The returned fields: one table of every array retrieve can return and
// where its values come from in a Result. The allocation and the stores are
// made from it; the package describes each (ocean_retrieval._schema).

enum class Type { f4, i4, b1 };

struct Field {
  const char* name;
  Type type;
  bool banded;          // seven values, one per band, on a last axis
  std::size_t offset;   // of the (first) value in Result
  bool costly;          // Result::spread or Result::model_reflectance: computed only when asked for
  bool retrieved_only;  // meaningful only where the retrieval ran (NaN elsewhere on request)
  bool ensemble;        // from the noise ensemble: only with one
};

// Byte offset of one quantity in the reported floats: T550 has index 3, so it lies 3 * 4 = 12
// bytes after the start. A banded field gives its 0.47 um quantity and relies on the enumeration
// listing the other six bands directly after it; reordering Quantity would silently mix up the
// arrays.
constexpr std::size_t reported(Quantity q) { return offsetof(ocean::Result, reported) + ocean::index(q) * sizeof(float); }
// The same arithmetic on Result::spread, which shares the indices of Result::reported. A field
// using it must be marked costly, or its values are not asked for.
constexpr std::size_t spread(Quantity q) { return offsetof(ocean::Result, spread) + ocean::index(q) * sizeof(float); }

using R = ocean::Result;
using Q = Quantity;

// Every returned array, in the order of the returned dict.
constexpr Field kFields[] = {
    {"aot", Type::f4, true, offsetof(R, aot), false, true, false},
    {"small_mode", Type::i4, false, offsetof(R, small_mode), false, true, false},
    {"big_mode", Type::i4, false, offsetof(R, big_mode), false, true, false},
    {"small_mode_weighting", Type::f4, false, offsetof(R, small_mode_weighting), false, true, false},
    {"fitting_error", Type::f4, false, offsetof(R, fitting_error), false, true, false},
    {"error_code", Type::i4, false, offsetof(R, error_code), false, false, false},
    {"quality_level", Type::i4, false, offsetof(R, quality_level), false, false, false},
    {"retrieved", Type::b1, false, offsetof(R, retrieved), false, false, false},
    {"low_signal_notice", Type::b1, false, offsetof(R, low_signal_notice), false, false, false},
    {"good_solutions", Type::i4, false, offsetof(R, good_solutions), false, false, false},
    {"model_reflectance", Type::f4, true, offsetof(R, model_reflectance), true, true, false},
    {"aot_spread", Type::f4, true, spread(Q::T470), true, true, false},
    {"relative_azimuth", Type::f4, false, offsetof(R, relative_azimuth), false, false, false},
    {"scattering_angle", Type::f4, false, offsetof(R, scattering_angle), false, false, false},
    // The other reported quantities, each followed by its spread.
    {"tau_small", Type::f4, true, reported(Q::TAU_SMALL_470), false, true, false},
    {"tau_small_spread", Type::f4, true, spread(Q::TAU_SMALL_470), true, true, false},
    {"tau_big", Type::f4, true, reported(Q::TAU_BIG_470), false, true, false},
    {"tau_big_spread", Type::f4, true, spread(Q::TAU_BIG_470), true, true, false},
    {"mass", Type::f4, false, reported(Q::MASS), false, true, false},
    {"mass_spread", Type::f4, false, spread(Q::MASS), true, true, false},
    {"ccn", Type::f4, false, reported(Q::CCN), false, true, false},
    {"ccn_spread", Type::f4, false, spread(Q::CCN), true, true, false},
    {"asym", Type::f4, true, reported(Q::ASYM_470), false, true, false},
    {"asym_spread", Type::f4, true, spread(Q::ASYM_470), true, true, false},
    {"backscatt", Type::f4, true, reported(Q::BACKSCATT_470), false, true, false},
    {"backscatt_spread", Type::f4, true, spread(Q::BACKSCATT_470), true, true, false},
    {"ang_550_870", Type::f4, false, reported(Q::ANG_550_870), false, true, false},
    {"ang_550_870_spread", Type::f4, false, spread(Q::ANG_550_870), true, true, false},
    {"ang_870_2140", Type::f4, false, reported(Q::ANG_870_2140), false, true, false},
    {"ang_870_2140_spread", Type::f4, false, spread(Q::ANG_870_2140), true, true, false},
    {"refflux", Type::f4, true, reported(Q::REFFLUX_470), false, true, false},
    {"refflux_spread", Type::f4, true, spread(Q::REFFLUX_470), true, true, false},
    {"transflux", Type::f4, true, reported(Q::TRANSFLUX_470), false, true, false},
    {"transflux_spread", Type::f4, true, spread(Q::TRANSFLUX_470), true, true, false},
    {"fmf_550", Type::f4, false, reported(Q::FMF_550), false, true, false},
    {"fmf_550_spread", Type::f4, false, spread(Q::FMF_550), true, true, false},
    {"cloud_frac", Type::f4, false, reported(Q::CLOUD_FRAC), false, true, false},
    {"cloud_frac_spread", Type::f4, false, spread(Q::CLOUD_FRAC), true, true, false},
    {"n_obs_550", Type::f4, false, reported(Q::N_OBS_550), false, true, false},
    {"n_obs_550_spread", Type::f4, false, spread(Q::N_OBS_550), true, true, false},
    {"ref", Type::f4, true, reported(Q::REF_470), false, true, false},
    {"ref_spread", Type::f4, true, spread(Q::REF_470), true, true, false},
    {"ref_sdev", Type::f4, true, reported(Q::REF_SDEV_470), false, true, false},
    {"ref_sdev_spread", Type::f4, true, spread(Q::REF_SDEV_470), true, true, false},
    {"q_fit", Type::f4, false, reported(Q::Q_FIT), false, true, false},
    {"q_fit_spread", Type::f4, false, spread(Q::Q_FIT), true, true, false},
    {"reff", Type::f4, false, reported(Q::REFF), false, true, false},
    {"reff_spread", Type::f4, false, spread(Q::REFF), true, true, false},
    // The noise ensemble's statistics.
    {"aot_uncertainty", Type::f4, true, offsetof(R, aot_uncertainty), false, true, true},
    {"fmf_550_uncertainty", Type::f4, false, offsetof(R, fmf_550_uncertainty), false, true, true},
    {"small_mode_weighting_uncertainty", Type::f4, false, offsetof(R, small_mode_weighting_uncertainty), false, true,
     true},
    {"pair_agreement", Type::f4, false, offsetof(R, pair_agreement), false, true, true},
    {"ensemble_retrieved", Type::i4, false, offsetof(R, ensemble_retrieved), false, false, true},
};

// One array being written: the field's values at offset of each Result go
// to data[i * count ...].
struct Store {
  Type type;
  // Already combined by allocate from the caller's fill and the field's retrieved_only, so store
  // need not know the Field.
  bool fill;  // NaN where nothing was retrieved
  std::size_t offset;
  // Values per observation: 7 for a banded field, otherwise 1.
  std::size_t count;
  // Borrowed from a numpy array that the dict of results keeps alive. A Store must not be used
  // after that dict is gone.
  void* data;
};

// Called from the retrieval without the interpreter lock, so it may touch raw memory only and no
// Python object. It writes only the elements that belong to observation i, so calls for different
// i do not disturb each other.
void store(const std::vector<Store>& stores, size_t i, const ocean::Result& r) {
  const char* from = reinterpret_cast<const char*>(&r);
  for (const Store& s : stores) {
    const char* value = from + s.offset;
    switch (s.type) {
      case Type::f4: {
        // Observation 2 of a banded field starts at element 2 * 7 = 14, which is row 2 of an array
        // whose last axis is the bands.
        float* to = static_cast<float*>(s.data) + i * s.count;
        if (s.fill && !r.retrieved)
          std::fill_n(to, s.count, std::numeric_limits<float>::quiet_NaN());
        else
          std::memcpy(to, value, s.count * sizeof(float));
        break;
      }
      // Integer and boolean fields have one value per observation, so i is the element itself and
      // count is not used. A banded field of either type would need a loop here.
      case Type::i4: static_cast<int32_t*>(s.data)[i] = *reinterpret_cast<const int*>(value); break;
      case Type::b1: static_cast<uint8_t*>(s.data)[i] = *reinterpret_cast<const bool*>(value) ? 1 : 0; break;
    }
  }
}

// The fields named (every one for an empty list), in the table's order.
std::vector<const Field*> selected(const std::vector<std::string>& names) {
  // The loop runs over the table and not over names, so the order in which the caller lists the
  // names has no effect on the dict.
  std::vector<const Field*> out;
  for (const Field& f : kFields)
    if (names.empty() || std::find(names.begin(), names.end(), f.name) != names.end()) out.push_back(&f);
  // Comparing the sizes catches both mistakes at once. An unknown name matches no field and a
  // repeated one matches its field once, so {"aot", "aot"} finds 1 field for 2 names. This relies
  // on the names in kFields being distinct.
  if (out.size() != (names.empty() ? std::size(kFields) : names.size()))
    throw std::invalid_argument("unknown or repeated output name");
  return out;
}

// Allocates the arrays of the fields in out, of shape (and shape + (7,)
// for banded fields); their stores.
std::vector<Store> allocate(const std::vector<const Field*>& fields, const std::vector<py::ssize_t>& shape,
                            bool fill, py::dict& out) {
  // An empty shape, a single observation, gives zero-dimensional arrays, and banded ones of shape
  // (7,).
  std::vector<py::ssize_t> banded = shape;
  banded.push_back(kBands);
  std::vector<Store> stores;
  for (const Field* f : fields) {
    const std::vector<py::ssize_t>& s = f->banded ? banded : shape;
    py::array a;
    // The element types must agree with the casts in store and with the dtype names in field_list.
    // The arrays start uninitialised; each element gets its value when store is called for its
    // observation.
    switch (f->type) {
      case Type::f4: a = py::array_t<float>(s); break;
      case Type::i4: a = py::array_t<int32_t>(s); break;
      case Type::b1: a = py::array_t<bool>(s); break;
    }
    stores.push_back({f->type, fill && f->retrieved_only, f->offset, f->banded ? size_t{kBands} : 1,
                      a.mutable_data()});
    // The dict's reference keeps the buffer alive after the local handle a goes out of scope, and
    // with it the pointer just put in the Store.
    out[f->name] = a;
  }
  return stores;
}

// ---------------------------------------------------------------------------
// Inputs: seven float32 arrays of one shape (the reflectance with a last
// axis of seven bands), any strides, read element by element in C order.

constexpr int kInputs = 7;

// Holds plain pointers and numbers, so fetch can run on any thread without the interpreter lock.
// It does not own the arrays: whoever builds it must keep them alive and unchanged while it is in
// use.
struct Inputs {
  std::array<const char*, kInputs> base{};
  std::vector<py::ssize_t> shape;
  // Indexed by dimension first, then by input. A stride may be 0, where an input was broadcast
  // along that axis, or negative, for a reversed view.
  std::vector<std::array<py::ssize_t, kInputs>> strides;  // bytes, per dimension
  py::ssize_t band_stride = 0;

  float at(const char* p) const {
    float v;
    std::memcpy(&v, p, sizeof v);  // numpy allows unaligned arrays
    return v;
  }

  // Turns the flat index into one index per dimension, last dimension first, and adds up each
  // input's own byte offset. For shape (2, 3) and i = 4 the last index is 4 % 3 = 1, the rest is
  // 1, and the first index is 1, so element [1][1] is read. With an empty shape the loop does not
  // run and the base pointers are read directly.
  void fetch(size_t i, ocean::Observation& obs) const {
    std::array<py::ssize_t, kInputs> offset{};
    auto rest = static_cast<py::ssize_t>(i);
    for (size_t d = shape.size(); d-- > 0;) {
      // A dimension of length 0 cannot lead to a division by zero here, as the number of
      // observations computed by retrieve is then 0 and no index is valid.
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
    // The band axis is not part of shape, so the loop above stops at the first band of the
    // observation and band_stride steps through the others.
    const char* r = base[6] + offset[6];
    for (size_t b = 0; b < kBands; ++b) obs.reflectance[b] = at(r + static_cast<py::ssize_t>(b) * band_stride);
  }
};

// Checks everything fetch takes for granted, since fetch itself tests nothing and a wrong shape
// would make it read outside the arrays.
Inputs inputs_of(const std::vector<py::array>& arrays, const std::vector<py::ssize_t>& shape) {
  if (arrays.size() != kInputs) throw std::invalid_argument("seven input arrays are needed");
  Inputs in;
  in.shape = shape;
  in.strides.resize(shape.size());
  for (int j = 0; j < kInputs; ++j) {
    const py::array& a = arrays[static_cast<size_t>(j)];
    // Compares the identity of the dtype object, not just its kind, so a byte-swapped float32 is
    // turned down. fetch copies the bytes as a native float and would misread it.
    if (!a.dtype().is(py::dtype::of<float>())) throw std::invalid_argument("inputs must be float32 arrays");
    // Only the last input, the reflectance, has an axis beyond the broadcast shape.
    const size_t extra = j == kInputs - 1 ? 1 : 0;
    // Comes before the loop so that each dimension asked for below exists.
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
    // The address of the first logical element. With a negative stride that is not the lowest
    // address of the buffer, and the offsets from it are then negative.
    in.base[static_cast<size_t>(j)] = static_cast<const char*>(a.data());
  }
  return in;
}

// ---------------------------------------------------------------------------
// Stopping: a pending signal, a Cancellation the call was given, or the
// cancellation of every retrieval of this process stops a retrieval within a
// few milliseconds, however long its ensemble; its results are discarded.

// A flag that stops the retrievals given it, set from any thread; once set,
// it stays set.
struct Cancellation {
  std::atomic<bool> cancelled{false};
};

// Every retrieval of this process, running or to come (refuse_retrievals).
std::atomic<bool> refusing{false};

// Python runs signal handlers in the main thread only.
bool in_main_thread() {
  const auto main = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return main == PyThread_get_thread_ident();
}

// How often the calling thread, when it is the main thread, takes the
// interpreter lock to look for a pending signal: often enough for Ctrl-C,
// seldom enough to cost nothing beside the retrievals.
constexpr auto kSignalInterval = std::chrono::milliseconds(20);

// ManyOptions::stop of one retrieval, made with the interpreter lock held.
// The calling thread runs the Python handler of a pending signal and throws
// what it raises (KeyboardInterrupt, say); every thread stops once the
// cancellation is set.
class StopWatch {
 public:
  explicit StopWatch(std::shared_ptr<Cancellation> cancellation)
      : cancellation_(std::move(cancellation)), signals_(in_main_thread()) {}

  bool operator()() {
    if (refusing.load(std::memory_order_relaxed) ||
        (cancellation_ && cancellation_->cancelled.load(std::memory_order_relaxed)))
      return true;
    if (signals_ && std::this_thread::get_id() == caller_) {
      const auto now = Clock::now();
      if (now - last_ >= kSignalInterval) {
        last_ = now;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<Cancellation> cancellation_;
  const std::thread::id caller_ = std::this_thread::get_id();
  const bool signals_;
  Clock::time_point last_ = Clock::now();  // the caller's only
};

// Retrieves the seven inputs of the given shape into new arrays of the
// fields named (all for an empty list); with fill, NaN in the retrieved
// floats where nothing was retrieved.
// The noise ensemble: members (0 for none), per-band relative and absolute
// noise, seed.
using EnsembleArgs = std::tuple<int, std::array<float, kBands>, std::array<float, kBands>, std::uint64_t>;

py::dict retrieve(const TablesHandle& t, const std::vector<py::array>& arrays, const std::vector<py::ssize_t>& shape,
                  unsigned threads, const std::vector<std::string>& names, bool fill, const EnsembleArgs& ensemble,
                  std::shared_ptr<Cancellation> cancellation) {
  const Inputs in = inputs_of(arrays, shape);
  const std::vector<const Field*> fields = selected(names);
  size_t n = 1;
  for (py::ssize_t s : shape) n *= static_cast<size_t>(s);
  py::dict out;
  const std::vector<Store> stores = allocate(fields, shape, fill, out);

  ocean::ManyOptions options;
  options.threads = threads;
  options.spread_and_model_reflectance =
      std::any_of(fields.begin(), fields.end(), [](const Field* f) { return f->costly; });
  std::tie(options.ensemble.members, options.ensemble.relative_noise, options.ensemble.absolute_noise,
           options.ensemble.seed) = ensemble;
  StopWatch watch(std::move(cancellation));
  options.stop = [&watch] { return watch(); };
  {
    py::gil_scoped_release unlocked;
    ocean::retrieve_each(
        *t.tables, n, [&in](size_t i, ocean::Observation& obs) { in.fetch(i, obs); },
        [&stores](size_t i, const ocean::Result& r) { store(stores, i, r); }, options);
  }
  return out;
}

// (name, dtype, banded, costly, retrieved_only, ensemble) of every field.
py::list field_list() {
  py::list out;
  for (const Field& f : kFields) {
    const char* type = f.type == Type::f4 ? "float32" : f.type == Type::i4 ? "int32" : "bool";
    out.append(py::make_tuple(f.name, type, f.banded, f.costly, f.retrieved_only, f.ensemble));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The retrieval library's tables, parallel retrieval and observation reader.";
  py::register_exception_translator(translate_errors);
  add_simulation(m);
  add_chunk_codec(m);

  // The package's Tables wraps this handle (with its path and fingerprint).
  py::class_<TablesHandle>(m, "TablesHandle", "Lookup tables loaded into memory (read-only, shared by threads).");

  m.def("load_tables", &load_tables, py::arg("path"), "Reads the eight table files of the directory path (bytes).");
  m.def("read_observations", &read_observations, py::arg("path"),
        "The observations of a file in the batch program's input format (path as bytes).");
  py::class_<Cancellation, std::shared_ptr<Cancellation>>(
      m, "Cancellation", "A flag that stops the retrievals given it, set from any thread; it stays set.")
      .def(py::init<>())
      .def("cancel", [](Cancellation& c) { c.cancelled.store(true); }, "Stops the retrievals given this.")
      .def_property_readonly("cancelled", [](const Cancellation& c) { return c.cancelled.load(); });
  m.def("retrieve", &retrieve, py::arg("tables"), py::arg("inputs"), py::arg("shape"), py::arg("threads"),
        py::arg("names"), py::arg("fill"), py::arg("ensemble"), py::arg("cancellation"),
        "Retrieves the seven broadcast float32 inputs of the given shape; a dict of new arrays of the fields "
        "named (every one for an empty list); fill: NaN in the retrieved floats where nothing was retrieved; "
        "ensemble: (members, relative noise, absolute noise, seed) of the noise ensemble, members 0 for none; "
        "cancellation: a Cancellation that stops it (RetrievalCancelled), or None. Signals are looked for every 20 ms "
        "when called from the main thread.");
  m.def("refuse_retrievals", [] { refusing.store(true); },
        "Stops every retrieval of this process, running or to come (each raises RetrievalCancelled).");
  m.def("fields", &field_list,
        "(name, dtype, banded, costly, retrieved_only, ensemble) of every returned array, in the order of the "
        "dict.");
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
