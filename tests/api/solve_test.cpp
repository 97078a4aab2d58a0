// Minimum-norm least squares against independent constructions, and rank, pseudo-inverse
// and condition number on matrices whose answers are known.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"

using apitest::Mat;
using svdkit::backend;

namespace {

std::vector<long double> widen(const Mat& a) { return {a.a.begin(), a.a.end()}; }

// Product of long double matrices stored row-major: (p x q) (q x r).
std::vector<long double> mul(const std::vector<long double>& x, const std::vector<long double>& y,
                             int p, int q, int r) {
  std::vector<long double> z(static_cast<std::size_t>(p * r), 0.0L);
  for (int i = 0; i < p; ++i)
    for (int l = 0; l < q; ++l)
      for (int j = 0; j < r; ++j)
        z[static_cast<std::size_t>(i * r + j)] +=
            x[static_cast<std::size_t>(i * q + l)] * y[static_cast<std::size_t>(l * r + j)];
  return z;
}

std::vector<long double> trans(const std::vector<long double>& x, int p, int q) {
  std::vector<long double> t(x.size());
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < q; ++j) t[static_cast<std::size_t>(j * p + i)] = x[static_cast<std::size_t>(i * q + j)];
  return t;
}

// Pseudo-inverse of a full-rank p x q matrix: (X^T X)^-1 X^T when p >= q, else
// X^T (X X^T)^-1 — the normal equations, independent of any SVD.
std::vector<long double> full_rank_pinv(const std::vector<long double>& x, int p, int q) {
  const std::vector<long double> xt = trans(x, p, q);
  if (p >= q) return apitest::gauss(mul(xt, x, q, p, q), xt, q, p);
  // X^T (X X^T)^-1 = ((X X^T)^-1 X)^T, X X^T symmetric.
  return trans(apitest::gauss(mul(x, xt, p, q, p), x, p, q), p, q);
}

// max |x - ref| / max |ref|
double rel_error(const svdkit::matrix& x, const std::vector<long double>& ref) {
  long double diff = 0, scale = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<long double>(x.values()[i]) - ref[i]));
    scale = std::max(scale, std::fabs(ref[i]));
  }
  return static_cast<double>(diff / scale);
}

class Solve : public ::testing::TestWithParam<backend> {};

TEST_P(Solve, FullRankMatchesTheNormalEquations) {
  // Well-conditioned (cond 8) so that the normal equations lose nothing at this tolerance.
  struct Case {
    int m, n, r;
  };
  // 3 x 100000: a wide solve needs memory for its factors only, not n x n.
  const Case cases[] = {{9, 4, 3},   {4, 9, 3}, {6, 6, 1}, {30, 12, 2},
                        {12, 30, 2}, {1, 5, 1}, {5, 1, 2}, {3, 100000, 1}};
  svdtest::Rng rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n));
    const int k = std::min(c.m, c.n);
    std::vector<double> sv(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = k == 1 ? 2.0 : 1.0 + 7.0 * i / (k - 1);
    // A random very wide matrix is well conditioned by itself (its rows are nearly
    // orthogonal); prescribing the spectrum would need an n x n orthogonal factor.
    const Mat a = c.n > 1000 ? svdtest::random_matrix(rng, c.m, c.n) : svdtest::with_spectrum(rng, c.m, c.n, sv);
    const Mat b = svdtest::random_matrix(rng, c.m, c.r);
    const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b), apitest::with_engine(GetParam()));
    ASSERT_EQ(x.rows(), c.n);
    ASSERT_EQ(x.cols(), c.r);
    const auto ref = mul(full_rank_pinv(widen(a), c.m, c.n), widen(b), c.n, c.m, c.r);
    EXPECT_LT(rel_error(x, ref), 1e-13);
  }
}

TEST_P(Solve, RankDeficientMatchesTheFactoredPseudoInverse) {
  // A = F G with F (m x p) of full column rank and G (p x n) of full row rank has
  // A+ = G+ F+, each from its normal equations.
  struct Case {
    int m, n, p;
  };
  const Case cases[] = {{8, 6, 3}, {6, 8, 3}, {10, 10, 4}, {7, 5, 1}};
  svdtest::Rng rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " rank " + std::to_string(c.p));
    const Mat f = svdtest::random_matrix(rng, c.m, c.p);
    const Mat g = svdtest::random_matrix(rng, c.p, c.n);
    const Mat a = svdtest::multiply(f, g);
    const Mat b = svdtest::random_matrix(rng, c.m, 2);
    const svdkit::options o = apitest::with_engine(GetParam());
    const auto a_pinv = mul(full_rank_pinv(widen(g), c.p, c.n), full_rank_pinv(widen(f), c.m, c.p),
                            c.n, c.p, c.m);
    EXPECT_LT(rel_error(svdkit::lstsq(apitest::view(a), apitest::view(b), o),
                        mul(a_pinv, widen(b), c.n, c.m, 2)), 1e-11);
    EXPECT_LT(rel_error(svdkit::pinv(apitest::view(a), o), a_pinv), 1e-11);
    EXPECT_EQ(svdkit::rank(apitest::view(a), o), c.p);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Solve, ::testing::Values(backend::fast, backend::reference),
                         apitest::engine_name);

TEST(KnownAnswers, RankConditionAndPseudoInverse) {
  const auto diag = [](std::vector<double> d, int m, int n) {
    Mat a(m, n);
    for (std::size_t i = 0; i < d.size(); ++i) a(static_cast<int>(i), static_cast<int>(i)) = d[i];
    return a;
  };
  // Diagonal matrices decompose exactly (every reflector is an identity step).
  const Mat a = diag({4, 0, 2}, 3, 3);
  EXPECT_EQ(svdkit::rank(apitest::view(a)), 2);
  EXPECT_EQ(svdkit::cond(apitest::view(a)), std::numeric_limits<double>::infinity());
  EXPECT_EQ(svdkit::cond(apitest::view(diag({4, 0.5}, 2, 2))), 8.0);
  EXPECT_EQ(svdkit::cond(apitest::view(Mat(2, 3))), std::numeric_limits<double>::infinity());
  EXPECT_EQ(apitest::to_mat(svdkit::pinv(apitest::view(a))).a,
            (std::vector<double>{0.25, 0, 0, 0, 0, 0, 0, 0, 0.5}));
  // The cutoff: a value equal to rcond * max counts as zero, one just above does not.
  const Mat c = diag({1, 0.25}, 2, 2);
  svdkit::options o;
  o.rcond = 0.25;
  EXPECT_EQ(svdkit::rank(apitest::view(c), o), 1);
  EXPECT_EQ(apitest::to_mat(svdkit::pinv(apitest::view(c), o)).a, (std::vector<double>{1, 0, 0, 0}));
  o.rcond = std::nextafter(0.25, 0.0);
  EXPECT_EQ(svdkit::rank(apitest::view(c), o), 2);
  // Default cutoff eps * max(m, n): a value of 1e-17 next to 1 is zero, 1e-14 is not.
  EXPECT_EQ(svdkit::rank(apitest::view(diag({1, 1e-17}, 3, 2))), 1);
  EXPECT_EQ(svdkit::rank(apitest::view(diag({1, 1e-14}, 3, 2))), 2);
  EXPECT_DOUBLE_EQ(svdkit::effective_rcond(3, 7), 7 * DBL_EPSILON);
  // A row vector [3 4]: A+ = A^T / 25.
  const Mat row = [] {
    Mat r(1, 2);
    r(0, 0) = 3;
    r(0, 1) = 4;
    return r;
  }();
  const Mat p = apitest::to_mat(svdkit::pinv(apitest::view(row)));
  ASSERT_EQ(p.rows, 2);
  EXPECT_NEAR(p(0, 0), 0.12, 4 * DBL_EPSILON);
  EXPECT_NEAR(p(1, 0), 0.16, 4 * DBL_EPSILON);
}

TEST(SolveFromDecomposition, EqualsTheDirectSolveBitForBit) {
  // The sorted result is taken back to the decomposition's order, so the sums run as in
  // lstsq(A, B); its own options (rcond, engine) are those of the call that made it.
  svdtest::Rng rng(17);
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{9, 5}, {5, 9}, {6, 6}, {40, 23}}) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    const Mat a = svdtest::random_matrix(rng, m, n);
    const Mat b = svdtest::random_matrix(rng, m, 3);
    for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
      svdkit::options o = apitest::with_engine(e);
      o.rcond = 0.05;
      const svdkit::decomposition s = svdkit::svd(apitest::view(a), o);
      const svdkit::matrix direct = svdkit::lstsq(apitest::view(a), apitest::view(b), o);
      EXPECT_TRUE(apitest::same_bits(s.solve(apitest::view(b)).values(), direct.values()));
      EXPECT_TRUE(apitest::same_bits(s.pinv().values(), svdkit::pinv(apitest::view(a), o).values()));
      // Other options at the call: those apply.
      const svdkit::options defaults = apitest::with_engine(e);
      EXPECT_TRUE(apitest::same_bits(s.solve(apitest::view(b), defaults).values(),
                                     svdkit::lstsq(apitest::view(a), apitest::view(b), defaults).values()));
      EXPECT_EQ(s.rank(), svdkit::rank(apitest::view(a), o));
      // cond(A) comes from the values-only call, whose values are the full decomposition's
      // bit for bit on plain double arithmetic; under x87 extended precision they may
      // differ in the last bits.
      if (FLT_EVAL_METHOD == 0) {
        EXPECT_EQ(s.cond(), svdkit::cond(apitest::view(a), o));
      } else {
        EXPECT_NEAR(s.cond(), svdkit::cond(apitest::view(a), o), 1e-12 * s.cond());
      }
      EXPECT_EQ(s.cutoff(), 0.05 * s.values()[0]);
    }
  }
  // A values-only decomposition cannot solve.
  const Mat a = svdtest::random_matrix(rng, 4, 3);
  svdkit::matrix x;
  EXPECT_EQ(svdkit::svd_values(apitest::view(a)).solve(apitest::view(Mat(4, 1)), x).code,
            svdkit::errc::invalid_argument);
}

}  // namespace
