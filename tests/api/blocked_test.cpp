// The blocked algorithm through the API: LAPACK's ratios on random, graded (columns scaled
// from 1 to 1e10), rank-deficient, scaled, wide, tall, 1 x 1 and empty matrices, on both of
// its paths (QR first, direct); values only bit-identical to the full call; the same bits
// for every thread count and instruction-set path, and for concurrent callers; the pass
// limit and its retry; the sign convention; progress and cancellation; pinned bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gemm.hpp"
#include "helpers.hpp"
#include "internal.hpp"

using apitest::Mat;

namespace {

svdkit::options blocked(int threads = 1) {
  svdkit::options o;
  o.algorithm = svdkit::algorithm::blocked;
  o.threads = threads;
  return o;
}

enum class Kind { random, graded, rank_deficient, tiny, huge };

// Inputs from svdtest::Rng (integers made doubles exactly) and exact operations only, so
// that they are the same bits on every machine; graded columns are scaled by 2^(33 j/(n-1))
// (1 to about 1e10), rank-deficient matrices are products L R of rank n/3 summed in a
// fixed order.
Mat make(int m, int n, Kind kind, std::uint64_t seed) {
  svdtest::Rng rng(seed);
  Mat a = svdtest::random_matrix(rng, m, n);
  switch (kind) {
    case Kind::random:
      break;
    case Kind::graded:
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) a(i, j) = std::ldexp(a(i, j), n > 1 ? 33 * j / (n - 1) : 0);
      break;
    case Kind::rank_deficient: {
      const int r = std::max(1, std::min(m, n) / 3);
      const Mat l = svdtest::random_matrix(rng, m, r), rr = svdtest::random_matrix(rng, r, n);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
          double s = 0.0;
          for (int k = 0; k < r; ++k) s += l(i, k) * rr(k, j);
          a(i, j) = s;
        }
      break;
    }
    case Kind::tiny:  // below the safe range: decomposed scaled
      for (double& x : a.a) x = std::ldexp(x, -1000);
      break;
    case Kind::huge:
      for (double& x : a.a) x = std::ldexp(x, 1000);
      break;
  }
  return a;
}

struct Case {
  int m, n;
  Kind kind;
};
std::string describe(const Case& c) {
  return std::to_string(c.m) + " x " + std::to_string(c.n) + " kind " + std::to_string(static_cast<int>(c.kind));
}

// Both of the driver's paths (QR first for 2m >= 3n: 300 x 60, 60 x 300, 1000 x 50, 400 x 70), the
// QR by row tiles (2100 x 40, 40 x 2100, 9300 x 9: nine tiles, one passed up its tree alone), the
// divide and conquer's merges (n > 25), panel edges (31, 32, 33, 64 columns).
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {1, 1, Kind::random},          {1, 9, Kind::random},          {9, 1, Kind::random},
      {2, 2, Kind::random},          {31, 31, Kind::random},        {33, 32, Kind::random},
      {64, 64, Kind::random},        {120, 100, Kind::random},      {100, 120, Kind::random},
      {300, 60, Kind::random},       {60, 300, Kind::random},       {1000, 50, Kind::random},
      {110, 100, Kind::graded},      {100, 110, Kind::graded},      {400, 70, Kind::graded},
      {90, 90, Kind::rank_deficient}, {200, 60, Kind::rank_deficient}, {60, 130, Kind::rank_deficient},
      {50, 40, Kind::tiny},          {40, 50, Kind::huge},
      {2100, 40, Kind::graded},      {40, 2100, Kind::random},      {9300, 9, Kind::rank_deficient},
      {2200, 30, Kind::huge},
  };
  return c;
}

double scaled_ratio(const Mat& a, const svdkit::decomposition& r) {
  // Measured on A 2^-e and the values in scaled form (exact), as the API computed them.
  Mat as = a;
  for (double& x : as.a) x = std::ldexp(x, -r.info().scale_exponent);
  const auto sw = svdkit::decomposition_access::scaled_values(r);
  return svdtest::reconstruction_ratio(as, apitest::to_mat(r.u()), {sw.begin(), sw.end()}, apitest::to_mat(r.v()));
}

TEST(Blocked, RatiosBelowLimit) {
  std::uint64_t seed = 100;
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const Mat a = make(c.m, c.n, c.kind, seed++);
    const svdkit::decomposition r = svdkit::svd(apitest::view(a), blocked(2));
    const int k = std::min(c.m, c.n);
    ASSERT_EQ(r.k(), k);
    EXPECT_EQ(r.info().method, svdkit::method::qr);
    EXPECT_EQ(r.info().scale_exponent != 0, c.kind == Kind::tiny || c.kind == Kind::huge);
    const std::vector<double> w = apitest::values(r);
    for (int i = 0; i < k; ++i) {
      EXPECT_GE(w[static_cast<std::size_t>(i)], 0.0);
      if (i > 0) {
        EXPECT_GE(w[static_cast<std::size_t>(i - 1)], w[static_cast<std::size_t>(i)]);
      }
    }
    EXPECT_LT(scaled_ratio(a, r), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.u())), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(r.v())), svdtest::kPropertyLimit);
    if (c.kind == Kind::rank_deficient) {  // the values beyond the rank are at noise level
      const int rank = std::max(1, k / 3);
      for (int i = rank; i < k; ++i) {
        EXPECT_LT(w[static_cast<std::size_t>(i)], 1e3 * k * DBL_EPSILON * w[0]);
      }
    }
  }
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{0, 0}, {0, 5}, {5, 0}}) {
    const svdkit::decomposition r = svdkit::svd(apitest::view(Mat(m, n)), blocked());
    EXPECT_EQ(r.k(), 0);
    EXPECT_EQ(r.u().rows(), m);
    EXPECT_EQ(r.v().rows(), n);
  }
}

// The values of the classic algorithm and of the blocked one agree to the accuracy both
// promise (|dw| <= c max(m, n) eps |A|); on the graded inputs too.
TEST(Blocked, ValuesAgreeWithTheClassicAlgorithm) {
  std::uint64_t seed = 300;
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const Mat a = make(c.m, c.n, c.kind, seed++);
    const std::vector<double> wb = apitest::values(svdkit::svd_values(apitest::view(a), blocked()));
    const std::vector<double> wc = apitest::values(svdkit::svd_values(apitest::view(a)));
    ASSERT_EQ(wb.size(), wc.size());
    const double tol = 30.0 * std::max(c.m, c.n) * DBL_EPSILON * (wc.empty() ? 0.0 : wc[0]);
    for (std::size_t i = 0; i < wb.size(); ++i) EXPECT_NEAR(wb[i], wc[i], tol) << i;
  }
}

TEST(Blocked, ValuesOnlyAreTheFullCallsValues) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once";
  std::uint64_t seed = 500;
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const Mat a = make(c.m, c.n, c.kind, seed++);
    for (int threads : {1, 3}) {
      const svdkit::decomposition full = svdkit::svd(apitest::view(a), blocked(threads));
      const svdkit::decomposition values = svdkit::svd_values(apitest::view(a), blocked(threads));
      EXPECT_FALSE(values.has_vectors());
      EXPECT_TRUE(apitest::same_bits(apitest::values(values), apitest::values(full))) << threads << " threads";
    }
  }
}

// Thread counts and instruction-set paths change how the work is split, never a bit.
TEST(Blocked, SameBitsForEveryThreadCountAndPath) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once";
  namespace kn = svdkit::kernels;
  // 500 x 400 is reduced directly with its matrix-vector products split over the threads;
  // 4200 x 33 takes the tiled QR.
  const std::vector<Case> big = {{150, 120, Kind::graded}, {300, 60, Kind::random}, {90, 200, Kind::rank_deficient},
                                 {500, 400, Kind::random}, {4200, 33, Kind::graded}};
  std::uint64_t seed = 700;
  for (const Case& c : big) {
    SCOPED_TRACE(describe(c));
    const Mat a = make(c.m, c.n, c.kind, seed++);
    const svdkit::decomposition ref = svdkit::svd(apitest::view(a), blocked(1));
    for (int threads : {2, 3, 4})
      EXPECT_TRUE(apitest::same_bits(svdkit::svd(apitest::view(a), blocked(threads)), ref)) << threads << " threads";
    for (kn::isa path : {kn::isa::portable, kn::isa::avx2, kn::isa::avx512}) {
      if (kn::isa_selected(path) != path) continue;  // not on this machine
      svdkit::detail::set_blocked_isa(path);
      const svdkit::decomposition r = svdkit::svd(apitest::view(a), blocked(2));
      svdkit::detail::set_blocked_isa(kn::isa::automatic);
      EXPECT_TRUE(apitest::same_bits(r, ref)) << "path " << static_cast<int>(path);
    }
  }
}

// max_passes bounds the leaves' QR: one pass is too few for this matrix (no_convergence
// without the retry), the retry with retry_passes finishes it (method::qr_retried) with the
// bits of a call whose first limit suffices.
TEST(Blocked, PassLimitAndRetry) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "the passes a value needs follow its bits";
  const Mat a = make(120, 100, Kind::random, 1200);
  svdkit::options o = blocked();
  o.max_passes = 1;
  o.retry_passes = 0;
  svdkit::decomposition r;
  EXPECT_EQ(svdkit::svd(apitest::view(a), r, o).code, svdkit::errc::no_convergence);
  o.retry_passes = 300;
  ASSERT_TRUE(svdkit::svd(apitest::view(a), r, o));
  EXPECT_EQ(r.info().method, svdkit::method::qr_retried);
  svdkit::options direct = blocked();
  direct.max_passes = 300;
  const svdkit::decomposition ref = svdkit::svd(apitest::view(a), direct);
  EXPECT_TRUE(apitest::same_bits(apitest::values(r), apitest::values(ref)));
  EXPECT_TRUE(apitest::same_bits(apitest::entries(r.u()), apitest::entries(ref.u())));
}

// Concurrent callers, each with threads of its own from the pool, get the bits of a lone call.
TEST(Blocked, ConcurrentCallsGiveTheBitsOfALoneCall) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once";
  const Mat a = make(160, 130, Kind::random, 800);
  const svdkit::decomposition ref = svdkit::svd(apitest::view(a), blocked(1));
  std::vector<int> same(4, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int rep = 0; rep < 3; ++rep)
        same[static_cast<std::size_t>(c)] += apitest::same_bits(svdkit::svd(apitest::view(a), blocked(2)), ref);
    });
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < 4; ++c) EXPECT_EQ(same[static_cast<std::size_t>(c)], 3) << "caller " << c;
}

// In every column of U the entry of largest magnitude (the first of them on ties) is
// positive; U and V change sign together, so A = U W V^T still holds (RatiosBelowLimit).
TEST(Blocked, SignConvention) {
  std::uint64_t seed = 900;
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const Mat a = make(c.m, c.n, c.kind, seed++);
    const svdkit::decomposition r = svdkit::svd(apitest::view(a), blocked());
    for (std::ptrdiff_t j = 0; j < r.k(); ++j) {
      std::ptrdiff_t at = 0;
      for (std::ptrdiff_t i = 1; i < r.m(); ++i)
        if (std::fabs(r.u()(i, j)) > std::fabs(r.u()(at, j))) at = i;
      EXPECT_GT(r.u()(at, j), 0.0) << "column " << j;
    }
  }
  // Ties: U's columns of the identity's SVD are +-e_i; each is made +e_i, V with it.
  Mat eye(6, 4);
  for (int i = 0; i < 4; ++i) eye(i, i) = -1.0;
  const svdkit::decomposition r = svdkit::svd(apitest::view(eye), blocked());
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 6; ++i) {
      const double uij = r.u()(i, j);
      EXPECT_TRUE(uij == 0.0 || uij == 1.0) << i << ", " << j;
    }
}

// The stages in the blocked algorithm's order, and a stop at the first report.
TEST(Blocked, ProgressAndCancellation) {
  const Mat a = make(200, 90, Kind::random, 1100);
  std::vector<svdkit::stage> seen;
  svdkit::options o = blocked();
  o.progress = [&](const svdkit::progress_report& p) {
    if (seen.empty() || seen.back() != p.stage) seen.push_back(p.stage);
    return true;
  };
  svdkit::decomposition r;
  ASSERT_TRUE(svdkit::svd(apitest::view(a), r, o));
  const std::vector<svdkit::stage> expected = {svdkit::stage::decompose, svdkit::stage::bidiagonalisation,
                                               svdkit::stage::diagonalisation, svdkit::stage::accumulation,
                                               svdkit::stage::decompose};
  EXPECT_EQ(seen, expected);
  int calls = 0;
  o.progress = [&](const svdkit::progress_report& p) { return ++calls, p.stage != svdkit::stage::bidiagonalisation; };
  EXPECT_EQ(svdkit::svd(apitest::view(a), r, o).code, svdkit::errc::cancelled);
  EXPECT_EQ(svdkit::svd_values(apitest::view(a), r, o).code, svdkit::errc::cancelled);
}

// The bidiagonal SVD (after its leaves and each merge) and the back-transformations (after
// each block of reflectors) report within their stages, a stop at such a point ends the call
// there, and a call that runs to the end with reports has the bits of one without. Direct
// (300 x 280) and QR-first (500 x 200) paths; 2 threads, so that levels of merges run side by
// side too.
TEST(Blocked, StopsInsideTheBidiagonalSvdAndTheBackTransformations) {
  for (const auto& [m, n] : {std::pair{300, 280}, std::pair{500, 200}}) {
    SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
    const Mat a = make(m, n, Kind::random, 1200);
    svdkit::options o = blocked();
    o.threads = 2;
    const svdkit::decomposition plain = svdkit::svd(apitest::view(a), o);
    std::vector<std::pair<svdkit::stage, double>> seen;
    o.progress = [&](const svdkit::progress_report& p) {
      seen.emplace_back(p.stage, p.stage_fraction);
      return true;
    };
    const svdkit::decomposition reported = svdkit::svd(apitest::view(a), o);
    EXPECT_TRUE(apitest::same_bits(plain, reported));
    for (const svdkit::stage st : {svdkit::stage::diagonalisation, svdkit::stage::accumulation}) {
      int inside = 0;
      double last = 0.0;
      for (const auto& [s, f] : seen) {
        if (s != st) continue;
        EXPECT_GE(f, last);
        last = f;
        inside += f > 0.0 && f < 1.0;
      }
      // The merges of a 280 (200) column bidiagonal, the 9 (7) blocks of Q_B and of P.
      EXPECT_GE(inside, st == svdkit::stage::diagonalisation ? 3 : 10) << static_cast<int>(st);
      // Stop at the first report strictly inside the stage: the call ends there.
      int after = 0;
      bool stopped = false;
      o.progress = [&](const svdkit::progress_report& p) {
        if (stopped) ++after;
        if (p.stage == st && p.stage_fraction > 0.0 && p.stage_fraction < 1.0) stopped = true;
        return !stopped;
      };
      svdkit::decomposition r;
      EXPECT_EQ(svdkit::svd(apitest::view(a), r, o).code, svdkit::errc::cancelled);
      EXPECT_TRUE(stopped);
      EXPECT_EQ(after, 0);
    }
  }
}

// FNV-1a over the bit patterns of values, U and V, each entry's 8 bytes from the least
// significant (the same on either byte order).
struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    for (int b = 0; b < 8; ++b) h = (h ^ ((bits >> (8 * b)) & 0xff)) * 0x100000001b3ull;
  }
  void add(svdkit::const_matrix_view v) {
    for (std::ptrdiff_t i = 0; i < v.rows(); ++i)
      for (std::ptrdiff_t j = 0; j < v.cols(); ++j) add(v(i, j));
  }
};

// The hash of the blocked algorithm's values, U and V over the cases (inputs seeded from
// `seed` on, `threads` threads) against `expected`, on the best instruction-set path and on
// the portable one (std::fma: the instruction, or glibc's software routine under
// Blocked.PinnedBitsWithSoftwareFma).
void expect_pinned(const std::vector<Case>& cases, std::uint64_t seed, int threads, std::uint64_t expected) {
  namespace kn = svdkit::kernels;
  for (kn::isa path : {kn::isa::automatic, kn::isa::portable}) {
    svdkit::detail::set_blocked_isa(path);
    Hash h;
    std::uint64_t s = seed;
    for (const Case& c : cases) {
      const Mat a = make(c.m, c.n, c.kind, s++);
      const svdkit::decomposition r = svdkit::svd(apitest::view(a), blocked(threads));
      for (double x : r.values()) h.add(x);
      h.add(r.u());
      h.add(r.v());
    }
    svdkit::detail::set_blocked_isa(kn::isa::automatic);
    EXPECT_EQ(h.h, expected) << "path " << static_cast<int>(path) << ": 0x" << std::hex << h.h;
  }
}

// The blocked algorithm's bits, pinned: a change that alters them must come under a new
// algorithm name. The expected hash was recorded once and is never regenerated here.
TEST(Blocked, PinnedBits) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once";
  // 30 x 20 is reduced unblocked, the others by panels (bidiag_crossover = 32).
  expect_pinned({{150, 120, Kind::graded}, {40, 90, Kind::random}, {300, 60, Kind::rank_deficient},
                 {70, 70, Kind::random}, {30, 20, Kind::tiny}, {170, 140, Kind::graded}},
                2027, 2, 0xc76ae484663dc987ull);
}

// The same for the QR by row tiles (kernels::tall_qr.hpp), which the cases above do not
// reach: tall, wide (decomposed as its transpose) and scaled.
TEST(Blocked, PinnedBitsOnTheTiledQrPath) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once";
  expect_pinned({{2100, 24, Kind::graded}, {20, 2300, Kind::random}, {2050, 7, Kind::tiny}}, 2028, 3,
                0xde6de3a8fae83b69ull);
}

}  // namespace
