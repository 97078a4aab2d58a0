// Checks of the factors' orthonormality, and the repair of the columns that belong to
// negligible singular values.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "internal.hpp"

namespace svdkit::detail {

namespace {

double at(const work_vector& q, std::ptrdiff_t cols, std::ptrdiff_t r, std::ptrdiff_t c) {
  return q[static_cast<std::size_t>(r * cols + c)];
}

// The probe's entries: +-1 from a fixed linear congruential sequence, so that results do
// not depend on anything but the factor.
double probe_sign(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (state >> 63) != 0 ? 1.0 : -1.0;
}

}  // namespace

bool unit_columns(const work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                  work_vector& scratch) {
  const double tolerance = std::sqrt(DBL_EPSILON);
  scratch.assign(static_cast<std::size_t>(cols), 0.0);
  for (std::ptrdiff_t r = 0; r < rows; ++r)
    for (std::ptrdiff_t c = 0; c < cols; ++c) {
      const double x = at(q, cols, r, c);
      scratch[static_cast<std::size_t>(c)] += x * x;
    }
  // Written so that NaN fails.
  return std::all_of(scratch.begin(), scratch.end(),
                     [&](double s) { return std::fabs(s - 1.0) <= tolerance; });
}

namespace {

// |Q^T Q - I|_1 > 30 cols eps, proven: each computed Gram entry is credited with its
// rounding error bound (rows eps sum_r |q_rc q_rj|) before the column sums are formed.
bool gram_within_limit(const work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                       work_vector& scratch) {
  const auto nc = static_cast<std::size_t>(cols);
  scratch.assign(2 * nc * nc, 0.0);
  double* g = scratch.data();
  double* a = scratch.data() + nc * nc;
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    const double* row = q.data() + r * cols;
    for (std::size_t c = 0; c < nc; ++c) {
      const double x = row[c];
      for (std::size_t j = c; j < nc; ++j) {
        g[c * nc + j] += x * row[j];
        a[c * nc + j] += std::fabs(x * row[j]);
      }
    }
  }
  const double limit = 30.0 * static_cast<double>(cols) * DBL_EPSILON;
  const double rounding = 1.01 * static_cast<double>(rows + 1) * DBL_EPSILON;
  for (std::size_t c = 0; c < nc; ++c) {
    double sum = 0.0;
    for (std::size_t j = 0; j < nc; ++j) {
      const std::size_t at = c <= j ? c * nc + j : j * nc + c;
      const double excess = std::fabs(g[at] - (c == j ? 1.0 : 0.0)) - rounding * a[at];
      // NaN fails.
      if (!(excess <= 1.0)) return false;
      if (excess > 0.0) sum += excess;
    }
    if (!(sum <= limit)) return false;
  }
  return true;
}

}  // namespace

bool orthonormal(const work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                 work_vector& scratch) {
  if (cols == 0) return true;
  if (cols <= kGramColumns) return gram_within_limit(q, rows, cols, scratch);
  using L = long double;
  const auto nc = static_cast<std::size_t>(cols);
  // Per probe p: x_p (+-1), y_p = Q x_p, z_p = Q^T y_p, and a_p = |Q|^T (|y_p| + b), b the
  // row sums of |Q|, which bounds the rounding of z_p. d: the squared column norms.
  std::vector<L> x(2 * nc), z(2 * nc, 0.0L), a(2 * nc, 0.0L), d(nc, 0.0L);
  std::uint64_t state = 0x5eed5eed5eed5eedULL;
  for (L& e : x) e = probe_sign(state);
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    L y0 = 0.0L, y1 = 0.0L, b = 0.0L;
    for (std::size_t c = 0; c < nc; ++c) {
      const L v = at(q, cols, r, static_cast<std::ptrdiff_t>(c));
      y0 += v * x[c];
      y1 += v * x[nc + c];
      b += std::fabs(v);
    }
    for (std::size_t c = 0; c < nc; ++c) {
      const L v = at(q, cols, r, static_cast<std::ptrdiff_t>(c));
      z[c] += v * y0;
      z[nc + c] += v * y1;
      a[c] += std::fabs(v) * (std::fabs(y0) + b);
      a[nc + c] += std::fabs(v) * (std::fabs(y1) + b);
      d[c] += v * v;
    }
  }
  const L limit = 30.0L * static_cast<L>(cols) * static_cast<L>(DBL_EPSILON);
  const L rounding = 1.01L * static_cast<L>(rows + cols + 2) * static_cast<L>(LDBL_EPSILON);
  // Written so that NaN fails.
  for (std::size_t c = 0; c < nc; ++c)
    if (!(std::fabs(d[c] - 1.0L) <= limit + rounding * d[c])) return false;
  for (std::size_t c = 0; c < 2 * nc; ++c)
    if (!(std::fabs(z[c] - x[c]) <= limit + rounding * a[c])) return false;
  return true;
}

void reorthonormalise(work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                      const std::vector<double>& w, double cutoff, work_vector& scratch) {
  const auto nr = static_cast<std::size_t>(rows);
  // scratch: the column being made (rows), then per row the sum of squares over the
  // columns accepted so far (rows).
  scratch.assign(2 * nr, 0.0);
  double* x = scratch.data();
  double* covered = scratch.data() + nr;
  std::vector<std::ptrdiff_t> done;
  done.reserve(static_cast<std::size_t>(cols));
  const auto accept = [&](std::ptrdiff_t c) {
    done.push_back(c);
    for (std::ptrdiff_t r = 0; r < rows; ++r) covered[r] += at(q, cols, r, c) * at(q, cols, r, c);
  };
  for (std::ptrdiff_t c = 0; c < cols; ++c)
    if (w[static_cast<std::size_t>(c)] > cutoff) accept(c);

  // Two rounds of Gram-Schmidt against the accepted columns: the second removes what the
  // rounding of the first left behind, so the result is orthogonal to working accuracy.
  const auto project_out = [&] {
    for (int round = 0; round < 2; ++round)
      for (const std::ptrdiff_t d : done) {
        double s = 0.0;
        for (std::ptrdiff_t r = 0; r < rows; ++r) s += at(q, cols, r, d) * x[r];
        for (std::ptrdiff_t r = 0; r < rows; ++r) x[r] -= s * at(q, cols, r, d);
      }
    double s = 0.0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) s += x[r] * x[r];
    return std::sqrt(s);
  };

  // The columns to rebuild, largest value first: the later ones move more.
  std::vector<std::ptrdiff_t> todo;
  for (std::ptrdiff_t c = 0; c < cols; ++c)
    if (!(w[static_cast<std::size_t>(c)] > cutoff)) todo.push_back(c);
  std::stable_sort(todo.begin(), todo.end(), [&](std::ptrdiff_t i, std::ptrdiff_t j) {
    return w[static_cast<std::size_t>(i)] > w[static_cast<std::size_t>(j)];
  });
  for (const std::ptrdiff_t c : todo) {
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
      q[static_cast<std::size_t>(r * cols + c)] = x[r] / norm;
    accept(c);
  }
}

}  // namespace svdkit::detail
