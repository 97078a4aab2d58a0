// Range scaling: matrices near the ends of the double range decompose like their
// counterparts of ordinary magnitude.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "helpers.hpp"

using apitest::Mat;

namespace {

Mat scaled(const Mat& a, double f) {
  Mat r = a;
  for (double& x : r.a) x *= f;
  return r;
}

// Entries k / 64 with |k| <= 64: every power-of-two multiple down to 2^-1068 is exact.
Mat coarse(svdtest::Rng& rng, int m, int n) {
  Mat a(m, n);
  for (double& x : a.a) x = (rng.below(129) - 64) / 64.0;
  return a;
}

TEST(RangeScaling, PowerOfTwoMultiplesGiveTheSameFactorsAndExactlyScaledValues) {
  // The decomposition commutes with scaling by 2^p bit for bit: U and V are unchanged
  // and w is multiplied by exactly 2^p — down to subnormal entries.
  svdtest::Rng rng(101);
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{7, 5}, {5, 7}, {6, 6}}) {
    const Mat a = coarse(rng, m, n);
    const svdkit::svd_result base = svdkit::svd(apitest::view(a));
    ASSERT_EQ(base.scale_exponent, 0);
    for (const int p : {1000, 600, -600, -1000, -1060}) {
      SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n) + " times 2^" + std::to_string(p));
      const Mat b = scaled(a, std::ldexp(1.0, p));
      const svdkit::svd_result r = svdkit::svd(apitest::view(b));
      EXPECT_NE(r.scale_exponent, 0);
      EXPECT_TRUE(apitest::same_bits(r.u.values(), base.u.values()));
      EXPECT_TRUE(apitest::same_bits(r.v.values(), base.v.values()));
      for (std::size_t i = 0; i < r.w.size(); ++i) EXPECT_EQ(r.w[i], std::ldexp(base.w[i], p));
    }
  }
}

TEST(RangeScaling, ExtremeMagnitudesMatchTheOrdinaryProblem) {
  // Scaling by factors that are not powers of two rounds the input; the values must agree
  // with the ordinary problem's to a few ulps of the largest, and the factorisation must
  // pass the property checks at that magnitude.
  svdtest::Rng rng(202);
  const Mat a = svdtest::random_matrix(rng, 8, 6);
  const svdkit::svd_result base = svdkit::svd(apitest::view(a));
  for (const double f : {1e300, 1e-300, 1e-310, DBL_MAX / 16}) {
    SCOPED_TRACE(f);
    const Mat b = scaled(a, f);
    const svdkit::svd_result r = svdkit::svd(apitest::view(b));
    // 1e-310 entries are subnormal and keep only about 40 bits.
    const double tol = f < DBL_MIN ? 1e-10 : 64 * DBL_EPSILON;
    for (std::size_t i = 0; i < r.w.size(); ++i)
      EXPECT_LE(std::fabs(r.w[i] / f - base.w[i]), tol * base.w[0]) << "value " << i;
    if (f >= DBL_MIN && f <= 1e300) {
      EXPECT_LT(svdtest::reconstruction_ratio(b, apitest::to_mat(r.u), r.w, apitest::to_mat(r.v)),
                svdtest::kPropertyLimit);
    }
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u)), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v)), svdtest::kPropertyLimit);
  }
}

TEST(RangeScaling, MixedMagnitudesAndValuesBeyondTheRange) {
  // One huge and one tiny row: the tiny one lies below the huge one's precision, and the
  // decomposition is that of the huge part, in range.
  Mat mixed(3, 2);
  mixed(0, 0) = 1e300;
  mixed(0, 1) = 2e300;
  mixed(1, 0) = 1e-300;
  mixed(2, 1) = 3e-300;
  const svdkit::svd_result r = svdkit::svd(apitest::view(mixed));
  EXPECT_NEAR(r.w[0] / 1e300, std::sqrt(5.0), 8 * DBL_EPSILON);
  EXPECT_LT(svdtest::reconstruction_ratio(mixed, apitest::to_mat(r.u), r.w, apitest::to_mat(r.v)),
            svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u)), svdtest::kPropertyLimit);

  // All entries DBL_MAX / 2 in a 3 x 3: the largest value 1.5 DBL_MAX is not representable
  // and is reported as +inf; the factors and the scaled values stay finite and exact.
  const Mat big(3, 3, DBL_MAX / 2);
  const svdkit::svd_result b = svdkit::svd(apitest::view(big));
  EXPECT_EQ(b.w[0], std::numeric_limits<double>::infinity());
  EXPECT_NEAR(std::ldexp(b.scaled_w[0], b.scale_exponent - 1024), 1.5 * std::ldexp(DBL_MAX, -1024),
              4 * DBL_EPSILON);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(b.u)), svdtest::kPropertyLimit);
  EXPECT_EQ(svdkit::rank(b), 1);
}

TEST(RangeScaling, SolvesScaleBothSides) {
  // x = A+ b is invariant under (A, b) -> (2^p A, 2^p b) and scales by 2^-p under A alone.
  svdtest::Rng rng(303);
  const Mat a = coarse(rng, 6, 4);
  const Mat b = coarse(rng, 6, 2);
  const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b));
  for (const int p : {1000, -1000, -1060}) {
    SCOPED_TRACE(p);
    const double f = std::ldexp(1.0, p);
    EXPECT_TRUE(apitest::same_bits(
        svdkit::lstsq(apitest::view(scaled(a, f)), apitest::view(scaled(b, f))).values(), x.values()));
    if (p < -1000) continue;  // 2^1060 x would overflow
    const svdkit::matrix y = svdkit::lstsq(apitest::view(scaled(a, f)), apitest::view(b));
    for (std::size_t i = 0; i < x.values().size(); ++i)
      EXPECT_EQ(y.values()[i], std::ldexp(x.values()[i], -p));
  }
}

TEST(RangeScaling, InRangeMatricesAreNotScaled) {
  for (const double f : {std::ldexp(1.0, 459), std::ldexp(1.0, -459), 1.0}) {
    const Mat a(2, 2, f);
    EXPECT_EQ(svdkit::svd(apitest::view(a)).scale_exponent, 0) << f;
  }
  EXPECT_NE(svdkit::svd(apitest::view(Mat(2, 2, std::ldexp(1.0, 460)))).scale_exponent, 0);
  EXPECT_NE(svdkit::svd(apitest::view(Mat(2, 2, std::ldexp(1.0, -460)))).scale_exponent, 0);
}

TEST(RangeScaling, EntriesThatWouldBecomeSubnormalCountAsZero) {
  // Largest entry 2^1000: the copy is scaled by 2^-542, which would make 3 * 2^-500
  // subnormal; it is taken as zero, so the results are those of the matrix without it.
  svdtest::Rng rng(7);
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{5, 4}, {4, 5}}) {
    Mat with = scaled(coarse(rng, m, n), std::ldexp(1.0, 999));
    with(0, 0) = std::ldexp(1.0, 1000);
    // Alone in its row and column, it would be a singular value of its own.
    for (int j = 0; j < n; ++j) with(m - 1, j) = 0.0;
    for (int i = 0; i < m; ++i) with(i, n - 1) = 0.0;
    Mat without = with;
    with(m - 1, n - 1) = 3 * std::ldexp(1.0, -500);
    for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
      const svdkit::svd_result r = svdkit::svd(apitest::view(with), apitest::with_engine(e));
      EXPECT_EQ(r.scale_exponent, 542);
      EXPECT_TRUE(apitest::same_bits(r, svdkit::svd(apitest::view(without), apitest::with_engine(e))));
    }
  }
}

}  // namespace

namespace {

TEST(Breakdown, SubnormalBidiagonalElementsGiveFiniteExactFactors) {
  // A column whose only entry is subnormal gives a bidiagonal element below 2^-1024, whose
  // reciprocal overflows if the accumulation of U forms it; where the decomposition breaks
  // down that way, the API repeats it at the top of the range (svd_result::rescaled).
  // Either way the factors must be finite and, for this diagonal case, exact.
  const double tiny = std::ldexp(1.0, -1030);
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{2, 2}, {4, 3}, {3, 4}}) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    Mat a(m, n);
    a(0, 0) = 1.0;
    a(1, 1) = tiny;
    a(2 % m, 2 % n) += 0.5;
    for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
      const svdkit::svd_result r = svdkit::svd(apitest::view(a), apitest::with_engine(e));
      EXPECT_EQ(r.w.back(), tiny);
      EXPECT_LT(svdtest::reconstruction_ratio(a, apitest::to_mat(r.u), r.w, apitest::to_mat(r.v)),
                svdtest::kPropertyLimit);
      EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u)), svdtest::kPropertyLimit);
      EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v)), svdtest::kPropertyLimit);
      // The solve goes through the same repeated decomposition: x = A+ (a_00 e_1) = e_1.
      Mat b(m, 1);
      b(0, 0) = a(0, 0);
      const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b), apitest::with_engine(e));
      for (int i = 0; i < n; ++i) EXPECT_EQ(x(i, 0), i == 0 ? 1.0 : 0.0);
    }
  }
}

TEST(Breakdown, NoiseCascadingIntoSubnormalsIsRedoneAtTheTopOfTheRange) {
  // All ones, 100 x 100: after the first step the working matrix holds rounding noise,
  // each further step shrinks it by about eps until it is subnormal and the reflectors
  // lose their precision (|I - U^T U| about 0.2 unscaled). The repeated run keeps every
  // intermediate normal on plain double; under x87 extended precision the cascade still
  // reaches subnormal data there, and the matrix is decomposed by Jacobi rotations
  // (svd_result::repaired).
  const Mat a(100, 100, 1.0);
  const svdkit::svd_result r = svdkit::svd(apitest::view(a));
  EXPECT_TRUE(r.rescaled);
  if (apitest::kPlainDouble) {
    EXPECT_FALSE(r.repaired);
  }
  EXPECT_LT(svdtest::reconstruction_ratio(a, apitest::to_mat(r.u), r.w, apitest::to_mat(r.v)),
            svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u)), svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v)), svdtest::kPropertyLimit);
  EXPECT_NEAR(r.w[0], 100.0, 1e-12);
}

TEST(Breakdown, EntriesFarBelowTheLargestAreTakenAsZeroWhenTheyCostOrthogonality) {
  // Rows of ones (nearly rank one) over rows of subnormal entries (found by fuzzing):
  // even at the top of the range the subnormal rows and the rounding noise of the ones
  // make the last Householder steps work on subnormal data, and U and V lose their
  // orthogonality (about 1e14 eps). The API then decomposes the copy at the top of the
  // range with every entry below the safe range (here all but the ones, more than 2^917
  // below the largest) taken as zero: the result is exactly the engine's on that copy.
  const int n = 16;
  const Mat a = svdtest::ones_over_subnormal();

  for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
    SCOPED_TRACE(e == svdkit::backend::fast ? "fast" : "reference");
    const svdkit::svd_result r = svdkit::svd(apitest::view(a), apitest::with_engine(e));
    EXPECT_EQ(r.scale_exponent, -458);  // at the top of the range from the start
    EXPECT_TRUE(r.repaired);
    EXPECT_LT(svdtest::reconstruction_ratio(a, apitest::to_mat(r.u), r.w, apitest::to_mat(r.v)),
              svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u)), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v)), svdtest::kPropertyLimit);
    if (!apitest::kPlainDouble) continue;  // the engine matches the core on plain double only

    std::vector<double> u(a.a), w(n), v(n * n);
    for (double& x : u) {
      x = std::ldexp(x, -r.scale_exponent);
      if (std::fabs(x) < std::ldexp(1.0, -459)) x = 0.0;
    }
    namespace eng = svdkit::engine;
    std::vector<unsigned char> work(eng::svd_workspace_size(n, n, eng::Job::full));
    ASSERT_EQ(eng::svd(u.data(), n, n, n, w.data(), v.data(), n, eng::Job::full, 30, work.data(),
                       work.size()),
              eng::Status::ok);
    for (int j = 0; j < n; ++j) {
      const auto from = static_cast<std::size_t>(r.order[static_cast<std::size_t>(j)]);
      EXPECT_EQ(r.scaled_w[static_cast<std::size_t>(j)], w[from]);
      for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i * n) + from;
        const double ru = r.u(i, j), rv = r.v(i, j);
        EXPECT_EQ(std::memcmp(&ru, &u[at], sizeof(double)), 0) << "U(" << i << ", " << j << ")";
        EXPECT_EQ(std::memcmp(&rv, &v[at], sizeof(double)), 0) << "V(" << i << ", " << j << ")";
      }
    }
  }
}

}  // namespace
