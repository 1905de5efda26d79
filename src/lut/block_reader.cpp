#include "lut/block_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "lut/field.h"
#include "text/printable.h"

namespace ocean {

namespace {

// A bad value, the one failure of a load that the line source does not see:
// the first one met. Lines are read in file order, each before the next is
// fetched (or a few together when all are complete, see
// LineSource::next_lines), so it is the first in the file, and it comes
// before any failure of the line source (whose lines after a failure are
// empty, and an empty field reads as zero).
struct BadValue {
  bool found = false;
  int line = 0;
  int first = 0, last = 0, column = 0;
  std::string text;  // the field as far as the line goes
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

// The no-aerosol flux terms, (iwav 7, ith0 11).
using RayFlux = Array<float, kNwav, kNth0>;
constexpr int kRayStrideTh0 = RayFlux::pos(1, 2) - RayFlux::pos(1, 1);
template <class F>
void apply_header(F& f, int iws, int icase, int iwav, int itau, const ModeHeader& h) {
  f.rg(icase) = h.rg;
  f.sigma(icase) = h.sigma;
  for (int m = 1; m <= 4; ++m) f.moments(iws, icase, m) = h.moments[m - 1];
  f.albedo(iws, icase, iwav) = h.albedo;
  f.assym(iws, icase, iwav) = h.assym;
  if (f.ccn) (*f.ccn)(iws, icase) = h.ccn;
  f.backsctt(iws, icase, iwav) = h.backsctt;
  f.ext(iws, icase, iwav) = h.ext;
  f.tau(icase, iwav, itau) = h.tau;
}

// Reads blocks from a line source: every field to its fixed place in the
// tables, but what several blocks rewrite to the caller's records: the
// grids and wavelengths to its own Grids, a mode's properties to a
// ModeHeader, the point-1 values of a small-mode file to its PointOne.
class BlockReader {
 public:
  BlockReader(Tables& t, Grids& g, LineSource& in) : t_(t), g_(g), in_(in) {}

  bool failed() const { return bad_.found || in_.failed(); }
  const BadValue& bad_value() const { return bad_; }
  // The bands whose wavelength a block has rewritten (bit iwav).
  unsigned bands_read() const { return bands_; }

  // No-aerosol block of band iwav (small-mode files).
  void no_aerosol_block(int iws, int iwav, PointOne& p) {
    bands_ |= 1u << iwav;
    in_.skip(1);
    real(in_.next(), 32, 37, 4, g_.wave(iwav));
    in_.skip(5);
    Line l = in_.next();
    real(l, 32, 37, 4, discard_);
    real(l, 70, 75, 4, p.tau(iwav));
    in_.skip(4);
    solar_zenith_grid();
    for (int k = 0; k < 4; ++k) eleven_values(discard11_, 1);
    eleven_values(p.albedo_r.at(iwav, 1), kRayStrideTh0);
    eleven_values(p.albedo_t.at(iwav, 1), kRayStrideTh0);
    in_.skip(1);
    for (int ith0 = 1; ith0 <= kNth0; ++ith0) section(ith0, t_.ref_rayall.at(iws, 1, 1, ith0, iwav));
  }

  // Aerosol block of mode icase, band iwav, optical-thickness point itau;
  // the mode's properties to h.
  template <class F>
  void aerosol_block(F& f, int iws, int icase, int iwav, int itau, ModeHeader& h) {
    bands_ |= 1u << iwav;
    in_.skip(1);
    real(in_.next(), 32, 37, 4, g_.wave(iwav));
    in_.skip(3);
    Line l = in_.next();
    real(l, 32, 37, 4, h.rg);
    real(l, 70, 75, 4, h.sigma);
    in_.skip(1);
    real(in_.next(), 32, 37, 4, effective_radius_);
    l = in_.next();
    real(l, 26, 37, 4, h.moments[0]);
    real(l, 64, 75, 4, h.moments[1]);
    l = in_.next();
    real(l, 26, 37, 4, h.moments[2]);
    real(l, 64, 75, 4, h.moments[3]);
    l = in_.next();
    real(l, 32, 37, 4, h.albedo);
    real(l, 70, 75, 4, h.assym);
    l = in_.next();
    real(l, 32, 37, 4, h.ccn);
    real(l, 70, 75, 4, h.backsctt);
    l = in_.next();
    real(l, 26, 37, 4, discard_);
    real(l, 64, 75, 4, h.ext);
    in_.skip(5);
    l = in_.next();
    real(l, 32, 37, 4, discard_);
    real(l, 70, 75, 4, h.tau);
    in_.skip(4);
    solar_zenith_grid();
    for (int k = 0; k < 4; ++k) eleven_values(discard11_, 1);
    constexpr int stride = flux_stride_th0<std::remove_reference_t<decltype(f.albedo_r)>>();
    eleven_values(f.albedo_r.at(iws, 1, itau, iwav, icase), stride);
    eleven_values(f.albedo_t.at(iws, 1, itau, iwav, icase), stride);
    in_.skip(1);
    for (int ith0 = 1; ith0 <= kNth0; ++ith0) section(ith0, f.aint.at(iws, 1, 1, ith0, itau, iwav, icase));
  }

 private:
  [[gnu::always_inline]] void real(const Line& line, int first, int last, int decimals, float& value) {
    const FieldStatus s = read_real_field_padded(line.text, first, last, decimals, value);
    if (!s.ok) [[unlikely]]
      bad_value(line, first, last, s.column);
  }

  // `count` fields of `width` columns from column `first`.
  void row(const Line& line, int first, int width, int count, int decimals, float* out, int stride) {
    const FieldStatus s = read_real_row_padded(line.text, first, width, count, decimals, out, stride);
    if (!s.ok) [[unlikely]] {
      const int a = first + (s.column - first) / width * width;
      bad_value(line, a, a + width - 1, s.column);
    }
  }

  void integer(const Line& line, int first, int last, int32_t& value) {
    const FieldStatus s = read_int_field(line.text, first, last, value);
    if (!s.ok) [[unlikely]]
      bad_value(line, first, last, s.column);
  }

  // Records a bad value, unless one is recorded already.
  [[gnu::cold]] void bad_value(const Line& line, int first, int last, int column) {
    if (bad_.found) return;
    bad_.found = true;
    bad_.line = line.number;
    bad_.first = first;
    bad_.last = last;
    bad_.column = column;
    const std::size_t size = line.text.size();
    const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(first - 1), size);
    const std::size_t to = std::max(from, std::min<std::size_t>(static_cast<std::size_t>(last), size));
    bad_.text.assign(line.text.substr(from, to - from));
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
    row(in_.next(), 10, 10, 7, 3, out, stride);
    row(in_.next(), 10, 10, 4, 3, out + 7 * stride, stride);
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
      // The three lines in one go when all their fields have one plain shape.
      const FieldRow rows[3] = {{l[0].text, 6, 10, 7}, {l[1].text, 6, 10, 7}, {l[2].text, 6, 11, 2}};
      if (read_plain_rows_padded(rows, 3, out, kStrideTh)) return;
    } else {
      l[0] = in_.next();
      integer(l[0], 1, 4, g_.jphi(iphi));
    }
    // Line by line, each read before the next is fetched.
    row(l[0], 6, 10, 7, 3, out, kStrideTh);
    if (l[1].number == 0) l[1] = in_.next();
    row(l[1], 6, 10, 7, 3, out + 7 * kStrideTh, kStrideTh);
    if (l[2].number == 0) l[2] = in_.next();
    row(l[2], 6, 11, 2, 3, out + 14 * kStrideTh, kStrideTh);
  }

  Tables& t_;
  Grids& g_;
  LineSource& in_;
  BadValue bad_;
  unsigned bands_ = 0;
  float effective_radius_ = 0.0f;
  float discard_ = 0.0f;
  float discard11_[11] = {};
};


constexpr std::size_t kQuoted = 60;  // longest field text quoted in a diagnostic

LoadStatus bad_value_status(const std::string& path, const BadValue& b) {
  LoadStatus s;
  s.ok = false;
  s.kind = LoadStatus::bad_value;
  s.file = path;
  s.line = b.line;
  s.first_column = b.first;
  s.last_column = b.last;
  s.message = path + ": bad value in line " + std::to_string(b.line) + ", columns " + std::to_string(b.first) + "-" +
              std::to_string(b.last) + ": \"" + printable(b.text, kQuoted) + "\" (column " +
              std::to_string(b.column) + ")";
  return s;
}

}  // namespace

LoadStatus source_status(const std::string& path, const SourceFailure& f) {
  LoadStatus s;
  s.ok = false;
  s.file = path;
  // A file that cannot be read at all has no line to name.
  if (f.kind == SourceFailure::read || f.kind == SourceFailure::end_of_file) s.line = f.line;
  s.os_error = f.os_error;
  std::string& m = s.message;
  m = path + ": ";
  switch (f.kind) {
    case SourceFailure::none:
      break;
    case SourceFailure::missing:
      s.kind = LoadStatus::missing;
      m += "table file does not exist";
      break;
    case SourceFailure::open:
      s.kind = LoadStatus::open;
      m += "cannot open table file: ";
      m += std::strerror(f.os_error);
      break;
    case SourceFailure::not_regular:
      s.kind = LoadStatus::not_regular;
      m += "table file is ";
      m += f.file_type;
      m += ", not a regular file";
      break;
    case SourceFailure::read:
      s.kind = LoadStatus::read;
      m += "cannot read table file at line " + std::to_string(f.line) + ": " + std::strerror(f.os_error);
      break;
    case SourceFailure::end_of_file:
      s.kind = LoadStatus::end_of_file;
      m += "table file ends before line " + std::to_string(f.line) + " (it has " + std::to_string(f.line - 1) +
           " lines)";
      break;
  }
  return s;
}


namespace {

SmallFamily small_family(Tables& t) {
  return SmallFamily{t.aints,         t.tauas,        t.albedo_r_small, t.albedo_t_small,
                     t.extsmall,      t.albedosmall,  t.assymsmall,     t.backscttsmall,
                     t.momentssmall,  t.rgss,         t.sigmas,         &t.ccnsmall};
}

BigFamily big_family(Tables& t) {
  return BigFamily{t.aintb,      t.tauab,    t.albedo_r_big, t.albedo_t_big, t.extbig, t.albedobig,
                   t.assymbig,   t.backscttbig, t.momentsbig, t.rgsb,        t.sigmab, nullptr};
}

// Optical-thickness point 1 of mode icase and band iwav of one family at
// wind index iws: the no-aerosol values of p.
template <class F>
void fill_point_one(F& f, int iws, int icase, int iwav, const PointOne& p) {
  f.tau(icase, iwav, 1) = p.tau(iwav);
  for (int ith0 = 1; ith0 <= kNth0; ++ith0) {
    f.albedo_r(iws, ith0, 1, iwav, icase) = p.albedo_r(iwav, ith0);
    f.albedo_t(iws, ith0, 1, iwav, icase) = p.albedo_t(iwav, ith0);
  }
}


// Mode, band and point of aerosol block b of a file.
struct BlockIndex {
  int icase, iwav, itau;
};
BlockIndex aerosol_index(bool big, int b) {
  const int a = big ? b : b - kNwav;
  return {a / (kNwav * kAerosolPoints) + 1, a / kAerosolPoints % kNwav + 1, a % kAerosolPoints + 2};
}
bool is_no_aerosol(bool big, int b) { return !big && b < kNwav; }

// Block b of f, read by r.
void read_block(Tables& t, FileRecords& f, int b, BlockReader& r) {
  if (is_no_aerosol(f.big, b)) {
    r.no_aerosol_block(f.iws, b + 1, f.point_one);
    return;
  }
  const BlockIndex i = aerosol_index(f.big, b);
  ModeHeader& h = f.headers[static_cast<std::size_t>(b)];
  if (f.big) {
    BigFamily big = big_family(t);
    r.aerosol_block(big, f.iws, i.icase, i.iwav, i.itau, h);
  } else {
    SmallFamily small = small_family(t);
    r.aerosol_block(small, f.iws, i.icase, i.iwav, i.itau, h);
  }
}

}  // namespace

void read_blocks(Tables& t, FileRecords& f, int b0, int b1, LineSource& in, BlocksRead& out) {
  BlockReader reader(t, out.grids, in);
  out.read_grids = b0 < b1;
  for (int b = b0; b < b1 && !reader.failed(); ++b) read_block(t, f, b, reader);
  out.bands = reader.bands_read();
  out.failed = reader.failed();
  if (out.failed)
    out.status = reader.bad_value().found ? bad_value_status(f.path, reader.bad_value())
                                          : source_status(f.path, in.failure());
}

void merge_grids(Grids& grids, const BlocksRead& part) {
  if (!part.read_grids) return;
  grids.thet0 = part.grids.thet0;
  grids.thet = part.grids.thet;
  grids.jphi = part.grids.jphi;
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    if (part.bands & (1u << iwav)) grids.wave(iwav) = part.grids.wave(iwav);
}

void apply_records(Tables& t, const FileRecords& f, const Grids& grids) {
  SmallFamily small = small_family(t);
  BigFamily big = big_family(t);
  for (int b = 0; b < blocks_in_file(f.big); ++b) {
    if (is_no_aerosol(f.big, b)) continue;
    const BlockIndex i = aerosol_index(f.big, b);
    const ModeHeader& h = f.headers[static_cast<std::size_t>(b)];
    if (f.big)
      apply_header(big, f.iws, i.icase, i.iwav, i.itau, h);
    else
      apply_header(small, f.iws, i.icase, i.iwav, i.itau, h);
  }
  if (f.big) return;
  for (int icase = 1; icase <= kNsmall; ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav) fill_point_one(small, f.iws, icase, iwav, f.point_one);
  for (int iphi = 1; iphi <= kNphi; ++iphi) t.phc(iphi) = static_cast<float>(grids.jphi(iphi));
}

void apply_last_records(Tables& t, const PointOne& last_small, const Grids& last) {
  BigFamily big = big_family(t);
  for (int iws = 1; iws <= kNws; ++iws)
    for (int icase = 1; icase <= kNbig; ++icase)
      for (int iwav = 1; iwav <= kNwav; ++iwav) fill_point_one(big, iws, icase, iwav, last_small);
  t.wave = last.wave;
  t.thet0 = last.thet0;
  t.thet = last.thet;
  t.jphi = last.jphi;
}

}  // namespace ocean
