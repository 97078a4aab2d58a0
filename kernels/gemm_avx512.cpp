// The AVX-512 path: an 8 x 24 tile of C in 24 zmm accumulators; per step of k, three
// vectors of B's sliver and eight broadcasts of A's column. Compiled with -mavx512f -mfma.
#include <immintrin.h>

#include "gemm_driver.hpp"
#include "gemm_paths.hpp"

namespace svdkit::kernels::detail {
namespace {

struct Avx512 {
  static constexpr int kMr = 8, kNr = 24;
  static void kernel(std::ptrdiff_t kc, const double* a, const double* b, double* c, std::ptrdiff_t ldc,
                     bool load) {
    __m512d acc[kMr][3];
    #pragma GCC unroll 8
    for (int r = 0; r < kMr; ++r)
      #pragma GCC unroll 8
      for (int v = 0; v < 3; ++v)
        acc[r][v] = load ? _mm512_loadu_pd(c + r * ldc + 8 * v) : _mm512_setzero_pd();
    for (std::ptrdiff_t q = 0; q < kc; ++q) {
      const __m512d b0 = _mm512_load_pd(b + q * kNr);
      const __m512d b1 = _mm512_load_pd(b + q * kNr + 8);
      const __m512d b2 = _mm512_load_pd(b + q * kNr + 16);
      #pragma GCC unroll 8
      for (int r = 0; r < kMr; ++r) {
        const __m512d ar = _mm512_set1_pd(a[q * kMr + r]);
        acc[r][0] = _mm512_fmadd_pd(ar, b0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_pd(ar, b1, acc[r][1]);
        acc[r][2] = _mm512_fmadd_pd(ar, b2, acc[r][2]);
      }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < kMr; ++r)
      #pragma GCC unroll 8
      for (int v = 0; v < 3; ++v) _mm512_storeu_pd(c + r * ldc + 8 * v, acc[r][v]);
  }
};

}  // namespace

void gemm_avx512(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
                 const executor& exec) {
  run_gemm<Avx512>(u, a, b, c, workspace, exec);
}

}  // namespace svdkit::kernels::detail
