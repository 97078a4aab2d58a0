// The tiled QR: LAPACK's ratios for shapes that exercise the tree's edges (two tiles, a
// long last tile, a group of one passed up, three levels); R is the contract's tree of
// qr_factor calls, bit for bit; the same bits for every path, thread count and for the
// result written over A; bad arguments refused; pinned bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "householder_qr.hpp"
#include "kernel_test_support.hpp"
#include "tall_qr.hpp"

namespace {

namespace kn = svdkit::kernels;
constexpr bool kPlainDouble = FLT_EVAL_METHOD == 0;
constexpr std::ptrdiff_t kH = kn::tall_qr_tile;

struct Tall {
  kt::Stored qr, r, q;
};

// A factored, and Q = Q [I; 0] by tall_qr_apply (over A's own storage when in_place).
Tall factor(kt::const_matrix_view a, kn::isa path, int threads, bool in_place = false) {
  const std::ptrdiff_t m = a.rows(), n = a.cols();
  kn::thread_executor pool(threads);
  const kn::run_options o{path, pool.get()};
  Tall f{kt::store(m, n, kt::Layout::row_major), kt::store(n, n, kt::Layout::row_major),
         kt::store(m, n, kt::Layout::padded)};
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) f.qr.view(i, j) = a(i, j);
  kt::Workspace factors(kn::tall_qr_factors_size(m, n));
  kt::Workspace ws(kn::tall_qr_workspace_size(m, n, o.exec.workers));
  kn::tall_qr_factor(f.qr.view, f.r.view, factors.data(), factors.size(), ws.data(), ws.size(), o);
  kt::Stored id = kt::store(n, n, kt::Layout::row_major);
  for (std::ptrdiff_t i = 0; i < n; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) id.view(i, j) = i == j ? 1.0 : 0.0;
  if (in_place) {
    kn::tall_qr_apply(f.qr.view, factors.data(), factors.size(), id.view, f.qr.view, ws.data(), ws.size(), o);
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t j = 0; j < n; ++j) f.q.view(i, j) = f.qr.view(i, j);
  } else {
    kn::tall_qr_apply(f.qr.view, factors.data(), factors.size(), id.view, f.q.view, ws.data(), ws.size(), o);
  }
  return f;
}

void check_ratios(kt::const_matrix_view a, const Tall& f, const std::string& what) {
  const kt::QrRatios r = kt::qr_ratios(a, f.q.view, f.r.view);
  EXPECT_LT(r.residual, 30.0) << what << ": |A - QR|";
  EXPECT_LT(r.orthogonality, 30.0) << what << ": |Q^T Q - I|";
  const std::ptrdiff_t n = a.cols();
  for (std::ptrdiff_t i = 0; i < n; ++i)
    for (std::ptrdiff_t j = 0; j < i; ++j) ASSERT_EQ(f.r.view(i, j), 0.0) << what << ": R below its diagonal";
}

enum class Kind { random, graded, rank_deficient };

kt::Stored make(Kind kind, std::ptrdiff_t m, std::ptrdiff_t n, kt::Gen& g) {
  kt::Stored a = kt::store(m, n, kt::Layout::row_major);
  kt::fill(a.view, g);
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    const double s = kind == Kind::graded && n > 1 ? std::pow(10.0, 10.0 * static_cast<double>(j) / static_cast<double>(n - 1)) : 1.0;
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      if (kind == Kind::rank_deficient && j % 2 == 1) a.view(i, j) = a.view(i, j - 1) * 3.0;  // rank about n / 2
      if (kind == Kind::rank_deficient && j == n - 1) a.view(i, j) = 0.0;
      a.view(i, j) *= s;
    }
  }
  return a;
}

struct Shape {
  std::ptrdiff_t m, n;
  const char* what;
};
#if defined(SVDKIT_KERNELS_TEST_LIGHT)
const Shape kShapes[] = {{2 * kH, 5, "two tiles"}, {9 * kH + 5, 9, "a group of one passed up"}};
#else
const Shape kShapes[] = {{2 * kH, 1, "two tiles, one column"},
                         {2 * kH, kn::tall_qr_max_cols, "two tiles, the widest"},
                         {3 * kH - 1, 7, "a long last tile"},
                         {9 * kH + 5, 40, "a group of one passed up"},
                         {66 * kH + 1000, 3, "three levels"}};
#endif

TEST(TallQr, LapackRatiosOnRandomGradedAndRankDeficient) {
  kt::Gen g(17);
  for (Kind kind : {Kind::random, Kind::graded, Kind::rank_deficient})
    for (const Shape& s : kShapes) {
      if (kind != Kind::random && s.n > 64) continue;  // the widest: random only (long double checks are slow)
      const kt::Stored a = make(kind, s.m, s.n, g);
      check_ratios(a.view, factor(a.view, kn::isa::automatic, 3),
                   std::string(s.what) + ", kind " + std::to_string(static_cast<int>(kind)));
    }
}

// R is the contract's tree of qr_factor calls: 9 tiles (the last with the remainder) give
// a node of tiles 0..7, tile 8 passed up alone, and the root over the two.
TEST(TallQr, RIsTheContractsTreeOfQrFactorizations) {
  const std::ptrdiff_t n = 6, m = 9 * kH + 700;
  kt::Gen g(23);
  const kt::Stored a = make(Kind::graded, m, n, g);
  const Tall f = factor(a.view, kn::isa::automatic, 2);
  kt::Workspace ws(kn::qr_factor_workspace_size(2 * kH, n, 1));
  kt::Stored t = kt::store(kn::qr_block, n, kt::Layout::row_major);
  const auto qr_r = [&](kt::Stored& x, kt::Stored& into, std::ptrdiff_t at) {  // R of x into rows at..at+n
    kn::qr_factor(x.view, t.view, ws.data(), ws.size());
    for (std::ptrdiff_t i = 0; i < n; ++i)
      for (std::ptrdiff_t j = 0; j < n; ++j) into.view(at + i, j) = j >= i ? x.view(i, j) : 0.0;
  };
  kt::Stored node = kt::store(8 * n, n, kt::Layout::row_major), root = kt::store(2 * n, n, kt::Layout::row_major);
  for (std::ptrdiff_t i = 0; i < 9; ++i) {
    const std::ptrdiff_t rows = i == 8 ? m - 8 * kH : kH;
    kt::Stored tile = kt::store(rows, n, kt::Layout::row_major);
    for (std::ptrdiff_t r = 0; r < rows; ++r)
      for (std::ptrdiff_t j = 0; j < n; ++j) tile.view(r, j) = a.view(i * kH + r, j);
    if (i < 8)
      qr_r(tile, node, i * n);
    else
      qr_r(tile, root, n);
  }
  qr_r(node, root, 0);
  kt::Stored r = kt::store(n, n, kt::Layout::row_major);
  qr_r(root, r, 0);
  EXPECT_EQ(kt::first_difference(f.r.view, r.view), "");
}

// One thread on the portable path is the baseline; every path and thread count, and Q
// written over the factored matrix, match it.
TEST(TallQr, SameBitsForEveryPathThreadCountAndInPlace) {
  kt::Gen g(29);
  const kt::Stored a = make(Kind::graded, 9 * kH + 5, 11, g);
  const Tall base = factor(a.view, kn::isa::portable, 1);
  for (kn::isa path : kt::paths())
    for (int threads : {1, 2, 5}) {
      const Tall f = factor(a.view, path, threads, threads == 2);
      const std::string where = std::string(kt::name(path)) + ", " + std::to_string(threads) + " threads";
      ASSERT_EQ(kt::first_difference(f.r.view, base.r.view), "") << where << ": R";
      ASSERT_EQ(kt::first_difference(f.q.view, base.q.view), "") << where << ": Q";
    }
}

TEST(TallQr, RejectsShapesOutsideItsRangeAndSmallBuffers) {
  EXPECT_FALSE(kn::tall_qr_applies(2 * kH - 1, 4));
  EXPECT_FALSE(kn::tall_qr_applies(4 * kH, kn::tall_qr_max_cols + 1));
  EXPECT_FALSE(kn::tall_qr_applies(4 * kH, 0));
  EXPECT_TRUE(kn::tall_qr_applies(2 * kH, kn::tall_qr_max_cols));
  const std::ptrdiff_t m = 2 * kH, n = 4;
  std::vector<double> a(static_cast<std::size_t>(m * n), 1.0), r(static_cast<std::size_t>(n * n));
  const auto av = svdkit::row_major(a.data(), m, n);
  kt::Workspace factors(kn::tall_qr_factors_size(m, n)), ws(kn::tall_qr_workspace_size(m, n, 1));
  EXPECT_THROW(kn::tall_qr_factor(svdkit::row_major(a.data(), m - 1, n), svdkit::row_major(r.data(), n, n),
                                  factors.data(), factors.size(), ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_THROW(kn::tall_qr_factor(av, svdkit::row_major(r.data(), n - 1, n), factors.data(), factors.size(),
                                  ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_THROW(kn::tall_qr_factor(av, svdkit::row_major(r.data(), n, n), factors.data(), factors.size() - 1,
                                  ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_THROW(kn::tall_qr_factor(av, svdkit::row_major(r.data(), n, n), factors.data(), factors.size(), ws.data(),
                                  ws.size() - 1),
               std::invalid_argument);
  EXPECT_NO_THROW(kn::tall_qr_factor(av, svdkit::row_major(r.data(), n, n), factors.data(), factors.size(),
                                     ws.data(), ws.size()));
  std::vector<double> q(static_cast<std::size_t>(m * n));
  EXPECT_THROW(kn::tall_qr_apply(av, factors.data(), factors.size(), svdkit::row_major(r.data(), n, n),
                                 svdkit::row_major(q.data(), m, n - 1), ws.data(), ws.size()),
               std::invalid_argument);
}

// Pinned bits of R and Q for a fixed integer-generated input (two tiles, the second long;
// two of qr_factor's blocks per tile), on every path and thread count. Computed once; small
// enough for the run through glibc's software fma.
TEST(TallQr, PinnedBits) {
  if (!kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once (FLT_EVAL_METHOD == 0)";
  constexpr std::uint64_t kExpected = 0x626eb1314678f20dull;
  for (kn::isa path : kt::paths())
    for (int threads : {1, 3}) {
      kt::Gen g(2027);
      kt::Stored a = kt::store(2 * kH + 77, 35, kt::Layout::row_major);
      kt::fill(a.view, g, 8);
      const Tall f = factor(a.view, path, threads);
      kt::Hash h;
      h.add(f.r.view);
      h.add(f.q.view);
      EXPECT_EQ(h.value(), kExpected) << kt::name(path) << ", " << threads << " threads: 0x" << std::hex << h.value();
    }
}

}  // namespace
