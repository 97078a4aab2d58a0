// The AVX2 path: a 6 x 8 tile of C in 12 ymm accumulators; per step of k, two vectors of
// B's sliver and six broadcasts of A's column. Compiled with -mavx2 -mfma.
#include <immintrin.h>

#include "gemm_driver.hpp"
#include "gemm_paths.hpp"

namespace svdkit::kernels::detail {
namespace {

struct Avx2 {
  static constexpr int kMr = 6, kNr = 8;
  static void kernel(std::ptrdiff_t kc, const double* a, const double* b, double* c, std::ptrdiff_t ldc,
                     bool load) {
    __m256d acc[kMr][2];
    #pragma GCC unroll 8
    for (int r = 0; r < kMr; ++r)
      #pragma GCC unroll 8
      for (int v = 0; v < 2; ++v)
        acc[r][v] = load ? _mm256_loadu_pd(c + r * ldc + 4 * v) : _mm256_setzero_pd();
    for (std::ptrdiff_t q = 0; q < kc; ++q) {
      const __m256d b0 = _mm256_load_pd(b + q * kNr);
      const __m256d b1 = _mm256_load_pd(b + q * kNr + 4);
      #pragma GCC unroll 8
      for (int r = 0; r < kMr; ++r) {
        const __m256d ar = _mm256_broadcast_sd(a + q * kMr + r);
        acc[r][0] = _mm256_fmadd_pd(ar, b0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_pd(ar, b1, acc[r][1]);
      }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < kMr; ++r)
      #pragma GCC unroll 8
      for (int v = 0; v < 2; ++v) _mm256_storeu_pd(c + r * ldc + 4 * v, acc[r][v]);
  }
};

}  // namespace

void gemm_avx2(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
               const executor& exec) {
  run_gemm<Avx2>(u, a, b, c, workspace, exec);
}

}  // namespace svdkit::kernels::detail
