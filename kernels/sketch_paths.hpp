// The sparse products of sketch.hpp, one set per instruction-set path (sketch_sparse.inc).
// Internal. state: sparse_scatter's per-worker state; partials: inner x l doubles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sketch.hpp"

namespace svdkit::kernels::detail {
#define SVDKIT_SKETCH_PATH_DECLS                                                                   \
  void gather(const compressed_view<std::int32_t>& a, const_matrix_view x, matrix_view z,          \
              std::ptrdiff_t tile, const executor& exec);                                         \
  void gather(const compressed_view<std::int64_t>& a, const_matrix_view x, matrix_view z,          \
              std::ptrdiff_t tile, const executor& exec);                                         \
  void scatter(const compressed_view<std::int32_t>& a, const_matrix_view x, matrix_view z,         \
               std::ptrdiff_t tile, std::ptrdiff_t* state, double* partials, const executor& exec); \
  void scatter(const compressed_view<std::int64_t>& a, const_matrix_view x, matrix_view z,         \
               std::ptrdiff_t tile, std::ptrdiff_t* state, double* partials, const executor& exec);
namespace sketch_portable {
SVDKIT_SKETCH_PATH_DECLS
}
#if defined(SVDKIT_KERNELS_X86_64)
namespace sketch_avx2 {
SVDKIT_SKETCH_PATH_DECLS
}
#endif
#undef SVDKIT_SKETCH_PATH_DECLS
}  // namespace svdkit::kernels::detail
