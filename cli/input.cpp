// The parse interface: format detection and the choice of parser.
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "input.hpp"
#include "parse_support.hpp"

namespace svdkit::cli {

Limits default_limits() {
  Limits l;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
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
  if (bytes.size() >= 14 && iequals(bytes.substr(0, 14), "%%MatrixMarket"))
    return Format::matrix_market;
  return Format::text;
}

Parser parser_for(Format f) {
  switch (f) {
    case Format::npy: return parse_npy;
    case Format::matrix_market: return parse_matrix_market;
    case Format::text: break;
  }
  return parse_text;
}

Array parse_matrix(const Bytes& in, const Limits& limits, IndexColumn index) {
  const Format f = detect_format(in.bytes);
  if (f == Format::text && in.bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4))
    fail_byte(in.source, 0, "this is a zip (.npz) archive; expected one matrix as .npy, "
                            "Matrix Market or text");
  if (f == Format::text) return parse_text(in, limits, index);
  if (index != IndexColumn::detect)
    fail_byte(in.source, 0, std::string("--index-column applies to text and CSV input; this is ") +
                                (f == Format::npy ? "a .npy file" : "a Matrix Market file"));
  return parser_for(f)(in, limits);
}

}  // namespace svdkit::cli
