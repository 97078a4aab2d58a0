#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "checks.h"
#include "cnv.h"
#include "svbksb.h"

using namespace svdkit::core;
using svdtest::Mat;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// x = V diag(1/w) U^T b through the 1-based core, with m x n U and n x n V.
std::vector<double> backsub(Mat u, std::vector<double> w, Mat v, std::vector<double> b) {
  const int m = u.rows, n = v.rows;
  std::vector<double> x(static_cast<std::size_t>(n), kNaN);
  dmatrix uh = m > 0 ? convert_matrix(u.data(), 1, m, 1, n) : dmatrix{};
  dmatrix vh = convert_matrix(v.data(), 1, n, 1, n);
  svbksb(uh, shift1(w.data()), vh, m, n, shift1(b.data()), shift1(x.data()));
  if (m > 0) free_convert_matrix(uh, 1, m, 1, n);
  free_convert_matrix(vh, 1, n, 1, n);
  return x;
}

Mat identity(int n) {
  Mat a(n, n);
  for (int i = 0; i < n; ++i) a(i, i) = 1.0;
  return a;
}
}  // namespace

TEST(Backsubstitution, ZeroSingularValuesDropTheirComponent) {
  EXPECT_EQ(backsub(identity(2), {2, 0}, identity(2), {4, 5}), (std::vector<double>{2, 0}));
  EXPECT_EQ(backsub(identity(2), {2, -0.0}, identity(2), {4, 5}), (std::vector<double>{2, 0}));
  // All values zero: u and b are never read, so NaN there cannot reach x.
  Mat nan_u(2, 2, kNaN);
  EXPECT_EQ(backsub(nan_u, {0, -0.0}, identity(2), {kNaN, kNaN}), (std::vector<double>{0, 0}));
  // A tiny value that the caller left in place is used as the divisor.
  const std::vector<double> huge = backsub(identity(2), {1e-300, 1}, identity(2), {3, 1});
  EXPECT_EQ(huge[0], 3 / 1e-300);
  EXPECT_EQ(huge[1], 1.0);
}

TEST(Backsubstitution, OnlyExactZerosAreCut) {
  // Negative values, however small, divide like any other: the cut is w == 0, not w <= 0.
  struct Case {
    std::vector<double> w, b, want;
  };
  const Case cases[] = {
      {{-2, 4}, {4, 5}, {-2, 1.25}},
      {{-0x1p-1074, 1}, {0x1p-1074, 3}, {-1, 3}},
      {{-0.0, -1}, {7, 6}, {0, -6}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(backsub(identity(2), c.w, identity(2), c.b), c.want) << c.w[0] << ", " << c.w[1];
}

TEST(Backsubstitution, EmptyDimensions) {
  // m = 0: every component is an empty sum.
  EXPECT_EQ(backsub(Mat(0, 2), {1, 2}, identity(2), {}), (std::vector<double>{0, 0}));
  // n = 0: x is not written.
  double x = 7.0;
  svbksb(dmatrix{}, dvector{}, dmatrix{}, 3, 0, dvector{}, shift1(&x));
  EXPECT_EQ(x, 7.0);
}

TEST(RoundOff, RelativeCutoffCases) {
  struct Case {
    std::vector<double> w;
    double tol;
    std::vector<double> want;
  };
  const Case cases[] = {
      {{0, 50, 30, 2, 0, 0}, 1e-6, {0, 50, 30, 2, 0, 0}},      // the demo's values
      {{4, 1, 0.5}, 0.25, {4, 1, 0}},                           // equal to the threshold stays
      {{-1, -0.0, 0, -3}, 0.5, {0, -0.0, 0, 0}},                // no positive: threshold 0
      {{5, -1, 1e-300, 0}, 0.0, {5, 0, 1e-300, 0}},             // tol 0: only negatives change
      {{kNaN, 2, 1e-9}, 1e-6, {kNaN, 2, 0}},                    // NaN is never the largest
      {{3, 1e-9, -1}, kNaN, {3, 1e-9, -1}},                     // NaN threshold: no change
  };
  for (const Case& c : cases) {
    std::vector<double> w = c.w;
    round_off_cnv(w.data(), static_cast<int>(w.size()), c.tol);
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(w[i]));
        continue;
      }
      EXPECT_EQ(w[i], c.want[i]) << i;
      EXPECT_EQ(std::signbit(w[i]), std::signbit(c.want[i])) << i;
    }
  }
  double untouched = -1.0;
  round_off_cnv(&untouched, 0, 1.0);
  EXPECT_EQ(untouched, -1.0);
}

// Minimum-norm least squares through the flat front end, against an independent
// construction: x = A^T (A A^T)^{-1} b for full row rank, (A^T A)^{-1} A^T b for full
// column rank, each solved by Gaussian elimination with partial pivoting.
namespace {
std::vector<double> gauss_solve(Mat g, std::vector<double> r) {
  const int n = g.rows;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(g(i, c)) > std::fabs(g(piv, c))) piv = i;
    for (int j = 0; j < n; ++j) std::swap(g(c, j), g(piv, j));
    std::swap(r[static_cast<std::size_t>(c)], r[static_cast<std::size_t>(piv)]);
    for (int i = c + 1; i < n; ++i) {
      const double f = g(i, c) / g(c, c);
      for (int j = c; j < n; ++j) g(i, j) -= f * g(c, j);
      r[static_cast<std::size_t>(i)] -= f * r[static_cast<std::size_t>(c)];
    }
  }
  for (int c = n - 1; c >= 0; --c) {
    double s = r[static_cast<std::size_t>(c)];
    for (int j = c + 1; j < n; ++j) s -= g(c, j) * r[static_cast<std::size_t>(j)];
    r[static_cast<std::size_t>(c)] = s / g(c, c);
  }
  return r;
}
std::vector<double> mat_vec(const Mat& a, const std::vector<double>& x) {
  std::vector<double> y(static_cast<std::size_t>(a.rows), 0.0);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) y[static_cast<std::size_t>(i)] += a(i, j) * x[static_cast<std::size_t>(j)];
  return y;
}
}  // namespace

TEST(FlatFrontEnd, MinimumNormLeastSquares) {
  svdtest::Rng rng(99);
  struct Shape { int m, n; };
  for (const Shape s : {Shape{8, 3}, Shape{3, 8}, Shape{5, 5}, Shape{1, 4}, Shape{4, 1}}) {
    const Mat a = svdtest::random_matrix(rng, s.m, s.n);
    SCOPED_TRACE(svdtest::describe(a));
    const int rows = std::max(s.m, s.n), ld = s.n + 2;
    // Flat arrays with two spare columns that must survive every call.
    std::vector<double> a_in(static_cast<std::size_t>(s.m * ld), -7.0), u(static_cast<std::size_t>(rows * ld), -7.0),
        v(static_cast<std::size_t>(s.n * ld), -7.0), w(static_cast<std::size_t>(s.n));
    for (int i = 0; i < s.m; ++i)
      for (int j = 0; j < s.n; ++j) a_in[static_cast<std::size_t>(i * ld + j)] = a(i, j);
    const std::vector<double> a_before = a_in;
    svdcmp_cnv(ld, a_in.data(), u.data(), s.m, s.n, w.data(), v.data());
    EXPECT_EQ(a_in, a_before);
    for (int i = 0; i < rows; ++i)
      for (int j = s.n; j < ld; ++j) EXPECT_EQ(u[static_cast<std::size_t>(i * ld + j)], -7.0);
    for (int i = 0; i < s.n; ++i)
      for (int j = s.n; j < ld; ++j) EXPECT_EQ(v[static_cast<std::size_t>(i * ld + j)], -7.0);

    round_off_cnv(w.data(), s.n, 1e-12);
    std::vector<double> b(static_cast<std::size_t>(rows), 0.0), x(static_cast<std::size_t>(s.n));
    for (int i = 0; i < s.m; ++i) b[static_cast<std::size_t>(i)] = rng.uniform(-1, 1);
    const auto u_before = u, v_before = v, w_before = w, b_before = b;
    svbksb_cnv(ld, u.data(), w.data(), v.data(), s.m, s.n, b.data(), x.data());
    EXPECT_EQ(u, u_before);
    EXPECT_EQ(v, v_before);
    EXPECT_EQ(w, w_before);
    EXPECT_EQ(b, b_before);

    std::vector<double> want;
    const std::vector<double> bm(b.begin(), b.begin() + s.m);
    const Mat at = svdtest::transpose(a);
    if (s.m >= s.n) want = gauss_solve(svdtest::multiply(at, a), mat_vec(at, bm));
    else want = mat_vec(at, gauss_solve(svdtest::multiply(a, at), bm));
    for (int j = 0; j < s.n; ++j) EXPECT_NEAR(x[static_cast<std::size_t>(j)], want[static_cast<std::size_t>(j)], 1e-9);
  }
}

TEST(FlatFrontEnd, SolveReadsMaxOfRowsAndColumnsRowsOfUAndB) {
  // u is the exchange matrix on M = max(m, n) rows, so component j of U^T b is b at the
  // one row where column j of u is 1. A solve over m rows only when m < n would lose
  // b[m..n-1], which pair with the rows that svdcmp_cnv adds.
  struct Case {
    int m, n;
    std::vector<double> u, b, want;
  };
  const Case cases[] = {
      // m < n: 1 x 2 padded to 2 rows; x = (b[1] / 2, b[0] / 4).
      {1, 2, {0, 1, 1, 0}, {6, 8}, {4, 1.5}},
      // m > n: 3 x 2, rows 0..2 of u and b; x = (b[2] / 2, b[1] / 4).
      {3, 2, {0, 0, 0, 1, 1, 0}, {5, 6, 8}, {4, 1.5}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.m);
    double w[2] = {2, 4}, v[4] = {1, 0, 0, 1}, x[2] = {kNaN, kNaN};
    svbksb_cnv(2, c.u.data(), w, v, c.m, c.n, c.b.data(), x);
    EXPECT_EQ(std::vector<double>(x, x + 2), c.want);
  }
}

TEST(FlatFrontEnd, NoRowsOrNoColumns) {
  // m = 0: a_in is never read, the core decomposes n zero rows: w = 0, U = V = I. Each
  // view of an empty row range must stay inside its one-slot pointer block (checked under
  // AddressSanitizer).
  std::vector<double> u(9, kNaN), v(9, kNaN), w(3, kNaN);
  svdcmp_cnv(3, nullptr, u.data(), 0, 3, w.data(), v.data());
  EXPECT_EQ(w, (std::vector<double>{0, 0, 0}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(u[static_cast<std::size_t>(3 * i + j)], i == j ? 1.0 : 0.0);
      EXPECT_EQ(v[static_cast<std::size_t>(3 * i + j)], i == j ? 1.0 : 0.0);
    }
  std::vector<double> b = {1, 2, 3}, x(3, kNaN);
  svbksb_cnv(3, u.data(), w.data(), v.data(), 0, 3, b.data(), x.data());
  EXPECT_EQ(x, (std::vector<double>{0, 0, 0}));

  // n = 0: nothing of u, w or v is touched, and x is not written.
  std::vector<double> a = {1, 2};
  double u0[2] = {kNaN, kNaN}, w0 = -1.0, v0 = -2.0, x0 = -3.0;
  svdcmp_cnv(0, a.data(), u0, 2, 0, &w0, &v0);
  EXPECT_TRUE(std::isnan(u0[0]) && std::isnan(u0[1]));
  EXPECT_EQ(w0, -1.0);
  EXPECT_EQ(v0, -2.0);
  svbksb_cnv(0, u0, &w0, &v0, 2, 0, a.data(), &x0);
  EXPECT_EQ(x0, -3.0);
}

TEST(FlatFrontEnd, RankDeficientSolveIgnoresTheNullSpace) {
  // Rank 1: every row a multiple of (1, 2, 2). The minimum-norm solution lies along it.
  double a[9] = {1, 2, 2, 2, 4, 4, -1, -2, -2};
  double u[9], w[3], v[9], x[3];
  double b[3] = {9, 18, -9};
  svdcmp_cnv(3, a, u, 3, 3, w, v);
  round_off_cnv(w, 3, 1e-12);
  int zeros = 0;
  for (double s : w) zeros += s == 0.0;
  EXPECT_EQ(zeros, 2);
  svbksb_cnv(3, u, w, v, 3, 3, b, x);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(x[j], (j == 0 ? 1.0 : 2.0), 1e-13);
}
