// Interim implementation: runs the reference stages over row views built in the
// workspace. Correct and bit-identical by construction, not yet fast.
#include "engine.h"

#include "svdcmp_stages.h"

namespace svdkit::engine {

using core::dmatrix;
using core::dvector;

std::size_t svd_workspace_size(int m, int n, Job job, const Params&) {
  const auto rows = static_cast<std::size_t>(m > 0 ? m : 0) + static_cast<std::size_t>(n > 0 ? n : 0);
  (void)job;
  return rows * sizeof(double*) + static_cast<std::size_t>(n > 0 ? n : 0) * sizeof(double) +
         static_cast<std::size_t>(n > 0 ? n : 0) * static_cast<std::size_t>(n > 0 ? n : 0) *
             sizeof(double);
}

Status svd(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
           std::ptrdiff_t ldv, Job job, int max_passes, void* workspace,
           std::size_t /*workspace_bytes*/, const Params&) {
  if (n <= 0) return Status::ok;
  auto* rows = static_cast<double**>(workspace);
  auto* superdiag = reinterpret_cast<double*>(rows + m + n);
  double* vbuf = superdiag + n;
  if (job == Job::values_only || v == nullptr) {
    v = vbuf;
    ldv = n;
  }
  for (int i = 0; i < m; ++i) rows[i] = a + i * lda;
  for (int i = 0; i < n; ++i) rows[m + i] = v + i * ldv;
  const dmatrix uh{rows, 1, 1};
  const dmatrix vh{rows + m, 1, 1};
  const bool ok = core::detail::decompose(uh, m, n, dvector{w, 1}, vh, dvector{superdiag, 1},
                                          max_passes);
  return ok ? Status::ok : Status::no_convergence;
}

void backsub(const double* u, std::ptrdiff_t ldu, const double* w, const double* v,
             std::ptrdiff_t ldv, int m, int n, const double* b, double* x, double* work) {
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    if (w[j] != 0.0) {
      for (int i = 0; i < m; ++i) s += u[i * ldu + j] * b[i];
      s = s / w[j];
    }
    work[j] = s;
  }
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += v[j * ldv + k] * work[k];
    x[j] = s;
  }
}

}  // namespace svdkit::engine
