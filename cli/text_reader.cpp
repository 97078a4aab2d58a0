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
//    is dropped, with a note. A first column that looks like an index otherwise is
//    ambiguous and an error that says how to drop or keep it (IndexColumn::drop or keep):
//    an empty first name over other plain integers (a filtered index, or data), a named
//    first column of consecutive integers (a named index, or a trend or time column), a
//    first field of text in a row of numbers (row labels), and a header of blank-separated
//    names one short of the rows (an index whose empty name the blanks hide).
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

// How to give the choice of the first column, for the messages.
constexpr const char* kDropOrKeep =
    "--index-column=drop leaves it out, --index-column=keep reads it as data";

class Rows {
 public:
  Rows(const Bytes& in, const Limits& limits, IndexColumn index)
      : source_(in.source), limits_(limits), index_(index) {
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

  // The value of a data field, or an error at its column; `labels`: the field is the first
  // of a row of several, and text there is taken for row labels in the message.
  double number(const TextField& f, bool labels = false) const {
    std::string_view t = f.text;
    if (f.quoted) {
      while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
      while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    }
    double v = 0.0;
    const NumStatus st = parse_double(t, v);
    if (st != NumStatus::ok)
      fail(f.col, number_problem(st, f.quoted ? "\"" + std::string(f.text) + "\"" : std::string(t)) +
                      (labels && st == NumStatus::not_a_number
                           ? " (the first column holds labels, like an index column: "
                             "--index-column=drop leaves it out)"
                           : ""));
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

  // Appends the current line's numbers to data_ (without the first field under
  // IndexColumn::drop); returns how many.
  std::size_t data_row();

  // Whether a header line of `names` fields goes with rows of cols_ entries: as many, or
  // one more under IndexColumn::drop (the index's name), one fewer under keep (an index
  // with no name that blank separators hide).
  bool header_fits(std::size_t names) const;

  // Under IndexColumn::detect, refuses a first column that looks like an index (see the
  // top of the file) but is not pandas' default one; true for pandas' default one.
  bool default_index(const std::vector<TextField>& header, std::size_t header_line) const;

  std::string_view source_;
  const Limits& limits_;
  const IndexColumn index_;
  std::size_t header_line_ = 0;  // 0: no header candidate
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
  if (index_ == IndexColumn::drop) {
    // The index field, whatever it holds (empty before a comma included), is skipped.
    if (line_[i] != ',') field_at(i);
    while (i < line_.size() && is_blank(line_[i])) ++i;
    if (i >= line_.size()) return 0;
    if (line_[i] == ',') ++i;
    while (i < line_.size() && is_blank(line_[i])) ++i;
    if (i >= line_.size()) fail(i + 1, "expected a number after ','");
  }
  while (true) {
    if (line_[i] == ',')
      fail(i + 1, in_row == 0 ? "expected a number before ','" : "expected a number between commas");
    const std::size_t start = i;
    const TextField f = field_at(i);
    // Text in the first field of a row of numbers: row labels, like an index column.
    const bool labels = in_row == 0 && index_ == IndexColumn::detect &&
                        lines_.number != header_line_ && i < line_.size();
    const double v = number(f, labels);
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

bool Rows::header_fits(std::size_t names) const {
  switch (index_) {
    case IndexColumn::drop: return names == cols_ || names == cols_ + 1;
    case IndexColumn::keep: return names == cols_ || names + 1 == cols_;
    case IndexColumn::detect: break;
  }
  return names == cols_;
}

bool Rows::default_index(const std::vector<TextField>& header, std::size_t header_line) const {
  if (!first_plain_integers_ || rows_ == 0) return false;
  bool range = true, consecutive = true;
  for (std::size_t r = 0; r < rows_; ++r) {
    const double x = data_[r * cols_];
    range = range && x == static_cast<double>(r);
    consecutive = consecutive && x == data_[0] + static_cast<double>(r);
  }
  if (header[0].text.empty()) {
    if (range) return true;
    fail_at(source_, header_line, 1,
            std::string("the first column has no name and holds integers other than 0, 1, 2, "
                        "..., like an index column written by pandas after filtering or "
                        "sorting; ") +
                kDropOrKeep + " (or write the file with to_csv(..., index=False))");
  }
  // A named first column of consecutive integers: a named index, or a trend or time
  // column; one row or one column says nothing either way.
  if (consecutive && rows_ >= 2 && cols_ >= 2) {
    const auto first = static_cast<long long>(data_[0]);
    fail_at(source_, header_line, header[0].col,
            "the first column " + quote(unquoted(header[0])) + " holds the consecutive integers " +
                std::to_string(first) + ", " + std::to_string(first + 1) + ", ..., like an index "
                "column written by pandas with a name; " + kDropOrKeep);
  }
  return false;
}

Array Rows::read() {
  if (!next_data_line())
    fail_at(source_, 1, 1, "empty input: expected rows of numbers (no data lines found)");
  // A candidate header stays one until the first data row confirms or refutes it.
  const std::vector<TextField> header = header_fields();
  header_line_ = header.empty() ? 0 : lines_.number;
  const std::size_t header_line = header_line_;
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
      if (!header.empty() && !header_fits(header.size())) {
        // Not a header after all: the line is reported as the data it then is.
        const std::size_t data_line = lines_.number;
        lines_.number = header_line;
        line_ = header_text;
        try {
          data_row();
        } catch (const input_error& e) {
          std::string why = std::string(e.what()) + " (line " + std::to_string(header_line) +
                            " is not a header: it has " + std::to_string(header.size()) +
                            " fields, the rows from line " + std::to_string(data_line) +
                            " have " + std::to_string(cols_);
          if (index_ == IndexColumn::detect && header.size() + 1 == cols_)
            why += "; likely the first column is an index whose empty name the blanks between "
                   "the names hide, as pandas writes with sep='\\t'; " +
                   std::string(kDropOrKeep);
          throw input_error(why + ")");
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
  std::size_t first = 0;     // columns dropped at the left, from the data read
  std::size_t names_at = 0;  // the header's name of the first column kept
  if (index_ == IndexColumn::drop) {
    names_at = header.size() == cols_ + 1 ? 1 : 0;
    out.note = std::string(source_) + ": the first column" +
               (names_at == 1 && !header[0].text.empty() ? " " + quote(unquoted(header[0])) : "") +
               " is left out as an index (--index-column=drop)";
  } else if (index_ == IndexColumn::keep) {
    if (!header.empty() && header.size() + 1 == cols_) out.columns.emplace_back();
  } else if (!header.empty() && default_index(header, header_line)) {
    first = names_at = 1;
    out.note = std::string(source_) + ": the first column (no name in the header, values "
               "0, 1, 2, ...) is taken as pandas' index and left out";
  }
  for (std::size_t c = names_at; c < header.size(); ++c) out.columns.push_back(unquoted(header[c]));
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

Array parse_text(const Bytes& in, const Limits& limits, IndexColumn index) {
  return Rows(in, limits, index).read();
}

Array parse_text(const Bytes& in, const Limits& limits) {
  return parse_text(in, limits, IndexColumn::detect);
}

}  // namespace svdkit::cli
