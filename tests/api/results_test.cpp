// What the library computes beside the solution and the values: least-squares residuals,
// rank and condition numbers, and the batch forms of pinv, rank and cond.
#include <cmath>
#include <limits>
#include <vector>

#include "helpers.hpp"

using apitest::Mat;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// |b_j - A x_j|^2 by the library's product: [A | B] [X; -I] (each entry's sum in increasing
// order, -b_ij last), then each column's inner product with itself.
std::vector<double> residuals_by_product(const Mat& a, const Mat& b, const svdkit::matrix& x) {
  const int m = a.rows, n = a.cols, r = b.cols;
  Mat ab(m, n + r), xi(n + r, r);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) ab(i, j) = a(i, j);
    for (int j = 0; j < r; ++j) ab(i, n + j) = b(i, j);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < r; ++j) xi(i, j) = x(i, j);
  for (int j = 0; j < r; ++j) xi(n + j, j) = -1.0;
  const svdkit::matrix e = svdkit::multiply(apitest::view(ab), apitest::view(xi));
  std::vector<double> out;
  for (int j = 0; j < r; ++j) {
    const svdkit::const_matrix_view col{e.data() + j, m, 1, r};
    const svdkit::const_matrix_view row = svdkit::strided(e.data() + j, 1, m, 0, r);
    out.push_back(svdkit::multiply(row, col)(0, 0));
  }
  return out;
}

TEST(LstsqResult, ResidualsRankAndValuesAsNumPyGivesThem) {
  svdtest::Rng rng(3);
  struct Case {
    const char* what;
    Mat a;
    bool residuals;  // rank == n < m
  };
  const Case cases[] = {
      {"tall, full rank", svdtest::random_matrix(rng, 9, 4), true},
      {"tall, rank 2", svdtest::with_spectrum(rng, 9, 4, {2, 1, 0, 0}), false},
      {"square", svdtest::random_matrix(rng, 5, 5), false},
      {"wide", svdtest::random_matrix(rng, 3, 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Mat b = svdtest::random_matrix(rng, c.a.rows, 3);
    svdkit::lstsq_result r;
    ASSERT_TRUE(svdkit::lstsq(apitest::view(c.a), apitest::view(b), r));
    EXPECT_TRUE(apitest::same_bits(r.x.values(), svdkit::lstsq(apitest::view(c.a), apitest::view(b)).values()));
    EXPECT_EQ(r.rank, svdkit::rank(apitest::view(c.a)));
    EXPECT_TRUE(apitest::same_bits(r.values, apitest::values(svdkit::svd_values(apitest::view(c.a)))));
    if (!c.residuals) {
      EXPECT_TRUE(r.residuals.empty());
      continue;
    }
    EXPECT_TRUE(apitest::same_bits(r.residuals, residuals_by_product(c.a, b, r.x)));
    // And they are the residuals: |b - A x|^2 against a direct sum, to rounding.
    for (int j = 0; j < b.cols; ++j) {
      double direct = 0;
      for (int i = 0; i < c.a.rows; ++i) {
        double e = -b(i, j);
        for (int l = 0; l < c.a.cols; ++l) e += c.a(i, l) * r.x(l, j);
        direct += e * e;
      }
      EXPECT_NEAR(r.residuals[static_cast<std::size_t>(j)], direct, 1e-12 * (1 + direct));
    }
  }
}

TEST(LstsqResult, ColumnSumsOfSquaresAreTheProductsDiagonal) {
  svdtest::Rng rng(4);
  const Mat d = svdtest::random_matrix(rng, 7, 3);
  std::vector<double> s(3);
  ASSERT_TRUE(svdkit::column_sums_of_squares(apitest::view(d), s));
  Mat dt(3, 7);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 3; ++j) dt(j, i) = d(i, j);
  const svdkit::matrix g = svdkit::multiply(apitest::view(dt), apitest::view(d));
  EXPECT_TRUE(apitest::same_bits(s, {g(0, 0), g(1, 1), g(2, 2)}));
  Mat bad = d;
  bad(5, 1) = std::nan("");
  const svdkit::status st = svdkit::column_sums_of_squares(apitest::view(bad), s);
  EXPECT_EQ(st.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(st.row, 5);
  EXPECT_EQ(st.col, 1);
  EXPECT_EQ(svdkit::column_sums_of_squares(apitest::view(d), std::span<double>(s.data(), 2)).code,
            svdkit::errc::invalid_argument);
}

TEST(BatchForms, PinvRankAndCondEqualTheSingleCalls) {
  svdtest::Rng rng(6);
  const int count = 30, m = 5, n = 4;
  std::vector<double> a;
  for (int i = 0; i < count; ++i) {
    const Mat x = i % 3 == 0 ? svdtest::with_spectrum(rng, m, n, {3, 1, 0, 0}) : svdtest::random_matrix(rng, m, n);
    a.insert(a.end(), x.a.begin(), x.a.end());
  }
  std::fill(a.begin() + 9 * m * n, a.begin() + 10 * m * n, 0.0);  // the zero matrix
  a[static_cast<std::size_t>(17 * m * n + 6)] = std::nan("");       // matrix 17, (1, 2)
  const svdkit::const_batch_view av{a.data(), count, m, n};
  for (const int threads : {1, 2}) {
    svdkit::options o;
    o.threads = threads;
    o.rcond = 1e-10;
    const svdkit::batch_solve_result p = svdkit::pinv_batch(av, o);
    const svdkit::batch_rank_result r = svdkit::rank_batch(av, o);
    ASSERT_EQ(p.failures.size(), 1u);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.first_error()->index, 17);
    EXPECT_EQ(r.first_error()->row, 1);
    EXPECT_EQ(r.first_error()->col, 2);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const auto at = static_cast<std::size_t>(i);
      if (i == 17) {
        EXPECT_EQ(r.rank[at], -1);
        EXPECT_TRUE(std::isnan(r.cond[at]));
        continue;
      }
      EXPECT_TRUE(apitest::same_bits(apitest::entries(p.x_of(i)), svdkit::pinv(av[i], o).values()));
      EXPECT_EQ(r.rank[at], svdkit::rank(av[i], o));
      EXPECT_TRUE(apitest::same_bits({r.cond[at]}, {svdkit::cond(av[i], o)}));
      EXPECT_TRUE(apitest::same_bits({r.cond_inverse[at]}, {svdkit::cond_inverse(av[i], o)}));
    }
    EXPECT_EQ(r.rank[9], 0);
    EXPECT_EQ(r.cond[9], kInf);
    EXPECT_EQ(r.cond_inverse[9], kInf);  // 0 / 0, as NumPy's cond(p=-2)
    EXPECT_EQ(r.rank[0], 2);  // values 3, 1 and two at rounding level
    EXPECT_GT(r.cond[0], 1e14);
    EXPECT_LT(r.cond_inverse[0], 1e-14);
    EXPECT_NEAR(r.cond_inverse[1], 1.0 / r.cond[1], 1e-15 / r.cond[1]);
  }
}

}  // namespace
