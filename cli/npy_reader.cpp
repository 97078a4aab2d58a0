// NumPy .npy: the 10- or 12-byte preamble, the header dictionary, then the elements in
// file order.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "input.hpp"
#include "parse_support.hpp"

namespace svdkit::cli {
namespace {

enum class Kind { f, i, u, b };

// size is in bytes and at most 8, so one element fits the byte buffer and the 64-bit integer in
// which parse_npy() assembles it.
struct Dtype {
  Kind kind = Kind::f;
  std::size_t size = 8;
  bool big_endian = false;
};

// The header dictionary, a Python literal such as
//   {'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }
struct NpyHeader {
  std::string descr;
  bool fortran = false;
  std::vector<std::uint64_t> shape;
};

// Parser for the small part of Python's literal syntax that a header needs. i_ is the shared read
// position: each helper starts there and leaves it just past what it consumed. base_ is the
// header's offset in the file, added so that errors name file positions.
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
    // At the end of the text peek() gives '\0', which enters the loop and fails in
    // string_literal(), so a missing '}' cannot loop forever. A trailing comma is accepted because
    // the condition is tested again after it.
    while (peek() != '}') {
      const std::size_t key_at = i_;
      const std::string key = string_literal("a quoted key");
      skip();
      expect(':', "':' after the key");
      skip();
      // Keys may come in any order, and a repeated key overwrites the earlier value.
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
      if (peek() == ',') {
        ++i_;
        skip();
      } else if (peek() != '}') {
        fail(i_, "expected ',' or '}' in the header dictionary");
      }
    }
    // Steps over '}'; what follows may be nothing but padding: blanks, newlines or zero bytes.
    ++i_;
    while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == '\0')) ++i_;
    if (i_ != s_.size()) fail(i_, "unexpected text after the header dictionary");
    if (!have_descr) fail(s_.size(), "header has no 'descr' key");
    if (!have_order) fail(s_.size(), "header has no 'fortran_order' key");
    if (!have_shape) fail(s_.size(), "header has no 'shape' key");
    return h;
  }

 private:
  [[noreturn]] void fail(std::size_t at, const std::string& what) const {
    fail_byte(source_, base_ + at, what);
  }
  // '\0' stands for the end of the text but could also be a byte of it, so callers that must tell
  // the two apart test i_ as well.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip() {
    while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n')) ++i_;
  }
  void expect(char c, const char* what) {
    if (peek() != c || i_ >= s_.size()) fail(i_, std::string("expected ") + what);
    ++i_;
  }
  // Returns the text between matching quotes, without the quotes. Backslashes are refused because
  // escapes are not decoded here.
  std::string string_literal(const char* what) {
    const char q = peek();
    if ((q != '\'' && q != '"') || i_ >= s_.size())
      fail(i_, std::string("expected ") + what);
    const std::size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\\' || s_[i_] == '\n') fail(i_, "unsupported character in a header string");
      ++i_;
    }
    if (i_ >= s_.size()) fail(start - 1, "unterminated string in the header");
    std::string out(s_.substr(start, i_ - start));
    ++i_;
    return out;
  }
  // Compares just the next 4 or 5 characters; the tail of a longer word such as Falsey is caught
  // by parse(), which expects ',' or '}' next.
  bool boolean() {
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
  // Accepts (3, 4), (5,) and also (), which yields no dimensions; apart from the cap of 3, judging
  // the shape is left to size_problem() in parse_npy().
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
        // Tests v * 10 + d > max without overflowing. With v = 1844674407370955161, d = 5 gives
        // exactly the maximum and passes, while d = 6 lowers the bound to 1844674407370955160 and
        // fails.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          fail(start, "shape dimension does not fit in 64 bits");
        v = v * 10 + d;
        ++i_;
      }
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

// Splits the string into an optional byte-order mark, a letter and one digit: '>i4' is a
// big-endian signed integer of 4 bytes. Errors are reported at file offset at.
Dtype parse_dtype(const std::string& descr, std::size_t at, std::string_view source) {
  auto bad = [&]() -> Dtype {
    fail_byte(source, at,
              "unsupported dtype " + quote(descr) +
                  ": expected a real float (f2, f4, f8), integer (i1..i8, u1..u8) or bool "
                  "(b1, ?) type");
  };
  if (descr.size() < 2) {
    if (descr == "?") return {Kind::b, 1, false};
    return bad();
  }
  Dtype t;
  std::size_t p = 0;
  switch (descr[0]) {
    case '<': case '=': case '|': p = 1; break;
    case '>': t.big_endian = true; p = 1; break;
    default: break;
  }
  // At least two characters are present, so descr[p] exists and p + 1 is at most the length; for
  // '<f' digits is empty and the size test rejects it.
  const char k = descr[p];
  const std::string_view digits = std::string_view(descr).substr(p + 1);
  if (k == '?' && digits.empty()) return {Kind::b, 1, false};
  std::size_t size = 0;
  // A single digit is demanded, so 'f16' stops here; the switch below then narrows the sizes by
  // letter.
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

// Widens an IEEE half: 1 sign bit, 5 exponent bits, 10 fraction bits. A double holds each finite
// half exactly, so nothing is rounded.
double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exp = (h >> 10) & 0x1f;
  const int frac = h & 0x3ff;
  double v;
  // Exponent 0 has no implicit leading bit, so 0x0001 is 2^-24. Normal values add that bit as
  // 0x400, and 25 is the bias 15 plus the 10 fraction bits: 0x3c00 gives 1024 * 2^(15 - 25) = 1.
  if (exp == 0)
    v = std::ldexp(static_cast<double>(frac), -24);
  else if (exp == 31)
    v = frac ? std::numeric_limits<double>::quiet_NaN()
             : std::numeric_limits<double>::infinity();
  else
    v = std::ldexp(static_cast<double>(frac | 0x400), exp - 25);
  // Applied last, so that negative zero and negative infinity keep their sign.
  return sign ? -v : v;
}

// Multi-index of the element stored at file position `flat`, in the array's logical shape.
std::string element_text(const std::vector<std::uint64_t>& shape, bool fortran,
                         std::uint64_t flat) {
  // Peels off one axis at a time, fastest first. For shape (2, 3) and flat 4, C order gives (1, 1)
  // and Fortran order (0, 2). The divisions need nonzero dimensions, which holds because
  // parse_npy() calls this for elements that exist.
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

// The header's findings: where the data starts, its dtype, logical shape and order.
struct NpyLayout {
  NpyHeader h;
  Dtype t;
  std::size_t data_at = 0;
  std::uint64_t count = 0;  // elements
};

// Magic, version, header length and the header dictionary; checks that the data that
// follows is exactly what the shape and dtype need.
NpyLayout read_layout(std::string_view bytes, std::string_view source, const Limits& limits) {
  if (bytes.size() < 6 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6))
    fail_byte(source, 0, "bad magic: expected a .npy file starting with \\x93NUMPY");
  if (bytes.size() < 10) fail_byte(source, bytes.size(), "truncated .npy header");
  const auto major = static_cast<unsigned char>(bytes[6]);
  const auto minor = static_cast<unsigned char>(bytes[7]);
  if (major < 1 || major > 3)
    fail_byte(source, 6, "unsupported .npy format version " + std::to_string(major) + "." +
                             std::to_string(minor) + " (expected 1.0, 2.0 or 3.0)");
  std::size_t start = 10;
  std::uint64_t hlen = static_cast<unsigned char>(bytes[8]) |
                       (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[9])) << 8);
  if (major >= 2) {
    if (bytes.size() < 12) fail_byte(source, bytes.size(), "truncated .npy header");
    hlen |= (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[10])) << 16) |
            (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[11])) << 24);
    start = 12;
  }
  if (hlen > bytes.size() - start)
    fail_byte(source, bytes.size(),
              "truncated .npy header: its length field says " + std::to_string(hlen) +
                  " bytes, only " + std::to_string(bytes.size() - start) + " follow");
  const std::string_view header = bytes.substr(start, static_cast<std::size_t>(hlen));
  NpyLayout l;
  l.h = DictParser(header, start, source).parse();
  l.t = parse_dtype(l.h.descr, start, source);
  l.data_at = start + static_cast<std::size_t>(hlen);
  if (auto why = size_problem(l.h.shape, limits, l.count)) fail_byte(source, start, *why);
  const std::uint64_t need = l.count * l.t.size;  // count * 8 did not overflow
  const std::uint64_t have = bytes.size() - l.data_at;
  if (need != have)
    fail_byte(source, need < have ? l.data_at + need : bytes.size(),
              "shape " + shape_text(l.h.shape) + " of " + quote(l.h.descr) + " needs " +
                  std::to_string(need) + " bytes of data, the file has " + std::to_string(have));
  return l;
}

[[noreturn]] void fail_not_finite(std::string_view source, const NpyLayout& l, std::size_t e, double v) {
  fail_byte(source, l.data_at + e * l.t.size,
            std::string(std::isnan(v) ? "NaN" : "infinity") + " at element " +
                element_text(l.h.shape, l.h.fortran, e) + " where a finite number is required");
}

// Float64 in the host's byte order, used where it lies: only its finiteness is checked.
// Fortran order (when more than one axis is longer than 1) is described by column-major
// strides.
Array borrowed_in_place(const Bytes& in, const NpyLayout& l, const double* v) {
  Array out;
  out.shape.assign(l.h.shape.begin(), l.h.shape.end());  // each dimension fits in int
  std::size_t long_axes = 0;
  for (std::uint64_t d : l.h.shape) long_axes += d > 1;
  if (l.h.fortran && long_axes > 1) {
    out.strides.resize(l.h.shape.size());
    std::ptrdiff_t step = 1;
    for (std::size_t d = 0; d < l.h.shape.size(); ++d) {
      out.strides[d] = step;
      step *= static_cast<std::ptrdiff_t>(l.h.shape[d]);
    }
  }
  for (std::size_t e = 0; e < l.count; ++e)
    if (!std::isfinite(v[e])) fail_not_finite(in.source, l, e, v[e]);
  out.data = Values::borrow(v, static_cast<std::size_t>(l.count), in.owner);
  return out;
}

// One element of dtype t at p as a double; `raw` receives its bits in the host's order,
// `exact` whether the double equals the stored value (integers beyond 2^53 do not).
double element_value(const unsigned char* p, const Dtype& t, std::uint64_t& raw, bool& exact) {
  unsigned char b[8];
  for (std::size_t k = 0; k < t.size; ++k) b[k] = t.big_endian ? p[t.size - 1 - k] : p[k];
  raw = 0;
  for (std::size_t k = t.size; k-- > 0;) raw = (raw << 8) | b[k];
  exact = true;
  switch (t.kind) {
    case Kind::f: {
      if (t.size == 2) return half_to_double(static_cast<std::uint16_t>(raw));
      if (t.size == 4) {
        const auto r32 = static_cast<std::uint32_t>(raw);
        float f;
        std::memcpy(&f, &r32, 4);
        return static_cast<double>(f);
      }
      double v;
      std::memcpy(&v, &raw, 8);
      return v;
    }
    case Kind::i: {
      std::int64_t s;
      if (t.size == 8) {
        std::memcpy(&s, &raw, 8);
      } else {
        const std::uint64_t sign = std::uint64_t{1} << (8 * t.size - 1);
        s = (raw & sign) ? static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(sign << 1)
                         : static_cast<std::int64_t>(raw);
      }
      exact = exact_in_double(magnitude(s));
      return static_cast<double>(s);
    }
    case Kind::u:
      exact = exact_in_double(raw);
      return static_cast<double>(raw);
    case Kind::b:
      return raw != 0 ? 1.0 : 0.0;
  }
  return 0.0;
}

// Every element converted to double and stored row-major, in whichever order the file has.
Array converted(std::string_view source, const NpyLayout& l, const unsigned char* p) {
  Array out;
  out.shape.assign(l.h.shape.begin(), l.h.shape.end());  // each dimension fits in int
  const std::size_t nd = out.shape.size();
  out.data = Values::uninitialized(static_cast<std::size_t>(l.count));
  double* const dst = out.data.mutable_data();
  // Strides of the row-major result for the file's storage order.
  std::vector<std::size_t> row_stride(nd, 1);
  for (std::size_t d = nd; d-- > 1;) row_stride[d - 1] = row_stride[d] * out.shape[d];
  std::vector<std::size_t> idx(nd, 0);
  for (std::size_t e = 0; e < l.count; ++e, p += l.t.size) {
    std::uint64_t raw = 0;
    bool exact = true;
    const double v = element_value(p, l.t, raw, exact);
    if (!exact)
      fail_byte(source, l.data_at + e * l.t.size,
                "integer " +
                    (l.t.kind == Kind::i ? std::to_string(static_cast<std::int64_t>(raw))
                                         : std::to_string(raw)) +
                    " at element " + element_text(l.h.shape, l.h.fortran, e) +
                    " cannot be represented exactly as a double (|value| > 2^53)");
    if (!std::isfinite(v)) fail_not_finite(source, l, e, v);
    // Destination of file element e.
    std::size_t dest = 0;
    for (std::size_t d = 0; d < nd; ++d) dest += idx[d] * row_stride[d];
    dst[dest] = v;
    // Advance the multi-index in file order: last axis fastest for C, first for Fortran.
    if (l.h.fortran) {
      for (std::size_t d = 0; d < nd; ++d) {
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

}  // namespace

Array parse_npy(const Bytes& in, const Limits& limits) {
  const NpyLayout l = read_layout(in.bytes, in.source, limits);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.bytes.data()) + l.data_at;
  const bool host_f8 = l.t.kind == Kind::f && l.t.size == 8 &&
                       l.t.big_endian == (std::endian::native == std::endian::big);
  if (in.owner && host_f8 && reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0)
    return borrowed_in_place(in, l, reinterpret_cast<const double*>(p));
  return converted(in.source, l, p);
}

}  // namespace svdkit::cli
