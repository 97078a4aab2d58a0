// The bidiagonal reduction's per-path entry (bidiag_reduce.inc, compiled once per
// instruction set) and the workspace it runs in. Internal to the blocked algorithm.
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::blocked::detail {

// Carved by bidiagonalise.cpp, 64-byte aligned pieces (doubles).
struct reduce_work {
  double* x;   // X: column-major, leading dimension m (column q, row g - p)
  double* y;   // Y: column-major, leading dimension n (column q, row c - p)
  double* at;  // the panel's trailing block transposed: n x m, leading dimension m
  double* z;   // n: the column sums of step (c)
  double* u;   // n: the right reflector of the step, u[0] = 1
  double* t;   // 6 nb: t1, t2, t3, t4, then step (a)'s two coefficient vectors
  double* w1;  // m x 2nb: [V | X] of the trailing update
  double* w2;  // 2nb x n: [Y^T ; U]
  void* gemm;
  std::size_t gemm_bytes;
};

// Called after each panel with the fraction of the reduction's work done; false stops it.
struct reduce_hook {
  bool (*panel_done)(void* context, double fraction) = nullptr;
  void* context = nullptr;
};

#define SVDKIT_BIDIAG_DECLARE                                                                           \
  bool reduce(matrix_view a, double* d, double* e, double* tauq, double* taup, const reduce_work& ws, \
              const kernels::run_options& run, const reduce_hook& hook);
namespace portable {
SVDKIT_BIDIAG_DECLARE
}
#if defined(SVDKIT_BLOCKED_X86_64)
namespace avx2 {
SVDKIT_BIDIAG_DECLARE
}
namespace avx512 {
SVDKIT_BIDIAG_DECLARE
}
#endif
#undef SVDKIT_BIDIAG_DECLARE

// The unblocked reduction (bidiagonalise_unblocked.cpp), one for every path; w: n doubles.
bool reduce_unblocked(matrix_view a, double* d, double* e, double* tauq, double* taup, double* w,
                      const kernels::run_options& run, const reduce_hook& hook);

}  // namespace svdkit::blocked::detail
