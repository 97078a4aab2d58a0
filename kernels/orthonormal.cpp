// Checks of the factors' orthonormality, and the repair of the columns that belong to
// negligible singular values.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "classic.hpp"

namespace svdkit::detail {

namespace {

double at(const double* q, std::ptrdiff_t cols, std::ptrdiff_t r, std::ptrdiff_t c) {
  return q[r * cols + c];
}

// The probe's entries: +-1 from a fixed linear congruential sequence, so that results do
// not depend on anything but the factor.
double probe_sign(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (state >> 63) != 0 ? 1.0 : -1.0;
}

}  // namespace

namespace {

// |Q^T Q - I|_1 <= 30 cols eps, decided from the Gram matrix. With allow_rounding each
// computed entry is first credited with its rounding error bound, rows eps
// sum_r |q_rc q_rj| <= rows eps |q_c| |q_j| (Cauchy-Schwarz, the norms from the Gram
// diagonal), so that a failure is proven; without, the computed measure itself is
// compared, as a test of the factors would.
bool gram_within_limit(const double* q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                       bool allow_rounding, double* scratch) {
  const auto nc = static_cast<std::size_t>(cols);
  std::fill(scratch, scratch + nc * nc + nc, 0.0);
  double* g = scratch;
  double* norm = g + nc * nc;
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    const double* row = q + r * cols;
    for (std::size_t c = 0; c < nc; ++c) {
      const double x = row[c];
      double* gc = g + c * nc;
      for (std::size_t j = c; j < nc; ++j) gc[j] += x * row[j];
    }
  }
  const double limit = 30.0 * static_cast<double>(cols) * DBL_EPSILON;
  const double rounding = allow_rounding ? 1.01 * static_cast<double>(rows + 2) * DBL_EPSILON : 0.0;
  for (std::size_t c = 0; c < nc; ++c) norm[c] = std::sqrt(std::fabs(g[c * nc + c]));
  for (std::size_t c = 0; c < nc; ++c) {
    double sum = 0.0;
    for (std::size_t j = 0; j < nc; ++j) {
      const std::size_t at = c <= j ? c * nc + j : j * nc + c;
      const double excess = std::fabs(g[at] - (c == j ? 1.0 : 0.0)) - rounding * norm[c] * norm[j];
      // NaN fails.
      if (!(excess <= 1.0)) return false;
      if (excess > 0.0) sum += excess;
    }
    if (!(sum <= limit)) return false;
  }
  return true;
}

}  // namespace

std::size_t orthonormal_scratch(std::ptrdiff_t cols) {
  const auto nc = static_cast<std::size_t>(cols);
  return cols <= kGramColumns ? nc * nc + nc : 7 * nc;
}

bool orthonormal(const double* q, std::ptrdiff_t rows, std::ptrdiff_t cols, bool proven,
                 double* scratch) {
  if (cols == 0) return true;
  if (cols <= kGramColumns) return gram_within_limit(q, rows, cols, proven, scratch);
  const auto nc = static_cast<std::size_t>(cols);
  // Per probe p: x_p (+-1), y_p = Q x_p, z_p = Q^T y_p, and a_p = |Q|^T (|y_p| + b), b the
  // row sums of |Q|, which bounds the rounding of z_p. d: the squared column norms.
  std::fill(scratch, scratch + 7 * nc, 0.0);
  double* x0 = scratch;
  double* x1 = x0 + nc;
  double* z0 = x1 + nc;
  double* z1 = z0 + nc;
  double* a0 = z1 + nc;
  double* a1 = a0 + nc;
  double* d = a1 + nc;
  std::uint64_t state = 0x5eed5eed5eed5eedULL;
  for (std::size_t c = 0; c < 2 * nc; ++c) x0[c] = probe_sign(state);
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    const double* row = q + r * cols;
    double y0 = 0.0, y1 = 0.0, b = 0.0;
    for (std::size_t c = 0; c < nc; ++c) {
      y0 += row[c] * x0[c];
      y1 += row[c] * x1[c];
      b += std::fabs(row[c]);
    }
    const double e0 = std::fabs(y0) + b, e1 = std::fabs(y1) + b;
    for (std::size_t c = 0; c < nc; ++c) {
      const double v = row[c];
      z0[c] += v * y0;
      z1[c] += v * y1;
      a0[c] += std::fabs(v) * e0;
      a1[c] += std::fabs(v) * e1;
      d[c] += v * v;
    }
  }
  const double limit = 30.0 * static_cast<double>(cols) * DBL_EPSILON;
  const double rounding = 1.01 * static_cast<double>(rows + cols + 2) * DBL_EPSILON;
  // Written so that NaN fails.
  for (std::size_t c = 0; c < nc; ++c)
    if (!(std::fabs(d[c] - 1.0) <= limit + rounding * d[c])) return false;
  for (std::size_t c = 0; c < 2 * nc; ++c)
    if (!(std::fabs(z0[c] - x0[c]) <= limit + rounding * a0[c])) return false;
  return true;
}

void reorthonormalise(double* q, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* w,
                      double cutoff, double* scratch, std::ptrdiff_t* index) {
  const auto nr = static_cast<std::size_t>(rows);
  // scratch: the column being made (rows), then per row the sum of squares over the
  // columns accepted so far (rows). index: the accepted columns, then those to rebuild.
  std::fill(scratch, scratch + 2 * nr, 0.0);
  double* x = scratch;
  double* covered = scratch + nr;
  std::ptrdiff_t* done = index;
  std::ptrdiff_t ndone = 0;
  std::ptrdiff_t* todo = index + cols;
  std::ptrdiff_t ntodo = 0;
  const auto accept = [&](std::ptrdiff_t c) {
    done[ndone++] = c;
    for (std::ptrdiff_t r = 0; r < rows; ++r) covered[r] += at(q, cols, r, c) * at(q, cols, r, c);
  };
  for (std::ptrdiff_t c = 0; c < cols; ++c)
    if (w[c] > cutoff) accept(c);

  // Two rounds of Gram-Schmidt against the accepted columns: the second removes what the
  // rounding of the first left behind, so the result is orthogonal to working accuracy.
  const auto project_out = [&] {
    for (int round = 0; round < 2; ++round)
      for (std::ptrdiff_t di = 0; di < ndone; ++di) {
        const std::ptrdiff_t d = done[di];
        double s = 0.0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) s += at(q, cols, r, d) * x[r];
        for (std::ptrdiff_t r = 0; r < rows; ++r) x[r] -= s * at(q, cols, r, d);
      }
    double s = 0.0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) s += x[r] * x[r];
    return std::sqrt(s);
  };

  // The columns to rebuild, largest value first: the later ones move more.
  // (insertion sort: stable, and no allocation)
  for (std::ptrdiff_t c = 0; c < cols; ++c) {
    if (w[c] > cutoff) continue;
    std::ptrdiff_t p = ntodo++;
    for (; p > 0 && w[todo[p - 1]] < w[c]; --p) todo[p] = todo[p - 1];
    todo[p] = c;
  }
  for (std::ptrdiff_t ti = 0; ti < ntodo; ++ti) {
    const std::ptrdiff_t c = todo[ti];
    double before = 0.0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
      x[r] = at(q, cols, r, c);
      before += x[r] * x[r];
    }
    double norm = std::isfinite(before) ? project_out() : 0.0;
    // A column that is mostly in the span of the accepted ones (or was not finite) is
    // replaced by the unit vector least covered by them, which keeps at least
    // sqrt((rows - accepted) / rows) of its length after the projection.
    if (!(norm > 0.5 * std::sqrt(before))) {
      std::ptrdiff_t best = 0;
      for (std::ptrdiff_t r = 1; r < rows; ++r)
        if (covered[r] < covered[best]) best = r;
      std::fill(x, x + nr, 0.0);
      x[best] = 1.0;
      norm = project_out();
    }
    for (std::ptrdiff_t r = 0; r < rows; ++r)
      q[r * cols + c] = x[r] / norm;
    accept(c);
  }
}

}  // namespace svdkit::detail
