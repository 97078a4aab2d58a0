// Input side of the svdkit tool: the three matrix formats parsed into row-major arrays of
// double. No numerics: values are converted exactly or rejected.
//
// Every parser has the same contract. It takes the whole input as bytes plus the name used
// in messages, and either returns an Array or throws input_error; it never crashes, never
// reads outside the bytes, and never allocates more than limits.max_bytes for the result
// (sizes are checked with overflow-safe arithmetic before any allocation). Given an owner
// of the bytes (Bytes::owner), a parser may return values that point into them instead of
// copying (.npy float64 in the host's byte order; in Fortran order with column-major
// Array::strides). Without an owner the result is always row-major.
//
// Every error message has the form "<source>:<line>:<col>: <what>" for the text formats
// and "<source>:byte <offset>: <what>" for .npy, and says what was expected.
//
// One file per format: npy_reader.cpp, matrix_market.cpp, text_reader.cpp; what they share
// (number syntax, positions, size checks) is in parse_support.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "array.hpp"

namespace svdkit::cli {

// Bad or unreadable input. what() is the complete one-line message without the program
// name prefix.
class input_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Limits {
  // Largest result, in bytes of doubles, a parser may allocate. Inputs that would need
  // more are rejected before allocating.
  std::uint64_t max_bytes = 0;
};

// max_bytes = the machine's physical memory (sysconf), capped by the address space.
Limits default_limits();

// The input of a parser: its bytes, the name for messages and, when not null, the owner
// that keeps the bytes alive for as long as an array pointing into them.
struct Bytes {
  std::string_view bytes;
  std::string_view source;
  std::shared_ptr<const void> owner;
};

using Parser = Array (*)(const Bytes& in, const Limits& limits);

// What the text reader makes of the first column (text and CSV only).
enum class IndexColumn {
  detect,  // pandas' default index (no name, 0, 1, 2, ...) left out with a note; a column
           // that looks like an index otherwise is refused (text_reader.cpp)
  drop,    // the first field of every row is an index, whatever it holds: left out, with a
           // note; the header may name it or not
  keep,    // the first column is data; a header one name short gives it an empty name
};

enum class Format { npy, matrix_market, text };

// The format of `bytes` from its content: a first byte 0x93 (the .npy magic), a Matrix Market
// banner "%%MatrixMarket", otherwise delimited text.
Format detect_format(std::string_view bytes);

// The parser of a format.
Parser parser_for(Format f);

// Detects the format and parses with its parser. An index choice other than detect
// applies to text only, and is an error for the other formats.
Array parse_matrix(const Bytes& in, const Limits& limits = default_limits(),
                   IndexColumn index = IndexColumn::detect);

// NumPy .npy, format versions 1.0, 2.0 and 3.0. dtypes: float 2, 4, 8 bytes; signed and
// unsigned integers of 1, 2, 4, 8 bytes; bool; either byte order ('<' little, '>' big; '='
// names the writer's native order, which the file does not record: it is read as
// little-endian, the order of nearly every machine that writes .npy, on every host alike).
// The bytes are decoded by shifts, never by the host's order, so a file gives the same
// values on little- and big-endian hosts. Fortran order is converted to row-major, except
// float64 read in place (see above).
// Integers that a double cannot hold exactly, NaN and Inf are errors naming the element and
// its byte offset. 0-d to 3-d shapes.
Array parse_npy(const Bytes& in, const Limits& limits = default_limits());

// Matrix Market "%%MatrixMarket matrix <array|coordinate> <real|integer|pattern>
// <general|symmetric|skew-symmetric>" (pattern only with coordinate). The size line must
// agree with the data: missing or extra values, indices out of range and duplicate
// coordinate entries are errors. Always 2-D.
Array parse_matrix_market(const Bytes& in, const Limits& limits = default_limits());

// A coordinate Matrix Market file kept sparse: CSR (indptr rows + 1, column indices
// ascending within each row), symmetric and skew-symmetric files expanded to both
// triangles; the same checks as parse_matrix_market, a duplicate entry named at its
// later line. std::nullopt when the bytes are not Matrix Market coordinate (an array file,
// another format): parse those with parse_matrix.
struct SparseMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<std::int64_t> indptr, indices;
  std::vector<double> values;
};
std::optional<SparseMatrix> parse_matrix_market_sparse(const Bytes& in, const Limits& limits = default_limits());

// Delimited text and CSV: one row per line, entries separated by whitespace and/or a comma,
// lines whose first non-blank character is '#' and blank lines ignored, every row the same
// length. Always 2-D (a single column is one value per line). See text_reader.cpp for the
// CSV conventions accepted (header line, quoted fields, byte-order mark, CRLF).
Array parse_text(const Bytes& in, const Limits& limits = default_limits());
Array parse_text(const Bytes& in, const Limits& limits, IndexColumn index);

// The same entry points on bytes that are only borrowed for the call (tests, fuzz targets):
// the result always owns its values.
inline Array parse_matrix(std::string_view bytes, std::string_view source,
                          const Limits& limits = default_limits()) {
  return parse_matrix(Bytes{bytes, source, nullptr}, limits);
}
inline Array parse_npy(std::string_view bytes, std::string_view source,
                       const Limits& limits = default_limits()) {
  return parse_npy(Bytes{bytes, source, nullptr}, limits);
}
inline Array parse_matrix_market(std::string_view bytes, std::string_view source,
                                 const Limits& limits = default_limits()) {
  return parse_matrix_market(Bytes{bytes, source, nullptr}, limits);
}
inline Array parse_text(std::string_view bytes, std::string_view source,
                        const Limits& limits = default_limits()) {
  return parse_text(Bytes{bytes, source, nullptr}, limits);
}
inline Array parse_text(std::string_view bytes, std::string_view source, IndexColumn index) {
  return parse_text(Bytes{bytes, source, nullptr}, default_limits(), index);
}

}  // namespace svdkit::cli
