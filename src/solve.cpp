// Minimum-norm least squares, pseudo-inverse, rank and condition number from the
// decomposition: the cutoff, the scaling of B and X, and the engine's back-substitution.
#include <algorithm>
#include <climits>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine.h"
#include "internal.hpp"
#include "svbksb.h"
#include "svdkit/solve.hpp"

namespace svdkit {
namespace detail {
namespace {

double max_of(const std::vector<double>& w) {
  double x = 0.0;
  for (const double v : w) x = std::max(x, v);
  return x;
}

// Back-substitution operands. Both engines compute x = V diag(1/w, 0 where w == 0) U^T b
// with U rows x k, w k entries and a SQUARE right factor V (k x k), x k entries.
//  T = A (tall): U = U_T (m x n), V = V_T (n x n): one call gives x.
//  T = A^T (wide A): A = V_T W U_T^T, so x = U_T diag(1/w) V_T^T b with U = V_T (m x m) and
//  the right factor U_T n x m, not square. Its rows are taken m at a time as square blocks
//  (the last block ending at row n - 1, overlapping the one before): each call yields m
//  entries of x, each formed by exactly the operations of one row of U_T times
//  diag(1/w) V_T^T b — no padding, and memory O(m) beyond the factors.
struct backsub_operands {
  int rows = 0;                  // of U (m)
  int k = 0;                     // singular values
  std::ptrdiff_t right_rows = 0; // rows of the right factor (k, or n for wide A)
  const double* u = nullptr;     // rows x k
  const double* w = nullptr;     // k, after the cutoff
  const double* v = nullptr;     // right_rows x k
};

backsub_operands operands(const tall_svd& d, const std::vector<double>& w_cut) {
  backsub_operands o;
  o.k = static_cast<int>(d.tn);
  o.w = w_cut.data();
  if (!d.transposed) {
    o.rows = static_cast<int>(d.tm);
    o.u = d.u.data();
    o.v = d.v.data();
    o.right_rows = d.tn;
  } else {
    o.rows = static_cast<int>(d.tn);
    o.u = d.v.data();
    o.v = d.u.data();
    o.right_rows = d.tm;
  }
  return o;
}

// x = backsub(b) block by block with the chosen engine; x has right_rows entries, work
// holds 2k doubles.
void backsub_column(const backsub_operands& o, backend engine, double* b, double* x,
                    double* work) {
  const std::ptrdiff_t k = o.k;
  double* block = work + k;
  std::vector<double*> rows;
  for (std::ptrdiff_t start = 0; start < o.right_rows; start += k) {
    const std::ptrdiff_t j0 = std::min(start, o.right_rows - k);
    const double* v = o.v + j0 * k;
    if (engine == backend::reference) {
      rows.resize(static_cast<std::size_t>(o.rows + k));
      for (int i = 0; i < o.rows; ++i)
        rows[static_cast<std::size_t>(i)] = const_cast<double*>(o.u) + i * k;
      for (std::ptrdiff_t i = 0; i < k; ++i)
        rows[static_cast<std::size_t>(o.rows + i)] = const_cast<double*>(v) + i * k;
      core::detail::backsubstitute(
          core::dmatrix{rows.data(), 1, 1}, core::dvector{const_cast<double*>(o.w), 1},
          core::dmatrix{rows.data() + o.rows, 1, 1}, o.rows, o.k, core::dvector{b, 1},
          core::dvector{block, 1}, core::dvector{work, 1});
    } else {
      engine::backsub(o.u, k, o.w, v, k, o.rows, o.k, b, block, work);
    }
    std::copy_n(block, k, x + j0);
  }
}

}  // namespace

bool solve(const tall_svd& d, const_matrix_view b, matrix_view x, const options& opts) {
  const std::ptrdiff_t m = d.m;
  const std::ptrdiff_t n = d.n;
  const std::ptrdiff_t r = b.cols;
  if (r == 0) return true;
  if (d.tn == 0) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
      for (std::ptrdiff_t j = 0; j < r; ++j) x(i, j) = 0.0;
    return true;
  }
  // Cutoff on the scaled values: the comparison is the same as on A's, barring underflow.
  const double threshold = effective_rcond(m, n, opts) * max_of(d.w);
  std::vector<double> w_cut(d.w);
  for (double& v : w_cut)
    if (v <= threshold) v = 0.0;
  const backsub_operands o = operands(d, w_cut);

  // Columns are independent; spread them over threads when the work is large.
  const double flops = static_cast<double>(r) * static_cast<double>(o.k) *
                       (static_cast<double>(o.rows) + static_cast<double>(o.right_rows));
  // As in the engine, the thread count is an upper bound: small solves stay on one thread.
  const int threads = flops > 1e6 ? (opts.threads > 0 ? opts.threads : hardware_threads()) : 1;
  std::atomic<bool> complete{true};
  progress_meter progress(opts, "solve", r);
  parallel_for(r, threads, [&](std::ptrdiff_t j, int) {
    // An allocation failure cannot propagate out of a worker; it is flagged instead.
    try {
      std::vector<double> bj(static_cast<std::size_t>(m));
      std::vector<double> xj(static_cast<std::size_t>(n));
      std::vector<double> work(2 * static_cast<std::size_t>(o.k));
      const_matrix_view col{b.data + j, m, 1, b.ld};
      // Right-hand sides enter linearly: only their largest entry needs the safe range.
      const int top = top_exponent_of(col);
      const int eb = top == INT_MIN || (top >= -kSafeExponent && top <= kSafeExponent)
                         ? 0
                         : top - (kSafeExponent - 1);
      for (std::ptrdiff_t i = 0; i < m; ++i) bj[static_cast<std::size_t>(i)] = eb == 0 ? col(i, 0) : std::ldexp(col(i, 0), -eb);
      backsub_column(o, opts.engine, bj.data(), xj.data(), work.data());
      // A = 2^e A', b = 2^eb b': A+ b = 2^(eb - e) A'+ b'.
      const int shift = eb - d.exponent;
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = xj[static_cast<std::size_t>(i)];
        x(i, j) = shift == 0 ? v : std::ldexp(v, shift);
      }
    } catch (...) {
      complete = false;
    }
    progress.done_one();
  });
  return complete;
}

}  // namespace detail

double effective_rcond(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts) {
  if (opts.rcond) return *opts.rcond;
  return DBL_EPSILON * static_cast<double>(std::max(m, n));
}

namespace {

status check_rhs(const_matrix_view a, const_matrix_view b) {
  if (status s = detail::check_shape(b, "B"); !s) return s;
  if (b.rows != a.rows)
    return detail::make_error(errc::invalid_argument,
                              "B has " + std::to_string(b.rows) + " rows, A has " +
                                  std::to_string(a.rows));
  return detail::check_finite(b, "B");
}

// The tall problem of an existing full decomposition, in the decomposition's own order.
status from_result(const svd_result& s, detail::tall_svd& d) {
  const std::ptrdiff_t k = std::min(s.m, s.n);
  if (s.m < 0 || s.n < 0 || s.k() != k || static_cast<std::ptrdiff_t>(s.scaled_w.size()) != k ||
      static_cast<std::ptrdiff_t>(s.order.size()) != k || s.u.rows() != s.m || s.u.cols() != k ||
      s.v.rows() != s.n || s.v.cols() != k)
    return detail::make_error(errc::invalid_argument,
                              "the decomposition is not a full one of an m x n matrix");
  d.retried = d.rescaled = d.repaired = false;
  d.m = s.m;
  d.n = s.n;
  d.transposed = s.m < s.n;
  d.tm = std::max(s.m, s.n);
  d.tn = k;
  d.exponent = s.scale_exponent;
  d.w.assign(static_cast<std::size_t>(k), 0.0);
  d.u.assign(static_cast<std::size_t>(d.tm * k), 0.0);
  d.v.assign(static_cast<std::size_t>(k * k), 0.0);
  const matrix& ut = d.transposed ? s.v : s.u;  // U of the tall problem, tm x k
  const matrix& vt = d.transposed ? s.u : s.v;  // V of the tall problem, k x k
  std::vector<bool> seen(static_cast<std::size_t>(k), false);
  for (std::ptrdiff_t i = 0; i < k; ++i) {
    const std::ptrdiff_t c = s.order[static_cast<std::size_t>(i)];
    if (c < 0 || c >= k || seen[static_cast<std::size_t>(c)])
      return detail::make_error(errc::invalid_argument, "the decomposition's order is not a permutation");
    seen[static_cast<std::size_t>(c)] = true;
    d.w[static_cast<std::size_t>(c)] = s.scaled_w[static_cast<std::size_t>(i)];
    for (std::ptrdiff_t r = 0; r < d.tm; ++r) d.u[static_cast<std::size_t>(r * k + c)] = ut(r, i);
    for (std::ptrdiff_t r = 0; r < k; ++r) d.v[static_cast<std::size_t>(r * k + c)] = vt(r, i);
  }
  return {};
}

status solve_with(const detail::tall_svd& d, const_matrix_view b, matrix& x, const options& opts) {
  matrix out(d.n, b.cols);
  if (!detail::solve(d, b, out.view(), opts)) throw std::bad_alloc();
  x = std::move(out);
  return {};
}

status lstsq_impl(const_matrix_view a, const_matrix_view b, matrix& x, const options& opts) {
  if (status s = detail::check_shape(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  if (status s = detail::check_shape(b, "B"); !s) return s;
  // A's entries are checked before B's, so the first error reported is A's.
  if (status s = detail::check_finite(a, "A"); !s) return s;
  if (status s = check_rhs(a, b); !s) return s;
  detail::scratch_lease lease;
  detail::tall_svd& d = lease.get();
  if (status s = detail::decompose(a, true, opts, d); !s) return s;
  return solve_with(d, b, x, opts);
}

status lstsq_result_impl(const svd_result& r, const_matrix_view b, matrix& x, const options& opts) {
  if (status s = detail::check_options(opts); !s) return s;
  if (status s = detail::check_shape(b, "B"); !s) return s;
  if (b.rows != r.m)
    return detail::make_error(errc::invalid_argument, "B has " + std::to_string(b.rows) +
                                                          " rows, A has " + std::to_string(r.m));
  if (status s = detail::check_finite(b, "B"); !s) return s;
  detail::scratch_lease lease;
  detail::tall_svd& d = lease.get();
  if (status s = from_result(r, d); !s) return s;
  return solve_with(d, b, x, opts);
}

status pinv_impl(const_matrix_view a, matrix& out, const options& opts) {
  if (status s = detail::check_shape(a, "A"); !s) return s;
  matrix identity(a.rows, a.rows);
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) identity(i, i) = 1.0;
  return lstsq_impl(a, identity, out, opts);
}

std::ptrdiff_t count_above(const std::vector<double>& w, double rcond) {
  double largest = 0.0;
  for (const double v : w) largest = std::max(largest, v);
  const double threshold = rcond * largest;
  std::ptrdiff_t r = 0;
  for (const double v : w)
    if (v > threshold) ++r;
  return r;
}

double ratio(const std::vector<double>& w) {
  if (w.empty()) return 0.0;
  const auto [lo, hi] = std::minmax_element(w.begin(), w.end());
  if (*lo == 0.0) return std::numeric_limits<double>::infinity();
  return *hi / *lo;
}

}  // namespace

matrix lstsq(const_matrix_view a, const_matrix_view b, const options& opts) {
  matrix x;
  throw_if_error(lstsq_impl(a, b, x, opts));
  return x;
}

status lstsq(const_matrix_view a, const_matrix_view b, matrix& x, const options& opts) noexcept {
  return detail::guarded([&] { return lstsq_impl(a, b, x, opts); });
}

matrix lstsq(const svd_result& s, const_matrix_view b, const options& opts) {
  matrix x;
  throw_if_error(lstsq_result_impl(s, b, x, opts));
  return x;
}

status lstsq(const svd_result& s, const_matrix_view b, matrix& x, const options& opts) noexcept {
  return detail::guarded([&] { return lstsq_result_impl(s, b, x, opts); });
}

matrix pinv(const_matrix_view a, const options& opts) {
  matrix x;
  throw_if_error(pinv_impl(a, x, opts));
  return x;
}

status pinv(const_matrix_view a, matrix& out, const options& opts) noexcept {
  return detail::guarded([&] { return pinv_impl(a, out, opts); });
}

std::ptrdiff_t rank(const svd_result& s, const options& opts) {
  return count_above(s.scaled_w, effective_rcond(s.m, s.n, opts));
}

std::ptrdiff_t rank(const_matrix_view a, const options& opts) {
  const svd_result s = svd_values(a, opts);
  return rank(s, opts);
}

status rank(const_matrix_view a, std::ptrdiff_t& out, const options& opts) noexcept {
  return detail::guarded([&]() -> status {
    svd_result s;
    if (status st = svd_values(a, s, opts); !st) return st;
    out = rank(s, opts);
    return {};
  });
}

double cond(const svd_result& s) { return ratio(s.scaled_w); }

double cond(const_matrix_view a, const options& opts) { return cond(svd_values(a, opts)); }

status cond(const_matrix_view a, double& out, const options& opts) noexcept {
  return detail::guarded([&]() -> status {
    svd_result s;
    if (status st = svd_values(a, s, opts); !st) return st;
    out = cond(s);
    return {};
  });
}

double cutoff(const svd_result& s, const options& opts) {
  double largest = 0.0;
  for (const double v : s.scaled_w) largest = std::max(largest, v);
  return std::ldexp(effective_rcond(s.m, s.n, opts) * largest, s.scale_exponent);
}

}  // namespace svdkit
