// Reproducibility through the API: the fast engine and the reference give the same bits,
// results do not depend on the thread count, concurrent calls do not interfere, and a
// batch equals its matrices decomposed or solved one by one.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

using apitest::Mat;
using svdkit::backend;

namespace {

// Gives a fixed list of eleven matrices for a seed: nine random shapes, then a repeated spectrum
// and a zero matrix. Rng is seeded here, so the list depends on the seed alone. The shapes are
// drawn in order from one generator, so inserting or moving one changes the random matrices after
// it.
std::vector<Mat> samples(std::uint64_t seed) {
  svdtest::Rng rng(seed);
  std::vector<Mat> out;
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{
           {1, 1}, {2, 3}, {3, 2}, {6, 6}, {17, 5}, {5, 17}, {33, 33}, {70, 45}, {45, 70}})
    out.push_back(svdtest::random_matrix(rng, m, n));
  // Fourteen equal singular values leave the singular vectors undetermined by the mathematics, so
  // equal bits here mean that both runs took the same arithmetic path.
  out.push_back(svdtest::with_spectrum(rng, 20, 14, std::vector<double>(14, 2.0)));  // repeated
  out.push_back(Mat(4, 4));                                                           // zero
  return out;
}

// Runs each sample through both engines with otherwise equal options and compares the results of
// svd, svd_values, lstsq and pinv. The comparison is on bits, with no tolerance, so a change to
// the order of operations in one engine alone can fail it.
TEST(EngineIdentity, FastAndReferenceGiveTheSameBits) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "identity is promised on plain double arithmetic only";
  for (const Mat& a : samples(1)) {
    SCOPED_TRACE(svdtest::describe(a));
    const svdkit::options fast = apitest::with_engine(backend::fast);
    const svdkit::options ref = apitest::with_engine(backend::reference);
    EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(a), fast), svdkit::svd(apitest::view(a), ref)));
    EXPECT_TRUE(apitest::same_bits(svdkit::svd_values(apitest::view(a), fast),
                                   svdkit::svd_values(apitest::view(a), ref)));
    // Seeded afresh for each matrix, so the right-hand sides depend only on the row count and not
    // on the samples that came before.
    svdtest::Rng rng(2);
    const Mat b = svdtest::random_matrix(rng, a.rows, 3);
    EXPECT_TRUE(apitest::same_bits(svdkit::lstsq(apitest::view(a), apitest::view(b), fast).values(),
                                   svdkit::lstsq(apitest::view(a), apitest::view(b), ref).values()));
    EXPECT_TRUE(apitest::same_bits(svdkit::pinv(apitest::view(a), fast).values(),
                                   svdkit::pinv(apitest::view(a), ref).values()));
  }
}

// Compares one thread with two, first on the small samples and then on a matrix large enough for
// the work to be divided. The engine is left at its default until the last comparison, which
// switches both option sets to the reference.
TEST(EngineIdentity, ThreadCountDoesNotChangeResults) {
  for (const Mat& a : samples(3)) {
    svdkit::options one, two;
    one.threads = 1;
    two.threads = 2;
    EXPECT_TRUE(apitest::same_outcome(apitest::attempt(a, one), apitest::attempt(a, two)));
    svdkit::matrix p1, p2;
    // This form of pinv returns a status and writes into p1 and p2. The codes are compared as well
    // as the values, so a failure on one thread count only would show up here.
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

// Works out the expected outcomes one after another, then has four threads repeat the same calls
// at once, for each engine in turn. Working storage shared between threads would show up as an
// outcome that differs from the sequential one.
TEST(Concurrency, SimultaneousCallsEqualSequentialOnes) {
  const std::vector<Mat> mats = samples(5);
  for (const backend e : {backend::fast, backend::reference}) {
    const svdkit::options o = apitest::with_engine(e);
    std::vector<apitest::outcome> expected;
    for (const Mat& a : mats) expected.push_back(apitest::attempt(a, o));
    // Sized before the threads start and not resized afterwards. Each thread appends only to its
    // own got[t], so no lock is needed.
    std::vector<std::vector<apitest::outcome>> got(4);
    std::vector<std::thread> pool;
    // The index t is captured by value because the loop goes on changing it while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before those
    // objects go out of scope.
    for (std::size_t t = 0; t < got.size(); ++t)
      pool.emplace_back([&, t] {
        for (int rep = 0; rep < 3; ++rep)
          for (const Mat& a : mats) got[t].push_back(apitest::attempt(a, o));
      });
    // Joining must come before got is read, and before pool is destroyed, since destroying a
    // joinable std::thread ends the program.
    for (auto& th : pool) th.join();
    // Each thread stored three passes over the eleven samples, 33 outcomes, and the remainder
    // finds the matching sample. Index 25 is 2 * 11 + 3, the third pass at sample 3, the 6 x 6
    // matrix.
    for (const auto& g : got)
      for (std::size_t i = 0; i < g.size(); ++i)
        EXPECT_TRUE(apitest::same_outcome(g[i], expected[i % mats.size()]));
  }
}

TEST(Batch, EqualsOneByOneAndIsolatesFailures) {
  // Enough matrices for the batch to be shared among the threads asked for.
  const int count = 1000, m = 6, n = 5, r = 2;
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
    o.progress = [&](const svdkit::progress_report& report) {
      const std::string_view stage = svdkit::to_string(report.stage);
      const double f = report.stage_fraction;
      EXPECT_EQ(stage, "batch");
      EXPECT_GE(f, last);
      last = f;
      ++reports;
      return true;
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
      svdkit::decomposition one;
      const svdkit::status st = svdkit::svd(ai, one);
      const svdkit::status* bs = s.error_of(i);
      EXPECT_EQ(bs == nullptr, st.ok());
      EXPECT_EQ(x.error_of(i) == nullptr, st.ok());
      if (bs != nullptr) {
        EXPECT_EQ(bs->code, svdkit::errc::non_finite_input);
        EXPECT_EQ(bs->row, i == 7 ? 2 : 5);
        EXPECT_EQ(bs->col, i == 7 ? 3 : 4);
        EXPECT_EQ(bs->message, st.message);  // the position is bs->index, not in the text
        EXPECT_EQ(bs->index, i);
        EXPECT_TRUE(std::isnan(s.w_of(i)[0]));
        EXPECT_TRUE(std::isnan(x.x_of(i)(0, 0)));
        EXPECT_EQ(x.rank[static_cast<std::size_t>(i)], -1);
        EXPECT_TRUE(std::isnan(x.values_of(i)[0]));
        continue;
      }
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(s.w_of(i).begin(), s.w_of(i).end()), apitest::values(one)));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(s.u_of(i)), apitest::entries(one.u())));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(s.v_of(i)), apitest::entries(one.v())));
      EXPECT_TRUE(apitest::same_info(s.info[static_cast<std::size_t>(i)], one.info()));
      const svdkit::matrix xi = svdkit::lstsq(ai, bv[i]);
      EXPECT_TRUE(apitest::same_bits(apitest::entries(x.x_of(i)), xi.values()));
      // Beside X, the rank and values of lstsq_result (matrix 20 scaled).
      svdkit::lstsq_result li;
      ASSERT_TRUE(svdkit::lstsq(ai, bv[i], li));
      EXPECT_EQ(x.rank[static_cast<std::size_t>(i)], li.rank);
      EXPECT_TRUE(apitest::same_bits(std::vector<double>(x.values_of(i).begin(), x.values_of(i).end()), li.values));
    }
    // Into caller storage, twice through the same buffers: the same bits and failures.
    // Column-major outputs (a batch of Fortran-ordered matrices) and w with a stride.
    std::vector<double> w(2 * s.w.size(), -1.0), u(s.u.size(), -1.0), v(s.v.size(), -1.0);
    std::vector<svdkit::svd_info> e(count);
    std::vector<svdkit::status> failures;
    const svdkit::matrix_view wv = svdkit::strided(w.data(), count, s.k, 2 * s.k, 2);
    const svdkit::batch_view uv = svdkit::strided(u.data(), count, m, s.k, m * s.k, 1, m);
    const svdkit::batch_view vv = svdkit::strided(v.data(), count, n, s.k, n * s.k, 1, n);
    for (int rep = 0; rep < 2; ++rep) {
      last = 0;
      ASSERT_TRUE(svdkit::svd_batch_into(av, svdkit::job::thin, wv, uv, vv, e, failures, o));
      for (int i = 0; i < count; ++i) {
        for (std::ptrdiff_t c = 0; c < s.k; ++c) {
          const double got = wv(i, c), want = s.w_of(i)[static_cast<std::size_t>(c)];
          EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
        }
        EXPECT_TRUE(apitest::same_bits(apitest::entries(uv[i]), apitest::entries(s.u_of(i))));
        EXPECT_TRUE(apitest::same_bits(apitest::entries(vv[i]), apitest::entries(s.v_of(i))));
        EXPECT_TRUE(apitest::same_info(e[static_cast<std::size_t>(i)], s.info[static_cast<std::size_t>(i)]));
      }
      ASSERT_EQ(failures.size(), 2u);
      EXPECT_EQ(failures[1].message, s.failures[1].message);
    }
    EXPECT_EQ(w[1], -1.0);  // between the strided values: untouched
    EXPECT_EQ(svdkit::svd_batch_into(av, svdkit::job::thin, svdkit::matrix_view{w.data(), count, 2}, uv, vv,
                                     e, failures).code,
              svdkit::errc::invalid_argument);
    // Matrices that overlap one another in the output.
    EXPECT_EQ(svdkit::svd_batch_into(av, svdkit::job::thin, wv, svdkit::strided(u.data(), count, m, s.k, 1, 1, m),
                                     vv, e, failures).code,
              svdkit::errc::invalid_argument);
    last = 0;
    const svdkit::batch_svd_result values = svdkit::svd_values_batch(av, o);
    if (apitest::kPlainDouble) {
      EXPECT_TRUE(apitest::same_bits(values.w, s.w));  // failed matrices' NaN included
    }
    EXPECT_TRUE(values.u.empty());
  }
  // Shape errors fail the whole call.
  EXPECT_THROW(svdkit::lstsq_batch(av, svdkit::const_batch_view{b.data(), count - 1, m, r}),
               svdkit::invalid_argument);
  EXPECT_THROW(svdkit::svd_batch(svdkit::const_batch_view{a.data(), -1, m, n}),
               svdkit::invalid_argument);  // negative count
}

// Checks that a batch follows its strides rather than assuming matrices packed row by row. Inputs
// may overlap or repeat because they are only read; the test above shows that overlapping outputs
// are refused.
TEST(Batch, StridesBetweenMatricesAndOneRightHandSideForAll) {
  // Matrices stored column-major one after another, overlapping input matrices (a matrix
  // stride shorter than a matrix: each shares rows with the next), and B broadcast with a
  // matrix stride of 0: every result equals the one-by-one call.
  const int count = 7, m = 5, n = 4, r = 3;
  svdtest::Rng rng(9);
  // Has 7 * 5 + 3 = 38 rows of 4, or 152 values. The column-major layout uses the first 140, and
  // the overlapping one ends at row 16.
  const Mat store = svdtest::random_matrix(rng, count * m + 3, n);
  const Mat b = svdtest::random_matrix(rng, m, r);
  const svdkit::const_batch_view bb(apitest::view(b), count, 0);
  const std::vector<svdkit::const_batch_view> layouts = {
      svdkit::strided(store.a.data(), count, m, n, m * n, 1, m),  // column-major matrices
      svdkit::strided(store.a.data(), count, m, n, 2 * n, n, 1),  // overlapping matrices
  };
  // In the overlapping layout matrix i starts at row 2 * i of store. Matrix 0 covers rows 0 to 4
  // and matrix 1 rows 2 to 6, so they share rows 2, 3 and 4.
  for (const svdkit::const_batch_view& av : layouts) {
    for (const int threads : {1, 2}) {
      svdkit::options o;
      o.threads = threads;
      const svdkit::batch_solve_result x = svdkit::lstsq_batch(av, bb, o);
      const svdkit::batch_svd_result s = svdkit::svd_batch(av, o);
      ASSERT_TRUE(x.all_ok());
      ASSERT_TRUE(s.all_ok());
      for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(apitest::same_bits(apitest::entries(x.x_of(i)),
                                       svdkit::lstsq(av[i], apitest::view(b)).values()));
        const svdkit::decomposition one = svdkit::svd(av[i]);
        EXPECT_TRUE(apitest::same_bits(apitest::entries(s.u_of(i)), apitest::entries(one.u())));
      }
    }
  }
}

}  // namespace

namespace {

TEST(Concurrency, CallsFromAProgressCallbackDoNotDisturbTheOuterCall) {
  // Each thread keeps working storage between calls; a call made from inside another (here
  // from its progress report) must get storage of its own.
  svdtest::Rng rng(12);
  const Mat a = svdtest::random_matrix(rng, 9, 7);
  const Mat inner = svdtest::random_matrix(rng, 12, 11);
  const svdkit::decomposition expected = svdkit::svd(apitest::view(a));
  const svdkit::decomposition expected_inner = svdkit::svd(apitest::view(inner));
  int calls = 0;
  svdkit::options o;
  o.progress = [&](const svdkit::progress_report&) {
    ++calls;
    EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(inner)), expected_inner));
    return true;
  };
  EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(a), o), expected));
  EXPECT_GE(calls, 2);  // at least before and after the decomposition
}

TEST(Progress, ReportsTheEngineStagesInOrderFromTheCallingThread) {
  // "decompose" 0, then each stage of the engine from 0 to 1, then "decompose" 1; values
  // only has no accumulation. Every report on the calling thread, whatever the threads.
  svdtest::Rng rng(13);
  const Mat a = svdtest::random_matrix(rng, 300, 200);
  for (const bool full : {true, false}) {
    std::vector<std::pair<std::string, double>> seen;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    svdkit::options o;
    o.threads = 2;
    o.progress = [&](const svdkit::progress_report& report) {
      const std::string_view stage = svdkit::to_string(report.stage);
      const double f = report.stage_fraction;
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      seen.emplace_back(stage, f);
      return true;
    };
    const svdkit::decomposition d = full ? svdkit::svd(apitest::view(a), o) : svdkit::svd_values(apitest::view(a), o);
    EXPECT_FALSE(elsewhere);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), std::make_pair(std::string("decompose"), 0.0));
    EXPECT_EQ(seen.back(), std::make_pair(std::string("decompose"), 1.0));
    std::vector<std::string> stages;
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
      const auto& [stage, f] = seen[i];
      if (stages.empty() || stages.back() != stage) {
        EXPECT_EQ(f, 0.0) << stage << " starts at 0";
        stages.push_back(stage);
      } else {
        EXPECT_GE(f, seen[i - 1].second) << stage;
      }
      if (i + 2 == seen.size() || seen[i + 1].first != stage) {
        EXPECT_EQ(f, 1.0) << stage << " ends at 1";
      }
    }
    const std::vector<std::string> want =
        full ? std::vector<std::string>{"bidiagonalisation", "accumulation", "diagonalisation"}
             : std::vector<std::string>{"bidiagonalisation", "diagonalisation"};
    EXPECT_EQ(stages, want);
    EXPECT_GT(seen.size(), 2 + 2 * want.size()) << "no report within a stage";
  }
}

}  // namespace
