// The property suite over every algorithm (classic on both engines, blocked): reconstruction, orthogonality of U and V, sorted
// non-negative values and thin shapes, for tall, wide, square, vector-shaped, empty and
// rank-deficient matrices.
#include <algorithm>
#include <functional>
#include <numeric>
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

// Builds the input for one shape. The two kinds with a chosen spectrum pass k = min(m, n) singular
// values to with_spectrum, and the random kind takes its entries straight from rng.
Mat make(const Shape& s, svdtest::Rng& rng) {
  const int k = std::min(s.m, s.n);
  switch (s.kind) {
    case Kind::random:
      return svdtest::random_matrix(rng, s.m, s.n);
    case Kind::zero:
      return Mat(s.m, s.n);
    case Kind::rank_deficient: {
      std::vector<double> sv(static_cast<std::size_t>(k), 0.0);
      // Only the first k / 2 values are set, and they rise, so the spectrum is not handed over in
      // sorted order. For 12 x 7, k is 7 and the values are 1, 2, 3 and four zeros.
      for (int i = 0; i < k / 2; ++i) sv[static_cast<std::size_t>(i)] = 1.0 + i;
      return svdtest::with_spectrum(rng, s.m, s.n, sv);
    }
    case Kind::graded: {
      std::vector<double> sv(static_cast<std::size_t>(k));
      // Each value is 1/64 of the one before. For 16 x 11 the last is 2^-60, below the rounding
      // error of the largest.
      for (int i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = std::ldexp(1.0, -6 * i);
      return svdtest::with_spectrum(rng, s.m, s.n, sv);
    }
  }
  // The switch covers each Kind, so this line is there only for a value outside the enumeration.
  return {};
}

// One implementation: an algorithm, and under classic the engine that runs it.
struct Impl {
  svdkit::algorithm algorithm;
  backend engine;
  const char* name;
};
svdkit::options options_of(const Impl& impl) {
  svdkit::options o = apitest::with_engine(impl.engine);
  o.algorithm = impl.algorithm;
  return o;
}

class Properties : public ::testing::TestWithParam<Impl> {};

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
    const svdkit::decomposition r = svdkit::svd(apitest::view(a), options_of(GetParam()));
    const int k = std::min(s.m, s.n);
    ASSERT_EQ(r.k(), k);
    ASSERT_TRUE(r.has_vectors());
    ASSERT_EQ(r.u().rows(), s.m);
    ASSERT_EQ(r.u().cols(), k);
    ASSERT_EQ(r.v().rows(), s.n);
    ASSERT_EQ(r.v().cols(), k);
    EXPECT_EQ(r.info().scale_exponent, 0);
    const std::vector<double> w = apitest::values(r);
    for (int i = 0; i < k; ++i) {
      EXPECT_GE(w[static_cast<std::size_t>(i)], 0.0);
      if (i > 0) {
        EXPECT_GE(w[static_cast<std::size_t>(i - 1)], w[static_cast<std::size_t>(i)]);
      }
    }
    const Mat u = apitest::to_mat(r.u());
    const Mat v = apitest::to_mat(r.v());
    EXPECT_LT(svdtest::reconstruction_ratio(a, u, w, v), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(u), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(v), svdtest::kPropertyLimit);
    // The values-only job gives the same values, and no vectors.
    const svdkit::decomposition values = svdkit::svd_values(apitest::view(a), options_of(GetParam()));
    EXPECT_FALSE(values.has_vectors());
    EXPECT_EQ(values.u().cols(), 0);
    if (apitest::kPlainDouble) {
      EXPECT_TRUE(apitest::same_bits(apitest::values(values), w));
    }
  }
}

TEST_P(Properties, EmptyMatricesGiveEmptyResults) {
  const svdkit::options o = options_of(GetParam());
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{0, 0}, {0, 5}, {5, 0}}) {
    const Mat a(m, n);
    const svdkit::decomposition r = svdkit::svd(apitest::view(a), o);
    EXPECT_EQ(r.k(), 0);
    EXPECT_EQ(r.u().rows(), m);
    EXPECT_EQ(r.u().cols(), 0);
    EXPECT_EQ(r.v().rows(), n);
    EXPECT_EQ(r.v().cols(), 0);
    EXPECT_EQ(r.solve(apitest::view(Mat(m, 2))), svdkit::matrix(n, 2));
    // The empty system's minimum-norm solution is zero; rank 0, cond 0, pinv zero n x m.
    Mat b(m, 2);
    const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b), o);
    EXPECT_EQ(x, svdkit::matrix(n, 2));
    EXPECT_EQ(svdkit::rank(apitest::view(a), o), 0);
    EXPECT_EQ(svdkit::cond(apitest::view(a), o), 0.0);
    EXPECT_EQ(svdkit::pinv(apitest::view(a), o), svdkit::matrix(n, m));
  }
}

TEST_P(Properties, EveryLayoutOfTheInputGivesTheBitsOfTheContiguousOne) {
  // The same 5 x 3 and 3 x 5 matrices stored row-major in padded rows, column-major,
  // reversed along both axes (negative strides) and interleaved in a larger array; the
  // padding holds NaN, which must never be read. A matrix with a repeated row is given by
  // a zero row stride over one stored row.
  svdtest::Rng rng(7);
  const svdkit::options o = options_of(GetParam());
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{5, 3}, {3, 5}}) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    const Mat a = svdtest::random_matrix(rng, m, n);
    const svdkit::decomposition ref = svdkit::svd(apitest::view(a), o);
    std::vector<double> store(static_cast<std::size_t>(4 * m * n + 16), std::nan(""));
    const auto place = [&](std::ptrdiff_t offset, std::ptrdiff_t rs, std::ptrdiff_t cs) {
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) store[static_cast<std::size_t>(offset + i * rs + j * cs)] = a(i, j);
      return svdkit::strided(static_cast<const double*>(store.data() + offset), m, n, rs, cs);
    };
    const std::vector<std::pair<const char*, std::function<svdkit::const_matrix_view()>>> layouts = {
        {"row-major, padded", [&] { return svdkit::row_major(place(0, n + 2, 1).data_handle(), m, n, n + 2); }},
        {"column-major", [&] { return svdkit::column_major(place(0, 1, m).data_handle(), m, n); }},
        {"column-major, padded", [&] { return svdkit::column_major(place(0, 1, m + 3).data_handle(), m, n, m + 3); }},
        {"reversed", [&] { return place((m - 1) * 2 * n + (n - 1) * 2, -2 * n, -2); }},
        {"interleaved", [&] { return place(1, 1, 2 * m); }},
    };
    for (const auto& [name, make] : layouts) {
      SCOPED_TRACE(name);
      std::fill(store.begin(), store.end(), std::nan(""));
      const svdkit::const_matrix_view av = make();
      EXPECT_TRUE(apitest::same_bits(svdkit::svd(av, o), ref));
      const Mat b = svdtest::random_matrix(rng, m, 2);
      EXPECT_TRUE(apitest::same_bits(svdkit::lstsq(av, svdkit::column_major(b.a.data(), m, 2, m)).values(),
                                     svdkit::lstsq(apitest::view(a), svdkit::column_major(b.a.data(), m, 2, m)).values()));
    }
    // A zero row stride: every row is row 0.
    Mat same(m, n);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) same(i, j) = a(0, j);
    EXPECT_TRUE(apitest::same_bits(svdkit::svd(svdkit::strided(a.a.data(), m, n, 0, 1), o),
                                   svdkit::svd(apitest::view(same), o)));
  }
}

TEST_P(Properties, IntoCallerStorageOfAnyLayoutWithoutAllocating) {
  // svd_into writes the owning call's bits into column-major and padded outputs and
  // leaves the padding untouched; values only with 0 x 0 factor views.
  svdtest::Rng rng(8);
  const svdkit::options o = options_of(GetParam());
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{6, 4}, {4, 6}, {30, 30}}) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    const int k = std::min(m, n);
    const Mat a = svdtest::random_matrix(rng, m, n);
    const svdkit::decomposition ref = svdkit::svd(apitest::view(a), o);
    std::vector<std::byte> ws(svdkit::svd_workspace_bytes(m, n, svdkit::job::thin, o));
    std::vector<double> w(static_cast<std::size_t>(k)), u(static_cast<std::size_t>((m + 1) * k), -1.0),
        v(static_cast<std::size_t>(n * (k + 2)), -1.0);
    svdkit::svd_info info;
    ASSERT_TRUE(svdkit::svd_into(apitest::view(a), w, svdkit::column_major(u.data(), m, k, m + 1),
                                 svdkit::row_major(v.data(), n, k, k + 2), ws, o, &info));
    EXPECT_TRUE(apitest::same_bits(w, apitest::values(ref)));
    EXPECT_TRUE(apitest::same_info(info, ref.info()));
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < k; ++j) EXPECT_EQ(u[static_cast<std::size_t>(j * (m + 1) + i)], ref.u()(i, j));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < k; ++j) EXPECT_EQ(v[static_cast<std::size_t>(i * (k + 2) + j)], ref.v()(i, j));
    for (int j = 0; j < k; ++j) EXPECT_EQ(u[static_cast<std::size_t>(j * (m + 1) + m)], -1.0);  // untouched
    std::vector<double> wv(static_cast<std::size_t>(k));
    ASSERT_TRUE(svdkit::svd_into(apitest::view(a), wv, {}, {}, ws, o));
    if (apitest::kPlainDouble) {
      EXPECT_TRUE(apitest::same_bits(wv, w));
    }
    // Too small a workspace is an invalid argument, not a crash.
    EXPECT_EQ(svdkit::svd_into(apitest::view(a), wv, {}, {}, std::span<std::byte>(ws).first(ws.size() - 1), o).code,
              svdkit::errc::invalid_argument);
  }
}

TEST(OutputViews, ThatOverlapThemselvesAreRejected) {
  std::vector<double> a(12, 1.0), w(3), store(64);
  std::vector<std::byte> ws(svdkit::svd_workspace_bytes(4, 3, svdkit::job::thin));
  const svdkit::const_matrix_view av{a.data(), 4, 3};
  const svdkit::matrix_view v = svdkit::row_major(store.data() + 32, 3, 3);
  struct Case {
    const char* name;
    svdkit::matrix_view u;
    bool valid;
  };
  const Case cases[] = {
      {"row-major", svdkit::row_major(store.data(), 4, 3), true},
      {"column-major", svdkit::column_major(store.data(), 4, 3), true},
      {"reversed rows", svdkit::strided(store.data() + 9, 4, 3, -3, 1), true},
      {"leading dimension below the columns", svdkit::row_major(store.data(), 4, 3, 2), false},
      {"zero row stride", svdkit::strided(store.data(), 4, 3, 0, 1), false},
      {"zero column stride", svdkit::strided(store.data(), 4, 3, 3, 0), false},
      {"interleaved axes", svdkit::strided(store.data(), 4, 3, 2, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const svdkit::status s = svdkit::svd_into(av, w, c.u, v, ws);
    EXPECT_EQ(s.ok(), c.valid) << s.message;
    if (!c.valid) {
      EXPECT_EQ(s.code, svdkit::errc::invalid_argument);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Properties,
                         ::testing::Values(Impl{svdkit::algorithm::classic, backend::fast, "fast"},
                                           Impl{svdkit::algorithm::classic, backend::reference, "reference"},
                                           Impl{svdkit::algorithm::blocked, backend::fast, "blocked"}),
                         [](const ::testing::TestParamInfo<Impl>& p) { return std::string(p.param.name); });

// Takes the unsorted decomposition as given, works out the order it should be sorted into, and
// checks that the sorted call returns those same values and columns, only moved.
TEST(Ordering, SortedIsTheStablePermutationOfTheDecompositionsOrder) {
  svdtest::Rng rng(11);
  // Repeated values (ties) next to distinct ones; and more than 16 values, so that the
  // ordering's merge passes run.
  std::vector<double> spectrum = {1, 3, 3, 0.5, 3, 2};
  // Brings the spectrum to 40 values, enough for the 45 x 40 and 40 x 45 cases. The remainder also
  // gives exact zeros, at i = 7 for example, so zero is a repeated value as well.
  for (int i = 0; i < 34; ++i) spectrum.push_back(i % 3 == 0 ? 3.0 : 0.25 * (i % 7));
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{9, 6}, {45, 40}, {40, 45}}) {
    const std::vector<double> sv(spectrum.begin(), spectrum.begin() + std::min(m, n));
    const Mat a = svdtest::with_spectrum(rng, m, n, sv);
    svdkit::options unsorted;
    unsorted.sorted = false;
    const svdkit::decomposition raw = svdkit::svd(apitest::view(a), unsorted);
    const svdkit::decomposition s = svdkit::svd(apitest::view(a));
    const std::vector<double> rw = apitest::values(raw);
    std::vector<std::size_t> p(rw.size());
    std::iota(p.begin(), p.end(), std::size_t{0});
    // The strict > treats equal values as ties, and stable_sort keeps those in their original
    // order. Raw values 1, 3, 3, 2 give p = 1, 2, 3, 0.
    std::stable_sort(p.begin(), p.end(), [&](std::size_t x, std::size_t y) { return rw[x] > rw[y]; });
    for (std::size_t i = 0; i < p.size(); ++i) {
      const auto c = static_cast<std::ptrdiff_t>(p[i]);
      const auto ii = static_cast<std::ptrdiff_t>(i);
      // Position i of the sorted result must hold value p[i] of the raw one, and columns p[i] of U
      // and V must move with it. A value sorted without its vectors would fail here.
      EXPECT_EQ(s.values()[i], rw[p[i]]);
      for (int r = 0; r < m; ++r) EXPECT_EQ(s.u()(r, ii), raw.u()(r, c));
      for (int r = 0; r < n; ++r) EXPECT_EQ(s.v()(r, ii), raw.v()(r, c));
    }
    // Solving does not depend on the order.
    const Mat b = svdtest::random_matrix(rng, m, 2);
    // The solutions must agree in bits, although adding up the same terms in another order would
    // in general round differently.
    EXPECT_TRUE(apitest::same_bits(s.solve(apitest::view(b)).values(), raw.solve(apitest::view(b)).values()));
  }
  // Exact ties: the identity has one value repeated, so sorting moves nothing.
  Mat eye(4, 4);
  for (int i = 0; i < 4; ++i) eye(i, i) = 1.0;
  svdkit::options unsorted;
  unsorted.sorted = false;
  // If the ordering swapped equal values, the columns of U and V would change places and the bits
  // would differ.
  EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(eye)), svdkit::svd(apitest::view(eye), unsorted)));
}

}  // namespace
