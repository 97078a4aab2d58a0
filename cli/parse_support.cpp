#include "parse_support.hpp"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace svdkit::cli {

namespace {

// a * b, or nullopt on overflow of 64 bits.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

}  // namespace

// A token shown inside a one-line message: at most 24 bytes, control and non-ASCII
// bytes escaped.
std::string quote(std::string_view tok) {
  std::string s = "'";
  const std::size_t shown = tok.size() > 24 ? 24 : tok.size();
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(tok[i]);
    if (c >= 0x20 && c < 0x7f && c != '\'') {
      s += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  if (shown < tok.size()) s += "...";
  return s + "'";
}

[[noreturn]] void fail_at(std::string_view source, std::size_t line, std::size_t col,
                          const std::string& what) {
  throw input_error(std::string(source) + ":" + std::to_string(line) + ":" +
                    std::to_string(col) + ": " + what);
}

[[noreturn]] void fail_byte(std::string_view source, std::uint64_t offset,
                            const std::string& what) {
  throw input_error(std::string(source) + ":byte " + std::to_string(offset) + ": " + what);
}

// True when an integer of this magnitude is a double: its significant bits, from the
// highest set bit down to the lowest, span at most 53. Integer arithmetic only, so the
// answer does not depend on extended-precision registers.
bool exact_in_double(std::uint64_t magnitude) {
  if (magnitude == 0) return true;
  return 64 - std::countl_zero(magnitude) - std::countr_zero(magnitude) <= 53;
}

std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}


std::string bytes_text(std::uint64_t b) {
  char buf[64];
  if (b >= (std::uint64_t{1} << 30))
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(b) / 1073741824.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(b) / 1048576.0);
  return buf;
}

// Element count of `shape` as doubles, checked against overflow and the memory limit.
// Sets count and returns nullopt, or returns the reason the shape is refused.
std::optional<std::string> size_problem(const std::vector<std::uint64_t>& shape,
                                        const Limits& limits, std::uint64_t& count) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    // The library indexes rows and columns with int.
    if (d > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      return "shape " + shape_text(shape) + " has a dimension above " +
             std::to_string(std::numeric_limits<int>::max()) + ", the largest supported";
    auto p = mul(n, d);
    if (!p) return "shape " + shape_text(shape) + " has more elements than 2^64";
    n = *p;
  }
  auto bytes = mul(n, 8);
  if (!bytes || *bytes > limits.max_bytes)
    return "shape " + shape_text(shape) + " needs " +
           (bytes ? bytes_text(*bytes) : std::string("more than 2^64 bytes")) +
           " as doubles, more than the " + bytes_text(limits.max_bytes) +
           " of memory available";
  count = n;
  return std::nullopt;
}

// Parses a whole token as a decimal floating-point number (optional sign, digits,
// fraction, exponent; "inf" and "nan" are recognised only to be rejected). Values below
// the normal range round to subnormals or zero, as a correctly rounded conversion does.
NumStatus parse_double(std::string_view tok, double& out) {
  if (tok.empty()) return NumStatus::not_a_number;
  std::string_view body = tok;
  if (body[0] == '+') {
    body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '+') return NumStatus::not_a_number;
  }
  const char* first = body.data();
  const char* last = body.data() + body.size();
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec == std::errc::invalid_argument || ptr != last) return NumStatus::not_a_number;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow; strtod tells them apart and rounds underflow correctly.
    std::string copy(body);
    char* end = nullptr;
    errno = 0;
    v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return NumStatus::not_a_number;
    if (std::isinf(v)) return NumStatus::overflow;
  }
  if (std::isnan(v)) return NumStatus::nan;
  if (std::isinf(v)) return NumStatus::inf;
  out = v;
  return NumStatus::ok;
}

std::string number_problem(NumStatus st, std::string_view tok) {
  switch (st) {
    case NumStatus::nan:
      return "NaN " + quote(tok) + " where a finite number is required";
    case NumStatus::inf:
      return "infinity " + quote(tok) + " where a finite number is required";
    case NumStatus::overflow:
      return "number " + quote(tok) + " is outside the double range (magnitude above 1.8e308)";
    default:
      return "expected a number, found " + quote(tok);
  }
}

std::size_t first_nonblank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

std::vector<Token> split_blank(std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    out.push_back({line.substr(start, i - start), start + 1});
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace svdkit::cli
