// The chunks of the product as its two formats store them, compressed
// without the interpreter lock.
//
// netCDF-4 (HDF5): the shuffle and deflate filters, the bytes regrouped by
// their place in the element (every element's first byte, then every second
// byte, ...), then one zlib stream. Any zlib reader inflates it; the
// compressor is libdeflate's, which gives streams of the same size as zlib's
// at a fraction of the time.
//
// Zarr: one Blosc frame (libblosc), which carries its shuffle inside, so that
// every Blosc reader (numcodecs, GDAL) decodes it with no filter of its own.
#include "chunk_codec.h"

#include <blosc.h>
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 12;
constexpr int kMaxBloscLevel = 9;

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

// The bytes of a C-contiguous array: where they begin, the element count
// and the element size.
struct Elements {
  const std::uint8_t* data;
  std::size_t count, size;
  std::size_t nbytes() const { return count * size; }
};

// Axes of one element may have any stride, as in numpy's own test.
Elements contiguous(const py::buffer_info& info, const char* function) {
  const auto size = static_cast<std::size_t>(info.itemsize);
  const Elements e{static_cast<const std::uint8_t*>(info.ptr), static_cast<std::size_t>(info.size), size};
  if (e.count == 0) return e;
  std::size_t expected = size;
  for (py::ssize_t i = info.ndim; i-- > 0;) {
    const auto axis = static_cast<std::size_t>(i);
    if (info.shape[axis] > 1 && info.strides[axis] != static_cast<py::ssize_t>(expected))
      throw py::value_error(std::string(function) + ": the array must be C-contiguous");
    expected *= static_cast<std::size_t>(info.shape[axis]);
  }
  return e;
}

py::bytes deflate_chunk(const py::buffer& values, int level) {
  if (level < kMinLevel || level > kMaxLevel)
    throw py::value_error("deflate_chunk: level " + std::to_string(level) + " is outside 1-12");
  const py::buffer_info info = values.request();
  const Elements e = contiguous(info, "deflate_chunk");
  const std::size_t nbytes = e.nbytes();
  const std::uint8_t* in = e.data;
  std::vector<std::uint8_t> shuffled, out;
  std::size_t stored = 0;
  {
    py::gil_scoped_release unlocked;
    if (e.size > 1) {
      shuffled.resize(nbytes);
      shuffle(in, e.count, e.size, shuffled.data());
      in = shuffled.data();
    }
    libdeflate_compressor* c = compressor(level);
    out.resize(libdeflate_zlib_compress_bound(c, nbytes));
    stored = libdeflate_zlib_compress(c, in, nbytes, out.data(), out.size());
  }
  if (stored == 0) throw std::runtime_error("deflate_chunk: the compressor's bound was too small");
  return py::bytes(reinterpret_cast<const char*>(out.data()), static_cast<py::ssize_t>(stored));
}

py::bytes blosc_chunk(const py::buffer& values, const std::string& cname, int level, int shuffle_mode,
                      std::size_t blocksize) {
  if (blosc_compname_to_compcode(cname.c_str()) < 0)
    throw py::value_error("blosc_chunk: '" + cname + "' is not a compressor of this Blosc library");
  if (level < 0 || level > kMaxBloscLevel)
    throw py::value_error("blosc_chunk: level " + std::to_string(level) + " is outside 0-9");
  if (shuffle_mode != BLOSC_NOSHUFFLE && shuffle_mode != BLOSC_SHUFFLE && shuffle_mode != BLOSC_BITSHUFFLE)
    throw py::value_error("blosc_chunk: shuffle " + std::to_string(shuffle_mode) +
                          " is none of 0 (none), 1 (byte) and 2 (bit)");
  const py::buffer_info info = values.request();
  const Elements e = contiguous(info, "blosc_chunk");
  const std::size_t nbytes = e.nbytes();
  if (nbytes > static_cast<std::size_t>(BLOSC_MAX_BUFFERSIZE))
    throw py::value_error("blosc_chunk: a chunk of " + std::to_string(nbytes) + " bytes is more than a Blosc frame " +
                          "holds (" + std::to_string(BLOSC_MAX_BUFFERSIZE) + "): give it fewer rows");
  std::vector<std::uint8_t> out(nbytes + BLOSC_MAX_OVERHEAD);
  int stored = 0;
  {
    py::gil_scoped_release unlocked;
    // The context form: no global state, no lock, one thread (the caller's).
    stored = blosc_compress_ctx(level, shuffle_mode, e.size, nbytes, e.data, out.data(), out.size(), cname.c_str(),
                                blocksize, 1);
  }
  if (stored <= 0) throw std::runtime_error("blosc_chunk: Blosc failed (" + std::to_string(stored) + ")");
  return py::bytes(reinterpret_cast<const char*>(out.data()), static_cast<py::ssize_t>(stored));
}

}  // namespace

void add_chunk_codec(py::module_& m) {
  m.def("deflate_chunk", &deflate_chunk, py::arg("values"), py::arg("level"),
        "The stored form of a C-contiguous array with the shuffle (by the element's size; none for one byte) "
        "and deflate filters of netCDF-4: one zlib stream of the shuffled bytes, at level 1-12 "
        "(libdeflate's levels). Runs without the interpreter lock.");
  m.def("blosc_chunk", &blosc_chunk, py::arg("values"), py::arg("cname"), py::arg("clevel"), py::arg("shuffle"),
        py::arg("blocksize") = 0,
        "The stored form of a C-contiguous array as one Blosc frame, as numcodecs.Blosc(cname, clevel, shuffle, "
        "blocksize) encodes it: Blosc's compressor cname ('lz4', 'zstd', 'zlib', ...) at level 0-9, shuffle 0 "
        "(none), 1 (byte) or 2 (bit) by the element's size, blocksize 0 for Blosc's own. Runs without the "
        "interpreter lock, on the calling thread.");
  m.attr("BLOSC_VERSION") = BLOSC_VERSION_STRING;
}
