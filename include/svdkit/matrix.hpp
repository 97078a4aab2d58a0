// Row-major dense matrices: non-owning views with a leading dimension, and an owning matrix.
// Element (i, j) of a view is data[i * ld + j], 0-based. A view of r x c needs ld >= c;
// data may be null only when r * c == 0.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace svdkit {

template <class T>
struct basic_matrix_view {
  T* data = nullptr;
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  std::ptrdiff_t ld = 0;  // distance in elements between the starts of consecutive rows

  constexpr basic_matrix_view() = default;
  constexpr basic_matrix_view(T* d, std::ptrdiff_t r, std::ptrdiff_t c, std::ptrdiff_t l)
      : data(d), rows(r), cols(c), ld(l) {}
  // Contiguous rows: ld = c.
  constexpr basic_matrix_view(T* d, std::ptrdiff_t r, std::ptrdiff_t c)
      : data(d), rows(r), cols(c), ld(c) {}
  // A view of double converts to a view of const double.
  template <class U>
    requires(std::is_same_v<T, const U>)
  constexpr basic_matrix_view(const basic_matrix_view<U>& o)  // NOLINT: implicit by design
      : data(o.data), rows(o.rows), cols(o.cols), ld(o.ld) {}

  constexpr T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return data[i * ld + j]; }
  constexpr bool empty() const noexcept { return rows == 0 || cols == 0; }
};

using matrix_view = basic_matrix_view<double>;
using const_matrix_view = basic_matrix_view<const double>;

// Owning row-major matrix with contiguous rows (ld == cols). Value-initialised to zero.
class matrix {
 public:
  matrix() = default;
  matrix(std::ptrdiff_t rows, std::ptrdiff_t cols)
      : rows_(rows), cols_(cols), a_(static_cast<std::size_t>(rows * cols), 0.0) {}
  // Takes rows * cols values in row-major order; throws svdkit::invalid_argument when
  // values.size() != rows * cols.
  matrix(std::ptrdiff_t rows, std::ptrdiff_t cols, std::vector<double> values);

  std::ptrdiff_t rows() const noexcept { return rows_; }
  std::ptrdiff_t cols() const noexcept { return cols_; }
  bool empty() const noexcept { return rows_ == 0 || cols_ == 0; }
  double* data() noexcept { return a_.data(); }
  const double* data() const noexcept { return a_.data(); }
  const std::vector<double>& values() const noexcept { return a_; }

  double& operator()(std::ptrdiff_t i, std::ptrdiff_t j) { return a_[idx(i, j)]; }
  double operator()(std::ptrdiff_t i, std::ptrdiff_t j) const { return a_[idx(i, j)]; }

  matrix_view view() noexcept { return {a_.data(), rows_, cols_, cols_}; }
  const_matrix_view view() const noexcept { return {a_.data(), rows_, cols_, cols_}; }
  operator const_matrix_view() const noexcept { return view(); }  // NOLINT: implicit by design

  friend bool operator==(const matrix&, const matrix&) = default;

 private:
  std::size_t idx(std::ptrdiff_t i, std::ptrdiff_t j) const {
    return static_cast<std::size_t>(i * cols_ + j);
  }
  std::ptrdiff_t rows_ = 0;
  std::ptrdiff_t cols_ = 0;
  std::vector<double> a_;
};

}  // namespace svdkit
