// The blocked SVD's driver: the QR or direct path, the stages in the order of svd.hpp, the
// workspace carved once.
#include "svd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "bidiagonal_svd.hpp"
#include "bidiagonalise.hpp"
#include "householder_qr.hpp"
#include "tall_qr.hpp"

namespace svdkit::blocked {

namespace {

using index = std::ptrdiff_t;

constexpr std::size_t round64(std::size_t bytes) { return (bytes + 63) / 64 * 64; }
std::size_t doubles(index count) { return round64(static_cast<std::size_t>(std::max<index>(count, 0)) * sizeof(double)); }

// Byte offsets from the 64-byte aligned start: d, e, tauq, taup (n each), T of the QR (or
// the tiled QR's factors) and R (QR path), U's buffer (m x n with vectors; n x n, U_R, on
// the tiled path, whose U is written straight into u), then the region every stage's own
// workspace shares in turn.
struct layout {
  std::size_t d, e, tauq, taup, perm, t, r, ubuf, shared, shared_bytes, bytes;
};

layout layout_of(index m, index n, bool vectors, int workers) {
  layout l{};
  const bool qr = qr_first(m, n);
  const bool tall = qr && kernels::tall_qr_applies(m, n);
  const index nw = qr ? n : m;  // rows of the matrix reduced
  std::size_t at = 0;
  l.d = at, at += doubles(n);
  l.e = at, at += doubles(n);
  l.tauq = at, at += doubles(n);
  l.taup = at, at += doubles(n);
  l.perm = at, at += round64(static_cast<std::size_t>(n) * sizeof(index));
  l.t = at, at += tall ? round64(kernels::tall_qr_factors_size(m, n)) : (qr ? doubles(kernels::qr_block * n) : 0);
  l.r = at, at += qr ? doubles(n * n) : 0;
  l.ubuf = at, at += vectors ? doubles(tall ? n * n : m * n) : 0;
  l.shared = at;
  std::size_t s = bidiagonalise_workspace_size(nw, n, workers);
  s = std::max(s, bidiagonal_svd_workspace_size(n, vectors, workers));
  if (tall) s = std::max(s, kernels::tall_qr_workspace_size(m, n, workers));
  else if (qr) s = std::max(s, kernels::qr_factor_workspace_size(m, n, workers));
  if (vectors) {
    s = std::max(s, apply_q_workspace_size(nw, n, n, workers));
    s = std::max(s, apply_p_workspace_size(n, n, workers));
    if (qr && !tall) s = std::max(s, kernels::qr_apply_workspace_size(m, n, n, workers));
  }
  l.shared_bytes = s;
  l.bytes = at + s + 64;
  return l;
}

// The caller's hook; stopped records a false answer, so that a stop inside the bidiagonal
// SVD is told from its iteration limit.
struct reporter {
  const svd_progress& p;
  bool stopped = false;
  bool operator()(int stage, double fraction) {
    if (p.report == nullptr || p.report(p.context, stage, fraction)) return true;
    stopped = true;
    return false;
  }
};

// The 2-norm of column c of a by the scaled recipe: 2^e sqrt(sum (a(i, c) 2^-e)^2), the sum
// one fma chain over i ascending, e the exponent of max |a(i, c)| (at least -1021).
double column_norm(const_matrix_view a, index c) {
  double tmax = 0.0;
  for (index i = 0; i < a.rows(); ++i) {
    const double x = std::fabs(a(i, c));
    if (!(x <= tmax)) tmax = x;
  }
  if (tmax == 0.0) return 0.0;
  int e = 0;
  if (std::isfinite(tmax)) std::frexp(tmax, &e);
  if (e < -1021) e = -1021;
  const double down = std::ldexp(1.0, -e);
  double ss = 0.0;
  for (index i = 0; i < a.rows(); ++i) {
    const double y = a(i, c) * down;
    ss = std::fma(y, y, ss);
  }
  return std::ldexp(std::sqrt(ss), e);
}

// perm: the columns in order of decreasing norm, ties (and NaN) kept in index order; then
// a's columns permuted in place, column k becoming the old column perm[k]. key: n doubles.
void order_columns(matrix_view a, index* perm, double* key) {
  const index n = a.cols();
  for (index c = 0; c < n; ++c) key[c] = column_norm(a, c);
  for (index c = 0; c < n; ++c) {
    index k = c;
    for (; k > 0 && key[c] > key[perm[k - 1]]; --k) perm[k] = perm[k - 1];
    perm[k] = c;
  }
  for (index i = 0; i < a.rows(); ++i) {
    for (index k = 0; k < n; ++k) key[k] = a(i, perm[k]);
    for (index k = 0; k < n; ++k) a(i, k) = key[k];
  }
}

// V(perm[k], :) = W(k, :) in place, W = v on entry, by swaps along perm's cycles (perm is
// used as the visited marks and restored).
void unpermute_rows(matrix_view v, index* perm) {
  const index n = v.rows();
  for (index k0 = 0; k0 < n; ++k0) {
    if (perm[k0] < 0) continue;
    for (index j = perm[k0]; j != k0;) {
      for (index c = 0; c < v.cols(); ++c) std::swap(v(k0, c), v(j, c));
      const index next = perm[j];
      perm[j] = -1 - next;
      j = next;
    }
    perm[k0] = -1 - perm[k0];
  }
  for (index k = 0; k < n; ++k) perm[k] = -1 - perm[k];
}

bool panel_done(void* context, double fraction) {
  return (*static_cast<reporter*>(context))(stage_bidiagonalisation, fraction);
}

bool merge_done(void* context, double fraction) {
  return (*static_cast<reporter*>(context))(stage_diagonalisation, fraction);
}

// A back-transformation's share [lo, lo + span) of its stage.
struct stage_part {
  reporter* r;
  double lo, span;
};
bool block_done(void* context, double fraction) {
  const stage_part& part = *static_cast<const stage_part*>(context);
  return (*part.r)(stage_back_transformation, part.lo + part.span * fraction);
}

}  // namespace

std::size_t svd_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, bool vectors, int workers) noexcept {
  return layout_of(m, n, vectors, workers).bytes;
}

outcome svd(matrix_view a, double* s, matrix_view u, matrix_view v, int max_passes, void* workspace,
            std::size_t workspace_bytes, const kernels::run_options& run, const svd_progress& progress) {
  const index m = a.rows(), n = a.cols();
  const bool vectors = !u.empty() || !v.empty();
  if (m < n) throw std::invalid_argument("blocked svd: m < n");
  if (vectors && (u.rows() != m || u.cols() != n || v.rows() != n || v.cols() != n))
    throw std::invalid_argument("blocked svd: U must be m x n and V n x n");
  if (n == 0) return outcome::ok;
  const layout l = layout_of(m, n, vectors, run.exec.workers);
  if (workspace == nullptr || workspace_bytes < l.bytes) throw std::invalid_argument("blocked svd: workspace too small");
  const auto address = reinterpret_cast<std::uintptr_t>(workspace);
  std::byte* const base = static_cast<std::byte*>(workspace) + (64 - address % 64) % 64;
  const auto at = [base](std::size_t offset) { return reinterpret_cast<double*>(base + offset); };
  double* const d = at(l.d);
  double* const e = at(l.e);
  double* const tauq = at(l.tauq);
  double* const taup = at(l.taup);
  index* const perm = reinterpret_cast<index*>(base + l.perm);
  void* const shared = base + l.shared;
  const std::size_t shared_bytes = l.shared_bytes;
  reporter report{progress};

  // The matrix reduced: R of the QR path (n x n, row-major), or A itself.
  const bool qr = qr_first(m, n);
  const bool tall = qr && kernels::tall_qr_applies(m, n);
  const matrix_view t = row_major(at(l.t), qr && !tall ? kernels::qr_block : 0, qr && !tall ? n : 0);
  const std::size_t tall_bytes = tall ? kernels::tall_qr_factors_size(m, n) : 0;
  matrix_view w = a;
  if (qr) {
    if (!report(stage_qr, 0.0)) return outcome::cancelled;
    w = row_major(at(l.r), n, n);
    if (tall) {
      kernels::tall_qr_factor(a, w, at(l.t), tall_bytes, shared, shared_bytes, run);
    } else {
      kernels::qr_factor(a, t, shared, shared_bytes, run);
      for (index i = 0; i < n; ++i)
        for (index j = 0; j < n; ++j) w(i, j) = j >= i ? a(i, j) : 0.0;
    }
    if (!report(stage_qr, 1.0)) return outcome::cancelled;
  }
  order_columns(w, perm, d);
  if (!report(stage_bidiagonalisation, 0.0)) return outcome::cancelled;
  if (!bidiagonalise(w, d, e, tauq, taup, shared, shared_bytes, run, &panel_done,
                     &report))
    return outcome::cancelled;

  if (!report(stage_diagonalisation, 0.0)) return outcome::cancelled;
  // U_B into the top n rows of U's buffer.
  const matrix_view ubuf = vectors ? row_major(at(l.ubuf), m, n) : matrix_view{};
  const matrix_view ub = vectors ? row_major(at(l.ubuf), n, n) : matrix_view{};
  const matrix_view vb = vectors ? v : matrix_view{};
  if (!bidiagonal_svd(n, d, e, s, ub, vb, max_passes, shared, shared_bytes, run, &merge_done, &report))
    return report.stopped ? outcome::cancelled : outcome::no_convergence;
  if (!report(stage_diagonalisation, 1.0)) return outcome::cancelled;
  if (!vectors) return outcome::ok;

  if (!report(stage_back_transformation, 0.0)) return outcome::cancelled;
  if (tall) {
    apply_q(w, tauq, ub, shared, shared_bytes, run);  // U_R = Q_B U_B
    apply_p(w, taup, v, shared, shared_bytes, run);
    unpermute_rows(v, perm);
    kernels::tall_qr_apply(a, at(l.t), tall_bytes, ub, u, shared, shared_bytes, run);
    if (!report(stage_back_transformation, 1.0)) return outcome::cancelled;
    return outcome::ok;
  }
  for (index i = n; i < m; ++i)
    for (index j = 0; j < n; ++j) ubuf(i, j) = 0.0;
  // Report points after each block of reflectors; the stage's fraction splits by the
  // products' multiply-adds: Q_B's (m_W - n/2) n^2 (m_W the rows of W), P's n^3 / 2, and on
  // the QR path Q_A's (m - n/2) n^2.
  const double dn = static_cast<double>(n), dm = static_cast<double>(m);
  const double wq = (static_cast<double>(w.rows()) - dn / 2) * dn * dn, wp = dn * dn * dn / 2,
               wa = qr ? (dm - dn / 2) * dn * dn : 0.0, wall = wq + wp + wa;
  stage_part part_q{&report, 0.0, wq / wall}, part_p{&report, (wq + wa) / wall, wp / wall};
  if (qr) {
    // U_R = Q_B U_B
    if (!apply_q(w, tauq, ub, shared, shared_bytes, run, &block_done, &part_q)) return outcome::cancelled;
    kernels::qr_apply(false, a, t, ubuf, shared, shared_bytes, run);
    if (!report(stage_back_transformation, (wq + wa) / wall)) return outcome::cancelled;
  } else {
    if (!apply_q(w, tauq, ubuf, shared, shared_bytes, run, &block_done, &part_q)) return outcome::cancelled;
  }
  if (!apply_p(w, taup, v, shared, shared_bytes, run, &block_done, &part_p)) return outcome::cancelled;
  unpermute_rows(v, perm);
  for (index i = 0; i < m; ++i)
    for (index j = 0; j < n; ++j) u(i, j) = ubuf(i, j);
  if (!report(stage_back_transformation, 1.0)) return outcome::cancelled;
  return outcome::ok;
}

}  // namespace svdkit::blocked
