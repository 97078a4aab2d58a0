// A caller that writes to an input while a call reads it breaks the contract, but the
// library must still never return a non-finite result as a success: whatever it computes
// from is what it checked. Another thread toggles one entry between NaN and a finite value
// while the calls run; every call must end in the non_finite_input error naming that entry
// or in finite results. (Not built under ThreadSanitizer: the race is the test's point.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "svdkit/svdkit.hpp"

namespace {

using svdtest::Mat;

bool all_finite(svdkit::const_matrix_view x) {
  for (std::ptrdiff_t i = 0; i < x.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < x.cols(); ++j)
      if (!std::isfinite(x(i, j))) return false;
  return true;
}

// Runs call() repeatedly while another thread toggles *entry between NaN and its value:
// for half a second, and on until some call has seen the NaN (at most 20 s, on a machine
// too busy to run the writer). call() returns its status and whether its outputs are
// finite. Returns the number of calls that succeeded with non-finite outputs; counts the
// errors in `errors`.
template <class Call>
int silent_failures(double* entry, Call call, int& calls, int& errors, const svdkit::status& expected) {
  std::atomic<bool> stop{false};
  const double finite = *entry;
  std::thread writer([&] {
    std::atomic_ref<double> x(*entry);
    for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
      x.store(i % 2 ? std::numeric_limits<double>::quiet_NaN() : finite, std::memory_order_relaxed);
    x.store(finite);
  });
  int silent = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto done = [&] {
    const auto t = std::chrono::steady_clock::now() - start;
    return t > std::chrono::seconds(20) || (t > std::chrono::milliseconds(500) && errors > 0);
  };
  for (calls = 0, errors = 0; !done(); ++calls) {
    bool finite_outputs = false;
    const svdkit::status s = call(finite_outputs);
    if (s) {
      silent += finite_outputs ? 0 : 1;
    } else {
      ++errors;
      EXPECT_EQ(s.code, svdkit::errc::non_finite_input) << s.message;
      EXPECT_EQ(s.operand, expected.operand);
      EXPECT_EQ(s.row, expected.row);
      EXPECT_EQ(s.col, expected.col);
    }
  }
  stop = true;
  writer.join();
  return silent;
}

svdkit::status at(const char* operand, std::ptrdiff_t row, std::ptrdiff_t col) {
  svdkit::status s;
  s.operand = operand;
  s.row = row;
  s.col = col;
  return s;
}

TEST(RacingWriter, NoCallReturnsNonFiniteResultsAsSuccess) {
  svdtest::Rng rng(5);
  Mat a = svdtest::random_matrix(rng, 60, 40);
  Mat b = svdtest::random_matrix(rng, 40, 50);
  Mat q(60, 40);
  {
    const svdkit::qr_result f = svdkit::qr({a.a.data(), 60, 40});
    for (int i = 0; i < 60; ++i)
      for (int j = 0; j < 40; ++j) q(i, j) = f.q.view()(i, j);
  }
  Mat rhs = svdtest::random_matrix(rng, 60, 8);
  const svdkit::decomposition d = svdkit::svd({a.a.data(), 60, 40});
  struct Case {
    const char* what;
    double* entry;
    svdkit::status where;
    std::function<svdkit::status(bool&)> call;
  };
  const Case cases[] = {
      {"svd", &a(30, 20), at("A", 30, 20),
       [&](bool& ok) {
         svdkit::decomposition r;
         const svdkit::status s = svdkit::svd({a.a.data(), 60, 40}, r);
         ok = s && all_finite(r.u()) && all_finite(r.v());
         return s;
       }},
      {"solve", &rhs(50, 7), at("B", 50, 7),
       [&](bool& ok) {
         svdkit::matrix x;
         const svdkit::status s = d.solve({rhs.a.data(), 60, 8}, x);
         ok = s && all_finite(x.view());
         return s;
       }},
      {"qr", &a(30, 20), at("A", 30, 20),
       [&](bool& ok) {
         svdkit::qr_result r;
         const svdkit::status s = svdkit::qr({a.a.data(), 60, 40}, r);
         ok = s && all_finite(r.q.view()) && all_finite(r.r.view());
         return s;
       }},
      {"complete_orthonormal", &q(30, 20), at("Q", 30, 20),
       [&](bool& ok) {
         svdkit::matrix r;
         const svdkit::status s = svdkit::complete_orthonormal({q.a.data(), 60, 40}, r);
         ok = s && all_finite(r.view());
         return s;
       }},
      {"multiply", &a(30, 20), at("A", 30, 20),
       [&](bool& ok) {
         svdkit::matrix r;
         const svdkit::status s = svdkit::multiply({a.a.data(), 60, 40}, {b.a.data(), 40, 50}, r);
         ok = s && all_finite(r.view());
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0, errors = 0;
    EXPECT_EQ(silent_failures(c.entry, c.call, calls, errors, c.where), 0)
        << "of " << calls << " calls";
    // The race was real: some calls saw the NaN.
    EXPECT_GT(errors, 0) << "of " << calls << " calls";
  }
}

}  // namespace
