// One-sided Jacobi decomposition: the last resort of the breakdown path.
//
// Plane rotations of column pairs of T (tm x tn) until every pair is orthogonal to working
// accuracy: T V = U diag(w), V the product of the rotations. Every rotation is orthogonal
// to working accuracy whatever the data it was computed from (c = 1 / sqrt(1 + t^2),
// s = c t), so V stays orthogonal even where the data is subnormal, which is what the
// Householder steps cannot promise. U's columns are T's columns normalised, those of
// values at noise level made orthonormal to the rest.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "classic.hpp"

namespace svdkit::detail {

std::size_t jacobi_scratch(std::ptrdiff_t tm, std::ptrdiff_t tn) {
  const auto m = static_cast<std::size_t>(tm), n = static_cast<std::size_t>(tn);
  return std::max(n * m + n * n, 2 * m);
}

namespace {

// The decomposition with the columns of norm below a floor left out of the rotations: 2^-100
// times the largest norm, or with noise_floor tm eps times it.
bool jacobi_with_floor(double* u, std::ptrdiff_t tm, std::ptrdiff_t tn, double* w, double* v,
                       double* scratch, std::ptrdiff_t* index, bool noise_floor) {
  const auto m = static_cast<std::size_t>(tm);
  const auto n = static_cast<std::size_t>(tn);
  // g: the columns of T as rows (n x m), q: the columns of V as rows (n x n).
  double* g = scratch;
  double* q = g + n * m;
  std::fill(q, q + n * n, 0.0);
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < n; ++c) g[c * m + r] = u[r * n + c];
  for (std::size_t c = 0; c < n; ++c) q[c * n + c] = 1.0;

  const auto dot = [m](const double* x, const double* y) {
    double s = 0.0;
    for (std::size_t r = 0; r < m; ++r) s += x[r] * y[r];
    return s;
  };
  const auto rotate = [](double* x, double* y, std::size_t len, double c, double s) {
    for (std::size_t r = 0; r < len; ++r) {
      const double a = x[r], b = y[r];
      x[r] = c * a - s * b;
      y[r] = s * a + c * b;
    }
  };

  // 1. Sweeps over all pairs until none needs a rotation. The data lies in the safe
  //    range (largest entry below 2^459), so squared norms and dot products are finite.
  constexpr int kMaxSweeps = 60;
  // Columns of norm below the floor are left alone: their values are negligible, and
  // their U columns are completed below.
  double largest = 0.0;
  for (std::size_t c = 0; c < n; ++c) largest = std::max(largest, dot(g + c * m, g + c * m));
  const double noise = static_cast<double>(tm) * DBL_EPSILON;
  const double negligible = noise_floor ? largest * (noise * noise) : std::ldexp(largest, -200);
  bool converged = false;
  for (int sweep = 0; sweep < kMaxSweeps && !converged; ++sweep) {
    converged = true;
    for (std::size_t p = 0; p + 1 < n; ++p)
      for (std::size_t r = p + 1; r < n; ++r) {
        double* gp = g + p * m;
        double* gr = g + r * m;
        const double alpha = dot(gp, gp), beta = dot(gr, gr), gamma = dot(gp, gr);
        if (!(std::min(alpha, beta) >= negligible) || alpha == 0.0 || beta == 0.0) continue;
        if (!(std::fabs(gamma) > DBL_EPSILON * std::sqrt(alpha) * std::sqrt(beta))) continue;
        converged = false;
        // The rotation that makes the pair orthogonal: tan of the smaller angle.
        const double zeta = (beta - alpha) / (2.0 * gamma);
        const double t = std::fabs(zeta) > 1e150
                             ? 1.0 / (2.0 * zeta)
                             : std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = c * t;
        rotate(gp, gr, m, c, s);
        rotate(q + p * n, q + r * n, n, c, s);
      }
  }
  if (!converged) return false;

  // 2. Values are the column norms, U's columns the normalised columns. Those of values
  //    at noise level (w <= eps max(m, n) max(w)) have directions accurate only to
  //    eps max(w) / w: they are made orthonormal to the others, each starting from itself,
  //    which moves each by about that much and A - U diag(w) V^T by about eps max(w).
  double wmax = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    w[c] = std::sqrt(dot(g + c * m, g + c * m));
    wmax = std::max(wmax, w[c]);
  }
  const double cutoff = wmax * DBL_EPSILON * static_cast<double>(tm);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < m; ++r)
      u[r * n + c] = w[c] > 0.0 ? g[c * m + r] / w[c] : 0.0;
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < n; ++r) v[r * n + c] = q[c * n + r];
  reorthonormalise(u, tm, tn, w, cutoff, scratch, index);
  return true;
}

}  // namespace

bool jacobi_svd(double* u, std::ptrdiff_t tm, std::ptrdiff_t tn, double* w, double* v,
                double* scratch, std::ptrdiff_t* index) {
  // First with the floor at 2^-100 of the largest column norm. When those sweeps do not
  // converge (u is then unchanged), once more with the floor at the noise level
  // tm eps of the largest norm, about step 2's cutoff: a column that small is, to
  // working accuracy, rounding error of the large ones, and every rotation of a large
  // pair writes fresh error of its own size into it, so that its pairs with the others
  // never pass the orthogonality test. Left alone, its value is at most the cutoff and
  // its U column is made orthonormal to the rest, as for any value at noise level.
  return jacobi_with_floor(u, tm, tn, w, v, scratch, index, false) ||
         jacobi_with_floor(u, tm, tn, w, v, scratch, index, true);
}

}  // namespace svdkit::detail
