// The classic Householder QR's reflectors, in a fixed order of operations: the working
// matrices are row-major and contiguous; a reflector is applied to a block of columns row
// by row, so that every column's inner product is accumulated in increasing row order
// while the inner loop runs along a row (no reassociation, so the compiler's vectorisation
// across columns leaves the bits alone). No fused multiply-add.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "classic.hpp"

namespace svdkit::detail {

using idx = std::ptrdiff_t;

namespace {

// x * 2^-e for every x of a column scaled by the power of two of its largest entry.
// Multiplication by a power of two is exact while the product is normal; for exponents
// whose reciprocal power is not representable ldexp does the same exactly.
struct pow2_scale {
  int e;
  double factor;
  explicit pow2_scale(int exponent)
      : e(exponent), factor(exponent >= -1022 && exponent <= 1022 ? std::ldexp(1.0, -exponent) : 0.0) {}
  double operator()(double x) const { return factor != 0.0 ? x * factor : std::ldexp(x, -e); }
};

}  // namespace

// Applies H = I - tau v v^T (v(j) = 1, v(i) = vcol[i * vld] for i > j) from the left to
// rows j .. m-1, columns c0 .. c1-1 of x (row-major, leading dimension xld). acc holds
// c1 - c0 doubles. Order: w_c = x_jc + sum_{i>j} v_i x_ic in increasing i; t_c = tau w_c;
// x_ic -= v_i t_c (x_jc -= t_c).
// x and acc do not overlap, and vcol's entries are never among those written (in place, v
// is a column left of c0), which lets the row loops run as vector operations.
void householder_apply(const double* __restrict vcol, idx vld, double tau, idx j, idx m,
                     double* __restrict x, idx xld, idx c0, idx c1, double* __restrict acc) {
  if (tau == 0.0 || c1 <= c0) return;
  const idx w = c1 - c0;
  double* xj = x + j * xld + c0;
  for (idx c = 0; c < w; ++c) acc[c] = xj[c];
  for (idx i = j + 1; i < m; ++i) {
    const double vi = vcol[i * vld];
    const double* xi = x + i * xld + c0;
    for (idx c = 0; c < w; ++c) acc[c] += vi * xi[c];
  }
  for (idx c = 0; c < w; ++c) acc[c] *= tau;
  for (idx c = 0; c < w; ++c) xj[c] -= acc[c];
  for (idx i = j + 1; i < m; ++i) {
    const double vi = vcol[i * vld];
    double* xi = x + i * xld + c0;
    for (idx c = 0; c < w; ++c) xi[c] -= vi * acc[c];
  }
}

// Householder reduction of a (m x n, contiguous) in place: R in the upper triangle, v_j
// below the diagonal of column j, tau_j in tau. acc holds n doubles.
void householder_factor(double* a, idx m, idx n, double* tau, double* acc) {
  const idx k = std::min(m, n);
  for (idx j = 0; j < k; ++j) {
    double* col = a + j * n + j;  // entry (j, j); entry (i, j) at col[(i - j) * n]
    double amax = 0.0;
    bool tail = false;
    for (idx i = 0; i < m - j; ++i) {
      const double x = col[i * n];
      amax = std::max(amax, std::fabs(x));
      if (i > 0 && x != 0.0) tail = true;
    }
    if (!tail) {  // nothing below the diagonal: H_j = I, r_jj = a_jj
      tau[j] = 0.0;
      continue;
    }
    const pow2_scale scale(std::ilogb(amax));
    double sum = 0.0;
    for (idx i = 0; i < m - j; ++i) {
      const double t = scale(col[i * n]);
      sum += t * t;
    }
    const double norm = std::ldexp(std::sqrt(sum), scale.e);
    const double alpha = col[0];
    // beta = -sign(alpha) |x| (sign of -0 taken as negative, so beta > 0 there), so that
    // alpha - beta never cancels.
    const double beta = std::signbit(alpha) ? norm : -norm;
    tau[j] = (beta - alpha) / beta;
    const double d = alpha - beta;
    for (idx i = 1; i < m - j; ++i) col[i * n] /= d;
    col[0] = beta;
    householder_apply(a + j, n, tau[j], j, m, a, n, j + 1, n, acc);
  }
}

// Q = H_0 ... H_{k-1} [I_k; 0] in place in the first k columns of a (leading dimension
// n >= k), from the reflectors householder_factor() left there. The upper triangle is overwritten.
// Step j applies H_j to columns j+1 .. k-1 (as householder_apply) and replaces column j by
// H_j e_j = e_j - tau_j v_j; column j's entries below the diagonal are rewritten in the
// same pass over the rows as the update, so each step reads the rows once more only.
void householder_form_q(double* __restrict a, idx m, idx n, idx k, const double* tau, double* __restrict acc) {
  for (idx j = k - 1; j >= 0; --j) {
    const double t = tau[j];
    const idx c0 = j + 1, w = k - c0;
    double* aj = a + j * n;
    if (t != 0.0 && w > 0) {
      for (idx c = 0; c < w; ++c) acc[c] = aj[c0 + c];
      for (idx i = j + 1; i < m; ++i) {
        const double vi = a[i * n + j];
        const double* ai = a + i * n + c0;
        for (idx c = 0; c < w; ++c) acc[c] += vi * ai[c];
      }
      for (idx c = 0; c < w; ++c) acc[c] *= t;
      for (idx c = 0; c < w; ++c) aj[c0 + c] -= acc[c];
      for (idx i = j + 1; i < m; ++i) {
        double* ai = a + i * n;
        const double vi = ai[j];
        for (idx c = 0; c < w; ++c) ai[c0 + c] -= vi * acc[c];
        ai[j] = -t * vi;
      }
    } else {
      for (idx i = j + 1; i < m; ++i) a[i * n + j] = -t * a[i * n + j];
    }
    aj[j] = 1.0 - t;
    for (idx i = 0; i < j; ++i) a[i * n + j] = 0.0;
  }
}

}  // namespace svdkit::detail
