// The blocked bidiagonal reduction: LAPACK's ratios |A - Q B P^T| / (|A| max(m, n) eps) and
// |Q^T Q - I| / (m eps), |P^T P - I| / (n eps) on random, graded (columns scaled from 1 to
// 1e10), rank-deficient, square and tall matrices, across panel edges; the same bits for
// every instruction-set path, thread count and storage layout of A.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bidiagonalise.hpp"
#include "hook_recorder.hpp"
#include "kernel_test_support.hpp"

namespace {

namespace kn = svdkit::kernels;
namespace bl = svdkit::blocked;
constexpr double kEps = std::numeric_limits<double>::epsilon();

struct Reduced {
  kt::Stored a;  // the reduced storage
  std::vector<double> d, e, tauq, taup;
};

Reduced reduce(kt::const_matrix_view a, kn::isa path, int threads, kt::Layout layout = kt::Layout::row_major) {
  const std::ptrdiff_t m = a.rows(), n = a.cols();
  kn::thread_executor pool(threads);
  const kn::run_options o{path, pool.get()};
  Reduced r{kt::store(m, n, layout), std::vector<double>(static_cast<std::size_t>(n)),
            std::vector<double>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(n - 1, 0))),
            std::vector<double>(static_cast<std::size_t>(n)), std::vector<double>(static_cast<std::size_t>(n))};
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) r.a.view(i, j) = a(i, j);
  kt::Workspace ws(bl::bidiagonalise_workspace_size(m, n, o.exec.workers));
  bl::bidiagonalise(r.a.view, r.d.data(), r.e.data(), r.tauq.data(), r.taup.data(), ws.data(), ws.size(), o);
  return r;
}

// Q's first n columns (m x n) and P (n x n), by apply_q and apply_p on the identity.
void factors(const Reduced& r, std::vector<double>& q, std::vector<double>& p) {
  const std::ptrdiff_t m = r.a.view.rows(), n = r.a.view.cols();
  q.assign(static_cast<std::size_t>(m * n), 0.0);
  p.assign(static_cast<std::size_t>(n * n), 0.0);
  for (std::ptrdiff_t i = 0; i < n; ++i) q[static_cast<std::size_t>(i * n + i)] = p[static_cast<std::size_t>(i * n + i)] = 1.0;
  kt::Workspace wq(bl::apply_q_workspace_size(m, n, n, 1));
  bl::apply_q(r.a.view, r.tauq.data(), svdkit::row_major(q.data(), m, n), wq.data(), wq.size());
  kt::Workspace wp(bl::apply_p_workspace_size(n, n, 1));
  bl::apply_p(r.a.view, r.taup.data(), svdkit::row_major(p.data(), n, n), wp.data(), wp.size());
}

double frobenius(kt::const_matrix_view a) {
  long double s = 0;
  for (std::ptrdiff_t i = 0; i < a.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < a.cols(); ++j) s += static_cast<long double>(a(i, j)) * a(i, j);
  return static_cast<double>(std::sqrt(s));
}

void check_ratios(kt::const_matrix_view a, const Reduced& r, const std::string& what) {
  const std::ptrdiff_t m = a.rows(), n = a.cols();
  std::vector<double> q, p;
  factors(r, q, p);
  // Q B (m x n), then (Q B) P^T against A; products in long double.
  std::vector<long double> qb(static_cast<std::size_t>(m * n));
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) {
      long double s = static_cast<long double>(q[static_cast<std::size_t>(i * n + j)]) * r.d[static_cast<std::size_t>(j)];
      if (j > 0) s += static_cast<long double>(q[static_cast<std::size_t>(i * n + j - 1)]) * r.e[static_cast<std::size_t>(j - 1)];
      qb[static_cast<std::size_t>(i * n + j)] = s;
    }
  long double res = 0;
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) {
      long double s = a(i, j);
      for (std::ptrdiff_t c = 0; c < n; ++c)
        s -= qb[static_cast<std::size_t>(i * n + c)] * p[static_cast<std::size_t>(j * n + c)];
      res += s * s;
    }
  long double oq = 0, op = 0;
  for (std::ptrdiff_t x = 0; x < n; ++x)
    for (std::ptrdiff_t y = 0; y < n; ++y) {
      long double sq = x == y ? -1.0L : 0.0L, sp = sq;
      for (std::ptrdiff_t i = 0; i < m; ++i)
        sq += static_cast<long double>(q[static_cast<std::size_t>(i * n + x)]) * q[static_cast<std::size_t>(i * n + y)];
      for (std::ptrdiff_t i = 0; i < n; ++i)
        sp += static_cast<long double>(p[static_cast<std::size_t>(i * n + x)]) * p[static_cast<std::size_t>(i * n + y)];
      oq += sq * sq;
      op += sp * sp;
    }
  const double norm = frobenius(a);
  const double big = static_cast<double>(std::max(m, n));
  const double ratio = norm == 0 ? static_cast<double>(std::sqrt(res)) : static_cast<double>(std::sqrt(res)) / (norm * big * kEps);
  EXPECT_LT(ratio, 30.0) << what << ": |A - Q B P^T| ratio";
  EXPECT_LT(static_cast<double>(std::sqrt(oq)) / (static_cast<double>(m) * kEps), 30.0) << what << ": Q orthogonality";
  EXPECT_LT(static_cast<double>(std::sqrt(op)) / (static_cast<double>(n) * kEps), 30.0) << what << ": P orthogonality";
}

enum class Kind { random, graded, rank_deficient, zero_columns };

kt::Stored make(std::ptrdiff_t m, std::ptrdiff_t n, Kind kind, std::uint64_t seed) {
  kt::Gen g(seed);
  kt::Stored a = kt::store(m, n, kt::Layout::row_major);
  kt::fill(a.view, g);
  if (kind == Kind::graded)  // column j scaled by 10^(10 j / (n - 1))
    for (std::ptrdiff_t j = 0; j < n; ++j) {
      const double s = std::pow(10.0, n > 1 ? 10.0 * static_cast<double>(j) / static_cast<double>(n - 1) : 0.0);
      for (std::ptrdiff_t i = 0; i < m; ++i) a.view(i, j) *= s;
    }
  if (kind == Kind::rank_deficient) {  // rank n / 3: A = L R with L m x r, R r x n
    const std::ptrdiff_t r = std::max<std::ptrdiff_t>(1, n / 3);
    std::vector<double> l(static_cast<std::size_t>(m * r)), rr(static_cast<std::size_t>(r * n));
    for (double& x : l) x = g.unit();
    for (double& x : rr) x = g.unit();
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::ptrdiff_t k = 0; k < r; ++k) s += l[static_cast<std::size_t>(i * r + k)] * rr[static_cast<std::size_t>(k * n + j)];
        a.view(i, j) = s;
      }
  }
  if (kind == Kind::zero_columns)  // every third column zero: reflectors with zero tails
    for (std::ptrdiff_t j = 0; j < n; j += 3)
      for (std::ptrdiff_t i = 0; i < m; ++i) a.view(i, j) = 0.0;
  return a;
}

struct Shape {
  std::ptrdiff_t m, n;
};

TEST(Bidiagonalise, Ratios) {
#if SVDKIT_BLOCKED_TEST_LIGHT
  const std::vector<Shape> shapes{{1, 1}, {2, 2}, {7, 3}, {33, 33}, {70, 40}};
#else
  const std::vector<Shape> shapes{{1, 1}, {2, 1}, {2, 2}, {7, 3}, {31, 31}, {32, 32}, {33, 33},
                                  {65, 64}, {100, 100}, {150, 70}, {300, 45}, {130, 129}};
#endif
  std::uint64_t seed = 1;
  for (const Shape& s : shapes)
    for (Kind kind : {Kind::random, Kind::graded, Kind::rank_deficient, Kind::zero_columns}) {
      const kt::Stored a = make(s.m, s.n, kind, seed++);
      const Reduced r = reduce(a.view, kn::isa::automatic, 2);
      check_ratios(a.view, r, std::to_string(s.m) + " x " + std::to_string(s.n) + " kind " +
                                  std::to_string(static_cast<int>(kind)));
    }
}

// The zero matrix is reduced to zero with identity reflectors.
TEST(Bidiagonalise, ZeroMatrix) {
  kt::Stored a = kt::store(40, 35, kt::Layout::row_major, 0.0);
  const Reduced r = reduce(a.view, kn::isa::automatic, 1);
  for (double x : r.d) EXPECT_EQ(x, 0.0);
  for (double x : r.e) EXPECT_EQ(x, 0.0);
  for (double x : r.tauq) EXPECT_EQ(x, 0.0);
  for (double x : r.taup) EXPECT_EQ(x, 0.0);
}

// Paths, threads and the layout of A give the same bits: the reduced storage, d, e and the
// taus, and the products with Q and P.
TEST(Bidiagonalise, SameBitsEverywhere) {
#if SVDKIT_BLOCKED_TEST_LIGHT
  const std::vector<Shape> shapes{{50, 40}};
#else
  const std::vector<Shape> shapes{{200, 130}, {97, 97}, {300, 33}, {300, 20}};
#endif
  for (const Shape& s : shapes) {
    const kt::Stored a = make(s.m, s.n, Kind::graded, 99);
    const Reduced ref = reduce(a.view, kn::isa::portable, 1);
    std::vector<double> q0, p0;
    factors(ref, q0, p0);
    for (kn::isa path : kt::paths())
      for (int threads : {1, 2, 3, 4})
        for (kt::Layout layout : {kt::Layout::row_major, kt::Layout::column_major, kt::Layout::reversed_rows,
                                  kt::Layout::reversed_cols, kt::Layout::padded}) {
          if (layout != kt::Layout::row_major && threads != 3) continue;
          const Reduced r = reduce(a.view, path, threads, layout);
          const std::string what = std::string(kt::name(path)) + ", " + std::to_string(threads) + " threads, " +
                                   kt::name(layout) + ", " + std::to_string(s.m) + " x " + std::to_string(s.n);
          EXPECT_EQ(kt::first_difference(r.a.view, ref.a.view), "") << what;
          for (std::size_t i = 0; i < r.d.size(); ++i) {
            ASSERT_TRUE(kt::same_bits(r.d[i], ref.d[i])) << what << " d " << i;
            ASSERT_TRUE(kt::same_bits(r.tauq[i], ref.tauq[i])) << what << " tauq " << i;
            ASSERT_TRUE(kt::same_bits(r.taup[i], ref.taup[i])) << what << " taup " << i;
          }
          for (std::size_t i = 0; i < r.e.size(); ++i) ASSERT_TRUE(kt::same_bits(r.e[i], ref.e[i])) << what << " e " << i;
          if (layout == kt::Layout::row_major && threads == 1) {
            std::vector<double> q, p;
            factors(r, q, p);
            EXPECT_TRUE(q == q0 && p == p0) << what << ": Q and P";
          }
        }
  }
}

// Large enough that the panel's matrix-vector products are split over the workers (tasks
// of at least 2^17 entries of A): every split gives the bits of one thread.
TEST(Bidiagonalise, SameBitsWhenTheProductsAreSplit) {
#if SVDKIT_BLOCKED_TEST_LIGHT
  GTEST_SKIP() << "a large case";
#endif
  // 700 x 400 by panels; 12000 x 24 unblocked (bidiag_crossover), its updates split too.
  for (const Shape& s : {Shape{700, 400}, Shape{12000, 24}}) {
    const kt::Stored a = make(s.m, s.n, Kind::random, 123);
    const Reduced ref = reduce(a.view, kn::isa::automatic, 1);
    for (int threads : {2, 3, 4}) {
      const Reduced r = reduce(a.view, kn::isa::automatic, threads);
      const std::string what = std::to_string(threads) + " threads, " + std::to_string(s.m) + " x " + std::to_string(s.n);
      EXPECT_EQ(kt::first_difference(r.a.view, ref.a.view), "") << what;
      EXPECT_TRUE(r.d == ref.d && r.e == ref.e && r.tauq == ref.tauq && r.taup == ref.taup) << what;
    }
  }
}

}  // namespace

namespace {

// The block hook of apply_q and apply_p: called after each block of 32 reflectors with
// increasing fractions ending at 1; a hook that never stops leaves the product's bits
// unchanged; a false answer ends the product at once (no further call, false returned).
TEST(Bidiagonalise, ProductsStopBetweenBlocksOfReflectors) {
  const std::ptrdiff_t m = 150, n = 110;  // 4 blocks of Q's reflectors, 4 of P's (109)
  const kt::Stored a = make(m, n, Kind::random, 77);
  const Reduced r = reduce(a.view, kn::isa::automatic, 1);
  std::vector<double> q, p;
  factors(r, q, p);
  using hook_state = blocked_test::hook_recorder;
  for (const bool of_q : {true, false}) {
    const std::ptrdiff_t rows = of_q ? m : n;
    const std::vector<double>& want = of_q ? q : p;
    kt::Workspace ws(of_q ? bl::apply_q_workspace_size(m, n, n, 1) : bl::apply_p_workspace_size(n, n, 1));
    const auto product = [&](std::vector<double>& c, hook_state* h) {
      c.assign(static_cast<std::size_t>(rows * n), 0.0);
      for (std::ptrdiff_t i = 0; i < n; ++i) c[static_cast<std::size_t>(i * n + i)] = 1.0;
      const svdkit::matrix_view cv = svdkit::row_major(c.data(), rows, n);
      return of_q ? bl::apply_q(r.a.view, r.tauq.data(), cv, ws.data(), ws.size(), {}, &hook_state::call, h)
                  : bl::apply_p(r.a.view, r.taup.data(), cv, ws.data(), ws.size(), {}, &hook_state::call, h);
    };
    std::vector<double> c;
    hook_state all;
    ASSERT_TRUE(product(c, &all));
    EXPECT_EQ(std::memcmp(c.data(), want.data(), c.size() * sizeof(double)), 0) << (of_q ? "Q" : "P");
    EXPECT_EQ(all.calls, 4) << (of_q ? "Q" : "P");
    EXPECT_TRUE(std::is_sorted(all.fractions.begin(), all.fractions.end()));
    EXPECT_LT(all.fractions[2], 1.0);
    EXPECT_EQ(all.fractions.back(), 1.0);
    for (int stop : {1, 3}) {
      hook_state h;
      h.stop_at = stop;
      EXPECT_FALSE(product(c, &h));
      EXPECT_EQ(h.calls, stop);
    }
  }
}

}  // namespace
