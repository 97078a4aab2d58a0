// The bidiagonal reduction's driver (the workspace, the choice of path) and the products
// with Q and P through the QR kernel's block reflectors.
#include "bidiagonalise.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "bidiag_paths.hpp"
#include "householder_qr.hpp"

namespace svdkit::blocked {

namespace {

using index = std::ptrdiff_t;
constexpr index kNb = bidiag_block;
constexpr index kTb = kernels::qr_block;

constexpr std::size_t round8(std::size_t x) { return (x + 7) / 8 * 8; }
std::size_t ext(index x) { return static_cast<std::size_t>(std::max<index>(x, 0)); }

double* aligned_base(void* workspace) {
  const auto address = reinterpret_cast<std::uintptr_t>(workspace);
  return reinterpret_cast<double*>(address + (64 - address % 64) % 64);
}

// The reduction's workspace in doubles: X, Y, At, z, u, t, W1, W2, then gemm's.
struct reduce_layout {
  std::size_t x, y, at, z, u, t, w1, w2, gemm, gemm_bytes, bytes;
};
reduce_layout layout_reduce(index m, index n, int workers) {
  reduce_layout l{};
  const std::size_t um = ext(m), un = ext(n), nb = static_cast<std::size_t>(kNb);
  std::size_t at = 0;
  l.x = at, at += round8(um * nb);
  l.y = at, at += round8(un * nb);
  l.at = at, at += round8(un * um);
  l.z = at, at += round8(un);
  l.u = at, at += round8(un);
  l.t = at, at += round8(6 * nb);
  l.w1 = at, at += round8(um * 2 * nb);
  l.w2 = at, at += round8(2 * nb * un);
  l.gemm = at;
  l.gemm_bytes = kernels::gemm_workspace_size(m, n, 2 * kNb, workers);
  l.bytes = at * sizeof(double) + l.gemm_bytes + 64;
  return l;
}

// T's blocks of the reflectors stored as the QR kernel stores them (qr: M x k, reflector c
// below the diagonal of column c) with their tau, and the product with Q.
struct apply_layout {
  std::size_t t, v, g, gemm, gemm_bytes, apply, apply_bytes, bytes;
};
apply_layout layout_apply(index rows, index k, index p, int workers) {
  apply_layout l{};
  const std::size_t tb = static_cast<std::size_t>(kTb);
  std::size_t at = 0;
  l.t = at, at += round8(tb * ext(k));
  l.v = at, at += round8(ext(rows) * tb);
  l.g = at, at += round8(tb * tb);
  l.gemm = at;
  l.gemm_bytes = kernels::gemm_workspace_size(kTb, kTb, std::max<index>(rows, 1), workers);
  l.apply = l.gemm * sizeof(double) + (l.gemm_bytes + 63) / 64 * 64;
  l.apply_bytes = kernels::qr_apply_workspace_size(rows, k, p, workers);
  l.bytes = l.apply + l.apply_bytes + 64;
  return l;
}

// C = Q C, Q = Q_0 Q_1 ... from the reflectors of qr (rows x k) and tau; block_done after
// each block (as apply_q's contract). false when it stopped.
bool apply_reflectors(const_matrix_view qr, const double* tau, matrix_view c, void* workspace,
                      std::size_t workspace_bytes, const kernels::run_options& run,
                      bool (*block_done)(void*, double), void* context) {
  const index rows = qr.rows(), k = qr.cols();
  if (k == 0 || c.cols() == 0) return true;
  const apply_layout l = layout_apply(rows, k, c.cols(), run.exec.workers);
  if (workspace == nullptr || workspace_bytes < l.bytes) throw std::invalid_argument("blocked: workspace too small");
  double* const base = aligned_base(workspace);
  const matrix_view t = row_major(base + l.t, kTb, k);
  for (index j0 = 0; j0 < k; j0 += kTb) {
    const index w = std::min(kTb, k - j0), mp = rows - j0;
    const matrix_view v = row_major(base + l.v, mp, w);
    for (index i = 0; i < mp; ++i)
      for (index q = 0; q < w; ++q) v(i, q) = i > q ? qr(j0 + i, j0 + q) : (i == q ? 1.0 : 0.0);
    const matrix_view g = row_major(base + l.g, w, w);
    kernels::gemm(kernels::update::assign, kernels::transposed(const_matrix_view(v)), v, g, base + l.gemm,
                  l.gemm_bytes, run);
    for (index q = 0; q < w; ++q) {
      for (index r = 0; r < q; ++r) {
        double s = 0.0;
        for (index h = r; h < q; ++h) s = std::fma(t(r, j0 + h), g(h, q), s);
        t(r, j0 + q) = -tau[j0 + q] * s;
      }
      t(q, j0 + q) = tau[j0 + q];
      for (index r = q + 1; r < kTb; ++r) t(r, j0 + q) = 0.0;
    }
  }
  auto* const apply = reinterpret_cast<std::byte*>(base) + l.apply;
  // Q C = Q_0 (Q_1 (... (Q_last C))): the blocks last to first, each as qr_apply applies it
  // within the whole (the same V, T_b and products on C's rows j0..), one call per block so
  // that the caller may stop between them. The work of block b is (rows - j0) rows of C.
  double all = 0.0, done = 0.0;
  for (index j0 = 0; j0 < k; j0 += kTb) all += static_cast<double>(std::min(kTb, k - j0) * (rows - j0));
  for (index j0 = (k - 1) / kTb * kTb; j0 >= 0; j0 -= kTb) {
    const index w = std::min(kTb, k - j0);
    const const_matrix_view block(&qr(j0, j0), {rows - j0, w}, {qr.stride(0), qr.stride(1)});
    const const_matrix_view tb(&t(0, j0), {kTb, w}, {t.stride(0), t.stride(1)});
    const matrix_view cb(&c(j0, 0), {rows - j0, c.cols()}, {c.stride(0), c.stride(1)});
    kernels::qr_apply(false, block, tb, cb, apply, l.apply_bytes, run);
    done += static_cast<double>(w * (rows - j0));
    if (block_done != nullptr && !block_done(context, j0 == 0 ? 1.0 : done / all)) return false;
  }
  return true;
}

}  // namespace

std::size_t bidiagonalise_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept {
  return layout_reduce(m, n, workers).bytes;
}

bool bidiagonalise(matrix_view a, double* d, double* e, double* tauq, double* taup, void* workspace,
                   std::size_t workspace_bytes, const kernels::run_options& run, bool (*panel_done)(void*, double),
                   void* context) {
  const index m = a.rows(), n = a.cols();
  if (m < n) throw std::invalid_argument("bidiagonalise: m < n");
  if (n == 0) return true;
  const reduce_layout l = layout_reduce(m, n, run.exec.workers);
  if (workspace == nullptr || workspace_bytes < l.bytes) throw std::invalid_argument("bidiagonalise: workspace too small");
  double* const base = aligned_base(workspace);
  const detail::reduce_work ws{base + l.x, base + l.y, base + l.at, base + l.z, base + l.u,
                               base + l.t, base + l.w1, base + l.w2, base + l.gemm, l.gemm_bytes};
  const detail::reduce_hook hook{panel_done, context};
  if (n < bidiag_crossover) return detail::reduce_unblocked(a, d, e, tauq, taup, base + l.z, run, hook);
  switch (kernels::isa_selected(run.path)) {
#if defined(SVDKIT_BLOCKED_X86_64)
    case kernels::isa::avx512:
      return detail::avx512::reduce(a, d, e, tauq, taup, ws, run, hook);
    case kernels::isa::avx2:
      return detail::avx2::reduce(a, d, e, tauq, taup, ws, run, hook);
#endif
    default:
      return detail::portable::reduce(a, d, e, tauq, taup, ws, run, hook);
  }
}

std::size_t apply_q_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p, int workers) noexcept {
  return layout_apply(m, n, p, workers).bytes;
}

bool apply_q(const_matrix_view a, const double* tauq, matrix_view c, void* workspace, std::size_t workspace_bytes,
             const kernels::run_options& run, bool (*block_done)(void*, double), void* context) {
  if (c.rows() != a.rows() || a.rows() < a.cols()) throw std::invalid_argument("apply_q: extents do not match");
  return apply_reflectors(a, tauq, c, workspace, workspace_bytes, run, block_done, context);
}

std::size_t apply_p_workspace_size(std::ptrdiff_t n, std::ptrdiff_t p, int workers) noexcept {
  return layout_apply(n - 1, n - 1, p, workers).bytes;
}

bool apply_p(const_matrix_view a, const double* taup, matrix_view c, void* workspace, std::size_t workspace_bytes,
             const kernels::run_options& run, bool (*block_done)(void*, double), void* context) {
  const index n = a.cols();
  if (c.rows() != n || a.rows() < n) throw std::invalid_argument("apply_p: extents do not match");
  if (n <= 1 || c.cols() == 0) return true;
  // Reflector j acts on rows j+1..n-1: the QR storage (n-1) x (n-1) whose column j holds
  // A(j, j+2:n) below its diagonal, applied to C's rows 1..n-1.
  const const_matrix_view qr(&a(0, 1), {n - 1, n - 1}, {a.stride(1), a.stride(0)});
  const matrix_view below(&c(1, 0), {n - 1, c.cols()}, {c.stride(0), c.stride(1)});
  return apply_reflectors(qr, taup, below, workspace, workspace_bytes, run, block_done, context);
}

}  // namespace svdkit::blocked
