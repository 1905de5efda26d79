// The table generator: reproducibility, the exact line structure of every
// spelling, the decoys, the invariants of the model tables and the command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lut/field.h"
#include "support/scratch.h"
#include "tablegen.h"

namespace {

using ocean::Tables;
using tablegen::FormatOptions;

// One spelling of the files with the label that SCOPED_TRACE prints, so a failure names the option
// that caused it.
struct NamedFormat {
  const char* name;
  FormatOptions format;
};

// Turns on one option at a time between the plain form and all of them together, so a broken
// spelling shows up alone as well as in combination. Resetting f before each case keeps options
// from piling up.
std::vector<NamedFormat> every_format() {
  std::vector<NamedFormat> v;
  v.push_back({"plain", {}});
  FormatOptions f;
  f.implied_decimals = true;
  v.push_back({"implied_decimals", f});
  f = {};
  f.exponents = true;
  v.push_back({"exponents", f});
  f = {};
  f.inner_blanks = true;
  v.push_back({"inner_blanks", f});
  f = {};
  f.crlf = true;
  v.push_back({"crlf", f});
  f = {};
  f.noisy_skipped = true;
  v.push_back({"noisy_skipped", f});
  f = {};
  f.extra_lines = true;
  v.push_back({"extra_lines", f});
  f = {};
  f.decoys = true;
  v.push_back({"decoys", f});
  v.push_back({"all", tablegen::all_forms()});
  return v;
}

// Lines of a text split at line feeds, each without its LF (a CR before the
// LF stays part of the returned line).
std::vector<std::string_view> lines_of(const std::string& text) {
  // The views point into text, so the string must outlive them; callers hold it in a named
  // variable and never pass a temporary.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      lines.emplace_back(text.data() + start, i - start);
      start = i + 1;
    }
  // A tail without a line feed still counts as a line, while a final line feed adds no empty one:
  // "a\nb" gives two lines and "a\n" gives one. The extra-lines form ends in such a tail.
  if (start < text.size()) lines.emplace_back(text.data() + start, text.size() - start);
  return lines;
}

// Drops at most one CR, the one from a CR LF ending, so that field reads see the same columns in
// both line-end forms.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Columns are 1-based and inclusive; decimals is the implied count for text without a point. The
// start value -1 is one the writer never puts in a field. EXPECT is used because ASSERT macros
// need a function returning void.
float real_at(std::string_view line, int first, int last, int decimals) {
  float v = -1.0f;
  const ocean::FieldStatus st = ocean::read_real_field(without_cr(line), first, last, decimals, v);
  EXPECT_TRUE(st.ok) << "column " << st.column << " of '" << line << "'";
  return v;
}

int32_t int_at(std::string_view line, int first, int last) {
  int32_t v = -1;
  const ocean::FieldStatus st = ocean::read_int_field(without_cr(line), first, last, v);
  EXPECT_TRUE(st.ok) << "column " << st.column << " of '" << line << "'";
  return v;
}

TEST(TableGenerator, SameSeedSameBytesOtherSeedOtherBytes) {
  for (const FormatOptions& f : {FormatOptions{}, tablegen::all_forms()}) {
    const std::string a = tablegen::table_file_text(false, 3, 7, f);
    EXPECT_EQ(a, tablegen::table_file_text(false, 3, 7, f));
    // The plain form draws no random spellings, so there the difference must come from the
    // jittered model values themselves.
    EXPECT_NE(a, tablegen::table_file_text(false, 3, 8, f));
  }
  auto t1 = ocean::allocate_tables(), t2 = ocean::allocate_tables(), t3 = ocean::allocate_tables();
  tablegen::model_tables(*t1, 7);
  tablegen::model_tables(*t2, 7);
  tablegen::model_tables(*t3, 8);
  // Compares raw bytes, including elements model_tables leaves alone, such as thet0 past index 11
  // and point 1 of aints, so fresh allocations must start out identical.
  EXPECT_EQ(0, std::memcmp(t1.get(), t2.get(), sizeof(Tables)));
  EXPECT_NE(0, std::memcmp(t1.get(), t3.get(), sizeof(Tables)));
}

// Every spelling keeps the line count, the line ends and the block starts:
// line 1 of each block is skipped, so the azimuth records (the first one of
// a block at line 27 + 5 of a no-aerosol block, 38 + 5 of an aerosol block)
// are where the reader expects them.
TEST(TableGenerator, EveryFormHasTheExactLineStructure) {
  for (const auto& [name, f] : every_format()) {
    SCOPED_TRACE(name);
    for (bool big : {false, true}) {
      const std::string text = tablegen::table_file_text(big, 2, 1, f);
      const auto lines = lines_of(text);
      // A small-mode file has 7 blocks of 599 lines and 4 * 7 * 5 of 610, 89593 in all; a big-mode
      // file has 5 * 7 * 5 of 610, which is 106750.
      const size_t used = big ? tablegen::kBigFileLines : tablegen::kSmallFileLines;
      if (f.extra_lines) {
        EXPECT_GT(lines.size(), used);
      } else {
        EXPECT_EQ(lines.size(), used);
        // Checked only here because the extra lines deliberately end without a line feed.
        EXPECT_EQ(text.back(), '\n');
      }
      size_t cr_ends = 0;
      // Only a CR at the very end counts; noisy lines can hold one in the middle. Stopping at used
      // leaves out the unterminated last extra line, which has no CR even in the CR LF form.
      for (size_t i = 0; i < used; ++i) cr_ends += !lines[i].empty() && lines[i].back() == '\r';
      EXPECT_EQ(cr_ends, f.crlf ? used : 0);
      const size_t first_aerosol = big ? 0 : 7 * 599;
      // With decoys an azimuth is written as its true value + 1 + ip % 5, so the first record
      // reads 0 + 1 + 0 = 1. Wind index 2 is not the last file, so none of its azimuths is the
      // true one.
      for (size_t b = 0; b < 7 && !big; ++b) EXPECT_EQ(int_at(lines[b * 599 + 31], 1, 4), f.decoys ? 1 : 0);
      for (size_t b = 0; b < 5; ++b) {
        const size_t start = first_aerosol + b * 610;
        EXPECT_EQ(int_at(lines[start + 42], 1, 4), f.decoys ? 1 : 0);          // first record, first section
        // A record takes three lines, so the last one starts at offset 610 - 3 = 607. Its
        // zero-based azimuth index is 15, which gives the decoy 181.
        EXPECT_EQ(int_at(lines[start + 609 - 2], 1, 4), f.decoys ? 180 + 1 + 15 % 5 : 180);  // last record
        // These five blocks are points 2 to 6 of the first mode and band, so their aerosol
        // thickness is above zero, and a decoy of a positive count stays positive.
        EXPECT_EQ(real_at(lines[start + 18], 70, 75, 4) > 0.0f, true);
      }
    }
  }
}

// Decoys: earlier blocks carry other grid and mode values, the final blocks
// the true ones; the plain form has the true values everywhere.
TEST(TableGenerator, DecoysDifferInEarlierBlocksOnly) {
  FormatOptions decoys;
  decoys.decoys = true;
  const std::string s1 = tablegen::table_file_text(false, 1, 1, decoys);
  // Wind index 4 of the big modes is the last file, the only one whose closing block carries the
  // true grids.
  const std::string b4 = tablegen::table_file_text(true, 4, 1, decoys);
  const std::string b4_plain = tablegen::table_file_text(true, 4, 1, {});
  const auto l_s1 = lines_of(s1), l_b4 = lines_of(b4), l_plain = lines_of(b4_plain);
  // The decoy of count 4700 is 4700 + 1 + 4700 / 9 + salt 1 = 5224, read as 0.5224.
  EXPECT_NE(real_at(l_s1[1], 32, 37, 4), 0.47f);       // wave of the first block
  EXPECT_NE(real_at(l_s1[7], 70, 75, 4), 0.0f);        // no-aerosol thickness of a wind index below 4
  // Count 120 becomes 120 + 1 + 13 + 1 = 135, that is 13.5 degrees.
  EXPECT_NE(real_at(l_s1[12], 23, 27, 1), 12.0f);      // thet0(2)
  EXPECT_NE(real_at(l_s1[28], 19, 23, 1), 6.0f);       // thet(2)
  // Relies on the format having no extra lines; otherwise the last 610 lines would not be a whole
  // block.
  const size_t last = l_b4.size() - 610;               // last block of the last big-mode file
  EXPECT_EQ(real_at(l_b4[last + 1], 32, 37, 4), 2.13f);
  EXPECT_EQ(real_at(l_b4[last + 23], 23, 27, 1), 12.0f);
  EXPECT_EQ(real_at(l_b4[last + 39], 19, 23, 1), 6.0f);
  EXPECT_EQ(int_at(l_b4[last + 609 - 2], 1, 4), 180);
  // Point 5 is not the last of its band, so its albedo is a decoy. The plain file serves as
  // reference because the seed jitters the true value.
  EXPECT_NE(real_at(l_b4[last - 610 + 10], 32, 37, 4), real_at(l_plain[last - 610 + 10], 32, 37, 4));  // albedo, point 5
  // Zero-based offsets of the lines with mode and band values. The wavelength line has no field at
  // columns 70 to 75; both files are blank there and must read alike.
  for (int line : {1, 5, 8, 9, 10, 11, 12, 18})
    for (int first : {32, 70}) {
      // The moments and the scattering and extinction lines use 12-column fields, 26 to 37 and 64
      // to 75, instead of 6-column ones.
      const int start = line == 8 || line == 9 || line == 12 ? first - 6 : first;
      EXPECT_EQ(real_at(l_b4[last + line], start, first + 5, 4), real_at(l_plain[last + line], start, first + 5, 4))
          << "line " << line + 1 << " columns " << start;
    }
}

// Fill rules and grids of what a reader loads.
TEST(TableGenerator, ModelTablesFollowTheLoadRules) {
  auto tp = ocean::allocate_tables();
  Tables& t = *tp;
  tablegen::model_tables(t, 1);
  const float thet0[11] = {0, 12, 24, 36, 48, 54, 60, 66, 72, 78, 84};
  for (int i = 1; i <= 16; ++i) {
    // Only eleven solar zeniths exist; entries 12 to 16 are never filled and must stay 0.
    EXPECT_EQ(t.thet0(i), i <= 11 ? thet0[i - 1] : 0.0f);
    EXPECT_EQ(t.thet(i), 6.0f * static_cast<float>(i - 1));
    EXPECT_EQ(t.jphi(i), 12 * (i - 1));
    EXPECT_EQ(t.phc(i), static_cast<float>(t.jphi(i)));
  }
  const float wave[7] = {0.47f, 0.55f, 0.66f, 0.87f, 1.24f, 1.64f, 2.13f};
  for (int b = 1; b <= 7; ++b) EXPECT_EQ(t.wave(b), wave[b - 1]);
  const float tau550[6] = {0.0f, 0.2f, 0.5f, 1.0f, 2.0f, 3.0f};
  for (int k = 1; k <= 6; ++k) {
    // Band 2 is 0.55 um, where the extinction ratio is 1, so the rounded thickness equals the
    // nominal one exactly: 2000 counts give 0.2.
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(t.tauas(c, 2, k), tau550[k - 1]);
    for (int c = 1; c <= 5; ++c) EXPECT_EQ(t.tauab(c, 2, k), tau550[k - 1]);
  }
  for (int b = 1; b <= 7; ++b) {
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(t.tauas(c, b, 1), 0.0f);
    for (int c = 1; c <= 5; ++c) EXPECT_EQ(t.tauab(c, b, 1), 0.0f);
  }
  for (int iws = 1; iws <= 4; ++iws)
    for (int i0 = 1; i0 <= 11; ++i0)
      for (int b = 1; b <= 7; ++b) {
        // Point 1 has no aerosol, so its flux terms may not depend on the mode.
        for (int c = 1; c <= 4; ++c) EXPECT_EQ(t.albedo_r_small(iws, i0, 1, b, c), t.albedo_r_small(iws, i0, 1, b, 1));
        for (int c = 1; c <= 5; ++c) {
          // Big-mode files have no no-aerosol blocks; their point 1 is taken from the last
          // small-mode file, hence wind index 4 on the right for every iws.
          EXPECT_EQ(t.albedo_r_big(iws, i0, 1, b, c), t.albedo_r_small(4, i0, 1, b, 1));
          EXPECT_EQ(t.albedo_t_big(iws, i0, 1, b, c), t.albedo_t_small(4, i0, 1, b, 1));
        }
      }
  // The small-mode no-aerosol flux terms differ between wind speeds.
  bool differ = false;
  // One differing zenith is enough, since rounding to three decimals can make single values
  // coincide.
  for (int i0 = 1; i0 <= 11; ++i0) differ |= t.albedo_r_small(1, i0, 1, 1, 1) != t.albedo_r_small(4, i0, 1, 1, 1);
  EXPECT_TRUE(differ);
  for (int iws = 1; iws <= 4; ++iws)
    for (int ip = 1; ip <= 16; ++ip)
      for (int it = 1; it <= 16; ++it)
        for (int i0 = 1; i0 <= 11; ++i0)
          for (int b = 1; b <= 7; ++b) {
            // The molecular values live in ref_rayall, so point 1 stays empty here. ASSERT stops
            // at the first mismatch instead of reporting up to 709632 of them.
            for (int c = 1; c <= 4; ++c) ASSERT_EQ(t.aints(iws, ip, it, i0, 1, b, c), 0.0f);
            for (int c = 1; c <= 5; ++c) ASSERT_EQ(t.aintb(iws, ip, it, i0, 1, b, c), 0.0f);
          }
}

// The physics the retrieval relies on: reflectance strictly increasing with
// optical thickness in band 4 from the molecular value on, every tabulated
// value within its plausible range, steep small modes and flat big ones, and
// wind-dependent values where the tables have a wind index.
TEST(TableGenerator, ModelTablesArePhysicallyPlausible) {
  auto tp = ocean::allocate_tables();
  Tables& t = *tp;
  tablegen::model_tables(t, 3);
  long aints_wind_differs = 0;
  for (int iws = 1; iws <= 4; ++iws)
    for (int ip = 1; ip <= 16; ++ip)
      for (int it = 1; it <= 16; ++it)
        for (int i0 = 1; i0 <= 11; ++i0) {
          const float ray = t.ref_rayall(iws, ip, it, i0, 4);
          // Modes 1 to 4 are the small ones and 5 to 9 map to big modes 1 to 5.
          for (int c = 1; c <= 9; ++c) {
            float prev = ray;
            for (int k = 2; k <= 6; ++k) {
              const float v = c <= 4 ? t.aints(iws, ip, it, i0, k, 4, c) : t.aintb(iws, ip, it, i0, k, 4, c - 4);
              // Strict growth survives the rounding to three decimals because the generator lifts
              // a band 4 value that does not exceed its predecessor to one count above it.
              ASSERT_GT(v, prev) << iws << " " << ip << " " << it << " " << i0 << " " << k << " " << c;
              // The soft limit keeps reflectance below 1, so a value is at most about 1 / pi =
              // 0.318 plus a few lifted counts.
              ASSERT_LE(v, 0.4f);
              prev = v;
            }
          }
          // Wind index 1 is the reference, which leaves 59136 comparisons for the threshold below.
          if (iws > 1)
            for (int b = 1; b <= 7; ++b) aints_wind_differs += t.aints(iws, ip, it, i0, 3, b, 2) != t.aints(1, ip, it, i0, 3, b, 2);
        }
  EXPECT_GT(aints_wind_differs, 10000);
  for (int i = 0; i < t.ref_rayall.size; ++i) ASSERT_TRUE(t.ref_rayall.v[i] >= 0.0f && t.ref_rayall.v[i] <= 0.4f);
  // Solves ext ~ l^-a between 0.55 and 0.87 um. Small mode 4 before jitter, at the first wind
  // speed, gives 1.50 + 0.15 * 0.459 = 1.57.
  auto angstrom = [](float e2, float e4) { return -std::log(e4 / e2) / std::log(0.87f / 0.55f); };
  for (int iws = 1; iws <= 4; ++iws) {
    for (int c = 1; c <= 4; ++c) {
      const float a = angstrom(t.extsmall(iws, c, 2), t.extsmall(iws, c, 4));
      EXPECT_TRUE(a > 1.3f && a < 2.6f) << a;
      EXPECT_TRUE(t.ccnsmall(iws, c) > 0.1f && t.ccnsmall(iws, c) < 1.0f);
    }
    for (int c = 1; c <= 5; ++c) {
      const float a = angstrom(t.extbig(iws, c, 2), t.extbig(iws, c, 4));
      EXPECT_TRUE(a > -0.1f && a < 0.6f) << a;
    }
    for (int c = 1; c <= 9; ++c)
      for (int b = 1; b <= 7; ++b) {
        const float w = c <= 4 ? t.albedosmall(iws, c, b) : t.albedobig(iws, c - 4, b);
        const float g = c <= 4 ? t.assymsmall(iws, c, b) : t.assymbig(iws, c - 4, b);
        const float beta = c <= 4 ? t.backscttsmall(iws, c, b) : t.backscttbig(iws, c - 4, b);
        EXPECT_TRUE(w >= 0.9f && w < 1.0f && g >= 0.6f && g <= 0.8f && beta > 0.03f && beta < 0.2f);
      }
    for (int c = 1; c <= 9; ++c)
      for (int k = 1; k <= 4; ++k) {
        const float mk = c <= 4 ? t.momentssmall(iws, c, k) : t.momentsbig(iws, c - 4, k);
        EXPECT_GT(mk, 0.0f);
        if (c > 4) {
          // Small mode 4 has the largest median radius of its family, so it stands for the upper
          // end of the small modes.
          EXPECT_GT(mk, t.momentssmall(iws, 4, k));  // big modes are bigger
        }
      }
  }
  EXPECT_NE(t.extsmall(1, 1, 1), t.extsmall(4, 1, 1));
  EXPECT_NE(t.momentsbig(1, 2, 3), t.momentsbig(4, 2, 3));
  // Optical thickness of band b is tau550 * ext(b) / ext(0.55) of the last wind index.
  for (int b = 1; b <= 7; ++b)
    EXPECT_NEAR(t.tauas(3, b, 6), 3.0f * t.extsmall(4, 3, b) / t.extsmall(4, 3, 2), 6e-5f);
  // Flux terms: reflected grows, transmitted falls with optical thickness.
  for (int k = 2; k <= 6; ++k) {
    EXPECT_GT(t.albedo_r_small(2, 4, k, 2, 1), t.albedo_r_small(2, 4, k - 1, 2, 1));
    // For k = 2 the right side is point 1, which for big modes comes from wind index 4 and not
    // from index 2.
    EXPECT_LT(t.albedo_t_big(2, 4, k, 2, 1), t.albedo_t_big(2, 4, k - 1, 2, 1));
  }
}

#ifdef MAKE_TABLES_EXE
using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScratchDir;

const char* const kTableFiles[] = {"small_v1c1.dat.v6", "small_v2c1.dat.v6", "small_v3c1.dat.v6",
                                   "small_v4c1.dat.v6", "big_v1c1.dat.v8",   "big_v2c1.dat.v8",
                                   "big_v3c1.dat.v8",   "big_v4c1.dat.v8"};

TEST(MakeTables, WritesTheEightFilesIntoANewDirectory) {
  ScratchDir dir;
  // The program runs inside the scratch directory, so the relative path also shows that missing
  // parent directories are created.
  const auto r = run_program(MAKE_TABLES_EXE, {"sets/one", "--seed", "5", "--observation"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : kTableFiles) {
    // The family follows from the first letter, and the wind digit stands at index 5 of a big name
    // and 7 of a small one.
    const bool big = name[0] == 'b';
    EXPECT_EQ(read_file(dir.file(std::string("sets/one/") + name)),
              tablegen::table_file_text(big, name[big ? 5 : 7] - '0', 5, {}))
        << name;
  }
  EXPECT_EQ(read_file(dir.file("sets/one/ocean_input.csv")), tablegen::observation_text(5));
}

TEST(MakeTables, ReplacesHardLinksInsteadOfWritingThroughThem) {
  ScratchDir dir;
  testing_support::write_file(dir.file("shared"), "shared content\n");
  ASSERT_EQ(::mkdir(dir.file("t").c_str(), 0755), 0);
  // The target name and "shared" are now one inode; truncating the target in place would destroy
  // both. The program writes a .tmp file and renames it over the name, which only replaces the
  // directory entry.
  ASSERT_EQ(::link(dir.file("shared").c_str(), dir.file("t/small_v1c1.dat.v6").c_str()), 0);
  const auto r = run_program(MAKE_TABLES_EXE, {"t", "--all-forms"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("shared")), "shared content\n");
  // No seed is given, so the default 1 applies.
  EXPECT_EQ(read_file(dir.file("t/small_v1c1.dat.v6")), tablegen::table_file_text(false, 1, 1, tablegen::all_forms()));
}

TEST(MakeTables, BadArgumentsAndIoErrors) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  testing_support::write_file(dir.file("plainfile"), "x");
  // Status 2 marks bad arguments, 1 an I/O failure. 4294967296 is 2^32, one more than the largest
  // seed accepted.
  const Case cases[] = {
      {{}, 2},
      {{"d", "--seed"}, 2},
      {{"d", "--seed", "12x"}, 2},
      {{"d", "--seed", "4294967296"}, 2},
      {{"d", "--frobnicate"}, 2},
      {{"d", "e"}, 2},
      {{"plainfile/sub"}, 1},  // cannot create the directory
  };
  for (const auto& c : cases) {
    const auto r = run_program(MAKE_TABLES_EXE, c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args.back());
    EXPECT_FALSE(r.err.empty());
  }
  if (::geteuid() != 0) {  // root writes anywhere
    // Mode 0555 lets the existing directory pass the creation step, so the failure comes from
    // creating a file in it and the message must name a path under ro/.
    ASSERT_EQ(::mkdir(dir.file("ro").c_str(), 0555), 0);
    const auto r = run_program(MAKE_TABLES_EXE, {"ro"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ro/"), std::string::npos) << r.err;
  }
  // Help returns before the check for a missing directory, so it succeeds without one.
  EXPECT_EQ(run_program(MAKE_TABLES_EXE, {"--help"}, dir.path()).status, 0);
}
#endif

}  // namespace
