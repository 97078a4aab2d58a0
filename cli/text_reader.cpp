// Delimited text and CSV as people have them: rows of numbers separated by blanks and/or
// commas, with
//  - '#' comment lines and blank lines ignored anywhere;
//  - a UTF-8 byte-order mark at the start skipped (columns on line 1 count after it);
//  - Windows line endings (the '\r' before '\n' is a blank);
//  - quoted fields: "1.5" is the number 1.5 (blanks inside the quotes allowed); a doubled
//    quote inside quotes is one quote character (in header names);
//  - a header line: the first line that is not a comment, whose every field is not a
//    number (NaN and infinity count as numbers, to be rejected as such), and that has as
//    many fields as the data rows. Its names are kept (Array::columns). A line of names
//    whose count differs from the rows' is not a header: it is reported as data;
//  - pandas' index column: a header whose first field is empty over a first column that
//    holds exactly 0, 1, 2, ... as plain integers (what DataFrame.to_csv writes by default)
//    is dropped, with a note. An empty first name over other plain integers is ambiguous
//    (a filtered index, or data), and is an error that says how to drop or name it.
// Anything else that is not a number is an error naming its line and column.
#include <string>
#include <vector>

#include "input.hpp"
#include "parse_support.hpp"

namespace svdkit::cli {
namespace {

// One field of a line. `text` is the content (inside the quotes when quoted, doubled
// quotes not yet undone); col is the 1-based column of its first character (the opening
// quote when quoted).
struct TextField {
  std::string_view text;
  std::size_t col = 0;
  bool quoted = false;
};

class Rows {
 public:
  Rows(const Bytes& in, const Limits& limits) : source_(in.source), limits_(limits) {
    std::string_view bytes = in.bytes;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    lines_.all = bytes;
  }

  Array read();

 private:
  [[noreturn]] void fail(std::size_t col, const std::string& what) const {
    fail_at(source_, lines_.number, col, what);
  }

  // The next line that is neither blank nor a '#' comment, or false at the end.
  bool next_data_line() {
    while (lines_.next(line_)) {
      const std::size_t i = first_nonblank(line_);
      if (i < line_.size() && line_[i] != '#') return true;
    }
    return false;
  }

  // The field starting at i (a non-blank, non-comma character); i moves past it.
  TextField field_at(std::size_t& i) const {
    TextField f;
    f.col = i + 1;
    if (line_[i] != '"') {
      const std::size_t start = i;
      while (i < line_.size() && !is_blank(line_[i]) && line_[i] != ',') ++i;
      f.text = line_.substr(start, i - start);
      return f;
    }
    f.quoted = true;
    const std::size_t start = ++i;
    while (true) {
      if (i >= line_.size()) fail(f.col, "unterminated quoted field (a field cannot span lines)");
      if (line_[i] == '"') {
        if (i + 1 < line_.size() && line_[i + 1] == '"') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    f.text = line_.substr(start, i - start);
    ++i;
    std::size_t j = i;
    while (j < line_.size() && is_blank(line_[j])) ++j;
    if (j < line_.size() && line_[j] != ',')
      fail(i + 1, "expected ',' or the end of the line after the closing quote");
    return f;
  }

  // The value of a data field, or an error at its column.
  double number(const TextField& f) const {
    std::string_view t = f.text;
    if (f.quoted) {
      while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
      while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    }
    double v = 0.0;
    const NumStatus st = parse_double(t, v);
    if (st != NumStatus::ok)
      fail(f.col, number_problem(st, f.quoted ? "\"" + std::string(f.text) + "\"" : std::string(t)));
    return v;
  }

  static bool plain_integer(std::string_view t) {
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    if (t.empty()) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    return true;
  }

  // Every field of the current line with empty fields kept (",a,b" has three), or nothing
  // when the line is not a header candidate (a field that is a number).
  std::vector<TextField> header_fields() const;

  // Appends the current line's numbers to data_; returns how many.
  std::size_t data_row();

  std::string_view source_;
  const Limits& limits_;
  LineCursor lines_;
  std::string_view line_;
  std::vector<double> data_;
  std::size_t cols_ = 0, rows_ = 0, first_row_line_ = 0;
  bool first_plain_integers_ = true;  // every row's first field is a plain integer
};

std::vector<TextField> Rows::header_fields() const {
  std::vector<TextField> out;
  std::size_t i = first_nonblank(line_);
  bool after_comma = true;  // an empty field is possible here
  while (true) {
    while (i < line_.size() && is_blank(line_[i])) ++i;
    if (i >= line_.size() || line_[i] == ',') {
      if (after_comma && (i < line_.size() || !out.empty())) out.push_back({{}, i + 1, false});
      if (i >= line_.size()) break;
      ++i;
      after_comma = true;
      continue;
    }
    std::size_t j = i;
    TextField f;
    try {
      f = field_at(j);
    } catch (const input_error&) {
      return {};  // reported when the line is read as data
    }
    double v = 0.0;
    std::string_view t = f.text;
    if (f.quoted) {
      while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
      while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    }
    if (parse_double(t, v) != NumStatus::not_a_number) return {};
    out.push_back(f);
    i = j;
    after_comma = false;
  }
  return out;
}

std::size_t Rows::data_row() {
  std::size_t i = first_nonblank(line_);
  std::size_t in_row = 0;
  while (true) {
    if (line_[i] == ',')
      fail(i + 1, in_row == 0 ? "expected a number before ','" : "expected a number between commas");
    const std::size_t start = i;
    const TextField f = field_at(i);
    const double v = number(f);
    if (in_row == 0 && !(f.quoted ? false : plain_integer(f.text))) first_plain_integers_ = false;
    if (rows_ > 0 && in_row == cols_)
      fail(start + 1, "row has more than " + std::to_string(cols_) + " entries; expected " +
                          std::to_string(cols_) + " like the first row (line " +
                          std::to_string(first_row_line_) + ")");
    if ((data_.size() + 1) > limits_.max_bytes / 8) fail(start + 1, "matrix exceeds the memory available");
    data_.push_back(v);
    ++in_row;
    while (i < line_.size() && is_blank(line_[i])) ++i;
    if (i < line_.size() && line_[i] == ',') {
      ++i;
      while (i < line_.size() && is_blank(line_[i])) ++i;
      if (i >= line_.size()) fail(i + 1, "expected a number after ','");
    }
    if (i >= line_.size()) break;
  }
  return in_row;
}

std::string unquoted(const TextField& f) {
  std::string s;
  for (std::size_t i = 0; i < f.text.size(); ++i) {
    s += f.text[i];
    if (f.quoted && f.text[i] == '"') ++i;  // "" is one quote
  }
  return s;
}

Array Rows::read() {
  if (!next_data_line())
    fail_at(source_, 1, 1, "empty input: expected rows of numbers (no data lines found)");
  // A candidate header stays one until the first data row confirms or refutes it.
  const std::vector<TextField> header = header_fields();
  const std::size_t header_line = header.empty() ? 0 : lines_.number;
  const std::string_view header_text = line_;
  bool have_line = header.empty() || next_data_line();
  if (!header.empty() && !have_line) {
    // A line of names alone is reported as the data it would be.
    lines_.number = header_line;
    line_ = header_text;
    try {
      data_row();
    } catch (const input_error& e) {
      throw input_error(std::string(e.what()) + " (no rows of numbers follow, so it is not a header)");
    }
  }
  while (have_line) {
    const std::size_t in_row = data_row();
    if (rows_ == 0) {
      cols_ = in_row;
      first_row_line_ = lines_.number;
      if (!header.empty() && header.size() != cols_) {
        // Not a header after all: the line is reported as the data it then is.
        const std::size_t data_line = lines_.number;
        lines_.number = header_line;
        line_ = header_text;
        try {
          data_row();
        } catch (const input_error& e) {
          throw input_error(std::string(e.what()) + " (line " + std::to_string(header_line) +
                            " is not a header: it has " + std::to_string(header.size()) +
                            " fields, the rows from line " + std::to_string(data_line) +
                            " have " + std::to_string(cols_) + ")");
        }
      }
    } else if (in_row != cols_) {
      fail(line_.size() + 1, "row has " + std::to_string(in_row) +
                                 (in_row == 1 ? " entry" : " entries") + "; expected " +
                                 std::to_string(cols_) + " like the first row (line " +
                                 std::to_string(first_row_line_) + ")");
    }
    ++rows_;
    have_line = next_data_line();
  }

  Array out;
  std::size_t first = 0;  // columns dropped at the left
  if (!header.empty()) {
    const bool unnamed_first = header[0].text.empty();
    if (unnamed_first && first_plain_integers_) {
      bool range = true;
      for (std::size_t r = 0; r < rows_ && range; ++r)
        range = data_[r * cols_] == static_cast<double>(r);
      if (!range)
        fail_at(source_, header_line, 1,
                "the first column has no name and holds integers other than 0, 1, 2, ..., "
                "like an index column written by pandas after filtering or sorting; to use "
                "the file, write it with to_csv(..., index=False), drop the column "
                "(cut -d, -f2-), or name it in the header to keep it as data");
      first = 1;
      out.note = std::string(source_) + ": the first column (no name in the header, values "
                 "0, 1, 2, ...) is taken as pandas' index and left out";
    }
    for (std::size_t c = first; c < header.size(); ++c) out.columns.push_back(unquoted(header[c]));
  }
  if (first == 0) {
    out.shape = {rows_, cols_};
    out.data = std::move(data_);
    return out;
  }
  const std::size_t kept = cols_ - first;
  std::vector<double> data(rows_ * kept);
  for (std::size_t r = 0; r < rows_; ++r)
    for (std::size_t c = 0; c < kept; ++c) data[r * kept + c] = data_[r * cols_ + first + c];
  out.shape = {rows_, kept};
  out.data = std::move(data);
  return out;
}

}  // namespace

Array parse_text(const Bytes& in, const Limits& limits) { return Rows(in, limits).read(); }

}  // namespace svdkit::cli
