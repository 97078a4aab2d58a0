// The thin decomposition: into a decomposition object, or into caller storage.
#include <algorithm>
#include <cmath>

#include "internal.hpp"
#include "svdkit/solve.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {

void decomposition_access::shape(decomposition& d, std::ptrdiff_t m, std::ptrdiff_t n, bool vectors,
                                 const options& opts) {
  const auto k = static_cast<std::size_t>(std::min(m, n));
  d.m_ = m;
  d.n_ = n;
  d.vectors_ = vectors;
  d.w_.resize(k);
  d.scaled_w_.resize(k);
  d.order_.resize(k);
  d.u_.resize(vectors ? static_cast<std::size_t>(m) * k : 0);
  d.v_.resize(vectors ? static_cast<std::size_t>(n) * k : 0);
  d.rcond_ = effective_rcond(m, n, opts);
  d.engine_ = opts.engine;
  d.threads_ = opts.threads;
}

matrix_view decomposition_access::u(decomposition& d) noexcept {
  return d.vectors_ ? matrix_view{d.u_.data(), d.m_, d.k()} : matrix_view{};
}
matrix_view decomposition_access::v(decomposition& d) noexcept {
  return d.vectors_ ? matrix_view{d.v_.data(), d.n_, d.k()} : matrix_view{};
}

namespace {

status run(const_matrix_view a, decomposition& out, job j, const options& opts) {
  if (status s = detail::check_matrix(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  decomposition d;
  decomposition_access::shape(d, a.rows(), a.cols(), j == job::full, opts);
  const detail::workspace_lease ws(detail::layout_of(a.rows(), a.cols(), opts).total);
  detail::tall_problem t;
  if (status s = detail::decompose(a, j, opts, ws.get(), t); !s) return s;
  detail::order_values(t, opts.sorted);
  std::copy(t.order, t.order + t.tn, decomposition_access::order(d).begin());
  detail::write_results(t, decomposition_access::w(d), 1, decomposition_access::u(d), decomposition_access::v(d),
                        decomposition_access::scaled_w(d));
  decomposition_access::info(d) = t.info;
  out = std::move(d);
  return {};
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
    const bool values_only = u.rows() == 0 && u.cols() == 0 && v.rows() == 0 && v.cols() == 0;
    if (!values_only) {
      if (status s = detail::check_output(u, a.rows(), k, "svd_into: U"); !s) return s;
      if (status s = detail::check_output(v, a.cols(), k, "svd_into: V"); !s) return s;
    }
    const std::size_t need = detail::layout_of(a.rows(), a.cols(), opts).total;
    if (workspace.size() < need || workspace.data() == nullptr)
      return fail("the workspace holds " + std::to_string(workspace.size()) + " bytes, " +
                  std::to_string(need) + " are needed");
    detail::tall_problem t;
    if (status s = detail::decompose(a, values_only ? job::values_only : job::full, opts, workspace, t); !s)
      return s;
    detail::order_values(t, opts.sorted);
    detail::write_results(t, w.data(), 1, values_only ? matrix_view{} : u,
                          values_only ? matrix_view{} : v, nullptr);
    if (info != nullptr) *info = t.info;
    return {};
  });
}

}  // namespace svdkit
