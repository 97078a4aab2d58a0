// Delimited text: rows of numbers separated by blanks and/or commas.
#include <string>
#include <vector>

#include "input.hpp"
#include "parse_support.hpp"

namespace svdkit::cli {

Array parse_text(const Bytes& in, const Limits& limits) {
  const std::string_view source = in.source;
  LineCursor lines{in.bytes};
  std::string_view line;
  std::vector<double> data;
  std::size_t cols = 0, rows = 0, first_row_line = 0;
  while (lines.next(line)) {
    std::size_t i = first_nonblank(line);
    if (i >= line.size() || line[i] == '#') continue;
    std::size_t in_row = 0;
    while (true) {
      // A token runs to the next blank or comma.
      const std::size_t start = i;
      while (i < line.size() && !is_blank(line[i]) && line[i] != ',') ++i;
      const std::string_view tok = line.substr(start, i - start);
      if (tok.empty())
        fail_at(source, lines.number, start + 1,
                in_row == 0 ? "expected a number before ','" : "expected a number between commas");
      double v = 0.0;
      const NumStatus st = parse_double(tok, v);
      if (st != NumStatus::ok) fail_at(source, lines.number, start + 1, number_problem(st, tok));
      if (rows > 0 && in_row == cols)
        fail_at(source, lines.number, start + 1,
                "row has more than " + std::to_string(cols) + " entries; expected " +
                    std::to_string(cols) + " like the first row (line " +
                    std::to_string(first_row_line) + ")");
      if ((data.size() + 1) > limits.max_bytes / 8)
        fail_at(source, lines.number, start + 1, "matrix exceeds the memory available");
      data.push_back(v);
      ++in_row;
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i < line.size() && line[i] == ',') {
        ++i;
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size())
          fail_at(source, lines.number, i + 1, "expected a number after ','");
      }
      if (i >= line.size()) break;
    }
    if (rows == 0) {
      cols = in_row;
      first_row_line = lines.number;
    } else if (in_row != cols) {
      fail_at(source, lines.number, line.size() + 1,
              "row has " + std::to_string(in_row) + (in_row == 1 ? " entry" : " entries") +
                  "; expected " +
                  std::to_string(cols) + " like the first row (line " +
                  std::to_string(first_row_line) + ")");
    }
    ++rows;
  }
  if (rows == 0)
    fail_at(source, 1, 1, "empty input: expected rows of numbers (no data lines found)");
  Array out;
  out.shape = {rows, cols};
  out.data = std::move(data);
  return out;
}

}  // namespace svdkit::cli
