// The free-format list reader and the observation file.
#include "driver/observation.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

using ocean::ListStatus;
using ocean::ObservationRecord;
using ocean::read_number_list;
using ocean::read_observation_file;
using ocean::read_observation_text;
using testing_support::ScratchDir;
using testing_support::write_file;

constexpr float kUntouched = 7.0f;  // an item's value before the read
constexpr float U = kUntouched;

// Bits of a float, so that -0.0, +0.0 and every value compare exactly.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }

float from_chars_float(const std::string& s) {
  float v = 0.0f;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_EQ(r.ec, std::errc()) << s;
  return v;
}

struct ListCase {
  const char* text;
  ListStatus::Kind kind;
  std::vector<float> items;  // expected values of the 4 items
};

TEST(ReadNumberList, SeparatorsEmptyValuesSlashAndEnd) {
  const ListCase cases[] = {
      {"1,2,3,4", ListStatus::ok, {1, 2, 3, 4}},
      {"1;2;3;4", ListStatus::ok, {1, 2, 3, 4}},
      {"1 2\t3  \t 4", ListStatus::ok, {1, 2, 3, 4}},
      {"1 , 2 ;\t3\t,  4", ListStatus::ok, {1, 2, 3, 4}},
      {"1\n2\r\n3\n\n\r\n4", ListStatus::ok, {1, 2, 3, 4}},
      {"  \n\t\n1 2 3 4", ListStatus::ok, {1, 2, 3, 4}},
      // A comma before a line end only ends its number.
      {"1,2,\n3,4", ListStatus::ok, {1, 2, 3, 4}},
      {"1,2 ,\r\n 3,4,", ListStatus::ok, {1, 2, 3, 4}},
      // Empty values: two separators with blanks (line ends too) between, or
      // a separator before the first number.
      {"1,,3,4", ListStatus::ok, {1, U, 3, 4}},
      {"1, \t ;3,4", ListStatus::ok, {1, U, 3, 4}},
      {"1,2,\n,4", ListStatus::ok, {1, 2, U, 4}},
      {",2,3,4", ListStatus::ok, {U, 2, 3, 4}},
      {" ;\n 2 3 4", ListStatus::ok, {U, 2, 3, 4}},
      {",,,,", ListStatus::ok, {U, U, U, U}},
      {"1 ,, , 4", ListStatus::ok, {1, U, U, 4}},
      // A slash ends the list wherever it stands.
      {"1 2/3 4", ListStatus::ok, {1, 2, U, U}},
      {"1,2, /", ListStatus::ok, {1, 2, U, U}},
      {"1,,/", ListStatus::ok, {1, U, U, U}},
      {"/ 1 2 3 4", ListStatus::ok, {U, U, U, U}},
      {"1\n/\n2", ListStatus::ok, {1, U, U, U}},
      // Nothing after the last item is looked at.
      {"1 2 3 4 5", ListStatus::ok, {1, 2, 3, 4}},
      {"1 2 3 4,abc", ListStatus::ok, {1, 2, 3, 4}},
      {"1 2 3 4\nnot read at all", ListStatus::ok, {1, 2, 3, 4}},
      {"1 2 3,,1.2.3", ListStatus::ok, {1, 2, 3, U}},
      // The text runs out first.
      {"", ListStatus::too_few, {U, U, U, U}},
      {"\n\n", ListStatus::too_few, {U, U, U, U}},
      {"1 2 3", ListStatus::too_few, {1, 2, 3, U}},
      {"1,2,3,", ListStatus::too_few, {1, 2, 3, U}},
      {"1,2,,\n", ListStatus::too_few, {1, 2, U, U}},
  };
  for (const ListCase& c : cases) {
    float items[4] = {U, U, U, U};
    const ListStatus st = read_number_list(c.text, 1, items, 4);
    EXPECT_EQ(st.kind, c.kind) << "text: " << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(items[i], c.items[i]) << "text: " << c.text << " item " << i + 1;
  }
}

TEST(ReadNumberList, NumberFormsRoundOnceToNearestFloat) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* token;
    float value;
  } cases[] = {
      {"5", 5.0f},
      {"+5", 5.0f},
      {"-5", -5.0f},
      {"007", 7.0f},
      {".5", 0.5f},
      {"5.", 5.0f},
      {"-.5e-2", -0.005f},
      {"+.5E+2", 50.0f},
      {"1e3", 1000.0f},
      {"1E3", 1000.0f},
      {"1d3", 1000.0f},
      {"1D-3", 0.001f},
      {"2.5d0", 2.5f},
      {"1.25-3", 1.25e-3f},  // sign-exponent without letter
      {"1.5+2", 150.0f},
      {"0.1", 0.1f},
      {"35.5", 35.5f},
      {"1e0000000000000000000002", 100.0f},
      {"16777217", 16777216.0f},  // tie between two floats: even mantissa
      {"16777219", 16777220.0f},
      // Just above the midpoint of 1 and its successor: through a double it
      // would round to the midpoint and then to 1.
      {"1.00000005960464477539062500001", 1.00000012f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e-40", 1e-40f},  // subnormal
      {"1e39", inf},
      {"-1e39", -inf},
      {"3.40282357e38", inf},  // above the midpoint of the largest float and 2^128
      {"1e999999999999999999", inf},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"-0", -0.0f},
      {"0000.0000e-99999", 0.0f},
      {"1000000000000000000000000000000000000000000000000e-90", 1e-42f},
  };
  for (const auto& c : cases) {
    float item = U;
    const std::string text = std::string("  ") + c.token + " ";
    ASSERT_EQ(read_number_list(text, 1, &item, 1).kind, ListStatus::ok) << c.token;
    EXPECT_EQ(bits(item), bits(c.value)) << c.token << " read as " << item;
  }
}

TEST(ReadNumberList, BadTokenNamedWithItsLine) {
  const char* bad[] = {"abc", "1.2.3", "1e", "1e+", "--1", "+-1", ".", "+", "-", "e5", ".e5",
                       "1x",  "0x10",  "nan", "inf", "1.5e3.2", "1..", "1-", "1e5e5", "١"};
  for (const char* tok : bad) {
    float items[4] = {U, U, U, U};
    const std::string text = "1 2\n\n3, " + std::string(tok) + ", 4\n";
    const ListStatus st = read_number_list(text, 2, items, 4);
    EXPECT_EQ(st.kind, ListStatus::bad_token) << tok;
    EXPECT_EQ(st.token, tok);
    EXPECT_EQ(st.line, 4) << tok;
  }
  // The token is everything up to the next separator.
  float item = U;
  const ListStatus st = read_number_list("12abc,3", 1, &item, 1);
  EXPECT_EQ(st.kind, ListStatus::bad_token);
  EXPECT_EQ(st.token, "12abc");
}

// Random texts of every number form, checked bit for bit against
// std::from_chars on the same decimal written in its plain form.
TEST(ReadNumberList, RandomFormsAgreeWithFromChars) {
  std::mt19937 rng(12345);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* letters[] = {"e", "E", "d", "D", ""};
  for (int n = 0; n < 20000; ++n) {
    std::string sign = std::string(pick(3) == 0 ? "-" : pick(2) ? "+" : "");
    std::string ipart, fpart;
    for (int k = pick(10); k > 0; --k) ipart.push_back(static_cast<char>('0' + pick(10)));
    const bool point = pick(2) != 0 || ipart.empty();
    if (point)
      for (int k = pick(12) + (ipart.empty() ? 1 : 0); k > 0; --k) fpart.push_back(static_cast<char>('0' + pick(10)));
    std::string written = sign + ipart + (point ? "." : "") + fpart;
    std::string plain = (sign == "-" ? "-" : "") + (ipart.empty() ? "0" : ipart) + "." + (fpart.empty() ? "0" : fpart);
    if (pick(2)) {
      // Within the float range for every mantissa drawn here (below 1e10,
      // and at least 1e-12 unless zero): 1e-42 to 1e37.
      const int e = pick(59) - 30;
      const char* letter = letters[pick(5)];
      std::string es = e < 0 ? "-" : (pick(2) || *letter == '\0' ? "+" : "");
      written += letter + es + std::to_string(std::abs(e));
      plain += "e" + std::to_string(e);
    }
    float item = U;
    ASSERT_EQ(read_number_list(written, 1, &item, 1).kind, ListStatus::ok) << written;
    EXPECT_EQ(bits(item), bits(from_chars_float(plain))) << written;
  }
}

TEST(ReadObservationText, SkipsLineOneAndMapsThirteenItems) {
  const ObservationRecord o0;
  ObservationRecord obs;
  // Line 1 holds numbers: skipped all the same. Line 2 has 12 numbers, line 3
  // the 13th and a 14th; line 4 is a second observation.
  const std::string text =
      "99 98 97 96 95 94 93 92 91 90 89 88 87\n"
      "35.5, 30.0, 12.25, 0.0, 3.0, 4.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6\n"
      "0.7, 14\n"
      "1 2 3 4 5 6 7 8 9 10 11 12 13\n";
  ASSERT_EQ(read_observation_text(text, obs).kind, ListStatus::ok);
  EXPECT_EQ(obs.mthet0, 35.5f);
  EXPECT_EQ(obs.azm0, 30.0f);
  EXPECT_EQ(obs.mthet, 12.25f);
  EXPECT_EQ(obs.azm, 0.0f);
  EXPECT_EQ(obs.ugrd, 3.0f);
  EXPECT_EQ(obs.vgrd, 4.0f);
  const float refl[7] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  for (int b = 0; b < 7; ++b) EXPECT_EQ(obs.ref_meas[b], refl[b]) << b;

  // Empty values and a slash leave the zeros of a fresh observation.
  ObservationRecord partial;
  ASSERT_EQ(read_observation_text("h\n1,,3 /", partial).kind, ListStatus::ok);
  EXPECT_EQ(partial.mthet0, 1.0f);
  EXPECT_EQ(bits(partial.azm0), bits(o0.azm0));
  EXPECT_EQ(partial.mthet, 3.0f);
  EXPECT_EQ(bits(partial.ref_meas[6]), 0u);

  // Numbers on line 1 only, or no line 2 at all, are too few.
  ObservationRecord none;
  EXPECT_EQ(read_observation_text("1 2 3 4 5 6 7 8 9 10 11 12 13", none).kind, ListStatus::too_few);
  EXPECT_EQ(read_observation_text("1 2 3 4 5 6 7 8 9 10 11 12 13\n", none).kind, ListStatus::too_few);
  // Bad tokens are numbered as lines of the whole file.
  const ListStatus st = read_observation_text("head\n1 2 3\n4 x5\n", none);
  EXPECT_EQ(st.kind, ListStatus::bad_token);
  EXPECT_EQ(st.line, 3);
  EXPECT_EQ(st.token, "x5");
}

const char kValidLine[] = "35.5, 30.0, 12.25, 0.0, 3.0, 4.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7";

TEST(ReadObservationFile, ReadsLinesAcrossPiecesAndStopsAtTheLastItem) {
  ScratchDir dir;
  const std::string path = dir.file("ocean_input.csv");
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"CR LF, no final line feed", std::string("TH0,AZ0\r\n") + kValidLine},
      {"long first line", std::string(200000, 'x') + "\n" + kValidLine + "\n"},
      // Line 2 long enough that the reads of the file cut it inside a number.
      {"number across a read boundary", "h\n" + std::string(65533, ' ') + kValidLine + "\n"},
      {"numbers spread over many lines", "h\n" + std::string(100000, '\n') +
                                              "35.5 30.0 12.25\n0.0\n3.0 4.0 0.1 0.2 0.3 0.4 0.5 0.6\n\n0.7"},
      // Whatever follows the 13th number is never read, however much.
      {"garbage after the list", "h\n" + std::string(kValidLine) + " , abc\n" + std::string(300000, '#')},
      {"garbage after the list on its line", "h\n" + std::string(kValidLine) + " " + std::string(3 << 20, '#')},
      // Blanks and line ends between numbers are not held, however many.
      {"numbers far apart", "h\n35.5" + std::string(3 << 20, ' ') + "30.0 12.25 0.0 3.0 4.0 0.1 0.2 0.3 0.4 0.5 0.6\t" +
                                std::string(3 << 20, '\n') + "0.7"},
      // A number as long as a token may be, across many reads.
      {"number of the longest token", "h\n" + std::string("35.5") + std::string(ocean::kMaxTokenBytes - 4, '0') +
                                          std::string(kValidLine).substr(4)},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    ObservationRecord obs;
    std::string message;
    ASSERT_TRUE(read_observation_file(path, obs, message)) << c.name << ": " << message;
    EXPECT_EQ(obs.mthet0, 35.5f) << c.name;
    EXPECT_EQ(obs.mthet, 12.25f) << c.name;
    EXPECT_EQ(obs.vgrd, 4.0f) << c.name;
    EXPECT_EQ(obs.ref_meas[6], 0.7f) << c.name;
  }
}

TEST(ReadObservationFile, FailuresGiveOneLineNamingTheFile) {
  ScratchDir dir;
  const std::string path = dir.file("ocean_input.csv");
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> expected;  // parts of the message
  } cases[] = {
      {"missing", nullptr, {"cannot open", "No such file"}},
      {"empty", "", {"empty"}},
      {"header only", "TH0,AZ0,TH\n", {"ends before the 13th number"}},
      {"header without line feed", "1 2 3 4 5 6 7 8 9 10 11 12 13", {"ends before the 13th number"}},
      {"twelve numbers", "h\n1 2 3 4 5 6 7 8 9 10 11 12\n", {"ends before the 13th number"}},
      {"bad token", "h\n1 2 3\n4, 1.2.3, 6\n", {"line 3", "'1.2.3'", "not a number"}},
      {"control bytes", "h\n1 2 3\x01\x7f\n", {"line 2", "'3\\x01\\x7F'"}},
  };
  for (const Case& c : cases) {
    if (c.content) write_file(path, c.content);
    ObservationRecord obs;
    std::string message;
    EXPECT_FALSE(read_observation_file(path, obs, message)) << c.name;
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name;
    for (const std::string& part : c.expected)
      EXPECT_NE(message.find(part), std::string::npos) << c.name << ": " << message;
  }

  // A directory opens but cannot be read.
  ObservationRecord obs;
  std::string message;
  EXPECT_FALSE(read_observation_file(dir.path(), obs, message));
  EXPECT_NE(message.find("cannot read"), std::string::npos) << message;

  // A token beyond the limit, whether it would be a number or not, is named
  // by its line and not held.
  for (const char fill : {'4', '\0'}) {
    write_file(path, "h\n1 2\n3 " + std::string(ocean::kMaxTokenBytes + 1, fill));
    EXPECT_FALSE(read_observation_file(path, obs, message));
    EXPECT_EQ(message, path + ": line 3: a token longer than 1048576 characters");
  }
  write_file(path, "h\n1 2\n3 " + std::string(ocean::kMaxTokenBytes, '4') + " 5 6 7 8 9 10 11 12 13\n");
  EXPECT_TRUE(read_observation_file(path, obs, message)) << message;

  // A long token is cut short in the message.
  write_file(path, "h\n" + std::string(5000, 'z') + "\n");
  EXPECT_FALSE(read_observation_file(path, obs, message));
  EXPECT_LT(message.size(), path.size() + 100) << message;
}

}  // namespace
