#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "checks.h"
#include "svdcmp.h"
#include "svdcmp_stages.h"

using namespace svdkit::core;
using svdtest::Mat;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reference results are compared to within a few rounding errors; exact ones with ==.
void expect_close(double got, double want, const char* what, int i) {
  // The tolerance is absolute up to |want| = 1 and relative above it: a want of 3 allows 24
  // epsilon, a want of 0 still allows 8. A NaN in got fails, because the comparison is false.
  EXPECT_LE(std::fabs(got - want), 8 * DBL_EPSILON * std::max(1.0, std::fabs(want)))
      << what << "[" << i << "] = " << got << ", want " << want;
}

// svdcmp on a copy of a, in 1-based views over flat arrays. w and v start as `junk`.
struct Dec {
  Mat u, v;
  std::vector<double> w;
};
Dec decompose(const Mat& a, double junk = 0.0) {
  Dec d{a, Mat(a.cols, a.cols, junk), std::vector<double>(static_cast<std::size_t>(a.cols), junk)};
  const int m = a.rows, n = a.cols;
  // With no rows there is no first element to build a view on, so an empty handle is passed, and
  // the matching release below is skipped under the same condition.
  dmatrix u = m > 0 ? convert_matrix(d.u.data(), 1, m, 1, n) : dmatrix{};
  dmatrix v = convert_matrix(d.v.data(), 1, n, 1, n);
  svdcmp(u, m, n, shift1(d.w.data()), v);
  if (m > 0) free_convert_matrix(u, 1, m, 1, n);
  free_convert_matrix(v, 1, n, 1, n);
  return d;
}

// The state after the Householder stage, and after both accumulations.
struct Staged {
  Mat u, v;
  std::vector<double> w, superdiag;
  double norm_bound = 0.0;
};
Staged run_stages(const Mat& a, bool accumulate) {
  const int m = a.rows, n = a.cols;
  // NaN is not equal to itself, so an entry the stages leave unwritten cannot pass the later
  // comparisons.
  Staged s{a, Mat(n, n, kNaN), std::vector<double>(static_cast<std::size_t>(n), kNaN),
           std::vector<double>(static_cast<std::size_t>(n), kNaN)};
  dmatrix u = convert_matrix(s.u.data(), 1, m, 1, n);
  dmatrix v = convert_matrix(s.v.data(), 1, n, 1, n);
  s.norm_bound = detail::bidiagonalise(u, m, n, shift1(s.w.data()), shift1(s.superdiag.data()));
  if (accumulate) {
    // The right accumulation must come first: it reads the row reflectors that bidiagonalise left
    // in u, and accumulate_left then overwrites u with the left factor.
    detail::accumulate_right(u, n, shift1(s.superdiag.data()), v);
    detail::accumulate_left(u, m, n, shift1(s.w.data()));
  }
  free_convert_matrix(u, 1, m, 1, n);
  free_convert_matrix(v, 1, n, 1, n);
  return s;
}

Mat rows_of(int m, int n, std::initializer_list<double> values) {
  Mat a(m, n);
  // Values are given row by row and must number no more than m * n, since the copy does not check
  // the room in a.
  std::copy(values.begin(), values.end(), a.a.begin());
  return a;
}

// exact: every operation of the case is exact in double (small integers, halvings), so
// the result must be the value itself, compared with ==.
void expect_values(const std::vector<double>& got, std::vector<double> want, const char* what,
                   bool exact) {
  // A failed ASSERT returns from this helper only. That keeps the loop from indexing past want,
  // while the calling test goes on to its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (exact)
      EXPECT_EQ(got[i], want[i]) << what << "[" << i << "]";
    else
      expect_close(got[i], want[i], what, static_cast<int>(i));
  }
}

}  // namespace

TEST(Householder, WorkedExamples) {
  const double r2 = std::sqrt(2.0);
  struct Case {
    const char* name;
    bool exact;
    Mat a;
    std::vector<double> u, w, superdiag;
    double norm_bound;
  };
  // In the first case column (3, 0) becomes w = -3 with reflector head 3 - (-3) = 6. The row entry
  // 4 has by then turned into -4, giving superdiag 4 and head -4 - 4 = -8. The last entry is then
  // -5, giving w = 5 and head -10. The norm bound is the largest |w| + |superdiag| at one index:
  // max(3 + 0, 5 + 4) = 9. The -0 and +0 cases expect the same result, so the sign choice must
  // treat -0 as non-negative.
  const Case cases[] = {
      {"3 4 / 0 5", true, rows_of(2, 2, {3, 4, 0, 5}), {6, -8, 0, -10}, {-3, 5}, {0, 4}, 9},
      {"-0 1 / 1 1", true, rows_of(2, 2, {-0.0, 1, 1, 1}), {1, -2, 1, 2}, {-1, -1}, {0, 1}, 2},
      {"+0 1 / 1 1", true, rows_of(2, 2, {0.0, 1, 1, 1}), {1, -2, 1, 2}, {-1, -1}, {0, 1}, 2},
      {"zero column part", true, rows_of(2, 2, {0, 1, 0, 1}), {0, 2, 0, -2}, {0, 1}, {0, -1}, 2},
      {"1 x 3", false, rows_of(1, 3, {1, 2, 2}), {2, -2 - 2 * r2, -2}, {-1, 0, 0}, {0, 2 * r2, 0}, 2 * r2},
      {"column", false, rows_of(3, 1, {1, 2, 3}), {1 + std::sqrt(14.0), 2, 3}, {-std::sqrt(14.0)}, {0}, std::sqrt(14.0)},
      {"zero", true, Mat(3, 2), {0, 0, 0, 0, 0, 0}, {0, 0}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Staged s = run_stages(c.a, false);
    expect_values(s.u.a, c.u, "u", c.exact);
    expect_values(s.w, c.w, "w", c.exact);
    expect_values(s.superdiag, c.superdiag, "superdiag", c.exact);
    expect_values({s.norm_bound}, {c.norm_bound}, "norm_bound", c.exact);
    // No element lies above the first diagonal entry, so this slot must be exactly zero even in
    // the inexact cases. The signbit check is separate because == accepts -0.
    EXPECT_EQ(s.superdiag[0], 0.0);
    EXPECT_FALSE(std::signbit(s.superdiag[0]));
  }
}

TEST(Accumulation, WorkedExamples) {
  const double h = 1 / std::sqrt(2.0);
  const double c14 = 1 / std::sqrt(14.0);
  struct Case {
    const char* name;
    bool exact;
    Mat a;
    std::vector<double> u, v;
  };
  // The factors can be checked against the Householder cases: for 3 4 / 0 5, U = -I, B = (-3 4 / 0
  // 5) and V = diag(1, -1), and U B V^T gives the input back. A zero first column has no
  // reflector, so its column of U is the unit vector.
  const Case cases[] = {
      {"3 4 / 0 5", true, rows_of(2, 2, {3, 4, 0, 5}), {-1, 0, 0, -1}, {1, 0, 0, -1}},
      {"column", false, rows_of(3, 1, {1, 2, 3}), {-c14, -2 * c14, -3 * c14}, {1}},
      {"1 x 3", false, rows_of(1, 3, {1, 2, 2}), {-1, 0, 0}, {1, 0, 0, 0, -h, -h, 0, -h, h}},
      {"zero first column", true, rows_of(2, 2, {0, 1, 0, 1}), {1, 0, 0, -1}, {1, 0, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Staged s = run_stages(c.a, true);
    expect_values(s.u.a, c.u, "u", c.exact);
    expect_values(s.v.a, c.v, "v", c.exact);
  }
}

TEST(Diagonalisation, NegligibleSuperdiagonalOnlyFixesSigns) {
  struct Case {
    std::vector<double> w, want;
    std::vector<double> superdiag = {};  // all zero when empty
    double norm_bound = 5.0;
  };
  const Case cases[] = {
      {{1, 3}, {1, 3}}, {{-2, 1}, {2, 1}}, {{-0.0, -5}, {-0.0, 5}}, {{-4}, {4}},
      // Negligible by its magnitude: 2 + 1.5 * 2^-53 rounds to 2 (the spacing above 2 is
      // 2^-51), whereas 2 - 1.5 * 2^-53 rounds to 2 - 2^-52, so a test on the signed
      // value would sweep a finished form.
      {{1, 1}, {1, 1}, {0, -0x1.8p-53}, 2.0},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.w.size());
    Mat u(n, n), v(n, n);
    for (int i = 0; i < n; ++i) u(i, i) = v(i, i) = 1.0;
    std::vector<double> superdiag_in = c.superdiag;
    superdiag_in.resize(static_cast<std::size_t>(n), 0.0);
    std::vector<double> w = c.w, superdiag = superdiag_in;
    dmatrix uh = convert_matrix(u.data(), 1, n, 1, n);
    dmatrix vh = convert_matrix(v.data(), 1, n, 1, n);
    EXPECT_TRUE(detail::diagonalise(uh, n, n, shift1(w.data()), vh, shift1(superdiag.data()),
                                    c.norm_bound, 30));
    free_convert_matrix(uh, 1, n, 1, n);
    free_convert_matrix(vh, 1, n, 1, n);
    EXPECT_EQ(superdiag, superdiag_in);
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      EXPECT_EQ(w[k], c.want[k]);
      EXPECT_EQ(std::signbit(w[k]), std::signbit(c.want[k])) << "-0 must stay -0";
      for (int j = 0; j < n; ++j) {
        EXPECT_EQ(u(i, j), i == j ? 1.0 : 0.0) << "u is never rotated or negated";
        EXPECT_EQ(v(i, j), i != j ? 0.0 : std::signbit(c.w[k]) && c.w[k] != 0.0 ? -1.0 : 1.0);
      }
    }
  }
}

// Under x87 a sum kept in 80 bits equals norm_bound only for |x| below about
// 2^-64 norm_bound, which the sweeps need not reach: this 3 x 9 matrix of +-1 converges
// within 30 passes there only because |x| + norm_bound is rounded to double before it is
// compared. With strict double arithmetic the rounding changes nothing.
TEST(Diagonalisation, NegligibilitySumIsRoundedToDouble) {
  const Mat a = rows_of(3, 9, {1, -1, -1, 1, -1, 1, -1, 1, -1,   //
                               1, -1, 1, -1, -1, -1, -1, -1, 1,  //
                               -1, -1, -1, -1, 1, -1, -1, 1, 1});
  Mat u = a, v(9, 9);
  std::vector<double> w(9), superdiag(9);
  dmatrix uh = convert_matrix(u.data(), 1, 3, 1, 9);
  dmatrix vh = convert_matrix(v.data(), 1, 9, 1, 9);
  EXPECT_TRUE(detail::decompose(uh, 3, 9, shift1(w.data()), vh, shift1(superdiag.data()), 30));
  free_convert_matrix(uh, 1, 3, 1, 9);
  free_convert_matrix(vh, 1, 9, 1, 9);
  EXPECT_LT(svdtest::reconstruction_ratio(a, u, w, v), svdtest::kPropertyLimit);
  EXPECT_LT(svdtest::orthogonality_ratio(v), svdtest::kPropertyLimit);
}

TEST(Svdcmp, KnownSingularValues) {
  struct Case {
    const char* name;
    Mat a;
    std::vector<double> values;  // sorted decreasing
  };
  // For 3 4 / 0 5, A^T A is (9 12 / 12 41), with trace 50 and determinant 225, hence eigenvalues
  // 45 and 5. For the equal values case A^T A is 5 I.
  const Case cases[] = {
      {"3 4 / 0 5", rows_of(2, 2, {3, 4, 0, 5}), {std::sqrt(45.0), std::sqrt(5.0)}},
      {"column", rows_of(3, 1, {1, 2, 3}), {std::sqrt(14.0)}},
      {"1 x 3", rows_of(1, 3, {1, 2, 2}), {3, 0, 0}},
      {"zero", Mat(2, 3), {0, 0, 0}},
      {"diag", rows_of(3, 3, {-2, 0, 0, 0, 7, 0, 0, 0, 0.5}), {7, 2, 0.5}},
      // Subnormal reflector values, on the left (w) and on the right (superdiag): the
      // accumulations must not form 1/delta.
      {"subnormal diagonal", rows_of(2, 2, {1, 0, 0, 1e-310}), {1, 1e-310}},
      {"subnormal row", rows_of(1, 3, {1, 1e-310, -3e-310}), {1, 0, 0}},
      // Equal values: converges only if the negligibility sum is rounded to double
      // (x87 would otherwise carry it in 80 bits).
      {"equal values", rows_of(2, 2, {-2, -1, 1, -2}), {std::sqrt(5.0), std::sqrt(5.0)}},
      {"subnormal column", rows_of(3, 2, {2, 0, 0, 1e-311, 0, 1e-311}), {2, std::sqrt(2.0) * 1e-311}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dec d = decompose(c.a);
    for (double x : d.w) EXPECT_GE(x, 0.0);
    std::vector<double> w = d.w;
    // Only a copy is sorted, because column i of d.u and d.v belongs to d.w[i]. Sorting through
    // reverse iterators leaves the copy in decreasing order.
    std::sort(w.rbegin(), w.rend());
    // The error is measured against the largest value, so a tiny value such as 1e-310 next to 1 is
    // checked only to be negligible. For the zero matrix the tolerance is 0 and the values must be
    // exact.
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_LE(std::fabs(w[i] - c.values[i]), 8 * DBL_EPSILON * c.values[0]) << i;
    EXPECT_LT(svdtest::reconstruction_ratio(c.a, d.u, d.w, d.v), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(d.v), svdtest::kPropertyLimit);
    // U gets only a finiteness check here, since a 1 x 3 input has one row and cannot give three
    // orthonormal columns. A reciprocal such as 1/1e-310 would overflow to infinity.
    for (double x : d.u.a) EXPECT_TRUE(std::isfinite(x));
  }
}

TEST(Svdcmp, DegenerateShapes) {
  // n = 0: nothing of the caller's is touched.
  double w0 = 42.0;
  svdcmp(dmatrix{}, 3, 0, shift1(&w0), dmatrix{});
  EXPECT_EQ(w0, 42.0);
  // m = 0: w all zero and V the identity; u is not touched.
  Mat v(3, 3, kNaN);
  std::vector<double> w(3, kNaN);
  dmatrix vh = convert_matrix(v.data(), 1, 3, 1, 3);
  svdcmp(dmatrix{}, 0, 3, shift1(w.data()), vh);
  free_convert_matrix(vh, 1, 3, 1, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w[static_cast<std::size_t>(i)], 0.0);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(v(i, j), i == j ? 1.0 : 0.0);
  }
}

TEST(Svdcmp, ResultDoesNotDependOnWhatWAndVHeld) {
  svdtest::Rng rng(7);
  const Mat a = svdtest::random_matrix(rng, 5, 4);
  const Dec clean = decompose(a, 0.0);
  const Dec dirty = decompose(a, kNaN);
  // Comparing bytes is stricter than ==, as it also tells -0 from 0.
  EXPECT_EQ(0, std::memcmp(clean.u.a.data(), dirty.u.a.data(), clean.u.a.size() * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(clean.v.a.data(), dirty.v.a.data(), clean.v.a.size() * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(clean.w.data(), dirty.w.data(), clean.w.size() * sizeof(double)));
}

// Random matrices of every shape class: reconstruction and orthogonality in LAPACK's
// scaled measures below 30, non-negative values. For m < n the m largest values own
// orthonormal columns of U and the other n - m are negligible with negligible columns.
TEST(Svdcmp, PropertiesOnRandomMatrices) {
  svdtest::Rng rng(2024);
  struct Shape { int m, n; };
  std::vector<Shape> shapes = {{1, 1}, {1, 7}, {9, 1}, {2, 2}, {3, 3}, {6, 6}, {4, 6}, {6, 4},
                               {17, 5}, {5, 17}, {40, 40}, {33, 64}, {64, 33}, {100, 3}};
  // These draws come from the same generator as the matrices, so changing the number of shapes
  // changes the matrices that follow.
  for (int t = 0; t < 40; ++t) shapes.push_back({1 + rng.below(24), 1 + rng.below(24)});
  for (const Shape s : shapes) {
    const Mat a = svdtest::random_matrix(rng, s.m, s.n);
    SCOPED_TRACE(svdtest::describe(a));
    const Dec d = decompose(a);
    // ASSERT ends the test at a negative or NaN value; a NaN would also break the ordering that
    // the sort below relies on.
    for (double x : d.w) ASSERT_GE(x, 0.0);
    EXPECT_LT(svdtest::reconstruction_ratio(a, d.u, d.w, d.v), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(d.v), svdtest::kPropertyLimit);
    std::vector<int> order(static_cast<std::size_t>(s.n));
    for (int i = 0; i < s.n; ++i) order[static_cast<std::size_t>(i)] = i;
    std::sort(order.begin(), order.end(), [&](int x, int y) { return d.w[static_cast<std::size_t>(x)] > d.w[static_cast<std::size_t>(y)]; });
    const int k = std::min(s.m, s.n);
    EXPECT_LT(svdtest::orthogonality_ratio(d.u, std::vector<int>(order.begin(), order.begin() + k)),
              svdtest::kPropertyLimit);
    const double wmax = d.w[static_cast<std::size_t>(order[0])];
    // For 5 x 17, k is 5, so the 12 smallest values must lie within 17 * 30 = 510 epsilon of zero
    // relative to wmax, and their columns of U must be no longer than 510 epsilon.
    for (int i = k; i < s.n; ++i) {
      const int col = order[static_cast<std::size_t>(i)];
      EXPECT_LE(d.w[static_cast<std::size_t>(col)], s.n * 30 * DBL_EPSILON * wmax);
      double len = 0.0;
      for (int r = 0; r < s.m; ++r) len += d.u(r, col) * d.u(r, col);
      EXPECT_LE(std::sqrt(len), s.n * 30 * DBL_EPSILON);
    }
  }
}
