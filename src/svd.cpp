// The thin decomposition: into a decomposition object, or into caller storage.
#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "svdkit/solve.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {

// Decomposes a matrix into a tall_problem and only then copies the ordered values and vectors out,
// either into a decomposition's single array or into the caller's views. Both routes try the
// small-matrix path first and fall back to the general one, which needs a workspace. Since the
// destination is written after the numerical work has succeeded, a failed check or decomposition
// leaves it as it was. The object's array must be shaped before its views are taken, because their
// offsets depend on the stored dimensions.
void decomposition_access::shape(decomposition& d, std::ptrdiff_t m, std::ptrdiff_t n, bool vectors,
                                 const options& opts) {
  // The array holds three runs of k doubles, then U (m x k) and V (n x k). For 3 x 2 with vectors,
  // k = 2 and the size is 6 + 5 * 2 = 16; with values only it is 6.
  const std::ptrdiff_t k = std::min(m, n);
  // Resized first: should that throw, d is unchanged.
  d.data_.resize(static_cast<std::size_t>(3 * k + (vectors ? (m + n) * k : 0)));
  d.m_ = m;
  d.n_ = n;
  d.k_ = k;
  d.vectors_ = vectors;
  // The cutoff factor is resolved here, so that rank() and cutoff() without options later use the
  // choice made for this decomposition.
  d.rcond_ = effective_rcond(m, n, opts);
  d.engine_ = opts.engine;
  d.threads_ = opts.threads;
}

matrix_view decomposition_access::u(decomposition& d) noexcept {
  return d.vectors_ ? matrix_view{d.data_.data() + 3 * d.k_, d.m_, d.k_} : matrix_view{};
}
// V follows U, so for 3 x 2 it starts at 6 + 3 * 2 = 12. A values-only object yields an empty
// view.
matrix_view decomposition_access::v(decomposition& d) noexcept {
  return d.vectors_ ? matrix_view{d.data_.data() + 3 * d.k_ + d.m_ * d.k_, d.n_, d.k_} : matrix_view{};
}

namespace {

// The ordered results of a successful decomposition into out.
status finish(const_matrix_view a, decomposition& out, job j, const options& opts,
              detail::tall_problem& t) {
  // Only now is out changed: into its own storage when that is large enough.
  decomposition_access::shape(out, a.rows(), a.cols(), j == job::full, opts);
  // Ordering must come first: the loop below stores t.order, which decomposition::solve reads to
  // decide whether the factors must be gathered back.
  detail::order_values(t, opts.sorted);
  double* order = decomposition_access::order(out);
  for (std::ptrdiff_t i = 0; i < t.tn; ++i) order[i] = static_cast<double>(t.order[i]);
  detail::write_results(t, decomposition_access::w(out), 1, decomposition_access::u(out),
                        decomposition_access::v(out), decomposition_access::scaled_w(out));
  decomposition_access::info(out) = t.info;
  return {};
}

status run(const_matrix_view a, decomposition& out, job j, const options& opts) {
  if (status s = detail::check_matrix(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  {
    // finish runs inside this block so that small is still alive while t's results are copied.
    detail::small_storage small;
    detail::tall_problem t;
    if (detail::decompose_small(a, j, opts, small, t)) return finish(a, out, j, opts, t);
  }
  const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), opts);
  const detail::workspace_lease ws(L.total);
  detail::tall_problem t;
  if (status s = detail::decompose(a, j, opts, L, ws.get(), t); !s) return s;
  return finish(a, out, j, opts, t);
}

}  // namespace

status svd(const_matrix_view a, decomposition& out, const options& opts) noexcept {
  return detail::guarded([&] { return run(a, out, job::full, opts); });
}

status svd_values(const_matrix_view a, decomposition& out, const options& opts) noexcept {
  return detail::guarded([&] { return run(a, out, job::values_only, opts); });
}

std::size_t svd_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, job, const options& opts) {
  if (m < 0 || n < 0) return 0;
  return detail::layout_of(m, n, opts).total;
}

status svd_into(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v,
                std::span<std::byte> workspace, const options& opts, svd_info* info) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    if (status s = detail::check_options(opts); !s) return s;
    const std::ptrdiff_t k = std::min(a.rows(), a.cols());
    const auto fail = [](std::string what) {
      return detail::make_error(errc::invalid_argument, "svd_into: " + std::move(what));
    };
    if (static_cast<std::ptrdiff_t>(w.size()) != k)
      return fail("w has " + std::to_string(w.size()) + " entries, expected " + std::to_string(k));
    // Values only means both views are 0 x 0; if just one is, the shape checks below run on both.
    const bool values_only = u.rows() == 0 && u.cols() == 0 && v.rows() == 0 && v.cols() == 0;
    if (!values_only) {
      if (status s = detail::check_output(u, a.rows(), k, "svd_into: U"); !s) return s;
      if (status s = detail::check_output(v, a.cols(), k, "svd_into: V"); !s) return s;
    }
    const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), opts);
    // Checked before the small path is tried, so the size rule is the same for every shape,
    // whichever path then runs.
    if (workspace.size() < L.total || workspace.data() == nullptr)
      return fail("the workspace holds " + std::to_string(workspace.size()) + " bytes, " +
                  std::to_string(L.total) + " are needed");
    detail::small_storage small;
    detail::tall_problem t;
    const job jb = values_only ? job::values_only : job::full;
    if (!detail::decompose_small(a, jb, opts, small, t))
      if (status s = detail::decompose(a, jb, opts, L, workspace, t); !s) return s;
    detail::order_values(t, opts.sorted);
    detail::write_results(t, w.data(), 1, values_only ? matrix_view{} : u,
                          values_only ? matrix_view{} : v, nullptr);
    if (info != nullptr) *info = t.info;
    return {};
  });
}

}  // namespace svdkit
