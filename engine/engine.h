// The fast engine: the reference decomposition and back-substitution restructured for
// row-major storage, cache, SIMD and threads, producing exactly the same bits as the
// reference for every m, n and input on plain IEEE double arithmetic (x86-64, or i386
// with -msse2 -mfpmath=sse; not under x87 extended precision).
//
// Storage is caller-owned: the routines write into the caller's arrays and a caller-given
// workspace and never allocate. Results never depend on the thread count.
#pragma once

#include <cstddef>

namespace svdkit::engine {

// Tuning constants; defaults are stated in engine.cpp and never change results.
struct Params {
  int threads = 0;  // 0: one thread for small problems, the machine's cores for large ones
};

enum class Job { values_only, full };

enum class Status { ok, no_convergence };

// Bytes of workspace that svd() needs for an m x n problem.
std::size_t svd_workspace_size(int m, int n, Job job, const Params& params = {});

// Decomposes the m x n row-major matrix in a (leading dimension lda >= n) exactly as the
// reference does: on return (Job::full) a holds U (m x n), w[0..n-1] the singular values
// in the reference's unsorted order, v (n x n, leading dimension ldv >= n) V itself.
// Job::values_only leaves a and v unspecified (v may be null) and gives the same w bits.
// Any m >= 0, n >= 0. Returns no_convergence, with a, w, v unspecified, when a value is
// still not finished on pass max_passes (the reference's limit is 30).
Status svd(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
           std::ptrdiff_t ldv, Job job, int max_passes, void* workspace,
           std::size_t workspace_bytes, const Params& params = {});

// x = V diag(1/w, 0 where w == 0) U^T b, with the reference back-substitution's bits:
// u is m x n (ldu), v is n x n (ldv), b has m entries, x has n; work holds n doubles.
void backsub(const double* u, std::ptrdiff_t ldu, const double* w, const double* v,
             std::ptrdiff_t ldv, int m, int n, const double* b, double* x, double* work);

}  // namespace svdkit::engine
