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
// Numbers: the decimal numbers of text/decimal.h, without implied decimals
// ([sign] mantissa [exponent]; ".5", "5." and "5" are fine, "1.25-3" is
// 1.25e-3), rounded once to the nearest float.
#include "driver/observation.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "os/file.h"
#include "text/decimal.h"

namespace ocean {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_value_separator(char c) { return c == ',' || c == ';'; }
bool ends_token(char c) { return is_blank(c) || c == '\n' || is_value_separator(c) || c == '/'; }

// Converts a token (which holds no blanks) of the number form above; false
// when it is not of that form.
bool parse_number(std::string_view tok, float& value) { return read_decimal(tok, 0, value).ok; }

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
  File file = File::open(path, O_RDONLY | O_CLOEXEC);
  if (!file.is_open()) {
    message = path + ": cannot open: " + error_text(errno);
    return false;
  }
  // The file is read in pieces and only as far as the list goes: line 1 is
  // passed over as it comes, then everything up to the last character that
  // ends a token is handed to the list reader until it has its items, so
  // nothing after the 13th number is read and what is held at once is one
  // piece and one unfinished token.
  float items[kObservationItems];
  observation_items(obs, items);
  ListStatus status;
  ListCursor cur;
  cur.line = 2;
  std::string pending;  // the unfinished token at the end of what has been read
  bool in_first_line = true;
  bool any_byte = false;
  bool token_too_long = false;
  Step step = Step::more;
  char buf[65536];
  while (step == Step::more) {
    const ssize_t n = file.read(buf, sizeof buf);
    if (n < 0) {
      message = path + ": cannot read: " + error_text(errno);
      return false;
    }
    if (n == 0) {
      // End of file: a last token without anything after it still counts.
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
    size_t first_end = 0;  // length of the token part that continues pending
    while (first_end < chunk.size() && !ends_token(chunk[first_end])) ++first_end;
    if (pending.size() + first_end > kMaxTokenBytes) {
      token_too_long = true;
      break;
    }
    if (first_end == chunk.size()) {
      pending.append(chunk);
      continue;
    }
    size_t cut = chunk.size();
    while (!ends_token(chunk[cut - 1])) --cut;
    pending.append(chunk.substr(0, cut));
    step = read_list_piece(pending, cur, items, kObservationItems, status);
    pending.assign(chunk.substr(cut));
  }
  file.close();  // read-only: nothing of ours can be lost here

  if (!any_byte) {
    message = path + ": the file is empty";
    return false;
  }
  if (token_too_long) {
    message = path + ": line " + std::to_string(cur.line) + ": a token longer than " +
              std::to_string(kMaxTokenBytes) + " characters";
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
