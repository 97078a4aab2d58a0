// The tool's arrays: a shape and its values in row-major (C) order. The values either own
// their storage or point into storage that someone else keeps alive (the bytes of an input
// file, a library result), so that data read or computed once is never copied to be passed
// on or written out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "memory.hpp"

namespace svdkit::cli {

class Values {
 public:
  Values() = default;
  Values(std::vector<double> v) { *this = std::move(v); }  // NOLINT: implicit by design
  Values(std::initializer_list<double> v) : Values(std::vector<double>(v)) {}

  // n doubles, not initialised: for storage that is written in full before it is read.
  static Values uninitialized(std::size_t n) {
    Values v;
    if (n > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
    const std::shared_ptr<char[]> p(make_bytes(n * sizeof(double)));
    v.mutable_ = reinterpret_cast<double*>(p.get());
    v.p_ = std::shared_ptr<const double>(p, v.mutable_);
    v.n_ = n;
    return v;
  }
  // n doubles at p, kept alive by owner.
  static Values borrow(const double* p, std::size_t n, std::shared_ptr<const void> owner) {
    Values v;
    v.p_ = std::shared_ptr<const double>(std::move(owner), p);
    v.n_ = n;
    return v;
  }

  Values& operator=(std::initializer_list<double> v) { return *this = std::vector<double>(v); }
  Values& operator=(std::vector<double> v) {
    auto owner = std::make_shared<std::vector<double>>(std::move(v));
    mutable_ = owner->data();
    n_ = owner->size();
    p_ = std::shared_ptr<const double>(std::move(owner), mutable_);
    return *this;
  }

  const double* data() const noexcept { return p_.get(); }
  // Writable storage; null for borrowed values.
  double* mutable_data() const noexcept { return mutable_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  const double& operator[](std::size_t i) const { return p_.get()[i]; }
  const double* begin() const noexcept { return p_.get(); }
  const double* end() const noexcept { return p_.get() + n_; }
  std::span<const double> span() const noexcept { return {p_.get(), n_}; }
  std::vector<double> vec() const { return {begin(), end()}; }
  // Element-wise, as std::vector's ==.
  friend bool operator==(const Values& a, const Values& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Values& a, const std::vector<double>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // Keeps the values alive (for output that refers to them).
  std::shared_ptr<const void> owner() const noexcept { return p_; }

 private:
  std::shared_ptr<const double> p_;
  double* mutable_ = nullptr;
  std::size_t n_ = 0;
};

// A dense array of 0 to 3 dimensions; data.size() is the product of shape (1 for a 0-d
// scalar).
struct Array {
  std::vector<std::size_t> shape;
  Values data;
  // Element (i0, i1, ...) is data[i0 * strides[0] + i1 * strides[1] + ...]. Empty: row-major
  // (C order) and contiguous, as every array except a Fortran-ordered .npy read in place.
  std::vector<std::ptrdiff_t> strides;
  // Names of the columns when the input had them (a CSV header), else empty.
  std::vector<std::string> columns;
  // A remark for the user on how the input was read (a dropped index column), else empty.
  std::string note;

  std::size_t dim(std::size_t i) const { return shape[i]; }
  std::size_t ndim() const { return shape.size(); }
};

// The array in row-major order: itself when it is, else its elements gathered.
inline Array row_major(const Array& a) {
  if (a.strides.empty()) return a;
  Array out = a;
  out.strides.clear();
  Values v = Values::uninitialized(a.data.size());
  std::vector<std::size_t> idx(a.shape.size(), 0);
  for (std::size_t e = 0; e < a.data.size(); ++e) {
    std::ptrdiff_t at = 0;
    for (std::size_t d = 0; d < idx.size(); ++d) at += static_cast<std::ptrdiff_t>(idx[d]) * a.strides[d];
    v.mutable_data()[e] = a.data[static_cast<std::size_t>(at)];
    for (std::size_t d = idx.size(); d-- > 0;) {
      if (++idx[d] < a.shape[d]) break;
      idx[d] = 0;
    }
  }
  out.data = std::move(v);
  return out;
}

// NumPy's spelling of a shape: "(3, 4)", "(5,)", "()".
template <class T>
std::string shape_text(const std::vector<T>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace svdkit::cli
