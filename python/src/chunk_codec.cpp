// A chunk of an array as netCDF-4 (HDF5) and Zarr store it with the shuffle
// and deflate filters: the bytes regrouped by their place in the element
// (every element's first byte, then every second byte, ...), then one zlib
// stream. Any zlib reader inflates it; the compressor is libdeflate's, which
// gives streams of the same size as zlib's at a fraction of the time.
#include "chunk_codec.h"

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 12;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

// One compressor per level and thread, kept for the thread's life: a
// compressor is a few hundred kilobytes of tables set up once.
libdeflate_compressor* compressor(int level) {
  thread_local Compressor by_level[kMaxLevel + 1];
  Compressor& c = by_level[level];
  if (!c) {
    c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw std::bad_alloc();
  }
  return c.get();
}

// out[j * count + i] = in[i * size + j]: byte j of element i.
void shuffle(const std::uint8_t* in, std::size_t count, std::size_t size, std::uint8_t* out) {
  if (size == 4) {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = in[4 * i];
      out[count + i] = in[4 * i + 1];
      out[2 * count + i] = in[4 * i + 2];
      out[3 * count + i] = in[4 * i + 3];
    }
    return;
  }
  for (std::size_t j = 0; j < size; ++j)
    for (std::size_t i = 0; i < count; ++i) out[j * count + i] = in[i * size + j];
}

py::bytes deflate_chunk(const py::buffer& values, int level) {
  if (level < kMinLevel || level > kMaxLevel)
    throw py::value_error("deflate_chunk: level " + std::to_string(level) + " is outside 1-12");
  const py::buffer_info info = values.request();
  const auto size = static_cast<std::size_t>(info.itemsize);
  const auto count = static_cast<std::size_t>(info.size);
  std::size_t expected = size;
  for (py::ssize_t i = info.ndim; i-- > 0;) {
    if (info.strides[static_cast<std::size_t>(i)] != static_cast<py::ssize_t>(expected))
      throw py::value_error("deflate_chunk: the array must be C-contiguous");
    expected *= static_cast<std::size_t>(info.shape[static_cast<std::size_t>(i)]);
  }
  const std::size_t nbytes = count * size;
  const auto* in = static_cast<const std::uint8_t*>(info.ptr);
  std::vector<std::uint8_t> shuffled, out;
  std::size_t stored = 0;
  {
    py::gil_scoped_release unlocked;
    if (size > 1) {
      shuffled.resize(nbytes);
      shuffle(in, count, size, shuffled.data());
      in = shuffled.data();
    }
    libdeflate_compressor* c = compressor(level);
    out.resize(libdeflate_zlib_compress_bound(c, nbytes));
    stored = libdeflate_zlib_compress(c, in, nbytes, out.data(), out.size());
  }
  if (stored == 0) throw std::runtime_error("deflate_chunk: the compressor's bound was too small");
  return py::bytes(reinterpret_cast<const char*>(out.data()), static_cast<py::ssize_t>(stored));
}

}  // namespace

void add_chunk_codec(py::module_& m) {
  m.def("deflate_chunk", &deflate_chunk, py::arg("values"), py::arg("level"),
        "The stored form of a C-contiguous array with the shuffle (by the element's size; none for one byte) "
        "and deflate filters of netCDF-4 and Zarr: one zlib stream of the shuffled bytes, at level 1-12 "
        "(libdeflate's levels). Runs without the interpreter lock.");
}
