// The property suite over both engines: reconstruction, orthogonality of U and V, sorted
// non-negative values and thin shapes, for tall, wide, square, vector-shaped, empty and
// rank-deficient matrices.
#include <algorithm>
#include <string>
#include <vector>

#include "helpers.hpp"

using apitest::Mat;
using svdkit::backend;

namespace {

enum class Kind { random, rank_deficient, zero, graded };

struct Shape {
  int m, n;
  Kind kind;
};

Mat make(const Shape& s, svdtest::Rng& rng) {
  const int k = std::min(s.m, s.n);
  switch (s.kind) {
    case Kind::random:
      return svdtest::random_matrix(rng, s.m, s.n);
    case Kind::zero:
      return Mat(s.m, s.n);
    case Kind::rank_deficient: {
      std::vector<double> sv(static_cast<std::size_t>(k), 0.0);
      for (int i = 0; i < k / 2; ++i) sv[static_cast<std::size_t>(i)] = 1.0 + i;
      return svdtest::with_spectrum(rng, s.m, s.n, sv);
    }
    case Kind::graded: {
      std::vector<double> sv(static_cast<std::size_t>(k));
      for (int i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = std::ldexp(1.0, -6 * i);
      return svdtest::with_spectrum(rng, s.m, s.n, sv);
    }
  }
  return {};
}

class Properties : public ::testing::TestWithParam<backend> {};

TEST_P(Properties, HoldForEveryShape) {
  const Shape shapes[] = {
      {1, 1, Kind::random},  {1, 7, Kind::random},          {7, 1, Kind::random},
      {3, 3, Kind::random},  {6, 4, Kind::random},          {4, 6, Kind::random},
      {25, 9, Kind::random}, {9, 25, Kind::random},         {40, 40, Kind::random},
      {8, 8, Kind::zero},    {5, 9, Kind::zero},            {12, 7, Kind::rank_deficient},
      {7, 12, Kind::rank_deficient}, {10, 10, Kind::rank_deficient}, {16, 11, Kind::graded},
      {11, 16, Kind::graded},
  };
  svdtest::Rng rng(20261215);
  for (const Shape& s : shapes) {
    const Mat a = make(s, rng);
    SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n) + " kind " +
                 std::to_string(static_cast<int>(s.kind)));
    const svdkit::svd_result r = svdkit::svd(apitest::view(a), apitest::with_engine(GetParam()));
    const int k = std::min(s.m, s.n);
    ASSERT_EQ(r.k(), k);
    ASSERT_EQ(r.u.rows(), s.m);
    ASSERT_EQ(r.u.cols(), k);
    ASSERT_EQ(r.v.rows(), s.n);
    ASSERT_EQ(r.v.cols(), k);
    EXPECT_EQ(r.scale_exponent, 0);
    for (int i = 0; i < k; ++i) {
      EXPECT_GE(r.w[static_cast<std::size_t>(i)], 0.0);
      if (i > 0) {
        EXPECT_GE(r.w[static_cast<std::size_t>(i - 1)], r.w[static_cast<std::size_t>(i)]);
      }
    }
    const Mat u = apitest::to_mat(r.u);
    const Mat v = apitest::to_mat(r.v);
    EXPECT_LT(svdtest::reconstruction_ratio(a, u, r.w, v), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(u), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(v), svdtest::kPropertyLimit);
    // The values-only job gives the same values.
    if (apitest::kPlainDouble) {
      EXPECT_TRUE(apitest::same_bits(svdkit::svd_values(apitest::view(a), apitest::with_engine(GetParam())).w, r.w));
    }
  }
}

TEST_P(Properties, EmptyMatricesGiveEmptyResults) {
  const svdkit::options o = apitest::with_engine(GetParam());
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{0, 0}, {0, 5}, {5, 0}}) {
    const Mat a(m, n);
    const svdkit::svd_result r = svdkit::svd(apitest::view(a), o);
    EXPECT_EQ(r.k(), 0);
    EXPECT_EQ(r.u.rows(), m);
    EXPECT_EQ(r.u.cols(), 0);
    EXPECT_EQ(r.v.rows(), n);
    EXPECT_EQ(r.v.cols(), 0);
    // The empty system's minimum-norm solution is zero; rank 0, cond 0, pinv zero n x m.
    Mat b(m, 2);
    const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b), o);
    EXPECT_EQ(x, svdkit::matrix(n, 2));
    EXPECT_EQ(svdkit::rank(apitest::view(a), o), 0);
    EXPECT_EQ(svdkit::cond(apitest::view(a), o), 0.0);
    EXPECT_EQ(svdkit::pinv(apitest::view(a), o), svdkit::matrix(n, m));
  }
}

TEST_P(Properties, LeadingDimensionsOfInputAndOutputs) {
  // A 5 x 3 matrix in rows of 8 (the padding holds NaN, which must never be read) and
  // outputs with leading dimension 4 give the contiguous call's bits.
  svdtest::Rng rng(7);
  const Mat a = svdtest::random_matrix(rng, 5, 3);
  std::vector<double> padded(5 * 8, std::nan(""));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) padded[static_cast<std::size_t>(i * 8 + j)] = a(i, j);
  const svdkit::options o = apitest::with_engine(GetParam());
  const svdkit::svd_result ref = svdkit::svd(apitest::view(a), o);
  std::vector<double> w(3), u(5 * 4, -1.0), v(3 * 4, -1.0);
  ASSERT_TRUE(svdkit::svd_into({padded.data(), 5, 3, 8}, w, {u.data(), 5, 3, 4},
                               {v.data(), 3, 3, 4}, o));
  EXPECT_TRUE(apitest::same_bits(w, ref.w));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(u[static_cast<std::size_t>(i * 4 + j)], ref.u(i, j));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(v[static_cast<std::size_t>(i * 4 + j)], ref.v(i, j));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(u[static_cast<std::size_t>(i * 4 + 3)], -1.0);  // untouched
}

INSTANTIATE_TEST_SUITE_P(Engines, Properties,
                         ::testing::Values(backend::fast, backend::reference),
                         apitest::engine_name);

TEST(Ordering, UnsortedKeepsTheDecompositionsOrderAndSortedIsAStablePermutationOfIt) {
  svdtest::Rng rng(11);
  // Repeated values (ties) next to distinct ones.
  const Mat a = svdtest::with_spectrum(rng, 9, 6, {1, 3, 3, 0.5, 3, 2});
  svdkit::options unsorted;
  unsorted.sorted = false;
  const svdkit::svd_result raw = svdkit::svd(apitest::view(a), unsorted);
  const svdkit::svd_result s = svdkit::svd(apitest::view(a));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(raw.order[static_cast<std::size_t>(i)], i);
  for (int i = 0; i < 6; ++i) {
    const auto c = s.order[static_cast<std::size_t>(i)];
    EXPECT_EQ(s.w[static_cast<std::size_t>(i)], raw.w[static_cast<std::size_t>(c)]);
    for (int r = 0; r < 9; ++r) EXPECT_EQ(s.u(r, i), raw.u(r, c));
    for (int r = 0; r < 6; ++r) EXPECT_EQ(s.v(r, i), raw.v(r, c));
    // Stable: equal values keep their relative order.
    if (i > 0 && s.w[static_cast<std::size_t>(i)] == s.w[static_cast<std::size_t>(i - 1)]) {
      EXPECT_LT(s.order[static_cast<std::size_t>(i - 1)], c);
    }
  }
  // Exact ties: the identity has one value repeated, so sorting moves nothing.
  Mat eye(4, 4);
  for (int i = 0; i < 4; ++i) eye(i, i) = 1.0;
  EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(eye)), svdkit::svd(apitest::view(eye), unsorted)));
}

}  // namespace
