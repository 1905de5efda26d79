#include "spelling.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "model.h"

namespace tablegen {

namespace {

void append_digits(std::string& s, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

std::string plain_real(int64_t k, int d) {
  std::string s;
  append_digits(s, static_cast<uint64_t>(k / kPow10[d]));
  s += '.';
  std::string frac;
  append_digits(frac, static_cast<uint64_t>(k % kPow10[d]));
  s.append(static_cast<size_t>(d) - frac.size(), '0');
  s += frac;
  return s;
}

constexpr char kNoiseChars[] = "0123456789.+-EeDd ABCXYZabcxyz=:#*/()%,;_";

std::string exponent_text(Rng& r, int e, bool letter) {
  static constexpr char kLetters[] = "EeDd";
  std::string s;
  if (letter) s += kLetters[r.below(4)];
  if (e < 0)
    s += '-';
  else if (!letter || r.below(2))
    s += '+';  // the sign form needs its sign
  const int a = e < 0 ? -e : e;
  if (a < 10 && r.below(3) == 0) s += '0';
  append_digits(s, static_cast<uint64_t>(a));
  return s;
}

}  // namespace

void FileText::skipped(const char* label) {
  if (!f_.noisy_skipped) {
    out_ += label;
    eol();
    return;
  }
  out_ += noise_line();
  eol();
}

std::string FileText::noise_line() {
  std::string s;
  switch (rng_.below(10)) {
    case 0:
      break;  // empty line
    case 1:
      s = "     ";
      break;
    case 2:  // an azimuth record whose azimuth is not an integer
      s = "90.0    0.123     0.456     0.789     1.234E-02 1.5-3     99999.999 12345";
      break;
    case 3:
      s = " MODE 3  BAND 0.8700 UM  TAU(0.55) =  0.5000  WIND 6 M/S  2.13  1.24D+00  -7";
      break;
    case 4:  // a long line of field-like characters
      for (int i = 0; i < 300; ++i) s += kNoiseChars[rng_.below(sizeof kNoiseChars - 1)];
      break;
    case 5:  // tabs and a carriage return inside the line
      s = "\tTAB\t12.5\t0.4700\r 1.234 NOT A LINE END";
      break;
    case 6:
      s = " EFFECTIVE RADIUS 0.1046 \xc2\xb5m  MOMENTS 1.0E+3 2.5e-2";
      break;
    case 7:  // looks like a solar-zenith grid line
      s = "  THET0:    0.0       12.0      24.0      36.0      48.0      54.0      60.0";
      break;
    default:
      for (int i = 0, n = 20 + rng_.below(70); i < n; ++i) s += kNoiseChars[rng_.below(sizeof kNoiseChars - 1)];
      break;
  }
  return s;
}

void FileText::begin(const char* label, int label_col, const char* label2, int label2_col) {
  std::memset(line_, ' ', sizeof line_);
  len_ = 0;
  if (f_.noisy_skipped) {
    // Text and digits everywhere; the fields overwrite their own columns.
    len_ = 76 + rng_.below(30);
    for (int i = 0; i < len_; ++i) line_[i] = kNoiseChars[rng_.below(sizeof kNoiseChars - 1)];
    return;
  }
  if (label) put(label_col, label);
  if (label2) put(label2_col, label2);
}

void FileText::end() {
  int n = len_;
  while (n > 0 && line_[n - 1] == ' ') --n;
  out_.append(line_, static_cast<size_t>(n));
  eol();
}

void FileText::stamp(int first, int last, const std::string& s) {
  const int width = last - first + 1;
  if (static_cast<int>(s.size()) > width) throw std::logic_error("table value does not fit its field: " + s);
  std::memset(line_ + first - 1, ' ', static_cast<size_t>(width));
  std::string text = s;
  int room = width - static_cast<int>(text.size());
  int lead = room;  // right-aligned
  if (f_.inner_blanks && room > 0) {
    // Blanks between the characters, the rest split between both ends.
    if (text.size() >= 2) {
      for (int n = 1 + rng_.below(std::min(room, 3)); n > 0; --n, --room)
        text.insert(static_cast<size_t>(1 + rng_.below(static_cast<int>(text.size()) - 1)), 1, ' ');
    }
    lead = rng_.below(room + 1);
  }
  std::memcpy(line_ + first - 1 + lead, text.data(), text.size());
  len_ = std::max(len_, last);
}

void FileText::real(int first, int last, int64_t k, int d) { stamp(first, last, spell_real(k, d, last - first + 1)); }

void FileText::integer(int first, int last, int32_t v) { stamp(first, last, spell_int(v, last - first + 1)); }

std::string FileText::spell_real(int64_t k, int d, int width) {
  std::string plain = plain_real(k, d);
  const bool implied = f_.implied_decimals, expo = f_.exponents;
  if (!implied && !expo) {
    // With blanks wanted and no room, drop zeros that the value does not need.
    if (f_.inner_blanks && static_cast<int>(plain.size()) == width && k != 0) {
      while (plain.back() == '0') plain.pop_back();
      if (plain[0] == '0') plain.erase(0, 1);
      if (plain == ".") plain = "0.";
    }
    if (f_.inner_blanks && k == 0 && rng_.below(4) == 0) return std::string();
    return plain;
  }
  std::string digits;
  append_digits(digits, static_cast<uint64_t>(k));
  // value = sig * 10^(z - d), sig without trailing zeros.
  std::string sig = digits;
  int z = 0;
  while (sig.size() > 1 && sig.back() == '0') sig.pop_back(), ++z;
  const int e_sci = static_cast<int>(sig.size()) - 1 + z - d;  // for the form s.sss
  // Spellings: 0 plain; 1-3 implied decimals and short forms; 4-9 exponent forms.
  int forms[10], n = 0;
  forms[n++] = 0;
  for (int i = 1; i <= 3 && implied; ++i) forms[n++] = i;
  for (int i = 4; i <= 9 && expo; ++i) forms[n++] = i;
  for (int tries = 0; tries < 8; ++tries) {
    std::string c;
    switch (forms[rng_.below(n)]) {
      case 0:
        return plain;
      case 1:  // mantissa without a point: its last d digits are the fraction
        c = digits;
        break;
      case 2:  // the same with a leading zero, or an all-blank field for zero
        c = k == 0 ? std::string() : "0" + digits;
        break;
      case 3:  // a point with the zeros that the value does not need dropped
        c = plain;
        while (c.back() == '0') c.pop_back();
        if (c.size() > 2 && c[0] == '0' && rng_.below(2)) c.erase(0, 1);
        break;
      case 4:
        c = (rng_.below(4) == 0 ? "+" : "") + sig.substr(0, 1) + "." + sig.substr(1) + exponent_text(rng_, e_sci, true);
        break;
      case 5:
        c = (rng_.below(4) == 0 ? "+" : "") + ("." + sig) + exponent_text(rng_, e_sci + 1, true);
        break;
      case 6:  // no point: sig / 10^d * 10^z
        c = sig + exponent_text(rng_, z, true);
        break;
      case 7:  // no point, exponent 0
        c = digits + exponent_text(rng_, 0, true);
        break;
      case 8:  // sign-exponent forms
        c = sig.substr(0, 1) + "." + sig.substr(1) + exponent_text(rng_, e_sci, false);
        break;
      default:
        c = sig + exponent_text(rng_, z, false);
        break;
    }
    if (static_cast<int>(c.size()) <= width) return c;
  }
  return plain;
}

std::string FileText::spell_int(int32_t v, int width) {
  std::string s;
  append_digits(s, static_cast<uint64_t>(v));
  if (f_.implied_decimals) {
    const int c = rng_.below(3);
    if (c == 1 && static_cast<int>(s.size()) < width) s = "0" + s;
    if (c == 2 && static_cast<int>(s.size()) < width) s = "+" + s;
  }
  if (f_.inner_blanks && v == 0 && rng_.below(3) == 0) s.clear();
  return s;
}

int64_t decoy(int64_t k, int width, int d, uint64_t salt) {
  int64_t max = 1;
  for (int i = 0; i < width - 1 - d; ++i) max *= 10;
  max = max * kPow10[d] - 1;  // largest count whose plain form fits
  int64_t v = k + 1 + k / 9 + static_cast<int64_t>(salt % 7);
  if (v > max) v = k > 1 ? k / 2 : k + 1;
  return v;
}

}  // namespace tablegen
