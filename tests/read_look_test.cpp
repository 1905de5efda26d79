// The table reader on generated table sets: every spelling loads to the
// generator's tables, the fill rules against the text the generator wrote,
// lines at the ends of the read buffer and of the file, and each failure with
// its diagnostic.
#include "lut/read_look.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lut/field.h"
#include "support/scratch.h"
#include "tablegen.h"

namespace {

using namespace ocean;
using testing_support::install_tables;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using tablegen::FormatOptions;
namespace fs = std::filesystem;

constexpr uint32_t kSeed = 1;

// The generator's tables for kSeed, made once.
const Tables& truth() {
  static const TablesPtr t = [] {
    TablesPtr p = allocate_tables();
    tablegen::model_tables(*p, kSeed);
    return p;
  }();
  return *t;
}

// "" when every element of a and b has the same bits, else the first
// element that differs, as name(i1, i2, ...) a-value vs b-value.
template <class A>
void first_difference(const char* name, const A& a, const A& b, std::string& out) {
  if (!out.empty()) return;
  for (int p = 0; p < A::size; ++p) {
    if (std::memcmp(&a.v[p], &b.v[p], sizeof a.v[p]) == 0) continue;
    out = name;
    int rest = p;
    for (int k = 0; k < A::rank; ++k) {
      out += (k == 0 ? "(" : ", ") + std::to_string(rest % A::extent[k] + 1);
      rest /= A::extent[k];
    }
    out += ") " + std::to_string(a.v[p]) + " vs " + std::to_string(b.v[p]);
    return;
  }
}

std::string first_difference(const Tables& a, const Tables& b) {
  std::string d;
#define OCEAN_COMPARE(m) first_difference(#m, a.m, b.m, d)
  OCEAN_COMPARE(aints), OCEAN_COMPARE(aintb), OCEAN_COMPARE(ref_rayall), OCEAN_COMPARE(tauas), OCEAN_COMPARE(tauab);
  OCEAN_COMPARE(albedo_r_small), OCEAN_COMPARE(albedo_t_small), OCEAN_COMPARE(albedo_r_big), OCEAN_COMPARE(albedo_t_big);
  OCEAN_COMPARE(extsmall), OCEAN_COMPARE(extbig), OCEAN_COMPARE(albedosmall), OCEAN_COMPARE(albedobig);
  OCEAN_COMPARE(assymsmall), OCEAN_COMPARE(assymbig), OCEAN_COMPARE(backscttsmall), OCEAN_COMPARE(backscttbig);
  OCEAN_COMPARE(momentssmall), OCEAN_COMPARE(momentsbig), OCEAN_COMPARE(ccnsmall);
  OCEAN_COMPARE(rgss), OCEAN_COMPARE(sigmas), OCEAN_COMPARE(rgsb), OCEAN_COMPARE(sigmab);
  OCEAN_COMPARE(thet0), OCEAN_COMPARE(thet), OCEAN_COMPARE(phc), OCEAN_COMPARE(jphi), OCEAN_COMPARE(wave);
#undef OCEAN_COMPARE
  return d;
}

LoadStatus load(const std::string& dir, TablesPtr& t) {
  t = allocate_tables();
  return read_look(*t, dir);
}

// The directory's tables load without a failure and equal the generator's.
void expect_loads_to_truth(const std::string& dir, const std::string& what) {
  TablesPtr t;
  const LoadStatus st = load(dir, t);
  ASSERT_TRUE(st.ok) << what << ": " << st.message;
  EXPECT_EQ(st.message, "") << what;
  EXPECT_EQ(first_difference(*t, truth()), "") << what;
}

std::string path_of(const std::string& dir, bool big, int iws) { return dir + "/" + table_file_name(big, iws); }

TEST(TableFileNames, AreTheEightFixedNames) {
  EXPECT_EQ(table_file_name(false, 1), "small_v1c1.dat.v6");
  EXPECT_EQ(table_file_name(false, 4), "small_v4c1.dat.v6");
  EXPECT_EQ(table_file_name(true, 1), "big_v1c1.dat.v8");
  EXPECT_EQ(table_file_name(true, 4), "big_v4c1.dat.v8");
}

// Each spelling of the generator, alone and all together, loads to the same
// tables as the plain form.
TEST(ReadLook, EveryFormatLoadsToTheSameTables) {
  struct Named {
    const char* name;
    FormatOptions format;
  };
  std::vector<Named> formats;
  formats.push_back({"plain", {}});
  const auto with = [](bool FormatOptions::*option) {
    FormatOptions f;
    f.*option = true;
    return f;
  };
  formats.push_back({"implied decimals", with(&FormatOptions::implied_decimals)});
  formats.push_back({"exponents", with(&FormatOptions::exponents)});
  formats.push_back({"inner blanks", with(&FormatOptions::inner_blanks)});
  formats.push_back({"CR LF", with(&FormatOptions::crlf)});
  formats.push_back({"noisy skipped lines", with(&FormatOptions::noisy_skipped)});
  formats.push_back({"extra lines", with(&FormatOptions::extra_lines)});
  formats.push_back({"decoys", with(&FormatOptions::decoys)});
  formats.push_back({"all forms", tablegen::all_forms()});
  for (const Named& f : formats) {
    ScratchDir dir;
    std::string message;
    ASSERT_TRUE(tablegen::write_table_files(dir.path(), kSeed, f.format, message)) << message;
    expect_loads_to_truth(dir.path(), f.name);
  }
}

// ---------------------------------------------------------------------------
// The fill rules, against the lines the generator wrote (with decoys, so
// that every earlier block carries values a later one overwrites).

// Lines of a file text, 1-based, without the line end.
class FileLines {
 public:
  explicit FileLines(std::string text) : text_(std::move(text)) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text_.size(); ++i)
      if (text_[i] == '\n') {
        lines_.emplace_back(text_.data() + start, i - start);
        start = i + 1;
      }
  }
  std::string_view line(int n) const { return lines_.at(static_cast<std::size_t>(n - 1)); }
  float real(int n, int first, int last, int decimals) const {
    float v = -1.0f;
    EXPECT_TRUE(read_real_field(line(n), first, last, decimals, v).ok) << "line " << n;
    return v;
  }
  int32_t integer(int n, int first, int last) const {
    int32_t v = -1;
    EXPECT_TRUE(read_int_field(line(n), first, last, v).ok) << "line " << n;
    return v;
  }

 private:
  std::string text_;
  std::vector<std::string_view> lines_;
};

constexpr int kNoAerosolLines = 599, kAerosolLines = 610, kSectionLines = 52;

// First line of the no-aerosol block of band iwav (small-mode files).
int no_aerosol_block(int iwav) { return kNoAerosolLines * (iwav - 1) + 1; }
// First line of the aerosol block (icase, iwav, itau).
int aerosol_block(bool big, int icase, int iwav, int itau) {
  const int index = ((icase - 1) * kNwav + (iwav - 1)) * (kNtau - 1) + (itau - 2);
  return (big ? 0 : kNwav * kNoAerosolLines) + kAerosolLines * index + 1;
}
// Eleven values of the line pair starting at line n.
float eleven(const FileLines& f, int n, int ith0) {
  return ith0 <= 7 ? f.real(n, 10 * ith0, 10 * ith0 + 9, 3) : f.real(n + 1, 10 * (ith0 - 7), 10 * (ith0 - 7) + 9, 3);
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class FillRules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FormatOptions f;
    f.decoys = true;
    dir_ = new ScratchDir;
    std::string message;
    ASSERT_TRUE(tablegen::write_table_files(dir_->path(), kSeed, f, message)) << message;
    tables_ = allocate_tables().release();
    const LoadStatus st = read_look(*tables_, dir_->path());
    ASSERT_TRUE(st.ok) << st.message;
    for (int iws = 1; iws <= kNws; ++iws)
      for (bool big : {false, true}) files_[big][iws - 1] = new FileLines(tablegen::table_file_text(big, iws, kSeed, f));
  }
  static void TearDownTestSuite() {
    for (auto& family : files_)
      for (FileLines*& f : family) delete f, f = nullptr;
    TablesDeleter()(tables_);
    delete dir_;
  }
  static const FileLines& small(int iws) { return *files_[0][iws - 1]; }
  static const FileLines& big(int iws) { return *files_[1][iws - 1]; }
  static const Tables& t() { return *tables_; }

  static ScratchDir* dir_;
  static Tables* tables_;
  static FileLines* files_[2][kNws];
};
ScratchDir* FillRules::dir_ = nullptr;
Tables* FillRules::tables_ = nullptr;
FileLines* FillRules::files_[2][kNws] = {};

TEST_F(FillRules, TheLoadedTablesAreTheGeneratorsTables) {
  EXPECT_EQ(first_difference(t(), truth()), "");
}

TEST_F(FillRules, PointOneOfTheReflectanceTablesStaysZero) {
  for (int icase = 1; icase <= kNbig; ++icase)
    for (int iwav = 1; iwav <= kNwav; ++iwav)
      for (int ith0 = 1; ith0 <= kNth0; ++ith0)
        for (int ith = 1; ith <= kNth; ++ith)
          for (int iphi = 1; iphi <= kNphi; ++iphi)
            for (int iws = 1; iws <= kNws; ++iws) {
              if (icase <= kNsmall) {
                ASSERT_EQ(bits(t().aints(iws, iphi, ith, ith0, 1, iwav, icase)), 0u);
              }
              ASSERT_EQ(bits(t().aintb(iws, iphi, ith, ith0, 1, iwav, icase)), 0u);
            }
  for (int k = kNth0 + 1; k <= 16; ++k) EXPECT_EQ(bits(t().thet0(k)), 0u) << k;
}

// Optical-thickness point 1 of every mode is the no-aerosol value of the
// small-mode file of wind index 4; the small-mode flux terms at point 1 are
// those of the same wind index, the big-mode ones those of wind index 4.
TEST_F(FillRules, PointOneCopiesTheNoAerosolValues) {
  for (int iwav = 1; iwav <= kNwav; ++iwav) {
    const int b = no_aerosol_block(iwav);
    const float tau = small(4).real(b + 7, 70, 75, 4);
    for (int iws = 1; iws <= 3; ++iws) EXPECT_NE(bits(small(iws).real(b + 7, 70, 75, 4)), bits(tau)) << "decoy";
    for (int icase = 1; icase <= kNsmall; ++icase) EXPECT_EQ(t().tauas(icase, iwav, 1), tau) << icase << " " << iwav;
    for (int icase = 1; icase <= kNbig; ++icase) EXPECT_EQ(t().tauab(icase, iwav, 1), tau) << icase << " " << iwav;
    for (int ith0 = 1; ith0 <= kNth0; ++ith0) {
      for (int iws = 1; iws <= kNws; ++iws) {
        const float r = eleven(small(iws), b + 22, ith0), tr = eleven(small(iws), b + 24, ith0);
        const float r4 = eleven(small(4), b + 22, ith0), tr4 = eleven(small(4), b + 24, ith0);
        for (int icase = 1; icase <= kNsmall; ++icase) {
          EXPECT_EQ(t().albedo_r_small(iws, ith0, 1, iwav, icase), r);
          EXPECT_EQ(t().albedo_t_small(iws, ith0, 1, iwav, icase), tr);
        }
        for (int icase = 1; icase <= kNbig; ++icase) {
          EXPECT_EQ(t().albedo_r_big(iws, ith0, 1, iwav, icase), r4);
          EXPECT_EQ(t().albedo_t_big(iws, ith0, 1, iwav, icase), tr4);
        }
      }
    }
  }
}

// phc comes from the azimuths of the last small-mode block; jphi, the grids
// and the wavelengths from the last big-mode blocks.
TEST_F(FillRules, TheLastBlockReadDecidesTheGrids) {
  const int last_small = aerosol_block(false, kNsmall, kNwav, kNtau);
  const int last_big = aerosol_block(true, kNbig, kNwav, kNtau);
  const int last_section = 38 + (kNth0 - 1) * kSectionLines + 1;
  for (int iphi = 1; iphi <= kNphi; ++iphi) {
    const int record = last_section + 4 + 3 * (iphi - 1);
    EXPECT_EQ(t().phc(iphi), static_cast<float>(small(4).integer(last_small + record - 1, 1, 4))) << iphi;
    EXPECT_EQ(t().jphi(iphi), big(4).integer(last_big + record - 1, 1, 4)) << iphi;
  }
  const auto thet0_first = [](int k) { return k == 1 ? 12 : 10 * k + 3; };  // columns 12-17, 23-27, 33-37, ...
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(t().thet0(k), big(4).real(last_big + 23, thet0_first(k), 10 * k + 7, 1)) << k;
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(t().thet0(k + 7), big(4).real(last_big + 24, thet0_first(k), 10 * k + 7, 1)) << k;
  const int grid = last_big + 39;  // the view-zenith lines of the block's first section
  EXPECT_EQ(t().thet(1), big(4).real(grid, 10, 13, 1));
  for (int k = 2; k <= 7; ++k) EXPECT_EQ(t().thet(k), big(4).real(grid, 10 * k - 1, 10 * k + 3, 1)) << k;
  for (int k = 8; k <= 14; ++k) EXPECT_EQ(t().thet(k), big(4).real(grid + 1, 10 * (k - 7) - 1, 10 * (k - 7) + 3, 1));
  for (int k = 15; k <= 16; ++k) EXPECT_EQ(t().thet(k), big(4).real(grid + 2, 10 * (k - 14) - 1, 10 * (k - 14) + 3, 1));
  for (int iwav = 1; iwav <= kNwav; ++iwav)
    EXPECT_EQ(t().wave(iwav), big(4).real(aerosol_block(true, kNbig, iwav, kNtau) + 1, 32, 37, 4)) << iwav;
}

// Mode properties: the band-indexed ones from point 6 of their band, the
// others from the mode's last block, of each wind index; rgs and sigma, with
// no wind index, from wind index 4.
TEST_F(FillRules, TheLastBlockOfAModeDecidesItsProperties) {
  for (int iws = 1; iws <= kNws; ++iws) {
    for (int icase = 1; icase <= kNbig; ++icase) {
      const bool has_small = icase <= kNsmall;
      const int ls = has_small ? aerosol_block(false, icase, kNwav, kNtau) : 0;
      const int lb = aerosol_block(true, icase, kNwav, kNtau);
      for (int m = 1; m <= kNmoment; ++m) {
        const int line = (m <= 2 ? 8 : 9), first = (m % 2 ? 26 : 64);
        if (has_small) {
          EXPECT_EQ(t().momentssmall(iws, icase, m), small(iws).real(ls + line, first, first + 11, 4));
        }
        EXPECT_EQ(t().momentsbig(iws, icase, m), big(iws).real(lb + line, first, first + 11, 4));
      }
      if (has_small) {
        EXPECT_EQ(t().ccnsmall(iws, icase), small(iws).real(ls + 11, 32, 37, 4));
      }
      for (int iwav = 1; iwav <= kNwav; ++iwav) {
        const int bb = aerosol_block(true, icase, iwav, kNtau);
        EXPECT_EQ(t().albedobig(iws, icase, iwav), big(iws).real(bb + 10, 32, 37, 4));
        EXPECT_EQ(t().assymbig(iws, icase, iwav), big(iws).real(bb + 10, 70, 75, 4));
        EXPECT_EQ(t().backscttbig(iws, icase, iwav), big(iws).real(bb + 11, 70, 75, 4));
        EXPECT_EQ(t().extbig(iws, icase, iwav), big(iws).real(bb + 12, 64, 75, 4));
        if (!has_small) continue;
        const int bs = aerosol_block(false, icase, iwav, kNtau);
        EXPECT_EQ(t().albedosmall(iws, icase, iwav), small(iws).real(bs + 10, 32, 37, 4));
        EXPECT_EQ(t().assymsmall(iws, icase, iwav), small(iws).real(bs + 10, 70, 75, 4));
        EXPECT_EQ(t().backscttsmall(iws, icase, iwav), small(iws).real(bs + 11, 70, 75, 4));
        EXPECT_EQ(t().extsmall(iws, icase, iwav), small(iws).real(bs + 12, 64, 75, 4));
        for (int itau = 2; itau <= kNtau; ++itau)
          EXPECT_EQ(t().tauas(icase, iwav, itau), small(4).real(aerosol_block(false, icase, iwav, itau) + 18, 70, 75, 4));
      }
      for (int iwav = 1; iwav <= kNwav; ++iwav)
        for (int itau = 2; itau <= kNtau; ++itau)
          EXPECT_EQ(t().tauab(icase, iwav, itau), big(4).real(aerosol_block(true, icase, iwav, itau) + 18, 70, 75, 4));
    }
  }
  for (int icase = 1; icase <= kNsmall; ++icase) {
    EXPECT_EQ(t().rgss(icase), small(4).real(aerosol_block(false, icase, kNwav, kNtau) + 5, 32, 37, 4));
    EXPECT_EQ(t().sigmas(icase), small(4).real(aerosol_block(false, icase, kNwav, kNtau) + 5, 70, 75, 4));
  }
  for (int icase = 1; icase <= kNbig; ++icase) {
    EXPECT_EQ(t().rgsb(icase), big(4).real(aerosol_block(true, icase, kNwav, kNtau) + 5, 32, 37, 4));
    EXPECT_EQ(t().sigmab(icase), big(4).real(aerosol_block(true, icase, kNwav, kNtau) + 5, 70, 75, 4));
  }
}

// ---------------------------------------------------------------------------
// Lines at the ends of the file and of the read buffer, and damaged files.

// Lines of a text with line feeds, and back.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> v;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      v.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (start < text.size()) v.push_back(text.substr(start));
  return v;
}
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s.append(l).append("\n");
  return s;
}

class DamagedSet : public ::testing::Test {
 protected:
  void SetUp() override { install_tables(dir.path(), kSeed); }
  std::string path(bool big, int iws) const { return path_of(dir.path(), big, iws); }
  std::vector<std::string> lines(bool big, int iws) const { return split(read_file(path(big, iws))); }
  void replace(bool big, int iws, const std::string& text) { write_file(path(big, iws), text); }
  LoadStatus load_status() {
    TablesPtr t;
    return load(dir.path(), t);
  }
  void expect_failure(const std::string& file, const std::string& what) {
    const LoadStatus st = load_status();
    EXPECT_FALSE(st.ok) << what;
    EXPECT_EQ(st.message.rfind(file + ": ", 0), 0u) << st.message;
    EXPECT_NE(st.message.find(what), std::string::npos) << st.message;
    EXPECT_EQ(st.message.find('\n'), std::string::npos) << st.message;
  }
  ScratchDir dir;
};

// A last line without a line feed is a line; lines far longer than any read
// buffer, skipped or read, count as one line each.
TEST_F(DamagedSet, LastLineWithoutLineFeedAndVeryLongLines) {
  std::string text = read_file(path(false, 2));
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  replace(false, 2, text);

  std::vector<std::string> small1 = lines(false, 1);
  small1[0] += std::string(3000000, 'x');              // a skipped line
  small1[1] += " " + std::string(1000000, '7') + "\r";  // a read line, ending in CR LF
  replace(false, 1, join(small1));

  std::vector<std::string> big3 = lines(true, 3);
  big3[37] = std::string(1 << 20, ' ') + "\r";  // a skipped line of blanks only
  replace(true, 3, join(big3));
  expect_loads_to_truth(dir.path(), "damaged but complete");
}

TEST_F(DamagedSet, MissingFileIsReportedInFileOrder) {
  std::error_code ec;
  fs::remove(path(true, 3), ec);
  fs::remove(path(true, 4), ec);
  expect_failure(path(true, 3), "does not exist");
  fs::create_directory(path(true, 3));
  expect_failure(path(true, 3), "table file is a directory, not a regular file");
  EXPECT_EQ(load_status().kind, LoadStatus::not_regular);
  // A FIFO without a writer is refused, not waited on.
  fs::remove(path(true, 3), ec);
  ASSERT_EQ(::mkfifo(path(true, 3).c_str(), 0644), 0);
  expect_failure(path(true, 3), "table file is a FIFO, not a regular file");
  EXPECT_EQ(load_status().kind, LoadStatus::not_regular);
  // A small-mode file comes before every big-mode file.
  fs::remove(path(true, 1), ec);
  fs::remove(path(false, 4), ec);
  expect_failure(path(false, 4), "does not exist");
}

TEST_F(DamagedSet, FileOneLineShort) {
  const std::string original = read_file(path(false, 2));
  std::vector<std::string> v = split(original);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(tablegen::kSmallFileLines));
  v.pop_back();
  replace(false, 2, join(v));
  expect_failure(path(false, 2), "ends before line 89593");
  replace(false, 2, "");
  expect_failure(path(false, 2), "ends before line 1");
  replace(false, 2, original);
  std::vector<std::string> b = lines(true, 4);
  b.resize(106151);  // in the last block, and without the last line feed
  std::string text = join(b);
  text.pop_back();
  replace(true, 4, text);
  expect_failure(path(true, 4), "ends before line 106152");
}

// The bad value stops the load in the file, line and columns where it stands,
// also in a field that is read and then discarded, and before anything later.
TEST_F(DamagedSet, BadValuesNameTheirLineAndColumns) {
  const struct {
    bool big;
    int iws, line;
    int first, last;
    const char* text;
  } cases[] = {
      {false, 1, 32, 1, 4, "90.0"},    // azimuth of the first record
      {true, 2, 61043, 1, 4, "9 0."},  // the same far into a big-mode file
      {false, 3, 8, 32, 37, "0.1x85"},  // read and discarded
      {false, 4, 4193 + 34, 10, 19, "1.25E"},  // flux term of an aerosol block
      {true, 1, 106750, 17, 27, "   0.1\t3"},  // the last value the reader needs
  };
  for (const auto& c : cases) {
    std::vector<std::string> v = lines(c.big, c.iws);
    std::string& line = v.at(static_cast<std::size_t>(c.line - 1));
    if (line.size() < static_cast<std::size_t>(c.last)) line.resize(static_cast<std::size_t>(c.last), ' ');
    line.replace(static_cast<std::size_t>(c.first - 1), static_cast<std::size_t>(c.last - c.first + 1),
                 std::string(c.text) + std::string(static_cast<std::size_t>(c.last - c.first + 1) - std::strlen(c.text), ' '));
    const std::string original = read_file(path(c.big, c.iws));
    replace(c.big, c.iws, join(v));
    expect_failure(path(c.big, c.iws), "bad value in line " + std::to_string(c.line) + ", columns " +
                                           std::to_string(c.first) + "-" + std::to_string(c.last));
    replace(c.big, c.iws, original);
  }
  // The first failure in file order wins.
  std::vector<std::string> v = lines(false, 2);
  v[31].replace(0, 4, "90.0");
  replace(false, 2, join(v));
  std::error_code ec;
  fs::remove(path(true, 1), ec);
  expect_failure(path(false, 2), "bad value in line 32, columns 1-4");
}

}  // namespace

namespace {

// Lines converted in chunks by several workers give what one worker reading
// every block in order gives: the same bytes of every table, and the same
// first failure (kind, place, diagnostic) for damage early in a file, in its
// middle and at its end, and for two damaged places where the later one
// lies in an earlier chunk's reach.
class ChunkedLoad : public DamagedSet {
 protected:
  struct Outcome {
    LoadStatus status;
    TablesPtr tables;
  };
  Outcome load_with(int workers) {
    Outcome o{{}, allocate_tables()};
    o.status = read_look(*o.tables, dir.path(), workers);
    return o;
  }
  void expect_as_one_worker(const std::string& what) {
    SCOPED_TRACE(what);
    const Outcome one = load_with(1);
    for (int workers : {2, 3, 7, 16}) {
      const Outcome many = load_with(workers);
      EXPECT_EQ(many.status.ok, one.status.ok) << workers;
      EXPECT_EQ(many.status.message, one.status.message) << workers;
      EXPECT_EQ(many.status.kind, one.status.kind) << workers;
      EXPECT_EQ(many.status.line, one.status.line) << workers;
      EXPECT_EQ(many.status.first_column, one.status.first_column) << workers;
      if (one.status.ok) {
        EXPECT_EQ(std::memcmp(many.tables.get(), one.tables.get(), sizeof(Tables)), 0) << workers;
      }
    }
  }
  // Puts text over columns first.. of line n (1-based) of a file.
  void spoil(bool big, int iws, int n, int first, const std::string& text) {
    std::vector<std::string> v = lines(big, iws);
    std::string& l = v.at(static_cast<std::size_t>(n - 1));
    const std::size_t end = static_cast<std::size_t>(first - 1) + text.size();
    if (l.size() < end) l.resize(end, ' ');
    l.replace(static_cast<std::size_t>(first - 1), text.size(), text);
    replace(big, iws, join(v));
  }
  void cut(bool big, int iws, std::size_t keep_lines) {
    std::vector<std::string> v = lines(big, iws);
    v.resize(keep_lines);
    replace(big, iws, join(v));
  }
};

TEST_F(ChunkedLoad, SameTablesAsOneWorker) {
  expect_as_one_worker("intact set");
  const Outcome intact = load_with(16);
  // Blocks of other lengths than the first ones: a longer skipped line early
  // in one file, in the middle of another, in the last block of a third.
  const std::string small1 = read_file(path(false, 1)), big1 = read_file(path(true, 1)),
                    big3 = read_file(path(true, 3));
  spoil(false, 1, 599 * 7 + 610 + 1, 60, " a skipped line longer than the others");
  spoil(true, 1, 610 * 80 + 1, 60, " a skipped line longer than the others");
  spoil(true, 3, 610 * 174 + 4, 1, "text");
  expect_as_one_worker("blocks of other lengths");
  const Outcome longer = load_with(16);
  ASSERT_TRUE(longer.status.ok) << longer.status.message;
  EXPECT_EQ(std::memcmp(longer.tables.get(), intact.tables.get(), sizeof(Tables)), 0);
  replace(false, 1, small1);
  replace(true, 1, big1);
  replace(true, 3, big3);
  std::string text = read_file(path(true, 4));
  text.pop_back();  // no line feed after the last line
  replace(true, 4, text);
  expect_as_one_worker("last line without a line feed");
}

TEST_F(ChunkedLoad, SameFirstFailureAsOneWorker) {
  const std::string small3 = read_file(path(false, 3)), big2 = read_file(path(true, 2));
  spoil(false, 3, 32, 1, "9x.0");
  expect_as_one_worker("bad value early in a file");
  replace(false, 3, small3);
  spoil(true, 2, 53000, 20, "1.2.3");
  expect_as_one_worker("bad value in the middle of a file");
  spoil(true, 2, 106750, 17, "    x");
  expect_as_one_worker("bad values in the middle and at the end: the middle one");
  replace(true, 2, big2);
  spoil(true, 2, 106750, 17, "    x");
  expect_as_one_worker("bad value in the last line a file needs");
  replace(true, 2, big2);
  cut(false, 3, 40000);
  expect_as_one_worker("file ending in the middle");
  replace(false, 3, small3);
  cut(true, 2, 106749);
  expect_as_one_worker("file ending a line short");
  cut(true, 2, 610 * 50);
  expect_as_one_worker("file ending at a block boundary");
  cut(true, 2, 610 * 3);
  std::string text = read_file(path(true, 2));
  text.pop_back();
  replace(true, 2, text);
  expect_as_one_worker("short file ending at a block boundary without a line feed");
  replace(true, 2, "");
  expect_as_one_worker("empty file");
  replace(true, 2, big2);
  spoil(true, 3, 70000, 20, "?");
  cut(false, 4, 1000);
  expect_as_one_worker("a later file's bad value after an earlier file's end");
}

}  // namespace
