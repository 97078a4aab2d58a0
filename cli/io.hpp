// Input side of the svdkit tool: reading files and parsing the three matrix formats into
// dense row-major arrays of double. No numerics: values are converted exactly or rejected.
//
// Entry points for callers without a file system (tests, fuzz targets): parse_matrix,
// parse_npy, parse_matrix_market and parse_text take the whole input as bytes plus the name
// used in messages. They either return an Array or throw input_error; they never crash,
// never read outside `bytes`, and never allocate more than limits.max_bytes for the result
// (sizes are checked with overflow-safe arithmetic before any allocation).
//
// Every error message has the form "<source>:<line>:<col>: <what>" for the text formats
// and "<source>:byte <offset>: <what>" for .npy, and says what was expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace svdkit::cli {

// A dense array of 0 to 3 dimensions, row-major (C order); data.size() is the product of
// shape (1 for a 0-d scalar). Parsers return 1-D only from .npy, 2-D from every format,
// and 3-D (count x m x n, a stack of matrices) only from .npy.
struct Array {
  std::vector<std::size_t> shape;
  std::vector<double> data;

  std::size_t dim(std::size_t i) const { return shape[i]; }
  std::size_t ndim() const { return shape.size(); }
};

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

enum class Format { npy, matrix_market, text };

// The format of `bytes` from its content: a first byte 0x93 (the .npy magic), a Matrix Market
// banner "%%MatrixMarket", otherwise delimited text.
Format detect_format(std::string_view bytes);

// Detects the format and parses with the matching function below.
Array parse_matrix(std::string_view bytes, std::string_view source,
                   const Limits& limits = default_limits());

// NumPy .npy, format versions 1.0, 2.0 and 3.0. dtypes: float 2, 4, 8 bytes; signed and
// unsigned integers of 1, 2, 4, 8 bytes; bool; either byte order. C or Fortran order is
// converted to row-major. Integers that a double cannot hold exactly, NaN and Inf are
// errors naming the element and its byte offset. 0-d to 3-d shapes.
Array parse_npy(std::string_view bytes, std::string_view source,
                const Limits& limits = default_limits());

// Matrix Market "%%MatrixMarket matrix <array|coordinate> <real|integer|pattern>
// <general|symmetric|skew-symmetric>" (pattern only with coordinate). The size line must
// agree with the data: missing or extra values, indices out of range and duplicate
// coordinate entries are errors. Always 2-D.
Array parse_matrix_market(std::string_view bytes, std::string_view source,
                          const Limits& limits = default_limits());

// Delimited text: one row per line, entries separated by whitespace and/or a comma, lines
// whose first non-blank character is '#' and blank lines ignored, every row the same
// length. Always 2-D (a single column is one value per line).
Array parse_text(std::string_view bytes, std::string_view source,
                 const Limits& limits = default_limits());

// Reads a whole file, or standard input for "-". Missing files, directories, permission
// problems and read errors throw input_error naming the path and the reason.
std::string read_input(const std::string& path, const Limits& limits = default_limits());

// The name used in messages for a path ("<stdin>" for "-").
std::string source_name(const std::string& path);

// NumPy's spelling of a shape: "(3, 4)", "(5,)", "()".
template <class T>
std::string shape_text(const std::vector<T>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace svdkit::cli
