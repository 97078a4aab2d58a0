// Shared helpers of the API tests: conversions between the test matrices and the API's
// types, an extended-precision linear solver for independent reference solutions, and a
// time guard for calls that could loop.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "checks.h"
#include "svdkit/svdkit.hpp"

namespace apitest {

using svdtest::Mat;

// Bit-for-bit promises between different code paths (fast vs reference engine, values-only
// vs full job) hold on plain IEEE double arithmetic; under x87 extended precision (32-bit
// x86) intermediate results are rounded where each path happens to spill them.
inline constexpr bool kPlainDouble = FLT_EVAL_METHOD == 0;

inline svdkit::const_matrix_view view(const Mat& a) { return {a.a.data(), a.rows, a.cols}; }

// A view's entries in row-major order.
inline std::vector<double> entries(svdkit::const_matrix_view x) {
  std::vector<double> out;
  for (std::ptrdiff_t i = 0; i < x.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < x.cols(); ++j) out.push_back(x(i, j));
  return out;
}

inline Mat to_mat(svdkit::const_matrix_view m) {
  Mat r(static_cast<int>(m.rows()), static_cast<int>(m.cols()));
  r.a = entries(m);
  return r;
}
inline Mat to_mat(const svdkit::matrix& m) { return to_mat(m.view()); }

inline std::vector<double> values(const svdkit::decomposition& d) {
  return {d.values().begin(), d.values().end()};
}

inline svdkit::options with_engine(svdkit::backend e) {
  svdkit::options o;
  o.engine = e;
  return o;
}

inline std::string engine_name(const ::testing::TestParamInfo<svdkit::backend>& p) {
  return p.param == svdkit::backend::fast ? "fast" : "reference";
}

// Bitwise equality of two arrays of doubles (distinguishes -0 from +0, compares NaN bits).
inline bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

inline bool same_info(const svdkit::svd_info& x, const svdkit::svd_info& y) {
  return x.method == y.method && x.scale_exponent == y.scale_exponent &&
         x.zeroed_entries == y.zeroed_entries;
}

inline bool same_bits(const svdkit::decomposition& x, const svdkit::decomposition& y) {
  return same_bits(values(x), values(y)) && same_bits(entries(x.u()), entries(y.u())) &&
         same_bits(entries(x.v()), entries(y.v())) && x.u().rows() == y.u().rows() &&
         x.v().rows() == y.v().rows() && x.has_vectors() == y.has_vectors() &&
         same_info(x.info(), y.info());
}

// Decomposition with the status overload, so that paths can be compared on failures too.
struct outcome {
  svdkit::status st;
  svdkit::decomposition r;
};
inline outcome attempt(const Mat& a, const svdkit::options& o) {
  outcome x;
  x.st = svdkit::svd(view(a), x.r, o);
  return x;
}
inline bool same_outcome(const outcome& x, const outcome& y) {
  return x.st.code == y.st.code && x.st.message == y.st.message && (!x.st.ok() || same_bits(x.r, y.r));
}

// Solves the square system M y = c (M k x k, c k x r) by Gaussian elimination with partial
// pivoting in long double: an independent route to reference solutions.
inline std::vector<long double> gauss(std::vector<long double> m, std::vector<long double> c,
                                      int k, int r) {
  const auto at = [k](int i, int j) { return static_cast<std::size_t>(i * k + j); };
  const auto ct = [r](int i, int j) { return static_cast<std::size_t>(i * r + j); };
  for (int p = 0; p < k; ++p) {
    int best = p;
    for (int i = p + 1; i < k; ++i)
      if (std::fabs(m[at(i, p)]) > std::fabs(m[at(best, p)])) best = i;
    for (int j = 0; j < k; ++j) std::swap(m[at(p, j)], m[at(best, j)]);
    for (int j = 0; j < r; ++j) std::swap(c[ct(p, j)], c[ct(best, j)]);
    for (int i = p + 1; i < k; ++i) {
      const long double f = m[at(i, p)] / m[at(p, p)];
      for (int j = p; j < k; ++j) m[at(i, j)] -= f * m[at(p, j)];
      for (int j = 0; j < r; ++j) c[ct(i, j)] -= f * c[ct(p, j)];
    }
  }
  for (int p = k - 1; p >= 0; --p)
    for (int j = 0; j < r; ++j) {
      long double s = c[ct(p, j)];
      for (int q = p + 1; q < k; ++q) s -= m[at(p, q)] * c[ct(q, j)];
      c[ct(p, j)] = s / m[at(p, p)];
    }
  return c;
}

// Runs f on another thread and fails the test run at once (rather than hanging the suite)
// when it has not finished within the limit.
template <class F>
auto within(double seconds, F f) -> decltype(f()) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "call did not finish within %.0f s: it loops\n", seconds);
    std::_Exit(3);
  }
  return fut.get();
}

}  // namespace apitest
