// What the format parsers share: positioned errors, the number syntax of the text formats,
// lines and blank-separated tokens, and the size checks made before any allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input.hpp"

namespace svdkit::cli {

// A token shown inside a one-line message: at most 24 bytes, control and non-ASCII bytes
// escaped, in single quotes.
std::string quote(std::string_view tok);

[[noreturn]] void fail_at(std::string_view source, std::size_t line, std::size_t col,
                          const std::string& what);
[[noreturn]] void fail_byte(std::string_view source, std::uint64_t offset,
                            const std::string& what);

// "1.5 MiB", "2.0 GiB".
std::string bytes_text(std::uint64_t b);

// True when an integer of this magnitude is a double (its significant bits span at most
// 53). Integer arithmetic only, so the answer does not depend on extended precision.
bool exact_in_double(std::uint64_t magnitude);
std::uint64_t magnitude(std::int64_t v);

// Element count of `shape` as doubles, checked against int dimensions, overflow and the
// memory limit. Sets count and returns nullopt, or returns the reason the shape is refused.
std::optional<std::string> size_problem(const std::vector<std::uint64_t>& shape,
                                        const Limits& limits, std::uint64_t& count);

enum class NumStatus { ok, not_a_number, nan, inf, overflow };

// A whole token as a decimal floating-point number (optional sign, digits, fraction,
// exponent; "inf" and "nan" are recognised only to be rejected), correctly rounded; values
// below the normal range round to subnormals or zero.
NumStatus parse_double(std::string_view tok, double& out);

// The message for a token that is not a finite number.
std::string number_problem(NumStatus st, std::string_view tok);

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool iequals(std::string_view a, std::string_view b);

// Splits bytes into lines (without '\n'); line numbers from 1.
struct LineCursor {
  std::string_view all;
  std::size_t pos = 0;
  std::size_t number = 0;
  bool next(std::string_view& line) {
    if (pos >= all.size()) return false;
    const std::size_t nl = all.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? all.size() : nl;
    line = all.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    ++number;
    return true;
  }
};

std::size_t first_nonblank(std::string_view line);

// Blank-separated tokens of a line with their 1-based columns.
struct Token {
  std::string_view text;
  std::size_t col;
};
std::vector<Token> split_blank(std::string_view line);

}  // namespace svdkit::cli
