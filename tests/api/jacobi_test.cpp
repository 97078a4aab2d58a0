// The one-sided Jacobi decomposition that ends the API's breakdown path: a correct SVD on
// its own, whatever the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "checks.h"
#include "internal.hpp"

namespace {

using svdtest::Mat;
namespace d = svdkit::detail;

// A named way to build one input. The cases draw from one generator in list order, so moving a
// case changes the random data of those after it.
struct JacobiCase {
  std::string name;
  std::function<Mat(svdtest::Rng&)> make;
};

TEST(Jacobi, DecomposesCorrectly) {
  const std::vector<JacobiCase> cases = {
      {"random 9x6", [](svdtest::Rng& r) { return svdtest::random_matrix(r, 9, 6); }},
      {"random 12x12", [](svdtest::Rng& r) { return svdtest::random_matrix(r, 12, 12); }},
      {"rank 2 of 8x5",
       [](svdtest::Rng& r) {
         // The sum of two outer products has rank at most 2, so at least three of the five
         // singular values are zero up to rounding, yet U must still have five orthonormal
         // columns.
         const Mat x = svdtest::random_matrix(r, 8, 2), y = svdtest::random_matrix(r, 2, 5);
         Mat a(8, 5);
         for (int i = 0; i < 8; ++i)
           for (int j = 0; j < 5; ++j) a(i, j) = x(i, 0) * y(0, j) + x(i, 1) * y(1, j);
         return a;
       }},
      {"graded 7x7",
       [](svdtest::Rng& r) {
         Mat a = svdtest::random_matrix(r, 7, 7);
         // Column j is scaled by 2^(-60 * j), down to 2^-360 for column 6. Scaling by a power of
         // two is exact here.
         for (int i = 0; i < 7; ++i)
           for (int j = 0; j < 7; ++j) a(i, j) = std::ldexp(a(i, j), -60 * j);
         return a;
       }},
      {"zero 4x3", [](svdtest::Rng&) { return Mat(4, 3); }},
      {"one column 5x1", [](svdtest::Rng& r) { return svdtest::random_matrix(r, 5, 1); }},
  };
  svdtest::Rng rng(2024);
  for (const JacobiCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Mat a = c.make(rng);
    const int m = a.rows, n = a.cols;
    // The routine works in place: u goes in as a copy of A and comes back as U, which leaves a
    // intact for the reconstruction check.
    std::vector<double> u(a.a.begin(), a.a.end()), v(static_cast<std::size_t>(n * n)),
        scratch(d::jacobi_scratch(m, n)), w(static_cast<std::size_t>(n));
    std::vector<std::ptrdiff_t> index(static_cast<std::size_t>(2 * n));
    ASSERT_TRUE(d::jacobi_svd(u.data(), m, n, w.data(), v.data(), scratch.data(), index.data()));
    Mat um(m, n), vm(n, n);
    std::copy(u.begin(), u.end(), um.a.begin());
    std::copy(v.begin(), v.end(), vm.a.begin());
    EXPECT_LT(svdtest::reconstruction_ratio(a, um, w, vm), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(um), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(vm), svdtest::kPropertyLimit);
    // Only the sign is checked, not the order. A NaN would fail too, since it compares false.
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](double x) { return x >= 0.0; }));
  }
}

}  // namespace
