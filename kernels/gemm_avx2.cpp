// The AVX2 path: a 6 x 8 tile of C in 12 ymm accumulators. Compiled with -mavx2 -mfma.
#include <immintrin.h>

#include "gemm_driver.hpp"
#include "gemm_paths.hpp"

namespace svdkit::kernels::detail {
namespace {

struct Ymm {
  using type = __m256d;
  static constexpr int kLanes = 4;
  static type load(const double* p) { return _mm256_load_pd(p); }
  static type loadu(const double* p) { return _mm256_loadu_pd(p); }
  static void storeu(double* p, type x) { _mm256_storeu_pd(p, x); }
  static type zero() { return _mm256_setzero_pd(); }
  static type broadcast(const double* p) { return _mm256_broadcast_sd(p); }
  static type fma(type a, type b, type c) { return _mm256_fmadd_pd(a, b, c); }
};

}  // namespace

void gemm_avx2(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
               double a_scale, const executor& exec) {
  run_gemm<Microkernel<Ymm, 6, 2>>(u, a, b, c, workspace, a_scale, exec);
}

}  // namespace svdkit::kernels::detail
