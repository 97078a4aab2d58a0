// Reproducibility through the API: the fast engine and the reference give the same bits,
// results do not depend on the thread count, concurrent calls do not interfere, and a
// batch equals its matrices decomposed or solved one by one.
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

using apitest::Mat;
using svdkit::backend;

namespace {

std::vector<Mat> samples(std::uint64_t seed) {
  svdtest::Rng rng(seed);
  std::vector<Mat> out;
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{
           {1, 1}, {2, 3}, {3, 2}, {6, 6}, {17, 5}, {5, 17}, {33, 33}, {70, 45}, {45, 70}})
    out.push_back(svdtest::random_matrix(rng, m, n));
  out.push_back(svdtest::with_spectrum(rng, 20, 14, std::vector<double>(14, 2.0)));  // repeated
  out.push_back(Mat(4, 4));                                                           // zero
  return out;
}

TEST(EngineIdentity, FastAndReferenceGiveTheSameBits) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "identity is promised on plain double arithmetic only";
  for (const Mat& a : samples(1)) {
    SCOPED_TRACE(svdtest::describe(a));
    const svdkit::options fast = apitest::with_engine(backend::fast);
    const svdkit::options ref = apitest::with_engine(backend::reference);
    EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(a), fast), svdkit::svd(apitest::view(a), ref)));
    EXPECT_TRUE(apitest::same_bits(svdkit::svd_values(apitest::view(a), fast).w,
                                   svdkit::svd_values(apitest::view(a), ref).w));
    svdtest::Rng rng(2);
    const Mat b = svdtest::random_matrix(rng, a.rows, 3);
    EXPECT_TRUE(apitest::same_bits(svdkit::lstsq(apitest::view(a), apitest::view(b), fast).values(),
                                   svdkit::lstsq(apitest::view(a), apitest::view(b), ref).values()));
    EXPECT_TRUE(apitest::same_bits(svdkit::pinv(apitest::view(a), fast).values(),
                                   svdkit::pinv(apitest::view(a), ref).values()));
  }
}

TEST(EngineIdentity, ThreadCountDoesNotChangeResults) {
  for (const Mat& a : samples(3)) {
    svdkit::options one, two;
    one.threads = 1;
    two.threads = 2;
    EXPECT_TRUE(apitest::same_outcome(apitest::attempt(a, one), apitest::attempt(a, two)));
    svdkit::matrix p1, p2;
    EXPECT_EQ(svdkit::pinv(apitest::view(a), p1, one).code, svdkit::pinv(apitest::view(a), p2, two).code);
    EXPECT_TRUE(apitest::same_bits(p1.values(), p2.values()));
  }
  // Large enough for the engine's threads and for solving the columns on two threads.
  svdtest::Rng rng(4);
  const Mat big = svdtest::random_matrix(rng, 180, 140);
  svdkit::options one, two;
  one.threads = 1;
  two.threads = 2;
  EXPECT_TRUE(apitest::same_outcome(apitest::attempt(big, one), apitest::attempt(big, two)));
  EXPECT_TRUE(apitest::same_bits(svdkit::pinv(apitest::view(big), one).values(),
                                 svdkit::pinv(apitest::view(big), two).values()));
  // The solve's own threads alone (the reference decomposition ignores the count).
  one.engine = two.engine = backend::reference;
  EXPECT_TRUE(apitest::same_bits(svdkit::pinv(apitest::view(big), one).values(),
                                 svdkit::pinv(apitest::view(big), two).values()));
}

TEST(Concurrency, SimultaneousCallsEqualSequentialOnes) {
  const std::vector<Mat> mats = samples(5);
  for (const backend e : {backend::fast, backend::reference}) {
    const svdkit::options o = apitest::with_engine(e);
    std::vector<apitest::outcome> expected;
    for (const Mat& a : mats) expected.push_back(apitest::attempt(a, o));
    std::vector<std::vector<apitest::outcome>> got(4);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < got.size(); ++t)
      pool.emplace_back([&, t] {
        for (int rep = 0; rep < 3; ++rep)
          for (const Mat& a : mats) got[t].push_back(apitest::attempt(a, o));
      });
    for (auto& th : pool) th.join();
    for (const auto& g : got)
      for (std::size_t i = 0; i < g.size(); ++i)
        EXPECT_TRUE(apitest::same_outcome(g[i], expected[i % mats.size()]));
  }
}

TEST(Batch, EqualsOneByOneAndIsolatesFailures) {
  const int count = 40, m = 6, n = 5, r = 2;
  svdtest::Rng rng(8);
  std::vector<double> a, b;
  for (int i = 0; i < count; ++i) {
    const Mat x = svdtest::random_matrix(rng, m, n);
    a.insert(a.end(), x.a.begin(), x.a.end());
    const Mat y = svdtest::random_matrix(rng, m, r);
    b.insert(b.end(), y.a.begin(), y.a.end());
  }
  a[static_cast<std::size_t>(7 * m * n + 2 * n + 3)] = std::nan("");  // matrix 7, (2, 3)
  a[static_cast<std::size_t>(7 * m * n + 4 * n + 0)] = 1.0 / 0.0;     // a later one
  a[static_cast<std::size_t>(20 * m * n)] = 1e300;                     // scaled, not an error
  a[static_cast<std::size_t>(31 * m * n + 5 * n + 4)] = -1.0 / 0.0;     // matrix 31, (5, 4)
  const svdkit::const_batch_view av{a.data(), count, m, n};
  const svdkit::const_batch_view bv{b.data(), count, m, r};
  for (const int threads : {1, 2, 3}) {
    svdkit::options o;
    o.threads = threads;
    int reports = 0;
    double last = 0;
    o.progress = [&](std::string_view stage, double f) {
      EXPECT_EQ(stage, "batch");
      EXPECT_GE(f, last);
      last = f;
      ++reports;
    };
    const svdkit::batch_svd_result s = svdkit::svd_batch(av, o);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(last, 1.0);
    last = 0;
    const svdkit::batch_solve_result x = svdkit::lstsq_batch(av, bv, o);
    EXPECT_EQ(last, 1.0);
    // Failures listed by index whichever thread found them first.
    ASSERT_EQ(s.failures.size(), 2u);
    EXPECT_EQ(s.first_error()->index, 7);
    EXPECT_EQ(s.failures[1].index, 31);
    ASSERT_EQ(x.failures.size(), 2u);
    EXPECT_EQ(x.first_error()->index, 7);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const svdkit::const_matrix_view ai = av[i];
      svdkit::svd_result one;
      const svdkit::status st = svdkit::svd(ai, one);
      const svdkit::status* bs = s.error_of(i);
      EXPECT_EQ(bs == nullptr, st.ok());
      EXPECT_EQ(x.error_of(i) == nullptr, st.ok());
      if (bs != nullptr) {
        EXPECT_EQ(bs->code, svdkit::errc::non_finite_input);
        EXPECT_EQ(bs->row, i == 7 ? 2 : 5);
        EXPECT_EQ(bs->col, i == 7 ? 3 : 4);
        EXPECT_EQ(bs->message, "matrix " + std::to_string(i) + ": " + st.message);
        EXPECT_TRUE(std::isnan(s.w_of(i)[0]));
        EXPECT_TRUE(std::isnan(x.x_of(i)(0, 0)));
        continue;
      }
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(s.w_of(i), s.w_of(i) + s.k), one.w));
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(s.u_of(i).data, s.u_of(i).data + m * s.k), one.u.values()));
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(s.v_of(i).data, s.v_of(i).data + n * s.k), one.v.values()));
      EXPECT_EQ(s.scale_exponent[static_cast<std::size_t>(i)], one.scale_exponent);
      const svdkit::matrix xi = svdkit::lstsq(ai, bv[i]);
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(x.x_of(i).data, x.x_of(i).data + n * r), xi.values()));
    }
    // Into caller storage, twice through the same buffers: the same bits and failures.
    std::vector<double> w(s.w.size(), -1.0), u(s.u.size(), -1.0), v(s.v.size(), -1.0);
    std::vector<int> e(count, -1);
    std::vector<svdkit::status> failures;
    for (int rep = 0; rep < 2; ++rep) {
      last = 0;
      ASSERT_TRUE(svdkit::svd_batch_into(av, w, u, v, e, failures, o));
      EXPECT_TRUE(apitest::same_bits(w, s.w));
      EXPECT_TRUE(apitest::same_bits(u, s.u));
      EXPECT_TRUE(apitest::same_bits(v, s.v));
      EXPECT_EQ(e, s.scale_exponent);
      ASSERT_EQ(failures.size(), 2u);
      EXPECT_EQ(failures[1].message, s.failures[1].message);
    }
    EXPECT_EQ(svdkit::svd_batch_into(av, std::span<double>(w).first(5), u, v, e, failures).code,
              svdkit::errc::invalid_argument);
    last = 0;
    const svdkit::batch_svd_result values = svdkit::svd_values_batch(av, o);
    if (apitest::kPlainDouble) {
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(values.w.begin(), values.w.begin() + 7 * s.k),
                                     std::vector<double>(s.w.begin(), s.w.begin() + 7 * s.k)));
    }
    EXPECT_TRUE(values.u.empty());
  }
  // Shape errors fail the whole call.
  EXPECT_THROW(svdkit::lstsq_batch(av, svdkit::const_batch_view{b.data(), count - 1, m, r}),
               svdkit::invalid_argument);
  EXPECT_THROW(svdkit::svd_batch(svdkit::const_batch_view{a.data(), 2, m, n, n, n}),
               svdkit::invalid_argument);  // stride shorter than a matrix
}

}  // namespace

namespace {

TEST(Concurrency, CallsFromAProgressCallbackDoNotDisturbTheOuterCall) {
  // Each thread keeps working storage between calls; a call made from inside another (here
  // from its progress report) must get storage of its own.
  svdtest::Rng rng(12);
  const Mat a = svdtest::random_matrix(rng, 9, 7);
  const Mat inner = svdtest::random_matrix(rng, 12, 11);
  const svdkit::svd_result expected = svdkit::svd(apitest::view(a));
  const svdkit::svd_result expected_inner = svdkit::svd(apitest::view(inner));
  int calls = 0;
  svdkit::options o;
  o.progress = [&](std::string_view, double) {
    ++calls;
    EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(inner)), expected_inner));
  };
  EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(a), o), expected));
  EXPECT_EQ(calls, 2);  // before and after the decomposition
}

}  // namespace
