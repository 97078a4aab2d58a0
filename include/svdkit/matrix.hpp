// Dense matrices: non-owning strided views and an owning row-major matrix.
//
// A view is shaped like std::mdspan<T, std::dextents<std::ptrdiff_t, 2>,
// std::layout_stride>, so that moving to C++23 is a rename: element (i, j), 0-based, is
// data_handle()[i * stride(0) + j * stride(1)], strides in elements and signed.
//  - row-major (C order, a NumPy C array): stride(0) = leading dimension >= cols, stride(1) = 1;
//  - column-major (Fortran order, Eigen's default): stride(0) = 1, stride(1) = leading dimension;
//  - anything else NumPy can describe: any strides, 0 (a broadcast row or column) and
//    negative (a reversed axis) included.
// Views the library reads (inputs) may have any strides. Views it writes (outputs) must
// not overlap themselves: a zero stride is allowed only along an extent of at most 1, and
// the smaller of the two strides must step over the whole extent of its axis before the
// larger one steps once (|s_small| * (extent_small - 1) < |s_large|); otherwise the call
// reports invalid_argument. Data may be null only when the view is empty.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace svdkit {

template <class T>
class basic_matrix_view {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using index_type = std::ptrdiff_t;
  using data_handle_type = T*;
  using reference = T&;

  constexpr basic_matrix_view() = default;
  // Row-major with contiguous rows.
  constexpr basic_matrix_view(T* data, index_type rows, index_type cols)
      : data_(data), extents_{rows, cols}, strides_{cols, 1} {}
  // Row-major with leading dimension ld (the distance between the starts of rows).
  constexpr basic_matrix_view(T* data, index_type rows, index_type cols, index_type ld)
      : data_(data), extents_{rows, cols}, strides_{ld, 1} {}
  // Any extents and strides (as layout_stride's mapping holds them).
  constexpr basic_matrix_view(T* data, std::array<index_type, 2> extents,
                              std::array<index_type, 2> strides)
      : data_(data), extents_(extents), strides_(strides) {}
  // A view of double converts to a view of const double.
  template <class U>
    requires(std::is_same_v<T, const U>)
  constexpr basic_matrix_view(const basic_matrix_view<U>& o)  // NOLINT: implicit by design
      : data_(o.data_handle()), extents_{o.extent(0), o.extent(1)}, strides_{o.stride(0), o.stride(1)} {}

  static constexpr std::size_t rank() noexcept { return 2; }
  constexpr T* data_handle() const noexcept { return data_; }
  constexpr index_type extent(std::size_t r) const noexcept { return extents_[r]; }
  constexpr index_type stride(std::size_t r) const noexcept { return strides_[r]; }
  constexpr index_type rows() const noexcept { return extents_[0]; }
  constexpr index_type cols() const noexcept { return extents_[1]; }
  constexpr index_type size() const noexcept { return extents_[0] * extents_[1]; }
  constexpr bool empty() const noexcept { return extents_[0] == 0 || extents_[1] == 0; }
  // Row-major with contiguous rows (stride(1) == 1, stride(0) == cols), the layout the
  // library stores in.
  constexpr bool is_row_major_contiguous() const noexcept {
    return strides_[1] == 1 && strides_[0] == extents_[1];
  }

  constexpr T& operator()(index_type i, index_type j) const {
    return data_[i * strides_[0] + j * strides_[1]];
  }

 private:
  T* data_ = nullptr;
  std::array<index_type, 2> extents_{0, 0};
  std::array<index_type, 2> strides_{0, 1};
};

using matrix_view = basic_matrix_view<double>;
using const_matrix_view = basic_matrix_view<const double>;

// Row-major: (i, j) at data[i * ld + j]; ld defaults to cols.
template <class T>
constexpr basic_matrix_view<T> row_major(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  return {data, {rows, cols}, {cols, 1}};
}
template <class T>
constexpr basic_matrix_view<T> row_major(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                         std::ptrdiff_t ld) {
  return {data, {rows, cols}, {ld, 1}};
}
// Column-major: (i, j) at data[i + j * ld]; ld defaults to rows.
template <class T>
constexpr basic_matrix_view<T> column_major(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  return {data, {rows, cols}, {1, rows}};
}
template <class T>
constexpr basic_matrix_view<T> column_major(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                            std::ptrdiff_t ld) {
  return {data, {rows, cols}, {1, ld}};
}
// General strides: (i, j) at data[i * row_stride + j * col_stride].
template <class T>
constexpr basic_matrix_view<T> strided(T* data, std::ptrdiff_t rows, std::ptrdiff_t cols,
                                       std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) {
  return {data, {rows, cols}, {row_stride, col_stride}};
}

// Owning row-major matrix with contiguous rows. Value-initialised to zero.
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

  matrix_view view() noexcept { return {a_.data(), rows_, cols_}; }
  const_matrix_view view() const noexcept { return {a_.data(), rows_, cols_}; }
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
