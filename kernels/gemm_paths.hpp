// The products of the instruction-set translation units (gemm_driver.hpp's run_gemm with
// each path's microkernel). Internal to the kernels.
#pragma once

#include "gemm.hpp"

namespace svdkit::kernels::detail {

void gemm_portable(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
                   double a_scale, const executor& exec);
#if defined(SVDKIT_KERNELS_X86_64)
void gemm_avx2(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
               double a_scale, const executor& exec);
void gemm_avx512(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
                 double a_scale, const executor& exec);
#endif

}  // namespace svdkit::kernels::detail
