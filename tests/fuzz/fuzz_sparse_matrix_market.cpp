// The Matrix Market reader's sparse mode (parse_matrix_market_sparse) on arbitrary bytes.
// Properties: it returns nullopt (not coordinate Matrix Market), a well-formed CSR (indptr
// rows + 1 entries from 0, non-decreasing, ending at the number of entries; column indices
// below cols and strictly ascending within each row; values finite), or throws input_error
// with a position. Where the dense reader accepts the same bytes, the CSR holds exactly
// its non-zero entries (and possibly stored zeros), bit for bit; where the dense reader
// refuses them other than for the size of the dense array, the sparse mode refuses them too.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "input.hpp"

namespace cli = svdkit::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view source = "fuzz.in";
  cli::Limits limits;
  limits.max_bytes = 64u << 20;
  std::optional<cli::SparseMatrix> sparse;
  bool sparse_failed = false;
  try {
    sparse = cli::parse_matrix_market_sparse(cli::Bytes{bytes, source, nullptr}, limits);
  } catch (const cli::input_error& e) {
    sparse_failed = true;
    SVDFUZZ_CHECK(std::string_view(e.what()).substr(0, source.size() + 1) == "fuzz.in:", "input_error without the source");
  } catch (...) {
    svdfuzz::fail("exception other than input_error");
  }
  if (sparse) {
    const cli::SparseMatrix& s = *sparse;
    SVDFUZZ_CHECK(s.indptr.size() == s.rows + 1 && s.indptr[0] == 0, "indptr malformed");
    SVDFUZZ_CHECK(static_cast<std::size_t>(s.indptr.back()) == s.indices.size() && s.indices.size() == s.values.size(),
                  "indptr does not end at the number of entries");
    for (std::size_t i = 0; i < s.rows; ++i) {
      SVDFUZZ_CHECK(s.indptr[i] <= s.indptr[i + 1], "indptr decreases");
      for (auto e = s.indptr[i]; e < s.indptr[i + 1]; ++e) {
        const auto ue = static_cast<std::size_t>(e);
        SVDFUZZ_CHECK(s.indices[ue] >= 0 && static_cast<std::size_t>(s.indices[ue]) < s.cols, "column out of range");
        SVDFUZZ_CHECK(e == s.indptr[i] || s.indices[ue - 1] < s.indices[ue], "columns not ascending");
        SVDFUZZ_CHECK(std::isfinite(s.values[ue]), "non-finite value accepted");
      }
    }
  }
  try {
    const cli::Array dense = cli::parse_matrix_market(bytes, source, limits);
    if (cli::detect_format(bytes) != cli::Format::matrix_market || !sparse) return 0;  // an array file
    SVDFUZZ_CHECK(!sparse_failed, "refused sparse, accepted dense");
    const cli::SparseMatrix& s = *sparse;
    SVDFUZZ_CHECK(dense.shape.size() == 2 && dense.shape[0] == s.rows && dense.shape[1] == s.cols, "shapes differ");
    std::size_t nonzero = 0;
    for (std::size_t k = 0; k < dense.data.size(); ++k) nonzero += dense.data.data()[k] != 0.0;
    std::size_t stored_nonzero = 0;
    for (std::size_t i = 0; i < s.rows; ++i)
      for (auto e = s.indptr[i]; e < s.indptr[i + 1]; ++e) {
        const auto ue = static_cast<std::size_t>(e);
        const double d = dense.data.data()[i * s.cols + static_cast<std::size_t>(s.indices[ue])];
        SVDFUZZ_CHECK(std::memcmp(&d, &s.values[ue], sizeof d) == 0, "a stored value differs from the dense one");
        stored_nonzero += s.values[ue] != 0.0;
      }
    SVDFUZZ_CHECK(stored_nonzero == nonzero, "non-zero entries missing from the sparse form");
  } catch (const cli::input_error& e) {
    const std::string what = e.what();
    const bool size_limit = what.find("as doubles, more than") != std::string::npos;
    SVDFUZZ_CHECK(size_limit || sparse_failed || !sparse, "accepted sparse, refused dense");
  } catch (...) {
    svdfuzz::fail("exception other than input_error");
  }
  return 0;
}
