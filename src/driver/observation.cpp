// The observation reader: a free-format list of numbers, read the way
// list-directed input reads it.
//
// The text is a sequence of tokens and separators:
// - blanks, tabs and CR are blanks; LF ends a line and counts as a blank;
// - a comma or a semicolon is a value separator; blanks around it belong to it;
// - a slash ends the list;
// - any other run of characters is a token and must be a number.
// The item counter advances on every number and on every empty value. An
// empty value is a comma or semicolon that follows another one (with only
// blanks, line ends included, in between) or that comes before the first
// number. A comma right after a number only ends that number, so "1,2," at the
// end of a line followed by "3" on the next line reads 1, 2, 3: the line end
// after a trailing comma is a blank, not a further value.
//
// Numbers: [sign] mantissa [exponent], the mantissa being digits with at most
// one point and at least one digit (".5", "5." and "5" are fine), the exponent
// a letter E, e, D or d followed by [sign] digits, or a sign followed by digits
// right after the mantissa ("1.25-3" is 1.25e-3). The value is the decimal
// number rounded once to the nearest float (ties to even); a magnitude beyond
// the float range rounds to infinity and one below half the least subnormal to
// zero, keeping the sign.
#include "driver/observation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

namespace ocean {

namespace {

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_value_separator(char c) { return c == ',' || c == ';'; }
bool ends_token(char c) { return is_blank(c) || c == '\n' || is_value_separator(c) || c == '/'; }

// Converts a token of the number form above; false when it is not of that form.
bool parse_number(std::string_view tok, float& value) {
  // The text handed to std::from_chars: no leading '+', exponent letter 'e'.
  std::string buf;
  buf.reserve(tok.size() + 1);
  size_t i = 0;
  bool negative = false;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
    negative = tok[i] == '-';
    if (negative) buf.push_back('-');
    ++i;
  }
  // Mantissa; its decimal order of magnitude tells an overflow from an
  // underflow when the conversion is out of range.
  int digits = 0;
  bool point = false;
  bool nonzero = false;
  long long order = 0;  // position of the leading nonzero digit relative to the point
  for (; i < tok.size(); ++i) {
    const char c = tok[i];
    if (is_digit(c)) {
      ++digits;
      if (c != '0' && !nonzero) nonzero = true;
      if (nonzero && !point) ++order;
      if (!nonzero && point) --order;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    buf.push_back(c);
  }
  if (digits == 0) return false;
  long long exponent = 0;
  if (i < tok.size()) {
    const char c = tok[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
      ++i;
    } else if (c != '+' && c != '-') {
      return false;
    }
    buf.push_back('e');
    bool exp_negative = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
      exp_negative = tok[i] == '-';
      if (exp_negative) buf.push_back('-');
      ++i;
    }
    if (i == tok.size()) return false;
    for (; i < tok.size(); ++i) {
      if (!is_digit(tok[i])) return false;
      buf.push_back(tok[i]);
      if (exponent < 1000000000) exponent = exponent * 10 + (tok[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  float v = 0.0f;
  const auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
  if (ptr != buf.data() + buf.size()) return false;  // cannot happen for the form above
  if (ec == std::errc::result_out_of_range) {
    // Nonzero digits with |value| >= 10^(order + exponent - 1): a positive
    // order means beyond the largest float, a negative one below the least.
    v = order + exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    if (negative) v = -v;
  } else if (ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

// The list reader's position between lines, so that a file can be read in
// pieces of whole lines.
struct ListCursor {
  int read = 0;             // items taken so far (numbers and empty values)
  bool after_value = false; // a number was read and no separator has followed it
  int line = 0;             // line number of the next character
};

enum class Step { more, done, bad };

// Reads from text (whole lines, the last one possibly without LF) until
// `count` items are taken (done), a slash ends the list (done), a token is not
// a number (bad, with status set) or the text runs out (more).
Step read_list_piece(std::string_view text, ListCursor& cur, float* items, int count, ListStatus& status) {
  if (cur.read >= count) return Step::done;
  size_t i = 0;
  size_t line_start = 0;  // the piece starts with a whole line
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++cur.line;
      ++i;
      line_start = i;
    } else if (is_blank(c)) {
      ++i;
    } else if (c == '/') {
      return Step::done;
    } else if (is_value_separator(c)) {
      ++i;
      if (cur.after_value) {
        cur.after_value = false;
      } else if (++cur.read == count) {
        return Step::done;
      }
    } else {
      size_t end = i;
      while (end < text.size() && !ends_token(text[end])) ++end;
      const std::string_view tok = text.substr(i, end - i);
      float v;
      if (!parse_number(tok, v)) {
        status.kind = ListStatus::bad_token;
        status.line = cur.line;
        status.column = static_cast<int>(i - line_start) + 1;
        status.token = std::string(tok);
        return Step::bad;
      }
      items[cur.read] = v;
      cur.after_value = true;
      if (++cur.read == count) return Step::done;
      i = end;
    }
  }
  return Step::more;
}


constexpr int kObservationItems = 13;

float* observation_items(ObservationRecord& obs, float (&items)[kObservationItems]) {
  items[0] = obs.mthet0;
  items[1] = obs.azm0;
  items[2] = obs.mthet;
  items[3] = obs.azm;
  items[4] = obs.ugrd;
  items[5] = obs.vgrd;
  for (int b = 0; b < 7; ++b) items[6 + b] = obs.ref_meas[b];
  return items;
}


}  // namespace

void store_observation_items(const float* items, ObservationRecord& obs) {
  obs.mthet0 = items[0];
  obs.azm0 = items[1];
  obs.mthet = items[2];
  obs.azm = items[3];
  obs.ugrd = items[4];
  obs.vgrd = items[5];
  for (int b = 0; b < 7; ++b) obs.ref_meas[b] = items[6 + b];
}

std::string printable(std::string_view s, size_t max_length) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size() && i < max_length; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (s.size() > max_length) out += "...";
  return out;
}

ListStatus read_number_list(std::string_view text, int first_line, float* items, int count) {
  ListStatus status;
  ListCursor cur;
  cur.line = first_line;
  if (read_list_piece(text, cur, items, count, status) == Step::more) status.kind = ListStatus::too_few;
  return status;
}

ListStatus read_observation_text(std::string_view text, ObservationRecord& obs) {
  const size_t eol = text.find('\n');
  const std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  float items[kObservationItems];
  const ListStatus status = read_number_list(rest, 2, observation_items(obs, items), kObservationItems);
  if (status.kind == ListStatus::ok) store_observation_items(items, obs);
  return status;
}

bool read_observation_file(const std::string& path, ObservationRecord& obs, std::string& message) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    message = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  // The file is read in pieces and only as far as the list goes: line 1 is
  // passed over, then whole lines are handed to the list reader until it has
  // its items, so nothing after the line of the last item is read.
  float items[kObservationItems];
  observation_items(obs, items);
  ListStatus status;
  ListCursor cur;
  cur.line = 2;
  std::string pending;  // the unfinished last line of what has been read
  bool in_first_line = true;
  bool any_byte = false;
  Step step = Step::more;
  char buf[65536];
  while (step == Step::more) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      message = path + ": cannot read: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      // End of file: a last line without LF still counts.
      if (!pending.empty()) step = read_list_piece(pending, cur, items, kObservationItems, status);
      break;
    }
    any_byte = true;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (in_first_line) {
      const size_t eol = chunk.find('\n');
      if (eol == std::string_view::npos) continue;
      in_first_line = false;
      chunk.remove_prefix(eol + 1);
    }
    const size_t last_eol = chunk.rfind('\n');
    if (last_eol == std::string_view::npos) {
      pending.append(chunk);
      continue;
    }
    pending.append(chunk.substr(0, last_eol + 1));
    step = read_list_piece(pending, cur, items, kObservationItems, status);
    pending.assign(chunk.substr(last_eol + 1));
  }
  ::close(fd);  // read-only: nothing of ours can be lost here

  if (!any_byte) {
    message = path + ": the file is empty";
    return false;
  }
  if (step == Step::bad) {
    message = path + ": line " + std::to_string(status.line) + ": '" + printable(status.token, 40) +
              "' is not a number";
    return false;
  }
  if (step == Step::more) {
    message = path + ": ends before the 13th number";
    return false;
  }
  store_observation_items(items, obs);
  return true;
}

}  // namespace ocean
