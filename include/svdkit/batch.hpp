// Many matrices of one shape, decomposed or solved independently and spread over threads
// (options::threads; 0 = the machine's cores; fewer when the system refuses more). Every
// matrix's results are bit-identical to a one-by-one call with the same options, whatever
// the thread count.
//
// A matrix that fails (non-finite entry, no convergence) does not stop the others: its
// status (with index set to its position) is stored in `failures` and its result slots are
// filled with NaN. Only invalid arguments and allocation failure fail the whole call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"
#include "svd.hpp"

namespace svdkit {

// count matrices of rows x cols, in the shape of std::mdspan<T, dextents<ptrdiff_t, 3>,
// layout_stride>: element (r, c) of matrix i at data[i * stride(0) + r * stride(1) +
// c * stride(2)]. Any strides for inputs; a matrix stride of 0 gives every index the same
// matrix (one B broadcast over a batch of A). Outputs must not overlap themselves (the
// rule of matrix.hpp, over the three axes).
template <class T>
class basic_batch_view {
 public:
  using element_type = T;
  using index_type = std::ptrdiff_t;

  constexpr basic_batch_view() = default;
  // Contiguous row-major matrices stored one after another.
  constexpr basic_batch_view(T* data, index_type count, index_type rows, index_type cols)
      : data_(data), extents_{count, rows, cols}, strides_{rows * cols, cols, 1} {}
  constexpr basic_batch_view(T* data, std::array<index_type, 3> extents,
                             std::array<index_type, 3> strides)
      : data_(data), extents_(extents), strides_(strides) {}
  // count matrices laid out as `first`, matrix_stride elements apart (0: `first` itself
  // for every index).
  constexpr basic_batch_view(basic_matrix_view<T> first, index_type count, index_type matrix_stride)
      : data_(first.data_handle()),
        extents_{count, first.extent(0), first.extent(1)},
        strides_{matrix_stride, first.stride(0), first.stride(1)} {}
  template <class U>
    requires(std::is_same_v<T, const U>)
  constexpr basic_batch_view(const basic_batch_view<U>& o)  // NOLINT: implicit by design
      : data_(o.data_handle()),
        extents_{o.extent(0), o.extent(1), o.extent(2)},
        strides_{o.stride(0), o.stride(1), o.stride(2)} {}

  static constexpr std::size_t rank() noexcept { return 3; }
  constexpr T* data_handle() const noexcept { return data_; }
  constexpr index_type extent(std::size_t r) const noexcept { return extents_[r]; }
  constexpr index_type stride(std::size_t r) const noexcept { return strides_[r]; }
  constexpr index_type count() const noexcept { return extents_[0]; }
  constexpr index_type rows() const noexcept { return extents_[1]; }
  constexpr index_type cols() const noexcept { return extents_[2]; }

  constexpr T& operator()(index_type i, index_type r, index_type c) const {
    return data_[i * strides_[0] + r * strides_[1] + c * strides_[2]];
  }
  // Matrix i.
  constexpr basic_matrix_view<T> operator[](index_type i) const {
    return {data_ + i * strides_[0], {extents_[1], extents_[2]}, {strides_[1], strides_[2]}};
  }

 private:
  T* data_ = nullptr;
  std::array<index_type, 3> extents_{0, 0, 0};
  std::array<index_type, 3> strides_{0, 0, 1};
};

using batch_view = basic_batch_view<double>;
using const_batch_view = basic_batch_view<const double>;

template <class T>
constexpr basic_batch_view<T> strided(T* data, std::ptrdiff_t count, std::ptrdiff_t rows,
                                      std::ptrdiff_t cols, std::ptrdiff_t matrix_stride,
                                      std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
  return {data, {count, rows, cols}, {matrix_stride, row_stride, col_stride}};
}

// Results stored contiguously: matrix i's values at w[i*k ..], its U (m x k, row-major;
// m x m for job::complete) at u[i*m*u_cols() ..], its V (n x k, or n x n) at
// v[i*n*v_cols() ..]. u and v are empty for values only.
struct batch_svd_result {
  std::ptrdiff_t count = 0;
  std::ptrdiff_t m = 0;
  std::ptrdiff_t n = 0;
  std::ptrdiff_t k = 0;
  svdkit::job job = svdkit::job::thin;
  std::vector<double> w;
  std::vector<double> u;
  std::vector<double> v;
  std::vector<svd_info> info;     // per matrix (default for a failed one)
  std::vector<status> failures;   // the matrices that failed, by increasing index

  bool all_ok() const noexcept { return failures.empty(); }
  const status* first_error() const noexcept;               // null when all succeeded
  const status* error_of(std::ptrdiff_t i) const noexcept;  // null when matrix i succeeded
  std::span<const double> w_of(std::ptrdiff_t i) const noexcept {
    return {w.data() + i * k, static_cast<std::size_t>(k)};
  }
  std::ptrdiff_t u_cols() const noexcept { return job == svdkit::job::values ? 0 : job == svdkit::job::complete ? m : k; }
  std::ptrdiff_t v_cols() const noexcept { return job == svdkit::job::values ? 0 : job == svdkit::job::complete ? n : k; }
  const_matrix_view u_of(std::ptrdiff_t i) const noexcept { return {u.data() + i * m * u_cols(), m, u_cols()}; }
  const_matrix_view v_of(std::ptrdiff_t i) const noexcept { return {v.data() + i * n * v_cols(), n, v_cols()}; }
};

// Matrix i's X (n x r) at x[i*n*r ..]; beside it what lstsq_result holds for it (solve.hpp),
// from the same decomposition: its rank, and its k = min(m, n) singular values at
// values[i*k ..] (rank -1 and NaN values for a failed matrix).
struct batch_solve_result {
  std::ptrdiff_t count = 0;
  std::ptrdiff_t n = 0;
  std::ptrdiff_t r = 0;
  std::ptrdiff_t k = 0;
  std::vector<double> x;
  std::vector<std::ptrdiff_t> rank;
  std::vector<double> values;
  std::vector<status> failures;  // the matrices that failed, by increasing index

  bool all_ok() const noexcept { return failures.empty(); }
  const status* first_error() const noexcept;
  const status* error_of(std::ptrdiff_t i) const noexcept;
  const_matrix_view x_of(std::ptrdiff_t i) const noexcept { return {x.data() + i * n * r, n, r}; }
  std::span<const double> values_of(std::ptrdiff_t i) const noexcept {
    return {values.data() + i * k, static_cast<std::size_t>(k)};
  }
};

// Report only invalid_argument (shapes, options) and out_of_memory as their status;
// per-matrix failures go to failures.
status svd_batch(const_batch_view a, batch_svd_result& out, const options& opts = {}) noexcept;
inline batch_svd_result svd_batch(const_batch_view a, const options& opts = {}) {
  return detail::or_throw<batch_svd_result>([&](batch_svd_result& r) { return svd_batch(a, r, opts); });
}
// Any job: values, thin or complete factors.
status svd_batch(const_batch_view a, batch_svd_result& out, job j, const options& opts = {}) noexcept;
inline batch_svd_result svd_batch(const_batch_view a, job j, const options& opts = {}) {
  return detail::or_throw<batch_svd_result>([&](batch_svd_result& r) { return svd_batch(a, r, j, opts); });
}
status svd_values_batch(const_batch_view a, batch_svd_result& out,
                        const options& opts = {}) noexcept;
inline batch_svd_result svd_values_batch(const_batch_view a, const options& opts = {}) {
  return detail::or_throw<batch_svd_result>(
      [&](batch_svd_result& r) { return svd_values_batch(a, r, opts); });
}

// Into caller storage of any non-overlapping strides, e.g. arrays reused from batch to
// batch: w is count x k, u count x m x k and v count x n x k (count x m x m and
// count x n x n for job::complete; ignored, and may be empty views, for job::values);
// info holds count entries or is empty. failures receives the
// failed matrices as above (replacing its contents).
status svd_batch_into(const_batch_view a, job j, matrix_view w, batch_view u, batch_view v,
                      std::span<svd_info> info, std::vector<status>& failures,
                      const options& opts = {}) noexcept;

// The pseudo-inverse of every matrix (n x m each): lstsq_batch with the m x m identity as
// every right-hand side, so that out.x_of(i) is bit-identical to pinv(a[i], opts).
status pinv_batch(const_batch_view a, batch_solve_result& out, const options& opts = {}) noexcept;
inline batch_solve_result pinv_batch(const_batch_view a, const options& opts = {}) {
  return detail::or_throw<batch_solve_result>([&](batch_solve_result& r) { return pinv_batch(a, r, opts); });
}

// Rank and condition numbers of every matrix, from one values-only decomposition each:
// rank[i], cond[i] and cond_inverse[i] equal rank(a[i], opts), cond(a[i], opts) and
// cond_inverse(a[i], opts); a failed matrix has rank -1 and NaN condition numbers.
struct batch_rank_result {
  std::ptrdiff_t count = 0;
  std::vector<std::ptrdiff_t> rank;
  std::vector<double> cond;
  std::vector<double> cond_inverse;
  std::vector<status> failures;  // the matrices that failed, by increasing index

  bool all_ok() const noexcept { return failures.empty(); }
  const status* first_error() const noexcept;
  const status* error_of(std::ptrdiff_t i) const noexcept;
};
status rank_batch(const_batch_view a, batch_rank_result& out, const options& opts = {}) noexcept;
inline batch_rank_result rank_batch(const_batch_view a, const options& opts = {}) {
  return detail::or_throw<batch_rank_result>([&](batch_rank_result& r) { return rank_batch(a, r, opts); });
}

// b: count matrices of m x r, one per matrix of a (b.count() == a.count(),
// b.rows() == a.rows()); a matrix stride of 0 solves every matrix with the same B.
status lstsq_batch(const_batch_view a, const_batch_view b, batch_solve_result& out,
                   const options& opts = {}) noexcept;
inline batch_solve_result lstsq_batch(const_batch_view a, const_batch_view b,
                                      const options& opts = {}) {
  return detail::or_throw<batch_solve_result>(
      [&](batch_solve_result& r) { return lstsq_batch(a, b, r, opts); });
}

}  // namespace svdkit
