#include "lut/read_look.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include "lut/field.h"

namespace ocean {

namespace {

// ---------------------------------------------------------------------------
// Lines of one table file.
//
// A line ends at a line feed, and a carriage return just before it belongs to
// the line end; a last line without a line feed is a line too. The file is
// read through one buffer, reused for every file, so that loading touches no
// fresh memory beyond it. A line longer than the buffer can hold is kept up to
// kKeptColumns (far beyond any field of the files) and its rest discarded.

constexpr std::size_t kBufferSize = std::size_t{1} << 17;
constexpr std::size_t kKeptColumns = 4096;
static_assert(kBufferSize >= 2 * kKeptColumns);
// Readable bytes before and after the buffer, as the padded field reader
// needs around every line.
constexpr std::size_t kPadding = 64;

enum class Failure { none, missing, open, read, end_of_file, bad_value };

// The failure that stops a load: the first one met. Lines are read in file
// order, each before the next is fetched (or a few together when all are
// complete, see LineSource::next_lines), so it is the first in the file.
struct Problem {
  Failure kind = Failure::none;
  int os_error = 0;
  int line = 0;  // end_of_file: the line needed; read, bad_value: the line being read
  int first = 0, last = 0, column = 0;
  char text[64] = {};  // the field of a bad value, as far as it fits
};

// One line of a file, without its line end, and its number (1-based).
struct Line {
  std::string_view text;
  int number = 0;  // 0: no line fetched
};

class LineSource {
 public:
  LineSource(char* buffer, Problem& problem) : buf_(buffer), problem_(problem) {}
  ~LineSource() { close(); }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  bool open(const std::string& path) {
    close();
    pos_ = end_ = 0;
    eof_ = read_error_ = false;
    line_ = 0;
    do fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      fail(errno == ENOENT ? Failure::missing : Failure::open, errno);
      return false;
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next line; at the end of the file (or after a read error) an empty
  // line, with the failure recorded.
  Line next() {
    const std::string_view text = next_text();
    return {text, line_};
  }

  // The next n lines at once, all valid until the next call; false, with
  // nothing consumed, when they do not all stand complete in the buffer after
  // one refill (near the end of the file or among very long lines).
  template <int n>
  bool next_lines(Line (&out)[n]) {
    for (int attempt = 0;; ++attempt) {
      Line found[n];
      const char* p = buf_ + pos_;
      const char* const end = buf_ + end_;
      int k = 0;
      for (; k < n; ++k) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf) break;
        const char* e = static_cast<const char*>(lf);
        const char* t = e > p && e[-1] == '\r' ? e - 1 : e;
        found[k] = {{p, static_cast<std::size_t>(t - p)}, line_ + k + 1};
        p = e + 1;
      }
      if (k == n) {
        pos_ = static_cast<std::size_t>(p - buf_);
        line_ += n;
        for (int j = 0; j < n; ++j) out[j] = found[j];
        return true;
      }
      if (attempt > 0 || eof_) return false;
      std::memmove(buf_, buf_ + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
      if (end_ == kBufferSize || !fill()) return false;
    }
  }

  void skip(int n) {
    for (int k = 0; k < n; ++k) next_text();
  }

  int line_number() const { return line_; }

 private:
  std::string_view next_text() {
    const char* p = buf_ + pos_;
    if (const void* lf = std::memchr(p, '\n', end_ - pos_)) {
      const char* e = static_cast<const char*>(lf);
      pos_ = static_cast<std::size_t>(e - buf_) + 1;
      ++line_;
      if (e > p && e[-1] == '\r') --e;
      return {p, static_cast<std::size_t>(e - p)};
    }
    return next_refill();
  }

  // Records a failure at the next line, unless one is recorded already.
  void fail(Failure kind, int os_error = 0) {
    if (problem_.kind != Failure::none) return;
    problem_.kind = kind;
    problem_.os_error = os_error;
    problem_.line = line_ + 1;
  }

  // Reads more of the file into the free end of the buffer; false at the end
  // of the file or on a read error (recorded).
  bool fill() {
    if (eof_) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, buf_ + end_, kBufferSize - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error_ = true;
        fail(Failure::read, errno);
      }
      eof_ = true;
      return false;
    }
  }

  std::string_view next_refill() {
    for (;;) {
      // [pos_, end_) holds no line feed.
      if (pos_ > 0 && !eof_) {
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (!eof_ && end_ == kBufferSize) return long_line();
      const std::size_t scanned = end_;
      if (!fill()) {
        if (read_error_ || pos_ == end_) {
          if (!read_error_) fail(Failure::end_of_file);
          pos_ = end_;
          return {};
        }
        // A last line without a line feed.
        const char* p = buf_ + pos_;
        std::size_t n = end_ - pos_;
        pos_ = end_;
        ++line_;
        if (n > 0 && p[n - 1] == '\r') --n;
        return {p, n};
      }
      if (std::memchr(buf_ + scanned, '\n', end_ - scanned)) return next_text();
    }
  }

  // The buffer is full with one unfinished line starting at 0: keep its first
  // kKeptColumns characters and read on to its end. The character after the
  // kept ones is no line feed, so a CR ending the line is never among them.
  std::string_view long_line() {
    for (;;) {
      end_ = kKeptColumns;
      if (!fill()) {
        if (read_error_) return {};
        pos_ = end_;
        ++line_;
        return {buf_, kKeptColumns};
      }
      if (const void* lf = std::memchr(buf_ + kKeptColumns, '\n', end_ - kKeptColumns)) {
        pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_) + 1;
        ++line_;
        return {buf_, kKeptColumns};
      }
    }
  }

  char* buf_;
  Problem& problem_;
  int fd_ = -1;
  std::size_t pos_ = 0, end_ = 0;  // unread data
  bool eof_ = false;
  bool read_error_ = false;
  int line_ = 0;  // lines returned so far
};

// ---------------------------------------------------------------------------
// The block structure of the table files.

// The targets of the aerosol blocks of one mode family.
template <class Aint, class Tau, class Flux, class Prop, class Moments, class Mode>
struct Family {
  Aint& aint;
  Tau& tau;
  Flux& albedo_r;
  Flux& albedo_t;
  Prop& ext;
  Prop& albedo;
  Prop& assym;
  Prop& backsctt;
  Moments& moments;
  Mode& rg;
  Mode& sigma;
  Array<float, kNws, kNsmall>* ccn;  // the big modes have none
};
using SmallFamily = Family<decltype(Tables::aints), decltype(Tables::tauas), decltype(Tables::albedo_r_small),
                           decltype(Tables::extsmall), decltype(Tables::momentssmall), decltype(Tables::rgss)>;
using BigFamily = Family<decltype(Tables::aintb), decltype(Tables::tauab), decltype(Tables::albedo_r_big),
                         decltype(Tables::extbig), decltype(Tables::momentsbig), decltype(Tables::rgsb)>;

// Element strides of the reflectance tables, which share their leading
// extents (iws 4, iphi 16, ith 16), and of the flux tables along ith0.
using Reflectance = decltype(Tables::ref_rayall);
constexpr int kStridePhi = Reflectance::pos(1, 2, 1, 1, 1) - Reflectance::pos(1, 1, 1, 1, 1);
constexpr int kStrideTh = Reflectance::pos(1, 1, 2, 1, 1) - Reflectance::pos(1, 1, 1, 1, 1);
static_assert(kStridePhi == decltype(Tables::aints)::pos(1, 2, 1, 1, 1, 1, 1) - decltype(Tables::aints)::pos(1, 1, 1, 1, 1, 1, 1));
static_assert(kStridePhi == decltype(Tables::aintb)::pos(1, 2, 1, 1, 1, 1, 1) - decltype(Tables::aintb)::pos(1, 1, 1, 1, 1, 1, 1));
static_assert(kStrideTh == decltype(Tables::aints)::pos(1, 1, 2, 1, 1, 1, 1) - decltype(Tables::aints)::pos(1, 1, 1, 1, 1, 1, 1));
static_assert(kStrideTh == decltype(Tables::aintb)::pos(1, 1, 2, 1, 1, 1, 1) - decltype(Tables::aintb)::pos(1, 1, 1, 1, 1, 1, 1));
template <class Flux>
constexpr int flux_stride_th0() {
  return Flux::pos(1, 2, 1, 1, 1) - Flux::pos(1, 1, 1, 1, 1);
}

// The no-aerosol flux terms, (iwav 7, ith0 11): the reader's own storage.
using RayFlux = Array<float, kNwav, kNth0>;
constexpr int kRayStrideTh0 = RayFlux::pos(1, 2) - RayFlux::pos(1, 1);

// The grids and wavelengths that every block rewrites: each reader keeps its
// own, and the loader keeps those of the last file read.
struct Grids {
  Array<float, kNwav> wave;
  Array<float, 16> thet0;
  Array<float, kNth> thet;
  Array<int32_t, kNphi> jphi;
};

class BlockReader {
 public:
  BlockReader(Tables& t, Grids& g, LineSource& in, Problem& problem) : t_(t), g_(g), in_(in), problem_(problem) {}

  bool failed() const { return problem_.kind != Failure::none; }

  // No-aerosol block of band iwav (small-mode files).
  void no_aerosol_block(int iws, int iwav) {
    in_.skip(1);
    real(in_.next(), 32, 37, 4, g_.wave(iwav));
    in_.skip(5);
    Line l = in_.next();
    real(l, 32, 37, 4, discard_);
    real(l, 70, 75, 4, t_.tauas(1, iwav, 1));
    in_.skip(4);
    solar_zenith_grid();
    for (int k = 0; k < 4; ++k) eleven_values(discard11_, 1);
    eleven_values(albedo_r_ray_.at(iwav, 1), kRayStrideTh0);
    eleven_values(albedo_t_ray_.at(iwav, 1), kRayStrideTh0);
    in_.skip(1);
    for (int ith0 = 1; ith0 <= kNth0; ++ith0) section(ith0, t_.ref_rayall.at(iws, 1, 1, ith0, iwav));
  }

  // Aerosol block of mode icase, band iwav, optical-thickness point itau.
  template <class F>
  void aerosol_block(F& f, int iws, int icase, int iwav, int itau) {
    in_.skip(1);
    real(in_.next(), 32, 37, 4, g_.wave(iwav));
    in_.skip(3);
    Line l = in_.next();
    real(l, 32, 37, 4, f.rg(icase));
    real(l, 70, 75, 4, f.sigma(icase));
    in_.skip(1);
    real(in_.next(), 32, 37, 4, effective_radius_);
    l = in_.next();
    real(l, 26, 37, 4, f.moments(iws, icase, 1));
    real(l, 64, 75, 4, f.moments(iws, icase, 2));
    l = in_.next();
    real(l, 26, 37, 4, f.moments(iws, icase, 3));
    real(l, 64, 75, 4, f.moments(iws, icase, 4));
    l = in_.next();
    real(l, 32, 37, 4, f.albedo(iws, icase, iwav));
    real(l, 70, 75, 4, f.assym(iws, icase, iwav));
    l = in_.next();
    real(l, 32, 37, 4, f.ccn ? (*f.ccn)(iws, icase) : discard_);
    real(l, 70, 75, 4, f.backsctt(iws, icase, iwav));
    l = in_.next();
    real(l, 26, 37, 4, discard_);
    real(l, 64, 75, 4, f.ext(iws, icase, iwav));
    in_.skip(5);
    l = in_.next();
    real(l, 32, 37, 4, discard_);
    real(l, 70, 75, 4, f.tau(icase, iwav, itau));
    in_.skip(4);
    solar_zenith_grid();
    for (int k = 0; k < 4; ++k) eleven_values(discard11_, 1);
    constexpr int stride = flux_stride_th0<std::remove_reference_t<decltype(f.albedo_r)>>();
    eleven_values(f.albedo_r.at(iws, 1, itau, iwav, icase), stride);
    eleven_values(f.albedo_t.at(iws, 1, itau, iwav, icase), stride);
    in_.skip(1);
    for (int ith0 = 1; ith0 <= kNth0; ++ith0) section(ith0, f.aint.at(iws, 1, 1, ith0, itau, iwav, icase));
  }

  // Optical-thickness point 1 of one mode and band: the no-aerosol values
  // last read by the small-mode reader `source` (this reader or another).
  template <class F>
  void fill_point_one(F& f, int iws, int icase, int iwav, const BlockReader& source) {
    f.tau(icase, iwav, 1) = t_.tauas(1, iwav, 1);
    for (int ith0 = 1; ith0 <= kNth0; ++ith0) {
      f.albedo_r(iws, ith0, 1, iwav, icase) = source.albedo_r_ray_(iwav, ith0);
      f.albedo_t(iws, ith0, 1, iwav, icase) = source.albedo_t_ray_(iwav, ith0);
    }
  }

 private:
  [[gnu::always_inline]] void real(const Line& line, int first, int last, int decimals, float& value) {
    const FieldStatus s = read_real_field_padded(line.text, first, last, decimals, value);
    if (!s.ok) [[unlikely]]
      bad_value(line, first, last, s.column);
  }

  template <int W, int K>
  [[gnu::always_inline]] void row(const Line& line, int first, int decimals, float* out, int stride) {
    const FieldStatus s = read_real_row_padded<W, K>(line.text, first, decimals, out, stride);
    if (!s.ok) [[unlikely]] {
      const int a = first + (s.column - first) / W * W;
      bad_value(line, a, a + W - 1, s.column);
    }
  }

  void integer(const Line& line, int first, int last, int32_t& value) {
    const FieldStatus s = read_int_field(line.text, first, last, value);
    if (!s.ok) [[unlikely]]
      bad_value(line, first, last, s.column);
  }

  // Records a bad value, unless a failure is recorded already.
  [[gnu::cold]] void bad_value(const Line& line, int first, int last, int column) {
    if (failed()) return;
    problem_.kind = Failure::bad_value;
    problem_.line = line.number;
    problem_.first = first;
    problem_.last = last;
    problem_.column = column;
    const std::size_t size = line.text.size();
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(first - 1), size);
    const std::size_t to = std::min<std::size_t>(static_cast<std::size_t>(last), size);
    const std::size_t n = std::min(to - from, sizeof problem_.text - 1);
    std::memcpy(problem_.text, line.text.data() + from, n);
    problem_.text[n] = '\0';
  }

  // thet0(1..11), 1 decimal.
  void solar_zenith_grid() {
    Line l = in_.next();
    static constexpr int c1[7][2] = {{12, 17}, {23, 27}, {33, 37}, {43, 47}, {53, 57}, {63, 67}, {73, 77}};
    for (int k = 0; k < 7; ++k) real(l, c1[k][0], c1[k][1], 1, g_.thet0(k + 1));
    l = in_.next();
    for (int k = 0; k < 4; ++k) real(l, c1[k][0], c1[k][1], 1, g_.thet0(k + 8));
  }

  // thet(1..16), 1 decimal.
  void view_zenith_grid() {
    Line l = in_.next();
    static constexpr int c1[7][2] = {{10, 13}, {19, 23}, {29, 33}, {39, 43}, {49, 53}, {59, 63}, {69, 73}};
    static constexpr int c2[7][2] = {{9, 13}, {19, 23}, {29, 33}, {39, 43}, {49, 53}, {59, 63}, {69, 73}};
    for (int k = 0; k < 7; ++k) real(l, c1[k][0], c1[k][1], 1, g_.thet(k + 1));
    l = in_.next();
    for (int k = 0; k < 7; ++k) real(l, c2[k][0], c2[k][1], 1, g_.thet(k + 8));
    l = in_.next();
    for (int k = 0; k < 2; ++k) real(l, c2[k][0], c2[k][1], 1, g_.thet(k + 15));
  }

  // 11 values, one per ith0, 3 decimals, to out[0], out[stride], ...
  void eleven_values(float* out, int stride) {
    row<10, 7>(in_.next(), 10, 3, out, stride);
    row<10, 4>(in_.next(), 10, 3, out + 7 * stride, stride);
  }

  // One solar-zenith section; out is the element (iws, 1, 1, ith0, ...) of a
  // reflectance table.
  void section(int ith0, float* out) {
    in_.skip(1);
    if (ith0 == 1)
      view_zenith_grid();
    else
      in_.skip(3);
    for (int iphi = 1; iphi <= kNphi; ++iphi) azimuth_record(iphi, out + (iphi - 1) * kStridePhi);
  }

  // jphi(iphi) and 16 values, 3 decimals, to out[(ith - 1) * kStrideTh].
  void azimuth_record(int iphi, float* out) {
    Line l[3];
    if (in_.next_lines(l)) {
      integer(l[0], 1, 4, g_.jphi(iphi));
      if (plain_record(l[0].text, l[1].text, l[2].text, out)) return;
    } else {
      l[0] = in_.next();
      integer(l[0], 1, 4, g_.jphi(iphi));
    }
    // Line by line, each read before the next is fetched.
    row<10, 7>(l[0], 6, 3, out, kStrideTh);
    if (l[1].number == 0) l[1] = in_.next();
    row<10, 7>(l[1], 6, 3, out + 7 * kStrideTh, kStrideTh);
    if (l[2].number == 0) l[2] = in_.next();
    row<11, 2>(l[2], 6, 3, out + 14 * kStrideTh, kStrideTh);
  }

  // The 16 values of an azimuth record whose fields all have the plain shape
  // of its first one (the fields of 11 columns with one more leading blank),
  // read as such and divided four at a time; false, with nothing read, for
  // any other record.
  [[gnu::always_inline]] static bool plain_record(std::string_view a, std::string_view b, std::string_view c,
                                                  float* out) {
#ifdef OCEAN_FIELD_SSE2
    using namespace field_detail;
    if (a.size() < 75 || b.size() < 75 || c.size() < 27) return false;
    const char* pa = a.data() + 5;  // columns 6, 16, ..., 66 of each line
    const char* pb = b.data() + 5;
    const char* pc = c.data() + 5;  // columns 6 and 17
    PlainShape<10> shape;
    if (!shape.take(pa, 3)) return false;
    unsigned differ = shape.differs_wider(pc) | shape.differs_wider(pc + 11);
#pragma GCC unroll 8
    for (int k = 0; k < 7; ++k) differ |= (k > 0 ? shape.differs(pa + 10 * k) : 0) | shape.differs(pb + 10 * k);
    if (differ) return false;
    const auto m = [&](int k) {
      return shape.mantissa(k < 7 ? pa + 10 * k : k < 14 ? pb + 10 * (k - 7) : pc + 1 + 11 * (k - 14));
    };
#pragma GCC unroll 4
    for (int g = 0; g < 16; g += 4)
      store_quotients(_mm_setr_epi32(m(g), m(g + 1), m(g + 2), m(g + 3)), shape.divisor, 4, out + g * kStrideTh,
                      kStrideTh);
    return true;
#else
    (void)a, (void)b, (void)c, (void)out;
    return false;
#endif
  }

  Tables& t_;
  Grids& g_;
  LineSource& in_;
  Problem& problem_;
  RayFlux albedo_r_ray_{}, albedo_t_ray_{};
  float effective_radius_ = 0.0f;
  float discard_ = 0.0f;
  float discard11_[11] = {};
};

// The diagnostic of a failed load, one line.
std::string describe(const std::string& path, const Problem& p) {
  std::string m = path + ": ";
  switch (p.kind) {
    case Failure::none:
      break;
    case Failure::missing:
      m += "table file does not exist";
      break;
    case Failure::open:
      m += "cannot open table file: ";
      m += std::strerror(p.os_error);
      break;
    case Failure::read:
      m += "cannot read table file at line " + std::to_string(p.line) + ": " + std::strerror(p.os_error);
      break;
    case Failure::end_of_file:
      m += "table file ends before line " + std::to_string(p.line) + " (it has " + std::to_string(p.line - 1) +
           " lines)";
      break;
    case Failure::bad_value: {
      m += "bad value in line " + std::to_string(p.line) + ", columns " + std::to_string(p.first) + "-" +
           std::to_string(p.last) + ": \"";
      for (const char* c = p.text; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u == '\\' || u == '"') {
          m += '\\';
          m += *c;
        } else if (u >= 0x20 && u < 0x7f) {
          m += *c;
        } else {
          static constexpr char hex[] = "0123456789abcdef";
          m += "\\x";
          m += hex[u >> 4];
          m += hex[u & 15];
        }
      }
      m += "\" (column " + std::to_string(p.column) + ")";
      break;
    }
  }
  return m;
}

}  // namespace

std::string table_file_name(bool big, int iws) {
  return big ? "big_v" + std::to_string(iws) + "c1.dat.v8" : "small_v" + std::to_string(iws) + "c1.dat.v6";
}

namespace {

// One reader with its own buffer (padded for the field reader) and state.
struct FileReader {
  explicit FileReader(Tables& t)
      : buffer(new char[kPadding + kBufferSize + kPadding]), in(buffer.get() + kPadding, problem),
        reader(t, grids, in, problem) {
    std::memset(buffer.get(), ' ', kPadding);
    std::memset(buffer.get() + kPadding + kBufferSize, ' ', kPadding);
  }
  std::unique_ptr<char[]> buffer;
  Problem problem;
  Grids grids{};
  LineSource in;
  BlockReader reader;
  std::string path;  // of the file being read
  bool failed() const { return problem.kind != Failure::none; }
};

SmallFamily small_family(Tables& t) {
  return SmallFamily{t.aints,         t.tauas,        t.albedo_r_small, t.albedo_t_small,
                     t.extsmall,      t.albedosmall,  t.assymsmall,     t.backscttsmall,
                     t.momentssmall,  t.rgss,         t.sigmas,         &t.ccnsmall};
}

BigFamily big_family(Tables& t) {
  return BigFamily{t.aintb,      t.tauab,    t.albedo_r_big, t.albedo_t_big, t.extbig, t.albedobig,
                   t.assymbig,   t.backscttbig, t.momentsbig, t.rgsb,        t.sigmab, nullptr};
}

// The four small-mode files in order, each with its own point-1 values; phc
// from the azimuths of each file's last block.
void read_small_files(Tables& t, const std::string& dir, FileReader& r) {
  SmallFamily small = small_family(t);
  for (int iws = 1; iws <= kNws; ++iws) {
    r.path = dir + "/" + table_file_name(false, iws);
    if (!r.in.open(r.path)) return;
    for (int iwav = 1; iwav <= kNwav; ++iwav) {
      r.reader.no_aerosol_block(iws, iwav);
      if (r.failed()) return;
    }
    for (int icase = 1; icase <= kNsmall; ++icase) {
      for (int iwav = 1; iwav <= kNwav; ++iwav) {
        for (int itau = 2; itau <= kNtau; ++itau) {
          r.reader.aerosol_block(small, iws, icase, iwav, itau);
          if (r.failed()) return;
        }
        r.reader.fill_point_one(small, iws, icase, iwav, r.reader);
      }
    }
    for (int iphi = 1; iphi <= kNphi; ++iphi) t.phc(iphi) = static_cast<float>(r.grids.jphi(iphi));
    r.in.close();
  }
}

// The four big-mode files in order, without their point-1 values (those
// come from the last small-mode file: fill_big_point_one).
void read_big_files(Tables& t, const std::string& dir, FileReader& r) {
  BigFamily big = big_family(t);
  for (int iws = 1; iws <= kNws; ++iws) {
    r.path = dir + "/" + table_file_name(true, iws);
    if (!r.in.open(r.path)) return;
    for (int icase = 1; icase <= kNbig; ++icase)
      for (int iwav = 1; iwav <= kNwav; ++iwav)
        for (int itau = 2; itau <= kNtau; ++itau) {
          r.reader.aerosol_block(big, iws, icase, iwav, itau);
          if (r.failed()) return;
        }
    r.in.close();
  }
}

void fill_big_point_one(Tables& t, FileReader& big_reader, const FileReader& small_reader) {
  BigFamily big = big_family(t);
  for (int iws = 1; iws <= kNws; ++iws)
    for (int icase = 1; icase <= kNbig; ++icase)
      for (int iwav = 1; iwav <= kNwav; ++iwav)
        big_reader.reader.fill_point_one(big, iws, icase, iwav, small_reader.reader);
}

LoadStatus failed_load(const std::string& path, const Problem& p) {
  LoadStatus s;
  s.ok = false;
  s.message = describe(path, p);
  switch (p.kind) {
    case Failure::none: s.kind = LoadStatus::none; break;
    case Failure::missing: s.kind = LoadStatus::missing; break;
    case Failure::open: s.kind = LoadStatus::open; break;
    case Failure::read: s.kind = LoadStatus::read; break;
    case Failure::end_of_file: s.kind = LoadStatus::end_of_file; break;
    case Failure::bad_value: s.kind = LoadStatus::bad_value; break;
  }
  s.file = path;
  if (p.kind != Failure::missing && p.kind != Failure::open) s.line = p.line;
  if (p.kind == Failure::bad_value) {
    s.first_column = p.first;
    s.last_column = p.last;
  }
  s.os_error = p.os_error;
  return s;
}

}  // namespace

// The small-mode and big-mode files write disjoint tables, so the two groups
// are read side by side, each file by file in its order; what the files share
// is put together afterwards as a reading of all eight in order leaves it: the
// grids and wavelengths of the last big-mode block, phc from the last
// small-mode file, the big-mode point 1 from the small-mode file of wind
// index 4. A failure in the small-mode files is reported before any in the
// big-mode files, as their order has it.
LoadStatus read_look(Tables& t, const std::string& dir) {
  FileReader small(t), big(t);
  std::thread big_thread;
  try {
    big_thread = std::thread([&] { read_big_files(t, dir, big); });
  } catch (const std::system_error&) {
    // No second thread to be had: read the big-mode files afterwards.
  }
  read_small_files(t, dir, small);
  if (big_thread.joinable()) {
    big_thread.join();
  } else if (!small.failed()) {
    read_big_files(t, dir, big);
  }
  if (small.failed()) return failed_load(small.path, small.problem);
  if (big.failed()) return failed_load(big.path, big.problem);
  fill_big_point_one(t, big, small);
  t.wave = big.grids.wave;
  t.thet0 = big.grids.thet0;
  t.thet = big.grids.thet;
  t.jphi = big.grids.jphi;
  return {};
}

}  // namespace ocean
