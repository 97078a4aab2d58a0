// The AVX-512 path: an 8 x 24 tile of C in 24 zmm accumulators. Compiled with
// -mavx512f -mfma.
#include <immintrin.h>

#include "gemm_driver.hpp"
#include "gemm_paths.hpp"

namespace svdkit::kernels::detail {
namespace {

struct Zmm {
  using type = __m512d;
  static constexpr int kLanes = 8;
  static type load(const double* p) { return _mm512_load_pd(p); }
  static type loadu(const double* p) { return _mm512_loadu_pd(p); }
  static void storeu(double* p, type x) { _mm512_storeu_pd(p, x); }
  static type zero() { return _mm512_setzero_pd(); }
  static type broadcast(const double* p) { return _mm512_set1_pd(*p); }
  static type fma(type a, type b, type c) { return _mm512_fmadd_pd(a, b, c); }
};

}  // namespace

void gemm_avx512(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
                 double a_scale, const executor& exec) {
  run_gemm<Microkernel<Zmm, 8, 3>>(u, a, b, c, workspace, a_scale, exec);
}

}  // namespace svdkit::kernels::detail
