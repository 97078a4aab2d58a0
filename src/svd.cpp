// The thin decomposition: into a decomposition object, or into caller storage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal.hpp"
#include "svdkit/qr.hpp"
#include "svdkit/solve.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {

void decomposition_access::shape(decomposition& d, std::ptrdiff_t m, std::ptrdiff_t n, job j,
                                 const options& opts) {
  const std::ptrdiff_t k = std::min(m, n);
  const std::ptrdiff_t factors = j == job::values ? 0 : j == job::complete ? m * m + n * n : (m + n) * k;
  // Resized first: should that throw, d is unchanged.
  d.data_.resize(static_cast<std::size_t>(3 * k + factors));
  d.m_ = m;
  d.n_ = n;
  d.k_ = k;
  d.job_ = j;
  d.rcond_ = effective_rcond(m, n, opts);
  d.atol_ = opts.atol.value_or(0.0);
  d.engine_ = opts.engine;
  d.threads_ = opts.threads;
}

namespace {

// The first k columns of x.
matrix_view leading(matrix_view x, std::ptrdiff_t k) {
  return {x.data_handle(), {x.rows(), k}, {x.stride(0), x.stride(1)}};
}

// U and V (m x m and n x n) whose first k columns hold the thin factors: the other
// columns completed to orthogonal matrices, with scratch of completion_bytes().
status complete_factors(matrix_view u, matrix_view v, std::ptrdiff_t k, std::span<std::byte> scratch) {
  for (const matrix_view x : {u, v})
    if (x.cols() > k)
      if (status s = complete_orthonormal_into(leading(x, k), x, scratch); !s) return s;
  return {};
}
std::size_t completion_bytes(std::ptrdiff_t m, std::ptrdiff_t n) {
  const std::ptrdiff_t k = std::min(m, n);
  return std::max(complete_orthonormal_workspace_bytes(m, k), complete_orthonormal_workspace_bytes(n, k));
}

// The ordered results of a successful decomposition into out.
status finish(const_matrix_view a, decomposition& out, job j, const options& opts,
              detail::tall_problem& t) {
  const std::ptrdiff_t k = t.tn;
  // The completion's scratch before out is changed: should it fail, out is unchanged.
  std::unique_ptr<std::byte[]> scratch;
  std::size_t scratch_bytes = 0;
  if (j == job::complete) {
    scratch_bytes = completion_bytes(a.rows(), a.cols());
    scratch.reset(new std::byte[scratch_bytes]);
  }
  // Only now is out changed: into its own storage when that is large enough.
  decomposition_access::shape(out, a.rows(), a.cols(), j, opts);
  detail::order_values(t, opts.sorted);
  double* order = decomposition_access::order(out);
  for (std::ptrdiff_t i = 0; i < k; ++i) order[i] = static_cast<double>(t.order[i]);
  const matrix_view u = decomposition_access::u(out), v = decomposition_access::v(out);
  decomposition_access::info(out) = t.info;
  if (j != job::complete) {
    // u and v are m x k and n x k (empty for values only).
    detail::write_results(t, decomposition_access::w(out), 1, u, v, decomposition_access::scaled_w(out));
    return {};
  }
  detail::write_results(t, decomposition_access::w(out), 1, leading(u, k), leading(v, k),
                        decomposition_access::scaled_w(out));
  return complete_factors(u, v, k, {scratch.get(), scratch_bytes});
}

status run(const_matrix_view a, decomposition& out, job j, const options& opts) {
  if (status s = detail::check_matrix(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  // The decomposition proper computes values, or the thin factors.
  const job jd = j == job::values ? job::values : job::thin;
  {
    detail::small_storage small;
    detail::tall_problem t;
    if (detail::decompose_small(a, jd, opts, small, t)) return finish(a, out, j, opts, t);
  }
  const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), opts);
  const detail::workspace_lease ws(L.total);
  detail::tall_problem t;
  detail::call_progress progress(
      opts, detail::progress_plan::decomposition(a.rows(), a.cols(), jd != job::values, opts.engine, 0, opts.algorithm));
  if (status s = detail::decompose(a, jd, opts, L, ws.get(), t, &progress); !s) return s;
  return finish(a, out, j, opts, t);
}

}  // namespace

status svd(const_matrix_view a, decomposition& out, const options& opts) noexcept {
  return detail::guarded([&] { return run(a, out, job::thin, opts); });
}

status svd(const_matrix_view a, decomposition& out, job j, const options& opts) noexcept {
  return detail::guarded([&] { return run(a, out, j, opts); });
}

status svd_values(const_matrix_view a, decomposition& out, const options& opts) noexcept {
  return detail::guarded([&] { return run(a, out, job::values, opts); });
}

std::size_t svd_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, job j, const options& opts) {
  if (m < 0 || n < 0) return 0;
  const std::size_t decompose = detail::layout_of(m, n, opts).total;
  // The completion runs after the decomposition's arrays have been read out: it reuses
  // the same bytes (aligned for doubles within them).
  if (j != job::complete) return decompose;
  const std::size_t complete = completion_bytes(m, n);
  return std::max(decompose, complete == SIZE_MAX ? SIZE_MAX : complete + alignof(double));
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
    const bool values_only = u.rows() == 0 && u.cols() == 0 && v.rows() == 0 && v.cols() == 0;
    // Square factors (m x m and n x n) ask for the complete ones; when k = m = n the two
    // are the same.
    const bool complete = !values_only && u.cols() == a.rows() && v.cols() == a.cols() &&
                          (u.cols() > k || v.cols() > k);
    const job j = values_only ? job::values : complete ? job::complete : job::thin;
    if (!values_only) {
      if (status s = detail::check_output(u, a.rows(), complete ? a.rows() : k, "svd_into: U"); !s) return s;
      if (status s = detail::check_output(v, a.cols(), complete ? a.cols() : k, "svd_into: V"); !s) return s;
    }
    const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), opts);
    const std::size_t need = svd_workspace_bytes(a.rows(), a.cols(), j, opts);
    if (workspace.size() < need || workspace.data() == nullptr)
      return fail("the workspace holds " + std::to_string(workspace.size()) + " bytes, " +
                  std::to_string(need) + " are needed");
    detail::small_storage small;
    detail::tall_problem t;
    const job jd = values_only ? job::values : job::thin;
    detail::call_progress progress(
        opts, detail::progress_plan::decomposition(a.rows(), a.cols(), jd != job::values, opts.engine, 0, opts.algorithm));
    if (!detail::decompose_small(a, jd, opts, small, t))
      if (status s = detail::decompose(a, jd, opts, L, workspace, t, &progress); !s) return s;
    detail::order_values(t, opts.sorted);
    detail::write_results(t, w.data(), 1, values_only ? matrix_view{} : leading(u, k),
                          values_only ? matrix_view{} : leading(v, k), nullptr);
    if (info != nullptr) *info = t.info;
    if (!complete) return {};
    // The decomposition's arrays have been read out: its workspace serves the completion.
    const auto base = reinterpret_cast<std::uintptr_t>(workspace.data());
    const std::size_t skip = (alignof(double) - base % alignof(double)) % alignof(double);
    return complete_factors(u, v, k, workspace.subspan(skip));
  });
}

}  // namespace svdkit
