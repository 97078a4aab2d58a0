// Range scaling: matrices near the ends of the double range decompose like their
// counterparts of ordinary magnitude.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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
    const svdkit::decomposition base = svdkit::svd(apitest::view(a));
    ASSERT_EQ(base.info().scale_exponent, 0);
    for (const int p : {1000, 600, -600, -1000, -1060}) {
      SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n) + " times 2^" + std::to_string(p));
      const Mat b = scaled(a, std::ldexp(1.0, p));
      const svdkit::decomposition r = svdkit::svd(apitest::view(b));
      EXPECT_NE(r.info().scale_exponent, 0);
      EXPECT_EQ(r.info().method, svdkit::method::qr);
      EXPECT_TRUE(apitest::same_bits(apitest::entries(r.u()), apitest::entries(base.u())));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(r.v()), apitest::entries(base.v())));
      for (std::size_t i = 0; i < r.values().size(); ++i)
        EXPECT_EQ(r.values()[i], std::ldexp(base.values()[i], p));
    }
  }
}

TEST(RangeScaling, ExtremeMagnitudesMatchTheOrdinaryProblem) {
  // Scaling by factors that are not powers of two rounds the input; the values must agree
  // with the ordinary problem's to a few ulps of the largest, and the factorisation must
  // pass the property checks at that magnitude.
  svdtest::Rng rng(202);
  const Mat a = svdtest::random_matrix(rng, 8, 6);
  const std::vector<double> base = apitest::values(svdkit::svd(apitest::view(a)));
  for (const double f : {1e300, 1e-300, 1e-310, DBL_MAX / 16}) {
    SCOPED_TRACE(f);
    const Mat b = scaled(a, f);
    const svdkit::decomposition r = svdkit::svd(apitest::view(b));
    const std::vector<double> w = apitest::values(r);
    // 1e-310 entries are subnormal and keep only about 40 bits.
    const double tol = f < DBL_MIN ? 1e-10 : 64 * DBL_EPSILON;
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_LE(std::fabs(w[i] / f - base[i]), tol * base[0]) << "value " << i;
    if (f >= DBL_MIN && f <= 1e300) {
      EXPECT_LT(svdtest::reconstruction_ratio(b, apitest::to_mat(r.u()), w, apitest::to_mat(r.v())),
                svdtest::kPropertyLimit);
    }
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u())), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v())), svdtest::kPropertyLimit);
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
  const svdkit::decomposition r = svdkit::svd(apitest::view(mixed));
  EXPECT_NEAR(r.values()[0] / 1e300, std::sqrt(5.0), 8 * DBL_EPSILON);
  EXPECT_LT(svdtest::reconstruction_ratio(mixed, apitest::to_mat(r.u()), apitest::values(r), apitest::to_mat(r.v())),
            svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u())), svdtest::kPropertyLimit);

  // All entries DBL_MAX / 2 in a 3 x 3: the largest value 1.5 DBL_MAX is not representable
  // and is reported as +inf; the factors and the scaled values stay finite and exact.
  const Mat big(3, 3, DBL_MAX / 2);
  const svdkit::decomposition b = svdkit::svd(apitest::view(big));
  EXPECT_EQ(b.values()[0], std::numeric_limits<double>::infinity());
  // The cutoff rcond * max(w) is formed from the finite scaled value.
  EXPECT_NEAR(std::ldexp(b.cutoff(), -1024) / b.rcond(), 1.5 * std::ldexp(DBL_MAX, -1024),
              4 * DBL_EPSILON);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(b.u())), svdtest::kPropertyLimit);
  EXPECT_EQ(b.rank(), 1);
  EXPECT_EQ(svdkit::rank(apitest::view(big)), 1);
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
    EXPECT_EQ(svdkit::svd(apitest::view(a)).info().scale_exponent, 0) << f;
  }
  EXPECT_NE(svdkit::svd(apitest::view(Mat(2, 2, std::ldexp(1.0, 460)))).info().scale_exponent, 0);
  EXPECT_NE(svdkit::svd(apitest::view(Mat(2, 2, std::ldexp(1.0, -460)))).info().scale_exponent, 0);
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
      const svdkit::decomposition r = svdkit::svd(apitest::view(with), apitest::with_engine(e));
      const svdkit::decomposition r0 = svdkit::svd(apitest::view(without), apitest::with_engine(e));
      EXPECT_EQ(r.info().scale_exponent, 542);
      EXPECT_EQ(r.info().zeroed_entries, 1);
      EXPECT_EQ(r0.info().zeroed_entries, 0);
      EXPECT_TRUE(apitest::same_bits(apitest::values(r), apitest::values(r0)));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(r.u()), apitest::entries(r0.u())));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(r.v()), apitest::entries(r0.v())));
    }
  }
}

}  // namespace

namespace {

// The properties every decomposition must have, on the values as returned.
void expect_correct(const Mat& a, const svdkit::decomposition& r) {
  EXPECT_LT(svdtest::reconstruction_ratio(a, apitest::to_mat(r.u()), apitest::values(r), apitest::to_mat(r.v())),
            svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u())), svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v())), svdtest::kPropertyLimit);
}

TEST(Breakdown, SubnormalBidiagonalElementsGiveFiniteExactFactors) {
  // A column whose only entry is subnormal gives a bidiagonal element below 2^-1024, whose
  // reciprocal overflows if the accumulation of U forms it. The entry lies below the safe
  // range, so the matrix is decomposed at the top of it, where the element is normal; the
  // factors must be finite and, for this diagonal case, exact.
  const double tiny = std::ldexp(1.0, -1030);
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{2, 2}, {4, 3}, {3, 4}}) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    Mat a(m, n);
    a(0, 0) = 1.0;
    a(1, 1) = tiny;
    a(2 % m, 2 % n) += 0.5;
    for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
      const svdkit::decomposition r = svdkit::svd(apitest::view(a), apitest::with_engine(e));
      EXPECT_EQ(r.info().scale_exponent, -458);
      EXPECT_EQ(r.values().back(), tiny);
      expect_correct(a, r);
      // The solve goes through the same decomposition: x = A+ (a_00 e_1) = e_1.
      Mat b(m, 1);
      b(0, 0) = a(0, 0);
      const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b), apitest::with_engine(e));
      for (int i = 0; i < n; ++i) EXPECT_EQ(x(i, 0), i == 0 ? 1.0 : 0.0);
    }
  }
}

TEST(Breakdown, WhatTheQrStepsCannotDoJacobiRotationsDo) {
  // Two breakdowns, each found before it was mended:
  //  - all ones, 100 x 100: after the first step the working matrix holds rounding noise,
  //    each further step shrinks it by about eps until it is subnormal and the reflectors
  //    lose their precision (|I - U^T U| about 0.2), though every entry is in range;
  //  - rows of ones (nearly rank one) over rows of subnormal entries (found by fuzzing),
  //    scaled to the top of the range: the subnormal rows and the rounding noise of the
  //    ones still make the last Householder steps work on subnormal data (U and V about
  //    1e14 eps from orthogonal).
  // The health check sees it, and the same copy is decomposed by Jacobi rotations; the
  // values-only call gives the same values.
  struct Case {
    const char* name;
    Mat a;
    int exponent;
  };
  const Case cases[] = {{"ones 100 x 100", Mat(100, 100, 1.0), 0},
                        {"ones over subnormal 16 x 16", svdtest::ones_over_subnormal(), -458}};
  for (const Case& c : cases) {
    for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
      SCOPED_TRACE(std::string(c.name) + (e == svdkit::backend::fast ? " fast" : " reference"));
      const svdkit::decomposition r = svdkit::svd(apitest::view(c.a), apitest::with_engine(e));
      // Under x87 extended precision the Householder steps may stay clear of subnormal
      // data where double arithmetic does not: the result must then be correct as it is.
      if (FLT_EVAL_METHOD == 0) {
        EXPECT_EQ(r.info().method, svdkit::method::jacobi);
      }
      EXPECT_EQ(r.info().scale_exponent, c.exponent);
      expect_correct(c.a, r);
      const svdkit::decomposition values = svdkit::svd_values(apitest::view(c.a), apitest::with_engine(e));
      EXPECT_EQ(values.info().method, r.info().method);
      EXPECT_TRUE(apitest::same_bits(apitest::values(values), apitest::values(r)));
    }
  }
  EXPECT_NEAR(svdkit::svd(apitest::view(Mat(100, 100, 1.0))).values()[0], 100.0, 1e-12);
}

}  // namespace
