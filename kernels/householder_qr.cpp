// The blocked QR's driver: panels, T blocks and the block updates through gemm().
#include "householder_qr.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "qr_paths.hpp"

namespace svdkit::kernels {

namespace {

using index = std::ptrdiff_t;
constexpr index kNb = qr_block;

template <class T>
basic_matrix_view<T> sub(basic_matrix_view<T> v, index i0, index j0, index rows, index cols) {
  const bool empty = rows == 0 || cols == 0;
  return basic_matrix_view<T>(empty ? v.data_handle() : &v(i0, j0), {rows, cols}, {v.stride(0), v.stride(1)});
}

constexpr std::size_t round8(std::size_t x) { return (x + 7) / 8 * 8; }

// The workspace: V (rows x kNb), G (kNb x kNb), tau and the panel's work vector (kNb
// each), W and W2 (kNb x cols each) and gemm's workspace, each 64-byte aligned.
struct Layout {
  std::size_t v, g, tau, work, w1, w2, gemm, gemm_bytes, bytes;
};

Layout layout(index rows, index cols, int workers) {
  Layout l{};
  const auto r = static_cast<std::size_t>(std::max<index>(rows, 0));
  const auto c = static_cast<std::size_t>(std::max<index>(cols, 0));
  const auto nb = static_cast<std::size_t>(kNb);
  std::size_t at = 0;
  l.v = at, at += round8(r * nb);
  l.g = at, at += round8(nb * nb);
  l.tau = at, at += round8(nb);
  l.work = at, at += round8(nb);
  l.w1 = at, at += round8(nb * c);
  l.w2 = at, at += round8(nb * c);
  l.gemm = at;
  const index big = std::max(rows, kNb);
  l.gemm_bytes = gemm_workspace_size(big, std::max(cols, kNb), big, workers);
  l.bytes = at * sizeof(double) + l.gemm_bytes + 64;
  return l;
}

struct Work {
  double *v, *g, *tau, *work, *w1, *w2;
  void* gemm;
  std::size_t gemm_bytes;
};

Work carve(const Layout& l, void* workspace, std::size_t bytes) {
  if (workspace == nullptr || bytes < l.bytes) throw std::invalid_argument("qr: workspace too small");
  const auto address = reinterpret_cast<std::uintptr_t>(workspace);
  double* const base = reinterpret_cast<double*>(address + (64 - address % 64) % 64);
  return {base + l.v, base + l.g, base + l.tau, base + l.work, base + l.w1, base + l.w2, base + l.gemm,
          l.gemm_bytes};
}

void factor_panel(isa path, double* p, index mp, index w, double* tau, double* work) {
  switch (isa_selected(path)) {
#if defined(SVDKIT_KERNELS_X86_64)
    case isa::avx512:
      detail::avx512::factor_panel(p, mp, w, tau, work);
      return;
    case isa::avx2:
      detail::avx2::factor_panel(p, mp, w, tau, work);
      return;
#endif
    default:
      detail::portable::factor_panel(p, mp, w, tau, work);
  }
}

// C (mp x p) = Q_b^T C (transpose) or Q_b C, Q_b = I - V T V^T, V mp x w row-major.
void apply_block(bool transpose, const_matrix_view v, const_matrix_view t, matrix_view c, const Work& ws,
                 const run_options& options) {
  const index w = v.cols(), p = c.cols();
  if (p == 0 || c.rows() == 0) return;
  const matrix_view w1 = row_major(ws.w1, w, p), w2 = row_major(ws.w2, w, p);
  gemm(update::assign, transposed(v), c, w1, ws.gemm, ws.gemm_bytes, options);
  gemm(update::assign, transpose ? transposed(t) : t, w1, w2, ws.gemm, ws.gemm_bytes, options);
  gemm(update::subtract, v, w2, c, ws.gemm, ws.gemm_bytes, options);
}

// Block b's V (mp x w, unit lower trapezoidal) from the reflectors stored in qr.
matrix_view load_v(const_matrix_view qr, index j0, index w, double* buffer) {
  const index mp = qr.rows() - j0;
  const matrix_view v = row_major(buffer, mp, w);
  for (index i = 0; i < mp; ++i)
    for (index c = 0; c < w; ++c) v(i, c) = i > c ? qr(j0 + i, j0 + c) : (i == c ? 1.0 : 0.0);
  return v;
}

void check_t(const_matrix_view qr, const_matrix_view t) {
  if (t.rows() != kNb || t.cols() != std::min(qr.rows(), qr.cols()))
    throw std::invalid_argument("qr: T must be qr_block x min(m, n)");
}

}  // namespace

std::size_t qr_factor_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept {
  return layout(m, n, workers).bytes;
}

void qr_factor(matrix_view a, matrix_view t, void* workspace, std::size_t workspace_bytes,
               const run_options& options) {
  const index m = a.rows(), n = a.cols(), k = std::min(m, n);
  check_t(a, t);
  if (k == 0) return;
  const Work ws = carve(layout(m, n, options.exec.workers), workspace, workspace_bytes);
  for (index j0 = 0; j0 < k; j0 += kNb) {
    const index w = std::min(kNb, k - j0), mp = m - j0;
    const matrix_view p = row_major(ws.v, mp, w);
    for (index i = 0; i < mp; ++i)
      for (index c = 0; c < w; ++c) p(i, c) = a(j0 + i, j0 + c);
    factor_panel(options.path, ws.v, mp, w, ws.tau, ws.work);
    for (index i = 0; i < mp; ++i)
      for (index c = 0; c < w; ++c) a(j0 + i, j0 + c) = p(i, c);
    for (index i = 0; i < w; ++i)  // p becomes V
      for (index c = i; c < w; ++c) p(i, c) = i == c ? 1.0 : 0.0;
    // T_b from G = V^T V.
    const matrix_view g = row_major(ws.g, w, w);
    gemm(update::assign, transposed(const_matrix_view(p)), p, g, ws.gemm, ws.gemm_bytes, options);
    const matrix_view tb = sub(t, 0, j0, kNb, w);
    for (index c = 0; c < w; ++c) {
      for (index r = 0; r < c; ++r) {
        double s = 0.0;
        for (index q = r; q < c; ++q) s = std::fma(tb(r, q), g(q, c), s);
        tb(r, c) = -ws.tau[c] * s;
      }
      tb(c, c) = ws.tau[c];
      for (index r = c + 1; r < kNb; ++r) tb(r, c) = 0.0;
    }
    if (j0 + w < n)
      apply_block(true, p, sub(tb, 0, 0, w, w), sub(a, j0, j0 + w, mp, n - j0 - w), ws, options);
  }
}

std::size_t qr_apply_workspace_size(std::ptrdiff_t m, std::ptrdiff_t /*n*/, std::ptrdiff_t p,
                                    int workers) noexcept {
  return layout(m, p, workers).bytes;
}

void qr_apply(bool transpose, const_matrix_view qr, const_matrix_view t, matrix_view c, void* workspace,
              std::size_t workspace_bytes, const run_options& options) {
  const index m = qr.rows(), k = std::min(m, qr.cols()), p = c.cols();
  check_t(qr, t);
  if (c.rows() != m) throw std::invalid_argument("qr_apply: C must have as many rows as the factored matrix");
  if (k == 0 || p == 0) return;
  const Work ws = carve(layout(m, p, options.exec.workers), workspace, workspace_bytes);
  const index blocks = (k + kNb - 1) / kNb;
  for (index s = 0; s < blocks; ++s) {
    const index b = transpose ? s : blocks - 1 - s;
    const index j0 = b * kNb, w = std::min(kNb, k - j0);
    const matrix_view v = load_v(qr, j0, w, ws.v);
    apply_block(transpose, v, sub(t, 0, j0, w, w), sub(c, j0, 0, m - j0, p), ws, options);
  }
}

std::size_t qr_thin_q_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept {
  return layout(m, std::min(m, n), workers).bytes;
}

void qr_thin_q(const_matrix_view qr, const_matrix_view t, matrix_view q, void* workspace,
               std::size_t workspace_bytes, const run_options& options) {
  const index m = qr.rows(), k = std::min(m, qr.cols());
  check_t(qr, t);
  if (q.rows() != m || q.cols() != k) throw std::invalid_argument("qr_thin_q: Q must be m x min(m, n)");
  if (k == 0) return;
  const Work ws = carve(layout(m, k, options.exec.workers), workspace, workspace_bytes);
  for (index i = 0; i < m; ++i)
    for (index j = 0; j < k; ++j) q(i, j) = i == j ? 1.0 : 0.0;
  for (index b = (k + kNb - 1) / kNb - 1; b >= 0; --b) {
    const index j0 = b * kNb, w = std::min(kNb, k - j0);
    const matrix_view v = load_v(qr, j0, w, ws.v);
    apply_block(false, v, sub(t, 0, j0, w, w), sub(q, j0, j0, m - j0, k - j0), ws, options);
  }
}

}  // namespace svdkit::kernels
