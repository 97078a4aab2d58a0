/*
 * Turns matrix input into arrays of double: read_input collects a file or standard input into a
 * string, parse_matrix picks a parser from the first bytes, and that parser returns a row-major
 * Array. The parsers share the helpers of the unnamed namespace for line splitting, number
 * conversion, size checks and error text, and keep no state between calls. Each one settles the
 * shape first where the format declares it, passes it through size_problem before allocating, and
 * only then stores values. Every refusal is an input_error thrown through fail_at or fail_byte, so
 * a caller never gets a partly filled array.
 */
#include "io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace svdkit::cli {
namespace {

// ---------------------------------------------------------------- messages and sizes

// A token shown inside a one-line message: at most 24 bytes, control and non-ASCII
// bytes escaped.
std::string quote(std::string_view tok) {
  // The limit counts input bytes before escaping. An escaped byte takes four characters, so the
  // longest result is 24 * 4 plus two quotes and the dots, 101 characters.
  std::string s = "'";
  const std::size_t shown = tok.size() > 24 ? 24 : tok.size();
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(tok[i]);
    // The quote character is escaped too, so the closing quote of the message stays unambiguous. A
    // byte 0x93 comes out as \x93, which keeps line breaks and terminal control codes out of the
    // one-line message.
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

// Lines and columns are 1-based, and columns count bytes, not displayed characters. Being
// noreturn, it lets callers use a value right after a failed check without a dummy return.
[[noreturn]] void fail_at(std::string_view source, std::size_t line, std::size_t col,
                          const std::string& what) {
  throw input_error(std::string(source) + ":" + std::to_string(line) + ":" +
                    std::to_string(col) + ": " + what);
}

// Offsets are 0-based positions in the whole input, so a caller working inside a slice must add
// the start of that slice first, as DictParser does with base_.
[[noreturn]] void fail_byte(std::string_view source, std::uint64_t offset,
                            const std::string& what) {
  throw input_error(std::string(source) + ":byte " + std::to_string(offset) + ": " + what);
}

// a * b, or nullopt on overflow of 64 bits.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by a tests the product without computing it, since an unsigned product
  // would wrap silently. The test for zero guards the division; a zero factor gives 0, never an
  // overflow.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// True when an integer of this magnitude is a double: its significant bits, from the
// highest set bit down to the lowest, span at most 53. Integer arithmetic only, so the
// answer does not depend on extended-precision registers.
bool exact_in_double(std::uint64_t magnitude) {
  if (magnitude == 0) return true;
  // Subtracting the zero bits at both ends leaves the span of significant bits. 2^60 has 3 leading
  // and 60 trailing zeros, span 1, and passes although it is large; 2^53 + 1 has span 54 and
  // fails.
  return 64 - std::countl_zero(magnitude) - std::countr_zero(magnitude) <= 53;
}

// Negation is done in unsigned arithmetic because the most negative value has no positive int64
// counterpart: for -2^63 the subtraction wraps to 2^63, where -v would be undefined.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}


std::string bytes_text(std::uint64_t b) {
  char buf[64];
  // From 1 GiB up the size is shown in GiB, below that in MiB: 1610612736 bytes read as "1.5 GiB"
  // and 1572864 as "1.5 MiB".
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
  // Starting from 1 makes an empty shape count as one element, which is what a 0-d array holds. A
  // zero dimension makes the count 0, and later dimensions are still checked against the int
  // range.
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    // The library indexes rows and columns with int.
    if (d > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      return "shape " + shape_text(shape) + " has a dimension above " +
             std::to_string(std::numeric_limits<int>::max()) + ", the largest supported";
    // Two dimensions within int multiply to less than 2^62, so this can only fail at the third
    // dimension of a stack.
    auto p = mul(n, d);
    if (!p) return "shape " + shape_text(shape) + " has more elements than 2^64";
    n = *p;
  }
  // The element count can fit in 64 bits while its byte count does not: 2^61 elements times 8 is
  // 2^64. Both cases are refused here, so callers may multiply count by any element size up to 8.
  auto bytes = mul(n, 8);
  if (!bytes || *bytes > limits.max_bytes)
    return "shape " + shape_text(shape) + " needs " +
           (bytes ? bytes_text(*bytes) : std::string("more than 2^64 bytes")) +
           " as doubles, more than the " + bytes_text(limits.max_bytes) +
           " of memory available";
  // Written only on success; after a refusal the caller's variable keeps its old value.
  count = n;
  return std::nullopt;
}

// Call this only after size_problem has accepted the shape, because the conversion to size_t does
// no check of its own.
std::vector<std::size_t> to_size_shape(const std::vector<std::uint64_t>& s) {
  return std::vector<std::size_t>(s.begin(), s.end());  // each dimension fits in int
}

// ---------------------------------------------------------------- numbers in text

enum class NumStatus { ok, not_a_number, nan, inf, overflow };

// Parses a whole token as a decimal floating-point number (optional sign, digits,
// fraction, exponent; "inf" and "nan" are recognised only to be rejected). Values below
// the normal range round to subnormals or zero, as a correctly rounded conversion does.
NumStatus parse_double(std::string_view tok, double& out) {
  // The result goes to out only with NumStatus::ok; on any other status the caller's variable is
  // untouched.
  if (tok.empty()) return NumStatus::not_a_number;
  std::string_view body = tok;
  // std::from_chars does not accept a leading '+', so it is removed by hand. A second sign must
  // then be refused here, or "+-1" would pass as -1.
  if (body[0] == '+') {
    body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '+') return NumStatus::not_a_number;
  }
  const char* first = body.data();
  const char* last = body.data() + body.size();
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
  // Requiring ptr to reach the end rejects tokens with a numeric prefix, such as "1.5abc", instead
  // of quietly reading 1.5.
  if (ec == std::errc::invalid_argument || ptr != last) return NumStatus::not_a_number;
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow; strtod tells them apart and rounds underflow correctly.
    std::string copy(body);
    // strtod needs a terminated string, which a view into the input does not provide, hence the
    // copy. "1e400" comes back infinite and is an overflow; "1e-400" comes back as 0 and is
    // accepted.
    char* end = nullptr;
    errno = 0;
    v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return NumStatus::not_a_number;
    if (std::isinf(v)) return NumStatus::overflow;
  }
  // from_chars accepts the words "nan" and "inf", so they arrive here as parsed values. They get
  // their own statuses so that the message can say a finite number is required.
  if (std::isnan(v)) return NumStatus::nan;
  if (std::isinf(v)) return NumStatus::inf;
  out = v;
  return NumStatus::ok;
}

// Expects a status other than ok; anything without its own case is worded as text that is not a
// number.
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

// Counting '\r' as blank makes CRLF files work: the '\r' left at the end of a line is skipped like
// trailing space. '\n' is absent because LineCursor removes it, and the header parser tests for it
// separately.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits bytes into lines (without '\n'); line numbers from 1.
struct LineCursor {
  // The lines handed out are views into this text, so it must outlive them and all tokens cut from
  // them.
  std::string_view all;
  std::size_t pos = 0;
  std::size_t number = 0;
  bool next(std::string_view& line) {
    // Stopping at the end of the text means a final '\n' does not produce an extra empty line:
    // "a\nb\n" gives two lines. number then stays at the last line, and callers report input that
    // ends early at number + 1.
    if (pos >= all.size()) return false;
    const std::size_t nl = all.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? all.size() : nl;
    line = all.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    ++number;
    return true;
  }
};

// Returns line.size() for a blank line, so callers must compare with the size before they index
// the result.
std::size_t first_nonblank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// Whitespace-separated tokens of a line with their 1-based columns.
struct Token {
  std::string_view text;
  std::size_t col;
};

// Columns are byte positions from 1: "3  4" gives "3" at column 1 and "4" at column 4. A blank
// line gives an empty vector.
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

// Only ASCII letters are folded, by hand, so the comparison does not depend on the process locale.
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

// ---------------------------------------------------------------- .npy

enum class Kind { f, i, u, b };

struct Dtype {
  Kind kind = Kind::f;
  // Bytes per element in the file, from 1 to 8; the result always uses doubles whatever this is.
  std::size_t size = 8;
  bool big_endian = false;
};

// The header dictionary, a Python literal such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }
struct NpyHeader {
  // The type string as written in the file; parse_dtype interprets it after the whole dictionary
  // has been read.
  std::string descr;
  bool fortran = false;
  std::vector<std::uint64_t> shape;
};

// A cursor over the header: each method starts at i_, consumes what it recognises and leaves i_
// just behind it. Whitespace is not consumed by the value readers, so parse calls skip between the
// pieces. Use an object for one parse only, because i_ is never reset.
class DictParser {
 public:
  DictParser(std::string_view text, std::size_t base, std::string_view source)
      : s_(text), base_(base), source_(source) {}

  NpyHeader parse() {
    NpyHeader h;
    bool have_descr = false, have_order = false, have_shape = false;
    skip();
    expect('{', "'{' opening the header dictionary");
    skip();
    // Keys may come in any order, and a repeated key overwrites the earlier value. At the end of
    // the text peek gives a character other than '}', so the loop runs once more and
    // string_literal throws rather than looping forever.
    while (peek() != '}') {
      const std::size_t key_at = i_;
      const std::string key = string_literal("a quoted key");
      skip();
      expect(':', "':' after the key");
      skip();
      if (key == "descr") {
        if (peek() != '\'' && peek() != '"')
          fail(i_, "unsupported dtype: expected a simple type string such as '<f8' "
                   "(structured dtypes are not matrices)");
        h.descr = string_literal("the dtype string");
        have_descr = true;
      } else if (key == "fortran_order") {
        h.fortran = boolean();
        have_order = true;
      } else if (key == "shape") {
        h.shape = tuple();
        have_shape = true;
      } else {
        fail(key_at, "unexpected key " + quote(key) +
                         " in the header (expected descr, fortran_order, shape)");
      }
      skip();
      // After a comma the loop condition sees '}' directly, which is how the trailing comma in
      // "(3, 4), }" is accepted. Two entries without a comma between them are refused.
      if (peek() == ',') {
        ++i_;
        skip();
      } else if (peek() != '}') {
        fail(i_, "expected ',' or '}' in the header dictionary");
      }
    }
    ++i_;
    while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == '\0')) ++i_;
    if (i_ != s_.size()) fail(i_, "unexpected text after the header dictionary");
    // Absence is tracked by flags because the defaults of NpyHeader are plausible values: without
    // them a missing 'shape' would look like a 0-d array and a missing order like row-major.
    if (!have_descr) fail(s_.size(), "header has no 'descr' key");
    if (!have_order) fail(s_.size(), "header has no 'fortran_order' key");
    if (!have_shape) fail(s_.size(), "header has no 'shape' key");
    return h;
  }

 private:
  // Turns an index within the header into an offset in the file, so messages point at the byte a
  // hex viewer would show.
  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    fail_byte(source_, base_ + at, what);
  }
  // Gives '\0' at the end instead of reading past it. No caller looks for that character, so the
  // end of the text fails their comparisons like any wrong character.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip() {
    while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n')) ++i_;
  }
  void expect(char c, const char* what) {
    if (peek() != c || i_ >= s_.size()) fail(i_, std::string("expected ") + what);
    ++i_;
  }
  std::string string_literal(const char* what) {
    const char q = peek();
    if ((q != '\'' && q != '"') || i_ >= s_.size())
      fail(i_, std::string("expected ") + what);
    const std::size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != q) {
      // Backslash escapes are refused rather than decoded, so the text between the quotes can be
      // taken literally.
      if (s_[i_] == '\\' || s_[i_] == '\n') fail(i_, "unsupported character in a header string");
      ++i_;
    }
    // Points at the opening quote, since the end of the header would not show which string is
    // open.
    if (i_ >= s_.size()) fail(start - 1, "unterminated string in the header");
    std::string out(s_.substr(start, i_ - start));
    ++i_;
    return out;
  }
  bool boolean() {
    // Only the prefix is matched here; for "Truex" the leftover 'x' makes parse fail when it looks
    // for ',' or '}'.
    if (s_.substr(i_, 4) == "True") {
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "False") {
      i_ += 5;
      return false;
    }
    fail(i_, "expected True or False for fortran_order");
  }
  // "()" gives no dimensions, meaning a 0-d array of one element. "(5,)" and "(5)" both give one
  // dimension.
  std::vector<std::uint64_t> tuple() {
    std::vector<std::uint64_t> dims;
    expect('(', "'(' opening the shape tuple");
    skip();
    while (peek() != ')') {
      if (i_ >= s_.size()) fail(i_, "unterminated shape tuple");
      const std::size_t start = i_;
      std::uint64_t v = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        const auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests v * 10 + d before computing it. With v = 1844674407370955161 the digit 5 still
        // fits, giving 2^64 - 1, while the digit 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          fail(start, "shape dimension does not fit in 64 bits");
        v = v * 10 + d;
        ++i_;
      }
      // If no digit was consumed the text holds a sign, a letter or a stray comma. Without this
      // check an empty dimension would count as 0.
      if (i_ == start) fail(i_, "expected a non-negative integer in the shape tuple");
      if (peek() == 'L') ++i_;  // written by Python 2
      dims.push_back(v);
      if (dims.size() > 3)
        fail(start, "expected a 2-D matrix or a 3-D stack of matrices, the shape has more "
                    "than 3 dimensions");
      skip();
      if (peek() == ',') {
        ++i_;
        skip();
      } else if (peek() != ')') {
        fail(i_, "expected ',' or ')' in the shape tuple");
      }
    }
    ++i_;
    return dims;
  }

  std::string_view s_;
  std::size_t base_;
  std::string_view source_;
  std::size_t i_ = 0;
};

// Splits a string such as "<f8" into byte order, kind letter and one size digit. The at argument
// is used only for errors, and parse_npy passes the start of the header.
Dtype parse_dtype(const std::string& descr, std::size_t at, std::string_view source) {
  auto bad = [&]() -> Dtype {
    fail_byte(source, at,
              "unsupported dtype " + quote(descr) +
                  ": expected a real float (f2, f4, f8), integer (i1..i8, u1..u8) or bool "
                  "(b1, ?) type");
  };
  // Short strings are settled first so that the substr(p + 1) below stays in range when an order
  // mark has been skipped.
  if (descr.size() < 2) {
    if (descr == "?") return {Kind::b, 1, false};
    return bad();
  }
  Dtype t;
  std::size_t p = 0;
  switch (descr[0]) {
    // An order mark is optional: "f8" keeps p at 0 and is read as little-endian, as are '=' and
    // '|'.
    case '<': case '=': case '|': p = 1; break;
    case '>': t.big_endian = true; p = 1; break;
    default: break;
  }
  const char k = descr[p];
  const std::string_view digits = std::string_view(descr).substr(p + 1);
  if (k == '?' && digits.empty()) return {Kind::b, 1, false};
  std::size_t size = 0;
  // Exactly one digit is allowed, so "f16" is refused here and "i3" by the switch below.
  if (digits.size() != 1 || digits[0] < '1' || digits[0] > '8') return bad();
  size = static_cast<std::size_t>(digits[0] - '0');
  switch (k) {
    case 'f':
      if (size != 2 && size != 4 && size != 8) return bad();
      t.kind = Kind::f;
      break;
    case 'i': case 'u':
      if (size != 1 && size != 2 && size != 4 && size != 8) return bad();
      t.kind = k == 'i' ? Kind::i : Kind::u;
      break;
    case 'b':
      if (size != 1) return bad();
      t.kind = Kind::b;
      break;
    default:
      return bad();
  }
  t.size = size;
  return t;
}

// Rebuilds the value from sign, 5 exponent bits and 10 fraction bits; every half is exact as a
// double. 0x3C00 has exponent 15 and fraction 0, so it becomes 1024 * 2^-10 = 1. Exponent 0 has no
// implicit leading bit: 0x0001 is 2^-24. Infinities and NaNs are produced as such and refused
// later by parse_npy.
double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1f;
  const int frac = h & 0x3ff;
  double v;
  if (exp == 0)
    v = std::ldexp(static_cast<double>(frac), -24);
  else if (exp == 31)
    v = frac ? std::numeric_limits<double>::quiet_NaN()
             : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
  return sign ? -v : v;
}

// Multi-index of the element stored at file position `flat`, in the array's logical shape.
std::string element_text(const std::vector<std::uint64_t>& shape, bool fortran,
                         std::uint64_t flat) {
  // Peels off the fastest axis first, by remainder and division. In shape (2, 3), flat position 1
  // is (0, 1) in C order and (1, 0) in Fortran order. Every dimension must be non-zero, which
  // holds because only an existing element is reported.
  std::vector<std::uint64_t> idx(shape.size());
  if (fortran) {
    for (std::size_t d = 0; d < shape.size(); ++d) {
      idx[d] = flat % shape[d];
      flat /= shape[d];
    }
  } else {
    for (std::size_t d = shape.size(); d-- > 0;) {
      idx[d] = flat % shape[d];
      flat /= shape[d];
    }
  }
  std::string s = "(";
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(idx[i]);
  }
  return s + ")";
}

}  // namespace

// ---------------------------------------------------------------- public

Limits default_limits() {
  Limits l;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell; 4 GiB is assumed then. The figure is the installed
  // memory, not what is free at the moment.
  std::uint64_t phys = (pages > 0 && page > 0)
                           ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                           : (std::uint64_t{1} << 32);
  // The address space bounds what one allocation can be.
  const std::uint64_t space = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max() / 2);
  l.max_bytes = phys < space ? phys : space;
  return l;
}

Format detect_format(std::string_view bytes) {
  // 0x93 never starts text or a Matrix Market file: a damaged magic still reaches the
  // .npy parser and its "bad magic" message.
  if (!bytes.empty() && bytes[0] == '\x93') return Format::npy;
  // Only the prefix is compared, so a damaged banner such as "%%MatrixMarketX" still goes to the
  // Matrix Market parser, which reports the banner instead of an unreadable number.
  if (bytes.size() >= 14 && iequals(bytes.substr(0, 14), "%%MatrixMarket"))
    return Format::matrix_market;
  return Format::text;
}

Array parse_matrix(std::string_view bytes, std::string_view source, const Limits& limits) {
  switch (detect_format(bytes)) {
    case Format::npy: return parse_npy(bytes, source, limits);
    case Format::matrix_market: return parse_matrix_market(bytes, source, limits);
    case Format::text: break;
  }
  // Zip data is detected as text, so it is caught before parse_text would complain about a strange
  // number. substr clips on inputs shorter than four bytes, which then simply do not match.
  if (bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4))
    fail_byte(source, 0, "this is a zip (.npz) archive; expected one matrix as .npy, "
                         "Matrix Market or text");
  return parse_text(bytes, source, limits);
}

Array parse_npy(std::string_view bytes, std::string_view source, const Limits& limits) {
  if (bytes.size() < 6 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6))
    fail_byte(source, 0, "bad magic: expected a .npy file starting with \\x93NUMPY");
  // Ten bytes hold the magic, the version and a two-byte length, so the reads below stay in range.
  if (bytes.size() < 10) fail_byte(source, bytes.size(), "truncated .npy header");
  const auto major = static_cast<unsigned char>(bytes[6]);
  const auto minor = static_cast<unsigned char>(bytes[7]);
  if (major < 1 || major > 3)
    fail_byte(source, 6, "unsupported .npy format version " + std::to_string(major) + "." +
                             std::to_string(minor) + " (expected 1.0, 2.0 or 3.0)");
  std::size_t start = 10;
  // The length is little-endian and is assembled by shifts: bytes 0x76 0x00 give 118, so with
  // start 10 the data begins at byte 128. Versions 2 and 3 add two more high bytes.
  std::uint64_t hlen = static_cast<unsigned char>(bytes[8]) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[9])) << 8);
  if (major >= 2) {
    if (bytes.size() < 12) fail_byte(source, bytes.size(), "truncated .npy header");
    hlen |= (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[10])) << 16) |
            (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[11])) << 24);
    start = 12;
  }
  // The size checks above guarantee bytes.size() >= start, so the subtraction cannot wrap. This
  // also keeps a forged length from reaching past the input.
  if (hlen > bytes.size() - start)
    fail_byte(source, bytes.size(),
              "truncated .npy header: its length field says " + std::to_string(hlen) +
                  " bytes, only " + std::to_string(bytes.size() - start) + " follow");
  const std::string_view header = bytes.substr(start, static_cast<std::size_t>(hlen));
  const NpyHeader h = DictParser(header, start, source).parse();
  const Dtype t = parse_dtype(h.descr, start, source);

  const std::size_t data_at = start + static_cast<std::size_t>(hlen);
  std::uint64_t count = 0;
  if (auto why = size_problem(h.shape, limits, count)) fail_byte(source, start, *why);
  // The size check has to come before this product and before the allocation; the shape is just a
  // claim of the file until then.
  const std::uint64_t need = count * t.size;  // count * 8 did not overflow
  const std::uint64_t have = bytes.size() - data_at;
  // The data must match exactly, surplus bytes included. The offset reported is the first surplus
  // byte, or the end of the input when data is missing.
  if (need != have)
    fail_byte(source, need < have ? data_at + need : bytes.size(),
              "shape " + shape_text(h.shape) + " of " + quote(h.descr) + " needs " +
                  std::to_string(need) + " bytes of data, the file has " +
                  std::to_string(have));

  Array out;
  out.shape = to_size_shape(h.shape);
  out.data.resize(static_cast<std::size_t>(count));
  const std::size_t nd = h.shape.size();
  // Strides of the row-major result for the file's storage order.
  std::vector<std::size_t> row_stride(nd, 1);
  // For shape (2, 3, 4) this gives strides 12, 4, 1. With fewer than two axes the loop does not
  // run.
  for (std::size_t d = nd; d-- > 1;) row_stride[d - 1] = row_stride[d] * out.shape[d];
  std::vector<std::size_t> idx(nd, 0);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + data_at;
  for (std::size_t e = 0; e < count; ++e, p += t.size) {
    unsigned char b[8];
    // Brings the element into little-endian order, so the next loop can build raw the same way for
    // both orders. The big-endian bytes 01 02 become 02 01, and raw is 0x0102 = 258 on any host.
    for (std::size_t k = 0; k < t.size; ++k) b[k] = t.big_endian ? p[t.size - 1 - k] : p[k];
    std::uint64_t raw = 0;
    for (std::size_t k = t.size; k-- > 0;) raw = (raw << 8) | b[k];
    double v = 0.0;
    bool exact = true;
    switch (t.kind) {
      case Kind::f:
        if (t.size == 8) {
          std::memcpy(&v, &raw, 8);
        } else if (t.size == 4) {
          const auto r32 = static_cast<std::uint32_t>(raw);
          float f;
          std::memcpy(&f, &r32, 4);
          v = static_cast<double>(f);
        } else {
          v = half_to_double(static_cast<std::uint16_t>(raw));
        }
        break;
      case Kind::i: {
        std::int64_t s;
        if (t.size == 8) {
          std::memcpy(&s, &raw, 8);
        } else {
          // Sign extension for the narrow types: byte 0xFF has the sign bit 0x80 set, so s is 255
          // - 256 = -1. Eight bytes are handled apart because doubling their sign bit would not
          // fit in 64 bits.
          const std::uint64_t sign = std::uint64_t{1} << (8 * t.size - 1);
          s = (raw & sign) ? static_cast<std::int64_t>(raw) -
                                 static_cast<std::int64_t>(sign << 1)
                           : static_cast<std::int64_t>(raw);
        }
        v = static_cast<double>(s);
        // Can be false only for eight-byte integers, since narrower ones have at most 32 bits. The
        // check uses the integer, because after the conversion the rounding would no longer be
        // visible.
        exact = exact_in_double(magnitude(s));
        break;
      }
      case Kind::u:
        v = static_cast<double>(raw);
        exact = exact_in_double(raw);
        break;
      case Kind::b:
        v = raw != 0 ? 1.0 : 0.0;
        break;
    }
    const std::size_t offset = data_at + e * t.size;
    if (!exact)
      fail_byte(source, offset,
                "integer " +
                    (t.kind == Kind::i ? std::to_string(static_cast<std::int64_t>(raw))
                                       : std::to_string(raw)) +
                    " at element " + element_text(h.shape, h.fortran, e) +
                    " cannot be represented exactly as a double (|value| > 2^53)");
    if (!std::isfinite(v))
      fail_byte(source, offset,
                std::string(std::isnan(v) ? "NaN" : "infinity") + " at element " +
                    element_text(h.shape, h.fortran, e) + " where a finite number is required");
    // Destination of file element e.
    std::size_t dest = 0;
    // Fortran input is transposed here: in shape (2, 3) the second file element has index (1, 0)
    // and goes to 1 * 3 + 0 = 3. For a 0-d array the sum is empty and the single value goes to 0.
    for (std::size_t d = 0; d < nd; ++d) dest += idx[d] * row_stride[d];
    out.data[dest] = v;
    // Advance the multi-index in file order: last axis fastest for C, first for Fortran.
    if (h.fortran) {
      for (std::size_t d = 0; d < nd; ++d) {
        // Works like an odometer: an axis that still has room ends the step, and a full one
        // returns to 0 and carries into the next.
        if (++idx[d] < out.shape[d]) break;
        idx[d] = 0;
      }
    } else {
      for (std::size_t d = nd; d-- > 0;) {
        if (++idx[d] < out.shape[d]) break;
        idx[d] = 0;
      }
    }
  }
  return out;
}

// Reads the banner, then the size line, then either all values in column order or one coordinate
// entry per line. Keywords match in any letter case. Symmetric and skew input stores one triangle,
// and the other is filled in as values arrive.
Array parse_matrix_market(std::string_view bytes, std::string_view source,
                          const Limits& limits) {
  LineCursor lines{bytes};
  std::string_view line;
  if (!lines.next(line)) fail_at(source, 1, 1, "empty input, expected a Matrix Market banner");
  const auto banner = split_blank(line);
  if (banner.empty() || !iequals(banner[0].text, "%%MatrixMarket"))
    fail_at(source, 1, 1, "expected the banner %%MatrixMarket");
  if (banner.size() != 5)
    fail_at(source, 1, line.size() + 1,
            "expected 4 words after %%MatrixMarket: matrix <array|coordinate> "
            "<real|integer|pattern> <general|symmetric|skew-symmetric>");
  if (!iequals(banner[1].text, "matrix"))
    fail_at(source, 1, banner[1].col,
            "unsupported object " + quote(banner[1].text) + ", expected 'matrix'");
  const bool coordinate = iequals(banner[2].text, "coordinate");
  if (!coordinate && !iequals(banner[2].text, "array"))
    fail_at(source, 1, banner[2].col,
            "unsupported format " + quote(banner[2].text) + ", expected array or coordinate");
  const bool integer = iequals(banner[3].text, "integer");
  const bool pattern = iequals(banner[3].text, "pattern");
  if (!integer && !pattern && !iequals(banner[3].text, "real"))
    fail_at(source, 1, banner[3].col,
            "unsupported field " + quote(banner[3].text) +
                ", expected real or integer (or pattern with coordinate)");
  if (pattern && !coordinate)
    fail_at(source, 1, banner[3].col, "field 'pattern' requires the coordinate format");
  enum { general, symmetric, skew } sym;
  if (iequals(banner[4].text, "general")) sym = general;
  else if (iequals(banner[4].text, "symmetric")) sym = symmetric;
  else if (iequals(banner[4].text, "skew-symmetric")) sym = skew;
  else
    fail_at(source, 1, banner[4].col,
            "unsupported symmetry " + quote(banner[4].text) +
                ", expected general, symmetric or skew-symmetric");

  // Size line: first line that is neither a comment nor blank.
  std::vector<Token> size;
  // Comments and blank lines before the size line are skipped. When the input ends first, the
  // error names the line after the last one.
  while (true) {
    if (!lines.next(line))
      fail_at(source, lines.number + 1, 1, "missing size line (expected 'rows columns'" +
                                               std::string(coordinate ? " entries)" : ")"));
    const std::size_t f = first_nonblank(line);
    if (f < line.size() && line[f] != '%') {
      size = split_blank(line);
      break;
    }
  }
  const std::size_t size_line = lines.number;
  const std::size_t want = coordinate ? 3 : 2;
  if (size.size() != want)
    fail_at(source, size_line, size.size() > want ? size[want].col : line.size() + 1,
            std::string("size line must have ") + (coordinate ? "3" : "2") +
                " integers: rows columns" + (coordinate ? " entries" : ""));
  // The third number exists only in coordinate files; for arrays it stays 0 and is not used.
  std::uint64_t dims[3] = {0, 0, 0};
  for (std::size_t k = 0; k < want; ++k) {
    auto [ptr, ec] = std::from_chars(size[k].text.data(),
                                     size[k].text.data() + size[k].text.size(), dims[k]);
    // Parsing into an unsigned type refuses signs, so "-3" fails here, and so do trailing
    // characters and numbers beyond 64 bits.
    if (ec != std::errc() || ptr != size[k].text.data() + size[k].text.size())
      fail_at(source, size_line, size[k].col,
              "expected a non-negative integer in the size line, found " + quote(size[k].text));
  }
  const std::uint64_t m = dims[0], n = dims[1];
  if (sym != general && m != n)
    fail_at(source, size_line, size[0].col,
            "a " + std::string(banner[4].text) + " matrix must be square, the size line says " +
                std::to_string(m) + " x " + std::to_string(n));
  // Besides the memory limit this bounds m and n by the int range, so the triangle counts and i *
  // n + j below cannot overflow 64 bits.
  std::uint64_t count = 0;
  if (auto why = size_problem({m, n}, limits, count)) fail_at(source, size_line, size[0].col, *why);

  Array out;
  out.shape = {static_cast<std::size_t>(m), static_cast<std::size_t>(n)};
  // The zeros are part of the result: coordinate entries that are not listed and the diagonal of a
  // skew matrix are never written.
  out.data.assign(static_cast<std::size_t>(count), 0.0);
  const std::string sizes = std::to_string(m) + " x " + std::to_string(n);

  auto value = [&](const Token& t, std::size_t ln) -> double {
    // Integer fields are parsed as integers and not as doubles, which would round 9007199254740993
    // to its neighbour without notice. That value spans 54 bits and is refused.
    if (integer) {
      std::string_view s = t.text;
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      std::int64_t iv = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), iv);
      if (ec == std::errc::result_out_of_range)
        fail_at(source, ln, t.col, "integer " + quote(t.text) + " is outside the 64-bit range");
      if (ec != std::errc() || ptr != s.data() + s.size() || s.empty())
        fail_at(source, ln, t.col, "expected an integer, found " + quote(t.text));
      if (!exact_in_double(magnitude(iv)))
        fail_at(source, ln, t.col,
                "integer " + quote(t.text) + " cannot be represented exactly as a double");
      return static_cast<double>(iv);
    }
    double v = 0.0;
    const NumStatus st = parse_double(t.text, v);
    if (st != NumStatus::ok) fail_at(source, ln, t.col, number_problem(st, t.text));
    return v;
  };
  // Unchecked access by 0-based row and column; callers must have established i < m and j < n.
  auto at = [&](std::uint64_t i, std::uint64_t j) -> double& {
    return out.data[static_cast<std::size_t>(i * n + j)];
  };

  if (!coordinate) {
    // Column by column; symmetric: the lower triangle with the diagonal; skew: below it.
    std::uint64_t expected = count;
    // For m = 3 a symmetric file holds 6 values and a skew one 3.
    if (sym == symmetric) expected = m * (m + 1) / 2;
    if (sym == skew) expected = m == 0 ? 0 : m * (m - 1) / 2;
    std::uint64_t got = 0;
    std::uint64_t i = sym == skew ? 1 : 0, j = 0;
    while (lines.next(line)) {
      const std::size_t f = first_nonblank(line);
      if (f < line.size() && line[f] == '%') continue;
      for (const Token& t : split_blank(line)) {
        // This test must come before at(i, j): once all expected values are stored, i and j lie
        // outside the stored part. It also covers empty matrices, where the first value is already
        // one too many.
        if (got == expected)
          fail_at(source, lines.number, t.col,
                  "more values than the " + std::to_string(expected) +
                      " declared by the size line (" + sizes + ", line " +
                      std::to_string(size_line) + ")");
        const double v = value(t, lines.number);
        at(i, j) = v;
        if (sym == symmetric) at(j, i) = v;
        if (sym == skew) at(j, i) = -v;
        ++got;
        // At the foot of a column, moves to the first stored row of the next: row 0, the diagonal,
        // or just below it. A skew 3 x 3 file therefore visits (1, 0), (2, 0), (2, 1). A general 2
        // x 2 file with 1 2 3 4 gives rows 1 3 and 2 4.
        if (++i == m) {
          ++j;
          i = sym == general ? 0 : (sym == symmetric ? j : j + 1);
        }
      }
    }
    if (got != expected)
      fail_at(source, lines.number + 1, 1,
              "input ends after " + std::to_string(got) + (got == 1 ? " value" : " values") + ", the size line (" + sizes +
                  ", line " + std::to_string(size_line) + ") declares " +
                  std::to_string(expected));
    return out;
  }

  const std::uint64_t nnz = dims[2];
  // Duplicates are errors, so a larger entry count could never be satisfied and is refused before
  // any entry is read.
  const std::uint64_t max_nnz = sym == general ? count : (sym == symmetric ? m * (m + 1) / 2 : (m == 0 ? 0 : m * (m - 1) / 2));
  if (nnz > max_nnz)
    fail_at(source, size_line, size[2].col,
            std::to_string(nnz) + " entries cannot fit in a " +
                std::string(banner[4].text) + " " + sizes + " matrix (at most " +
                std::to_string(max_nnz) + ")");
  // A separate flag per element is needed because a listed entry may be 0, which the array cannot
  // tell from an unlisted one.
  std::vector<bool> seen(static_cast<std::size_t>(count), false);
  std::uint64_t got = 0;
  const std::size_t per = pattern ? 2 : 3;  // row column [value]
  while (lines.next(line)) {
    const std::size_t f = first_nonblank(line);
    if (f >= line.size() || line[f] == '%') continue;
    const auto toks = split_blank(line);
    // Checked before the field count, so a surplus line is reported as surplus even when it is
    // also malformed.
    if (got == nnz)
      fail_at(source, lines.number, toks[0].col,
              "more entries than the " + std::to_string(nnz) + " declared by the size line (line " +
                  std::to_string(size_line) + ")");
    if (toks.size() != per)
      fail_at(source, lines.number, toks.size() > per ? toks[per].col : line.size() + 1,
              std::string("expected an entry 'row column") + (pattern ? "'" : " value'") +
                  " with " + std::to_string(per) + " fields, found " +
                  std::to_string(toks.size()));
    std::uint64_t ij[2];
    for (int k = 0; k < 2; ++k) {
      const Token& t = toks[static_cast<std::size_t>(k)];
      auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), ij[k]);
      const std::uint64_t lim = k == 0 ? m : n;
      // The order matters: ij[k] is read only once the conversion has succeeded. Refusing 0 keeps
      // the subtraction below from wrapping to a huge index.
      if (ec != std::errc() || ptr != t.text.data() + t.text.size() || ij[k] < 1 || ij[k] > lim)
        fail_at(source, lines.number, t.col,
                std::string("expected a ") + (k == 0 ? "row" : "column") +
                    " index from 1 to " + std::to_string(lim) + ", found " + quote(t.text));
    }
    const std::uint64_t i = ij[0] - 1, j = ij[1] - 1;
    // With the upper triangle refused, an element and its mirror cannot both be listed, so seen
    // needs to record only the listed position.
    if (sym == symmetric && i < j)
      fail_at(source, lines.number, toks[0].col,
              "a symmetric matrix lists only its lower triangle (row >= column)");
    if (sym == skew && i <= j)
      fail_at(source, lines.number, toks[0].col,
              "a skew-symmetric matrix lists only entries below the diagonal (row > column)");
    // Pattern entries have no third token, so toks[2] may be read only in the other case.
    const double v = pattern ? 1.0 : value(toks[2], lines.number);
    const auto slot = static_cast<std::size_t>(i * n + j);
    if (seen[slot])
      fail_at(source, lines.number, toks[0].col,
              "duplicate entry (" + std::to_string(ij[0]) + ", " + std::to_string(ij[1]) + ")");
    seen[slot] = true;
    at(i, j) = v;
    if (sym == symmetric) at(j, i) = v;
    if (sym == skew) at(j, i) = -v;
    ++got;
  }
  if (got != nnz)
    fail_at(source, lines.number + 1, 1,
            "input ends after " + std::to_string(got) + (got == 1 ? " entry" : " entries") + ", the size line (line " +
                std::to_string(size_line) + ") declares " + std::to_string(nnz));
  return out;
}

// The shape is not declared, so the first data row fixes the column count and every later row is
// held to it. Values are appended in reading order, which is already row-major.
Array parse_text(std::string_view bytes, std::string_view source, const Limits& limits) {
  LineCursor lines{bytes};
  std::string_view line;
  std::vector<double> data;
  std::size_t cols = 0, rows = 0, first_row_line = 0;
  while (lines.next(line)) {
    std::size_t i = first_nonblank(line);
    // Leaving here guarantees that the inner loop starts on a character that is not blank.
    if (i >= line.size() || line[i] == '#') continue;
    std::size_t in_row = 0;
    while (true) {
      // A token runs to the next blank or comma.
      const std::size_t start = i;
      while (i < line.size() && !is_blank(line[i]) && line[i] != ',') ++i;
      const std::string_view tok = line.substr(start, i - start);
      // A token can be empty only where a comma stands in its place: ",1" fails as the first entry
      // and "1,,2" as a gap between commas.
      if (tok.empty())
        fail_at(source, lines.number, start + 1,
                in_row == 0 ? "expected a number before ','" : "expected a number between commas");
      double v = 0.0;
      const NumStatus st = parse_double(tok, v);
      if (st != NumStatus::ok) fail_at(source, lines.number, start + 1, number_problem(st, tok));
      // Only from the second row on, since cols is still 0 during the first. Reporting here gives
      // the column of the first surplus entry.
      if (rows > 0 && in_row == cols)
        fail_at(source, lines.number, start + 1,
                "row has more than " + std::to_string(cols) + " entries; expected " +
                    std::to_string(cols) + " like the first row (line " +
                    std::to_string(first_row_line) + ")");
      // Dividing the limit instead of multiplying the count avoids overflow. It is tested per
      // value because the final size is unknown until the input ends.
      if ((data.size() + 1) > limits.max_bytes / 8)
        fail_at(source, lines.number, start + 1, "matrix exceeds the memory available");
      data.push_back(v);
      ++in_row;
      while (i < line.size() && is_blank(line[i])) ++i;
      // At most one comma is taken, with blanks allowed on both sides, so "1 , 2" has two entries.
      // A comma with nothing after it is an error, not an empty last entry.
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

std::string source_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

std::string read_input(const std::string& path, const Limits& limits) {
  const std::string name = source_name(path);
  int fd = 0;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(name + ": cannot open: " + std::strerror(errno));
  }
  struct stat st {};
  // A failed fstat is not fatal: st stays zeroed, neither file type matches, and the read loop
  // reports any real problem.
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (fd != 0) ::close(fd);
      throw input_error(name + ": cannot read: is a directory, expected a matrix file");
    }
  }
  std::string data;
  // The size is only a hint for reserving memory and an early refusal; the loop below still reads
  // until the end of the input, so files that report size 0 are read too.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) {
      if (fd != 0) ::close(fd);
      throw input_error(name + ": file of " + bytes_text(static_cast<std::uint64_t>(st.st_size)) +
                        " exceeds the memory available");
    }
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may itself change errno and spoil the message.
      const int e = errno;
      if (fd != 0) ::close(fd);
      throw input_error(name + ": read error: " + std::strerror(e));
    }
    if (r == 0) break;
    // Needed besides the check on the file size, because pipes announce no size and a file can
    // grow while it is read.
    if (data.size() + static_cast<std::size_t>(r) > limits.max_bytes) {
      if (fd != 0) ::close(fd);
      throw input_error(name + ": input exceeds the memory available");
    }
    data.append(buf, static_cast<std::size_t>(r));
  }
  if (fd != 0) ::close(fd);
  return data;
}

}  // namespace svdkit::cli
