// The library API (and the reference core's flat front end) used from several threads at
// once, on different matrices, and one decomposition on several threads: every result is
// bit-identical to the one-thread result.
// Built and run under ThreadSanitizer in the tsan configuration of scripts/test-all.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "checks.h"
#include "cnv.h"
#include "svdkit/svdkit.hpp"

namespace {

using svdtest::Mat;

std::uint64_t digest(const std::vector<double>& v, std::uint64_t h = 1469598103934665603ULL) {
  for (const double x : v) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}

std::vector<double> entries(svdkit::const_matrix_view x) {
  std::vector<double> out;
  for (std::ptrdiff_t i = 0; i < x.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < x.cols(); ++j) out.push_back(x(i, j));
  return out;
}
std::vector<double> values(const svdkit::decomposition& d) { return {d.values().begin(), d.values().end()}; }

// Matrices of different shapes and difficulty: random, rank-deficient, scaled towards
// both ends of the range (the API scales them), and wide (the API transposes them).
std::vector<Mat> problems() {
  svdtest::Rng rng(99);
  std::vector<Mat> p;
  p.push_back(svdtest::random_matrix(rng, 30, 20));
  p.push_back(svdtest::random_matrix(rng, 12, 40));
  p.push_back(svdtest::with_spectrum(rng, 25, 25, std::vector<double>(25, 0.0)));
  std::vector<double> sv(16);
  for (int i = 0; i < 16; ++i) sv[static_cast<std::size_t>(i)] = i < 8 ? 1.0 / (i + 1) : 0.0;
  p.push_back(svdtest::with_spectrum(rng, 16, 16, sv));
  Mat big = svdtest::random_matrix(rng, 9, 7);
  for (double& x : big.a) x *= 1e300;
  p.push_back(big);
  Mat tiny = svdtest::random_matrix(rng, 7, 9);
  for (double& x : tiny.a) x *= 1e-300;
  p.push_back(tiny);
  p.push_back(svdtest::random_matrix(rng, 64, 48));
  p.push_back(svdtest::random_matrix(rng, 1, 5));
  return p;
}

// Every API function on one matrix, digested; opts varies the backend.
std::uint64_t run_all(const Mat& a, svdkit::backend engine) {
  svdkit::options opts;
  opts.engine = engine;
  opts.threads = 1;
  const svdkit::const_matrix_view av{a.a.data(), a.rows, a.cols};
  std::vector<double> b(static_cast<std::size_t>(a.rows) * 2);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<double>(i % 7) - 3.0;
  const svdkit::const_matrix_view bv{b.data(), a.rows, 2};
  const svdkit::decomposition s = svdkit::svd(av, opts);
  std::uint64_t h = digest(values(s), digest(entries(s.u()), digest(entries(s.v()))));
  h = digest(values(svdkit::svd_values(av, opts)), h);
  h = digest(svdkit::lstsq(av, bv, opts).values(), h);
  h = digest(s.solve(bv).values(), h);
  h = digest(svdkit::pinv(av, opts).values(), h);
  h = digest({static_cast<double>(svdkit::rank(av, opts)), svdkit::cond(av, opts)}, h);
  return h;
}

// The core's flat front end on the matrix (padded as it requires), digested.
std::uint64_t run_core(const Mat& a) {
  const int m = a.rows, n = a.cols, rows = m > n ? m : n;
  Mat in = a;
  std::vector<double> u(static_cast<std::size_t>(rows) * static_cast<std::size_t>(n)),
      v(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n));
  svdkit::core::svdcmp_cnv(n, in.data(), u.data(), m, n, w.data(), v.data());
  return digest(w, digest(u, digest(v)));
}

TEST(Concurrency, ApiFromManyThreadsMatchesOneThread) {
  const std::vector<Mat> ps = problems();
  const svdkit::backend engines[] = {svdkit::backend::fast, svdkit::backend::reference};
  std::vector<std::uint64_t> want;
  for (const Mat& a : ps)
    for (const auto e : engines) want.push_back(run_all(a, e));

  constexpr int kThreads = 4, kRounds = 2;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      // Each thread walks the problems from a different starting point, so that
      // different matrices are in flight at the same time.
      std::vector<std::uint64_t>& out = got[static_cast<std::size_t>(t)];
      out.assign(want.size(), 0);
      const auto count = static_cast<int>(ps.size());
      for (int round = 0; round < kRounds; ++round)
        for (int s = 0; s < count; ++s) {
          const int i = (s + t * 3) % count;
          for (int e = 0; e < 2; ++e) {
            const std::uint64_t h = run_all(ps[static_cast<std::size_t>(i)], engines[e]);
            auto& slot = out[static_cast<std::size_t>(2 * i + e)];
            slot = round == 0 || slot == h ? h : 0;  // 0 marks a changed result
          }
        }
    });
  for (auto& th : pool) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[static_cast<std::size_t>(t)], want) << "thread " << t;
}

TEST(Concurrency, BatchesFromManyThreadsMatchOneThread) {
  svdtest::Rng rng(7);
  const int count = 700, m = 10, n = 8;  // enough to be shared among threads
  std::vector<std::vector<double>> data;
  for (int t = 0; t < 3; ++t) data.push_back(svdtest::random_matrix(rng, count * m, n).a);
  const auto run = [&](const std::vector<double>& d, int threads) {
    svdkit::options opts;
    opts.threads = threads;
    const svdkit::batch_svd_result r = svdkit::svd_batch({d.data(), count, m, n}, opts);
    return digest(r.w, digest(r.u, digest(r.v)));
  };
  std::vector<std::uint64_t> want;
  for (const auto& d : data) want.push_back(run(d, 1));
  std::vector<std::uint64_t> got(data.size());
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < data.size(); ++t)
    pool.emplace_back([&, t] { got[t] = run(data[t], 2); });
  for (auto& th : pool) th.join();
  EXPECT_EQ(got, want);
}

// One decomposition shared by the engine's threads (its banded, pipelined Householder
// steps, its accumulation panels and rotation blocks), two such calls at once, each with
// its own team: the bits of one thread. Large enough that every stage is shared.
TEST(Concurrency, DecompositionOnSeveralThreadsMatchesOneThread) {
  svdtest::Rng rng(11);
  const std::vector<Mat> ps = {svdtest::random_matrix(rng, 220, 180), svdtest::random_matrix(rng, 150, 260)};
  const auto run = [](const Mat& a, int threads) {
    svdkit::options opts;
    opts.threads = threads;
    const svdkit::decomposition s = svdkit::svd({a.a.data(), a.rows, a.cols}, opts);
    return digest(values(s), digest(entries(s.u()), digest(entries(s.v()))));
  };
  for (const Mat& a : ps) {
    const std::uint64_t want = run(a, 1);
    for (int threads : {2, 3}) EXPECT_EQ(run(a, threads), want) << a.rows << "x" << a.cols << ", " << threads << " threads";
  }
  std::uint64_t got[2] = {};
  std::thread other([&] { got[1] = run(ps[1], 2); });
  got[0] = run(ps[0], 2);
  other.join();
  EXPECT_EQ(got[0], run(ps[0], 1));
  EXPECT_EQ(got[1], run(ps[1], 1));
}

// The blocked algorithm (its reduction's split matrix-vector products, the divide and
// conquer's independent nodes and roots, the products' tiles, the tiled QR of a tall
// matrix) and the top-k decomposition (row tiles, the tile tree) on several threads, and
// two blocked calls at once: the bits of one thread.
TEST(Concurrency, BlockedAndTopKOnSeveralThreadsMatchOneThread) {
  svdtest::Rng rng(12);
  const std::vector<Mat> ps = {svdtest::random_matrix(rng, 260, 240), svdtest::random_matrix(rng, 4200, 20),
                               svdtest::random_matrix(rng, 120, 300)};
  const auto run = [](const Mat& a, int threads) {
    svdkit::options opts;
    opts.algorithm = svdkit::algorithm::blocked;
    opts.threads = threads;
    const svdkit::decomposition s = svdkit::svd({a.a.data(), a.rows, a.cols}, opts);
    return digest(values(s), digest(entries(s.u()), digest(entries(s.v()))));
  };
  const auto top = [](const Mat& a, int threads) {
    svdkit::svds_options opts;
    opts.decomposition.threads = threads;
    const svdkit::svds_result r = svdkit::svds(svdkit::const_matrix_view{a.a.data(), a.rows, a.cols}, 5, opts);
    return digest(r.s, digest(entries(r.u), digest(entries(r.v))));
  };
  for (const Mat& a : ps) {
    const std::uint64_t want = run(a, 1), want_top = top(a, 1);
    for (int threads : {2, 3}) {
      EXPECT_EQ(run(a, threads), want) << a.rows << "x" << a.cols << ", " << threads << " threads";
      EXPECT_EQ(top(a, threads), want_top) << a.rows << "x" << a.cols << ", top 5, " << threads << " threads";
    }
  }
  std::uint64_t got[2] = {};
  std::thread other([&] { got[1] = run(ps[1], 2); });
  got[0] = run(ps[0], 2);
  other.join();
  EXPECT_EQ(got[0], run(ps[0], 1));
  EXPECT_EQ(got[1], run(ps[1], 1));
}

TEST(Concurrency, CoreFrontEndFromManyThreadsMatchesOneThread) {
  const std::vector<Mat> ps = problems();
  // Entries near 1e300 and 1e-300 are outside what the unscaled core handles (it would end
  // the process); those two problems are left out here.
  const auto skip = [](std::size_t i) { return i == 4 || i == 5; };
  std::vector<std::uint64_t> want;
  for (std::size_t i = 0; i < ps.size(); ++i) want.push_back(skip(i) ? 0 : run_core(ps[i]));
  std::vector<std::vector<std::uint64_t>> got(4, std::vector<std::uint64_t>(ps.size()));
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < got.size(); ++t)
    pool.emplace_back([&, t] {
      for (std::size_t s = 0; s < ps.size(); ++s) {
        const std::size_t i = (s + t) % ps.size();
        got[t][i] = skip(i) ? 0 : run_core(ps[i]);
      }
    });
  for (auto& th : pool) th.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
