// Many matrices of one shape, decomposed or solved independently and spread over threads
// (options::threads; 0 = the machine's cores). Every matrix's results are bit-identical to
// a one-by-one call with the same options, whatever the thread count.
//
// A matrix that fails (non-finite entry, no convergence) does not stop the others: its
// status (with index set to its position) is stored in `failures` and its result slots are
// filled with NaN. Only invalid arguments and allocation failure fail the whole call.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"

namespace svdkit {

// count matrices of rows x cols; matrix i starts at data + i * stride and has leading
// dimension ld (>= cols); stride >= rows * ld unless count <= 1. Contiguous by default.
template <class T>
struct basic_batch_view {
  T* data = nullptr;
  std::ptrdiff_t count = 0;
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  std::ptrdiff_t ld = 0;
  std::ptrdiff_t stride = 0;

  constexpr basic_batch_view() = default;
  constexpr basic_batch_view(T* d, std::ptrdiff_t cnt, std::ptrdiff_t r, std::ptrdiff_t c)
      : data(d), count(cnt), rows(r), cols(c), ld(c), stride(r * c) {}
  constexpr basic_batch_view(T* d, std::ptrdiff_t cnt, std::ptrdiff_t r, std::ptrdiff_t c,
                             std::ptrdiff_t l, std::ptrdiff_t s)
      : data(d), count(cnt), rows(r), cols(c), ld(l), stride(s) {}
  template <class U>
    requires(std::is_same_v<T, const U>)
  constexpr basic_batch_view(const basic_batch_view<U>& o)  // NOLINT: implicit by design
      : data(o.data), count(o.count), rows(o.rows), cols(o.cols), ld(o.ld), stride(o.stride) {}

  constexpr basic_matrix_view<T> operator[](std::ptrdiff_t i) const {
    return {data + i * stride, rows, cols, ld};
  }
};

using batch_view = basic_batch_view<double>;
using const_batch_view = basic_batch_view<const double>;

// Results stored contiguously: matrix i's values at w[i*k ..], its U (m x k, row-major)
// at u[i*m*k ..], its V (n x k) at v[i*n*k ..]. u and v are empty for values only.
struct batch_svd_result {
  std::ptrdiff_t count = 0;
  std::ptrdiff_t m = 0;
  std::ptrdiff_t n = 0;
  std::ptrdiff_t k = 0;
  std::vector<double> w;
  std::vector<double> u;
  std::vector<double> v;
  std::vector<int> scale_exponent;  // per matrix, as svd_result::scale_exponent
  std::vector<status> failures;     // the matrices that failed, by increasing index

  bool all_ok() const noexcept { return failures.empty(); }
  const status* first_error() const noexcept;               // null when all succeeded
  const status* error_of(std::ptrdiff_t i) const noexcept;  // null when matrix i succeeded
  const_matrix_view u_of(std::ptrdiff_t i) const noexcept { return {u.data() + i * m * k, m, k}; }
  const_matrix_view v_of(std::ptrdiff_t i) const noexcept { return {v.data() + i * n * k, n, k}; }
  const double* w_of(std::ptrdiff_t i) const noexcept { return w.data() + i * k; }
};

// Matrix i's X (n x r) at x[i*n*r ..].
struct batch_solve_result {
  std::ptrdiff_t count = 0;
  std::ptrdiff_t n = 0;
  std::ptrdiff_t r = 0;
  std::vector<double> x;
  std::vector<status> failures;  // the matrices that failed, by increasing index

  bool all_ok() const noexcept { return failures.empty(); }
  const status* first_error() const noexcept;
  const status* error_of(std::ptrdiff_t i) const noexcept;
  const_matrix_view x_of(std::ptrdiff_t i) const noexcept { return {x.data() + i * n * r, n, r}; }
};

// Throw only invalid_argument (shapes, options) and std::bad_alloc; per-matrix failures go
// to failures. The status overloads return those two conditions as a status instead.
batch_svd_result svd_batch(const_batch_view a, const options& opts = {});
status svd_batch(const_batch_view a, batch_svd_result& out, const options& opts = {}) noexcept;
batch_svd_result svd_values_batch(const_batch_view a, const options& opts = {});
status svd_values_batch(const_batch_view a, batch_svd_result& out,
                        const options& opts = {}) noexcept;

// Low level: the same into caller storage, e.g. reused from batch to batch. w holds
// count * k values, u count * m * k and v count * n * k (layout as in batch_svd_result), or
// both are empty for values only; scale_exponent holds count ints or is empty. failures
// receives the failed matrices as above (replacing its contents). The status reports only
// invalid arguments and allocation failure.
status svd_batch_into(const_batch_view a, std::span<double> w, std::span<double> u,
                      std::span<double> v, std::span<int> scale_exponent,
                      std::vector<status>& failures, const options& opts = {}) noexcept;

// b: count matrices of m x r, one per matrix of a (b.count == a.count, b.rows == a.rows).
batch_solve_result lstsq_batch(const_batch_view a, const_batch_view b, const options& opts = {});
status lstsq_batch(const_batch_view a, const_batch_view b, batch_solve_result& out,
                   const options& opts = {}) noexcept;

}  // namespace svdkit
