// Thin decomposition: the tall problem's factors moved into A's orientation, ordered, and
// the values scaled back.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "internal.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {
namespace {

// Stable decreasing order of the values: order[i] is the index of the i-th largest.
void value_order(const std::vector<double>& w, bool sorted, std::vector<std::ptrdiff_t>& order) {
  order.resize(w.size());
  std::iota(order.begin(), order.end(), std::ptrdiff_t{0});
  if (sorted)
    std::stable_sort(order.begin(), order.end(), [&w](std::ptrdiff_t x, std::ptrdiff_t y) {
      return w[static_cast<std::size_t>(x)] > w[static_cast<std::size_t>(y)];
    });
}

// dst(:, i) = src(:, order[i]) for rows x k matrices; src contiguous with k columns.
template <class V>
void gather_columns(const V& src, std::ptrdiff_t rows, std::ptrdiff_t k,
                    const std::vector<std::ptrdiff_t>& order, matrix_view dst) {
  for (std::ptrdiff_t r = 0; r < rows; ++r) {
    const double* s = src.data() + r * k;
    double* d = dst.data + r * dst.ld;
    for (std::ptrdiff_t i = 0; i < k; ++i) d[i] = s[order[static_cast<std::size_t>(i)]];
  }
}

// Shapes of the caller's outputs for svd_into.
status check_outputs(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v) {
  const std::ptrdiff_t k = std::min(a.rows, a.cols);
  const auto fail = [](std::string what) {
    return detail::make_error(errc::invalid_argument, "svd_into: " + std::move(what));
  };
  if (static_cast<std::ptrdiff_t>(w.size()) != k)
    return fail("w has " + std::to_string(w.size()) + " entries, expected " + std::to_string(k));
  const bool values_only = u.data == nullptr && v.data == nullptr;
  if (values_only) return {};
  if (u.rows != a.rows || u.cols != k || (u.rows > 0 && u.ld < k) || (u.data == nullptr && a.rows * k > 0))
    return fail("U must be " + std::to_string(a.rows) + " x " + std::to_string(k));
  if (v.rows != a.cols || v.cols != k || (v.rows > 0 && v.ld < k) || (v.data == nullptr && a.cols * k > 0))
    return fail("V must be " + std::to_string(a.cols) + " x " + std::to_string(k));
  return {};
}

}  // namespace

namespace detail {

status svd_into(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v, bool full,
                const options& opts, tall_svd& d, int* exponent, std::vector<double>* scaled_w,
                std::vector<std::ptrdiff_t>* order_out, bool* retried, bool* rescaled,
                bool* repaired) {
  if (status s = detail::decompose(a, full, opts, d); !s) return s;
  std::vector<std::ptrdiff_t>& order = d.order;
  value_order(d.w, opts.sorted, order);
  const std::ptrdiff_t k = d.tn;
  for (std::ptrdiff_t i = 0; i < k; ++i) {
    const double x = d.w[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
    w[static_cast<std::size_t>(i)] = d.exponent == 0 ? x : std::ldexp(x, d.exponent);
  }
  if (full) {
    // T = A: U = U_T, V = V_T. T = A^T: A = V_T W U_T^T, so U = V_T and V = U_T.
    gather_columns(d.transposed ? d.v : d.u, a.rows, k, order, u);
    gather_columns(d.transposed ? d.u : d.v, a.cols, k, order, v);
  }
  if (exponent) *exponent = d.exponent;
  if (scaled_w) {
    scaled_w->resize(static_cast<std::size_t>(k));
    for (std::ptrdiff_t i = 0; i < k; ++i)
      (*scaled_w)[static_cast<std::size_t>(i)] =
          d.w[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])];
  }
  if (order_out) *order_out = order;
  if (retried) *retried = d.retried;
  if (rescaled) *rescaled = d.rescaled;
  if (repaired) *repaired = d.repaired;
  return {};
}

}  // namespace detail

namespace {

status run_result(const_matrix_view a, svd_result& out, bool full, const options& opts) {
  if (status s = detail::check_shape(a, "A"); !s) return s;
  svd_result r;
  r.m = a.rows;
  r.n = a.cols;
  const std::ptrdiff_t k = std::min(a.rows, a.cols);
  r.w.resize(static_cast<std::size_t>(k));
  if (full) {
    r.u = matrix(a.rows, k);
    r.v = matrix(a.cols, k);
  }
  detail::scratch_lease lease;
  const status s = detail::svd_into(a, r.w, full ? r.u.view() : matrix_view{},
                                    full ? r.v.view() : matrix_view{}, full, opts, lease.get(),
                                    &r.scale_exponent, &r.scaled_w, &r.order, &r.retried, &r.rescaled,
                                    &r.repaired);
  if (s) out = std::move(r);
  return s;
}

}  // namespace

status svd(const_matrix_view a, svd_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return run_result(a, out, true, opts); });
}

svd_result svd(const_matrix_view a, const options& opts) {
  svd_result r;
  throw_if_error(run_result(a, r, true, opts));
  return r;
}

status svd_values(const_matrix_view a, svd_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return run_result(a, out, false, opts); });
}

svd_result svd_values(const_matrix_view a, const options& opts) {
  svd_result r;
  throw_if_error(run_result(a, r, false, opts));
  return r;
}

status svd_into(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v,
                const options& opts, int* scale_exponent) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_shape(a, "A"); !s) return s;
    if (status s = check_outputs(a, w, u, v); !s) return s;
    const bool full = u.data != nullptr || v.data != nullptr;
    detail::scratch_lease lease;
    return detail::svd_into(a, w, u, v, full, opts, lease.get(), scale_exponent, nullptr, nullptr,
                            nullptr, nullptr);
  });
}

}  // namespace svdkit
