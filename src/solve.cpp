// Minimum-norm least squares, pseudo-inverse, rank and condition number from the
// decomposition: the cutoff, the scaling of B and X, and the engine's back-substitution.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "engine.h"
#include "internal.hpp"
#include "svbksb.h"
#include "svdkit/solve.hpp"

namespace svdkit {
namespace detail {
namespace {

// Back-substitution operands. Both engines compute x = V diag(1/w, 0 where w == 0) U^T b
// with U rows x k, w k entries and a SQUARE right factor V (k x k), x k entries.
//  T = A (tall): U = U_T (m x n), V = V_T (n x n): one call gives x.
//  T = A^T (wide A): A = V_T W U_T^T, so x = U_T diag(1/w) V_T^T b with U = V_T (m x m) and
//  the right factor U_T n x m, not square. Its rows are taken m at a time as square blocks
//  (the last block ending at row n - 1, overlapping the one before): each call yields m
//  entries of x, each formed by exactly the operations of one row of U_T times
//  diag(1/w) V_T^T b — no padding, and memory O(m) beyond the factors.
struct backsub_operands {
  int rows = 0;                   // of U (m)
  int k = 0;                      // singular values
  std::ptrdiff_t right_rows = 0;  // rows of the right factor (k, or n for wide A)
  const double* u = nullptr;      // rows x k
  std::ptrdiff_t ldu = 0;
  const double* w = nullptr;      // k, after the cutoff
  const double* v = nullptr;      // right_rows x k
  std::ptrdiff_t ldv = 0;
};

backsub_operands operands(const tall_factors& f, const double* w_cut) {
  backsub_operands o;
  o.k = static_cast<int>(f.k);
  o.w = w_cut;
  if (!f.transposed) {
    o.rows = static_cast<int>(f.m);
    o.u = f.u;
    o.ldu = f.ldu;
    o.v = f.v;
    o.ldv = f.ldv;
    o.right_rows = f.k;
  } else {
    o.rows = static_cast<int>(f.k);
    o.u = f.v;
    o.ldu = f.ldv;
    o.v = f.u;
    o.ldv = f.ldu;
    o.right_rows = f.n;
  }
  return o;
}

// One thread's buffers for solving a column: b (m), x (n), work (2k), and the reference
// back-substitution's row handles (m + k).
struct column_buffers {
  double* b;
  double* x;
  double* work;
  double** rows;
};
std::size_t column_doubles(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k) {
  return static_cast<std::size_t>(m + n + 2 * k) + static_cast<std::size_t>(m + k) * sizeof(double*) / sizeof(double) + 1;
}
column_buffers carve(double* p, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k) {
  column_buffers c;
  c.b = p;
  c.x = c.b + m;
  c.work = c.x + n;
  c.rows = reinterpret_cast<double**>(c.work + 2 * k);
  return c;
}

// x = backsub(b) block by block with the chosen engine; x has right_rows entries.
void backsub_column(const backsub_operands& o, backend engine, const column_buffers& c) {
  const std::ptrdiff_t k = o.k;
  double* work = c.work;
  double* block = work + k;
  for (std::ptrdiff_t start = 0; start < o.right_rows; start += k) {
    const std::ptrdiff_t j0 = std::min(start, o.right_rows - k);
    const double* v = o.v + j0 * o.ldv;
    if (engine == backend::reference) {
      for (int i = 0; i < o.rows; ++i) c.rows[i] = const_cast<double*>(o.u) + i * o.ldu;
      for (std::ptrdiff_t i = 0; i < k; ++i) c.rows[o.rows + i] = const_cast<double*>(v) + i * o.ldv;
      core::detail::backsubstitute(
          core::dmatrix{c.rows, 1, 1}, core::dvector{const_cast<double*>(o.w), 1},
          core::dmatrix{c.rows + o.rows, 1, 1}, o.rows, o.k, core::dvector{c.b, 1},
          core::dvector{block, 1}, core::dvector{work, 1});
    } else {
      engine::backsub(o.u, o.ldu, o.w, v, o.ldv, o.rows, o.k, c.b, block, work);
    }
    std::copy_n(block, k, c.x + j0);
  }
}

// Column j of b into c (m entries), then checked there: the position of its first
// non-finite entry, or -1. The exponent of the column's range scaling goes to eb.
std::ptrdiff_t load_column(const_matrix_view b, std::ptrdiff_t j, double* c, int& eb) {
  const std::ptrdiff_t m = b.rows();
  for (std::ptrdiff_t i = 0; i < m; ++i) c[i] = b(i, j);
  double amax = 0.0;
  for (std::ptrdiff_t i = 0; i < m; ++i) {
    if (!std::isfinite(c[i])) return i;
    amax = std::max(amax, std::fabs(c[i]));
  }
  // Right-hand sides enter linearly: only their largest entry needs the safe range.
  const int top = amax == 0.0 ? INT_MIN : std::ilogb(amax);
  eb = top == INT_MIN || (top >= -kSafeExponent && top <= kSafeExponent) ? 0 : top - (kSafeExponent - 1);
  if (eb != 0)
    for (std::ptrdiff_t i = 0; i < m; ++i) c[i] = std::ldexp(c[i], -eb);
  return -1;
}

// The first non-finite entry in row-major order among those the columns found: the
// smallest (row, column).
class first_nonfinite {
 public:
  void note(std::ptrdiff_t row, std::ptrdiff_t col, double x) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (row_ < 0 || row < row_ || (row == row_ && col < col_)) {
      row_ = row;
      col_ = col;
      value_ = x;
    }
  }
  status result(const char* name) const {
    return row_ < 0 ? status{} : nonfinite_at(name, row_, col_, value_);
  }

 private:
  std::mutex mutex_;
  std::ptrdiff_t row_ = -1, col_ = -1;
  double value_ = 0.0;
};

}  // namespace

std::size_t solve_scratch_bytes(std::ptrdiff_t m, std::ptrdiff_t n) {
  const std::ptrdiff_t k = std::min(m, n);
  return (static_cast<std::size_t>(k) + column_doubles(m, n, k)) * sizeof(double);
}

double scaled_threshold(const double* w, std::ptrdiff_t k, double rcond, double atol, int exponent) {
  double largest = 0.0;
  for (std::ptrdiff_t i = 0; i < k; ++i) largest = std::max(largest, w[i]);
  return std::max(rcond * largest, atol == 0.0 ? 0.0 : std::ldexp(atol, -exponent));
}

status solve(const tall_factors& f, const_matrix_view b, matrix_view x, double rcond, double atol,
             backend engine, int threads, call_progress* progress_of_call, std::span<std::byte> scratch) {
  const std::ptrdiff_t m = f.m, n = f.n, k = f.k;
  const std::ptrdiff_t r = b.cols();
  if (r == 0) return {};
  if (k == 0) {
    for (std::ptrdiff_t i = 0; i < n; ++i)
      for (std::ptrdiff_t j = 0; j < r; ++j) x(i, j) = 0.0;
    return {};
  }
  // Columns are independent; spread them over threads when the work is large.
  const double work = static_cast<double>(r) * static_cast<double>(k) *
                      (static_cast<double>(m) + static_cast<double>(n));
  const int used = threads_for(work, threads);
  std::unique_ptr<double[]> own;
  double* area = reinterpret_cast<double*>(scratch.data());
  const std::size_t per_thread = column_doubles(m, n, k);
  const auto workers = static_cast<std::size_t>(std::min<std::ptrdiff_t>(used, r));
  if (workers > 1 || scratch.size() < solve_scratch_bytes(m, n) || area == nullptr) {
    own.reset(new double[static_cast<std::size_t>(k) + workers * per_thread]);
    area = own.get();
  }
  // Cutoff on the scaled values: the comparison is the same as on A's, barring underflow.
  const double threshold = scaled_threshold(f.w, k, rcond, atol, f.exponent);
  double* w_cut = area;
  for (std::ptrdiff_t i = 0; i < k; ++i) w_cut[i] = f.w[i] <= threshold ? 0.0 : f.w[i];
  const backsub_operands o = operands(f, w_cut);

  progress_meter progress(progress_of_call, stage::solve, r);
  first_nonfinite bad;
  parallel_for(r, static_cast<int>(workers), [&](std::ptrdiff_t j, int worker) {
    if (progress.stopped()) return;
    const column_buffers c =
        carve(area + k + static_cast<std::size_t>(worker) * per_thread, m, n, k);
    int eb = 0;
    if (const std::ptrdiff_t i = load_column(b, j, c.b, eb); i >= 0) {
      bad.note(i, j, c.b[i]);
      return;
    }
    backsub_column(o, engine, c);
    // A = 2^e A', b = 2^eb b': A+ b = 2^(eb - e) A'+ b'.
    const int shift = eb - f.exponent;
    for (std::ptrdiff_t i = 0; i < n; ++i) x(i, j) = shift == 0 ? c.x[i] : std::ldexp(c.x[i], shift);
    progress.done_one();
  });
  if (progress.stopped()) return progress_of_call->stop_status();
  return bad.result("B");
}

}  // namespace detail

matrix detail::identity(std::ptrdiff_t m) {
  matrix eye(m, m);
  for (std::ptrdiff_t i = 0; i < m; ++i) eye(i, i) = 1.0;
  return eye;
}

double effective_rcond(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts) noexcept {
  if (opts.rcond) return *opts.rcond;
  if (opts.atol) return 0.0;
  return DBL_EPSILON * static_cast<double>(std::max(m, n));
}

namespace {

status check_rhs(std::ptrdiff_t m, const_matrix_view b) {
  if (status s = detail::check_matrix(b, "B"); !s) return s;
  if (b.rows() != m)
    return detail::make_error(errc::invalid_argument,
                              "B has " + std::to_string(b.rows()) + " rows, A has " + std::to_string(m));
  return {};
}

status lstsq_impl(const_matrix_view a, const_matrix_view b, matrix& x, const options& opts) {
  if (status s = detail::check_matrix(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  if (status s = check_rhs(a.rows(), b); !s) return s;
  // A's entries are checked (by the decomposition) before B's, so the first error
  // reported is A's.
  const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), opts);
  const detail::workspace_lease ws(L.total);
  detail::tall_problem t;
  detail::call_progress progress(
      opts, detail::progress_plan::decomposition(a.rows(), a.cols(), true, opts.engine, b.cols(), opts.algorithm));
  if (status s = detail::decompose(a, job::thin, opts, L, ws.get(), t, &progress); !s) return s;
  if (status s = detail::check_finite(b, "B"); !s) return s;
  matrix out(a.cols(), b.cols());
  if (status s = detail::solve(detail::factors_of(t), b, out.view(),
                               effective_rcond(a.rows(), a.cols(), opts), opts.atol.value_or(0.0),
                               opts.engine, opts.threads, &progress, {});
      !s)
    return s;
  x = std::move(out);
  return {};
}

// e = A X - B (m x r): each entry summed over l in increasing order, b_ij subtracted
// last. A and B are read again after the decomposition checked them: an entry that comes
// out non-finite is formed again with every operand checked as it is read (a non-finite
// operand never gives a finite entry), so that a value written meanwhile is reported,
// and only an honest overflow stays.
status residual_matrix(const_matrix_view a, const_matrix_view x, const_matrix_view b, matrix& e) {
  const std::ptrdiff_t m = a.rows(), n = a.cols(), r = b.cols();
  const auto entry = [&](std::ptrdiff_t i, std::ptrdiff_t j, bool checked, status& bad) {
    double acc = 0.0;
    for (std::ptrdiff_t l = 0; l < n; ++l) {
      const double al = a(i, l);
      if (checked && !std::isfinite(al)) bad = detail::nonfinite_at("A", i, l, al);
      acc = l == 0 ? al * x(0, j) : acc + al * x(l, j);
    }
    const double bij = b(i, j);
    if (checked && !std::isfinite(bij)) bad = detail::nonfinite_at("B", i, j, bij);
    return acc - bij;
  };
  status bad;
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < r; ++j) e(i, j) = entry(i, j, false, bad);
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < r; ++j)
      if (!std::isfinite(e(i, j))) {
        e(i, j) = entry(i, j, true, bad);
        if (!bad) return bad;
      }
  return {};
}

// Sums of squares of e's columns into out, each over the rows in increasing order.
void sums_of_squares(const_matrix_view e, double* out) {
  for (std::ptrdiff_t j = 0; j < e.cols(); ++j) out[j] = 0.0;
  for (std::ptrdiff_t i = 0; i < e.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < e.cols(); ++j) out[j] = i == 0 ? e(0, j) * e(0, j) : out[j] + e(i, j) * e(i, j);
}

status lstsq_full(const_matrix_view a, const_matrix_view b, lstsq_result& out, const options& opts) {
  decomposition d;
  if (status s = svd(a, d, opts); !s) return s;
  lstsq_result r;
  if (status s = d.solve(b, r.x, opts); !s) return s;
  r.rank = d.rank(opts);
  r.values.assign(d.values().begin(), d.values().end());
  const std::ptrdiff_t m = a.rows(), n = a.cols();
  if (r.rank == n && m > n) {
    matrix e(m, b.cols());
    if (status s = residual_matrix(a, r.x.view(), b, e); !s) return s;
    r.residuals.resize(static_cast<std::size_t>(b.cols()));
    sums_of_squares(e.view(), r.residuals.data());
  }
  out = std::move(r);
  return {};
}


}  // namespace

status lstsq(const_matrix_view a, const_matrix_view b, matrix& x, const options& opts) noexcept {
  return detail::guarded([&] { return lstsq_impl(a, b, x, opts); });
}

status lstsq(const_matrix_view a, const_matrix_view b, lstsq_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return lstsq_full(a, b, out, opts); });
}

status column_sums_of_squares(const_matrix_view d, std::span<double> out) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(d, "D"); !s) return s;
    if (static_cast<std::ptrdiff_t>(out.size()) != d.cols())
      return detail::make_error(errc::invalid_argument,
                                "column_sums_of_squares: out has " + std::to_string(out.size()) +
                                    " entries, D has " + std::to_string(d.cols()) + " columns");
    if (status s = detail::check_finite(d, "D"); !s) return s;
    sums_of_squares(d, out.data());
    // A square is non-finite only from a non-finite entry or an overflow; what was
    // written to D after the check is told from the overflow by reading it again.
    for (std::size_t j = 0; j < out.size(); ++j)
      if (!std::isfinite(out[j]))
        for (std::ptrdiff_t i = 0; i < d.rows(); ++i)
          if (const double x = d(i, static_cast<std::ptrdiff_t>(j)); !std::isfinite(x))
            return detail::nonfinite_at("D", i, static_cast<std::ptrdiff_t>(j), x);
    return {};
  });
}

status pinv(const_matrix_view a, matrix& out, const options& opts) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    return lstsq_impl(a, detail::identity(a.rows()), out, opts);
  });
}

namespace {
// out = what `of` reads from A's values-only decomposition.
template <class T, class Of>
status from_values(const_matrix_view a, T& out, const options& opts, Of of) noexcept {
  return detail::guarded([&]() -> status {
    decomposition d;
    if (status s = svd_values(a, d, opts); !s) return s;
    out = of(d);
    return {};
  });
}
}  // namespace

status rank(const_matrix_view a, std::ptrdiff_t& out, const options& opts) noexcept {
  return from_values(a, out, opts, [](const decomposition& d) { return d.rank(); });
}

status cond(const_matrix_view a, double& out, const options& opts) noexcept {
  return from_values(a, out, opts, [](const decomposition& d) { return d.cond(); });
}

status cond_inverse(const_matrix_view a, double& out, const options& opts) noexcept {
  return from_values(a, out, opts, [](const decomposition& d) { return d.cond_inverse(); });
}

std::ptrdiff_t detail::rank_of(const double* w, std::ptrdiff_t k, double rcond, double atol, int exponent) {
  const double threshold = scaled_threshold(w, k, rcond, atol, exponent);
  return std::count_if(w, w + k, [&](double v) { return v > threshold; });
}

double detail::cond_of(const double* w, std::ptrdiff_t k, bool inverse) {
  if (k == 0) return 0.0;
  const auto [lo, hi] = std::minmax_element(w, w + k);
  const double num = inverse ? *lo : *hi, den = inverse ? *hi : *lo;
  if (den == 0.0) return std::numeric_limits<double>::infinity();
  return num / den;
}

std::ptrdiff_t decomposition::rank_at(double rcond, double atol) const noexcept {
  const std::span<const double> w = decomposition_access::scaled_values(*this);
  return detail::rank_of(w.data(), k_, rcond, atol, info_.scale_exponent);
}
std::ptrdiff_t decomposition::rank() const noexcept { return rank_at(rcond_, atol_); }
std::ptrdiff_t decomposition::rank(const options& opts) const noexcept {
  return rank_at(effective_rcond(m_, n_, opts), opts.atol.value_or(0.0));
}

double decomposition::cond() const noexcept {
  return detail::cond_of(decomposition_access::scaled_values(*this).data(), k_, false);
}

double decomposition::cond_inverse() const noexcept {
  return detail::cond_of(decomposition_access::scaled_values(*this).data(), k_, true);
}

double decomposition::cutoff_at(double rcond, double atol) const noexcept {
  const std::span<const double> w = decomposition_access::scaled_values(*this);
  return std::ldexp(detail::scaled_threshold(w.data(), k_, rcond, atol, info_.scale_exponent),
                    info_.scale_exponent);
}
double decomposition::cutoff() const noexcept { return cutoff_at(rcond_, atol_); }
double decomposition::cutoff(const options& opts) const noexcept {
  return cutoff_at(effective_rcond(m_, n_, opts), opts.atol.value_or(0.0));
}

status decomposition::solve(const_matrix_view b, matrix& x, const options& opts) const noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_options(opts); !s) return s;
    if (!has_vectors())
      return detail::make_error(errc::invalid_argument,
                                "solve: the decomposition holds no singular vectors (svd_values)");
    if (status s = check_rhs(m_, b); !s) return s;
    if (status s = detail::check_finite(b, "B"); !s) return s;
    // The factors of the tall problem in the decomposition's order: the stored ones when
    // the order is the identity, else gathered back.
    const std::ptrdiff_t k = this->k();
    const bool wide = m_ < n_;
    detail::tall_factors f;
    f.m = m_;
    f.n = n_;
    f.k = k;
    f.transposed = wide;
    f.exponent = info_.scale_exponent;
    // U of T, max(m, n) x k (the first k columns of a complete factor), V of T, k x k.
    const const_matrix_view tu_view = wide ? v() : u();
    const double* tu = tu_view.data_handle();
    const std::ptrdiff_t ldu = tu_view.stride(0);
    const double* tv = (wide ? u() : v()).data_handle();
    const double* sw = data_.data() + k;
    const double* order = data_.data() + 2 * k;
    const std::ptrdiff_t tm = std::max(m_, n_);
    std::vector<double> gu, gv, gw;
    if (std::is_sorted(order, order + k)) {
      f.u = tu;
      f.ldu = ldu;
      f.v = tv;
      f.w = sw;
    } else {
      gu.resize(static_cast<std::size_t>(tm * k));
      gv.resize(static_cast<std::size_t>(k * k));
      gw.resize(static_cast<std::size_t>(k));
      for (std::ptrdiff_t i = 0; i < k; ++i) {
        const auto c = static_cast<std::ptrdiff_t>(order[i]);
        gw[static_cast<std::size_t>(c)] = sw[i];
        for (std::ptrdiff_t r = 0; r < tm; ++r) gu[static_cast<std::size_t>(r * k + c)] = tu[r * ldu + i];
        for (std::ptrdiff_t r = 0; r < k; ++r) gv[static_cast<std::size_t>(r * k + c)] = tv[r * k + i];
      }
      f.u = gu.data();
      f.ldu = k;
      f.v = gv.data();
      f.w = gw.data();
    }
    f.ldv = k;
    matrix out(n_, b.cols());
    detail::call_progress progress(opts, detail::progress_plan::single(stage::solve));
    if (status s = detail::solve(f, b, out.view(), effective_rcond(m_, n_, opts),
                                 opts.atol.value_or(0.0), opts.engine, opts.threads, &progress, {});
        !s)
      return s;
    x = std::move(out);
    return {};
  });
}

options decomposition::stored_options() const {
  options o;
  o.engine = engine_;
  o.threads = threads_;
  o.rcond = rcond_;
  if (atol_ != 0.0) o.atol = atol_;
  return o;
}

status decomposition::solve(const_matrix_view b, matrix& x) const noexcept {
  return solve(b, x, stored_options());
}

matrix decomposition::solve(const_matrix_view b) const {
  return detail::or_throw<matrix>([&](matrix& x) { return solve(b, x); });
}

matrix decomposition::solve(const_matrix_view b, const options& opts) const {
  return detail::or_throw<matrix>([&](matrix& x) { return solve(b, x, opts); });
}

status decomposition::pinv(matrix& out, const options& opts) const noexcept {
  return detail::guarded([&] { return solve(detail::identity(m_), out, opts); });
}

status decomposition::pinv(matrix& out) const noexcept { return pinv(out, stored_options()); }

matrix decomposition::pinv() const {
  return detail::or_throw<matrix>([&](matrix& x) { return pinv(x); });
}

matrix decomposition::pinv(const options& opts) const {
  return detail::or_throw<matrix>([&](matrix& x) { return pinv(x, opts); });
}

}  // namespace svdkit
