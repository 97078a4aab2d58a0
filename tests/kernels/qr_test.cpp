// The blocked QR: LAPACK's ratios on random, graded and rank-deficient matrices, tall and
// wide; Q from qr_thin_q and from qr_apply agree bit for bit; exact invariance under
// scaling by powers of two near both ends of the range (the norms are scaled); the same
// bits for every path and thread count; pinned bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "householder_qr.hpp"
#include "kernel_test_support.hpp"

namespace {

namespace kn = svdkit::kernels;
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Plain double arithmetic rounds each operation once to double (not x87's extended
// precision, where the panel's divisions and square roots keep extra bits): the pinned
// bits hold only there.
constexpr bool kPlainDouble = FLT_EVAL_METHOD == 0;

struct Factored {
  kt::Stored qr, t, q;
};

Factored factor(kt::const_matrix_view a, kn::isa path, int threads, kt::Layout layout = kt::Layout::row_major) {
  const std::ptrdiff_t m = a.rows(), n = a.cols(), k = std::min(m, n);
  kn::thread_executor pool(threads);
  const kn::run_options o{path, pool.get()};
  Factored f{kt::store(m, n, layout), kt::store(kn::qr_block, k, kt::Layout::column_major),
             kt::store(m, k, layout)};
  for (std::ptrdiff_t i = 0; i < m; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) f.qr.view(i, j) = a(i, j);
  kt::Workspace ws(kn::qr_factor_workspace_size(m, n, o.exec.workers));
  kn::qr_factor(f.qr.view, f.t.view, ws.data(), ws.size(), o);
  kt::Workspace wq(kn::qr_thin_q_workspace_size(m, n, o.exec.workers));
  kn::qr_thin_q(f.qr.view, f.t.view, f.q.view, wq.data(), wq.size(), o);
  return f;
}

double frobenius(kt::const_matrix_view a) {
  long double s = 0;
  for (std::ptrdiff_t i = 0; i < a.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < a.cols(); ++j) s += static_cast<long double>(a(i, j)) * a(i, j);
  return static_cast<double>(std::sqrt(s));
}

void check_ratios(kt::const_matrix_view a, const Factored& f, const std::string& what) {
  const kt::QrRatios r = kt::qr_ratios(a, f.q.view, f.qr.view);
  EXPECT_LT(r.residual, 30.0) << what << ": |A - QR|";
  EXPECT_LT(r.orthogonality, 30.0) << what << ": |Q^T Q - I|";
}

enum class Kind { random, graded, rank_deficient };
const char* name(Kind k) { return k == Kind::random ? "random" : (k == Kind::graded ? "graded" : "rank-deficient"); }

kt::Stored make(Kind kind, std::ptrdiff_t m, std::ptrdiff_t n, kt::Gen& g) {
  kt::Stored a = kt::store(m, n, kt::Layout::row_major);
  kt::fill(a.view, g);
  if (kind == Kind::graded)  // columns scaled from 1 to 1e10
    for (std::ptrdiff_t j = 0; j < n; ++j) {
      const double s = std::pow(10.0, n > 1 ? 10.0 * static_cast<double>(j) / static_cast<double>(n - 1) : 0.0);
      for (std::ptrdiff_t i = 0; i < m; ++i) a.view(i, j) *= s;
    }
  if (kind == Kind::rank_deficient) {  // rank min(m, n) / 3 (a product), plus a zero column
    const std::ptrdiff_t r = std::max<std::ptrdiff_t>(1, std::min(m, n) / 3);
    kt::Stored x = kt::store(m, r, kt::Layout::row_major), y = kt::store(r, n, kt::Layout::row_major);
    kt::fill(x.view, g);
    kt::fill(y.view, g);
    kn::gemm_reference<double>(kn::update::assign, x.view, y.view, a.view);
    if (n > 2)
      for (std::ptrdiff_t i = 0; i < m; ++i) a.view(i, n / 2) = 0.0;
  }
  return a;
}

struct Shape {
  std::ptrdiff_t m, n;
};
#if defined(SVDKIT_KERNELS_TEST_LIGHT)
const Shape kShapes[] = {{1, 1}, {5, 3}, {3, 5}, {40, 40}, {100, 33}, {130, 70}, {33, 100}, {200, 1}};
#else
const Shape kShapes[] = {{1, 1},    {5, 3},    {3, 5},     {40, 40},   {64, 64},   {100, 33},
                         {300, 70}, {33, 100}, {200, 1},   {257, 129}, {500, 200}, {97, 96}};
#endif

TEST(BlockedQr, LapackRatiosOnRandomGradedAndRankDeficient) {
  kt::Gen g(7);
  for (Kind kind : {Kind::random, Kind::graded, Kind::rank_deficient})
    for (const Shape& s : kShapes) {
      const kt::Stored a = make(kind, s.m, s.n, g);
      const Factored f = factor(a.view, kn::isa::automatic, 2);
      check_ratios(a.view, f, std::string(name(kind)) + " " + std::to_string(s.m) + " x " + std::to_string(s.n));
      // R is upper trapezoidal as stored: the reflectors below the diagonal are the only
      // other entries, and T is zero below its diagonal.
      for (std::ptrdiff_t b = 0; b * kn::qr_block < std::min(s.m, s.n); ++b)
        for (std::ptrdiff_t c = 0; c < std::min(kn::qr_block, std::min(s.m, s.n) - b * kn::qr_block); ++c)
          for (std::ptrdiff_t r = c + 1; r < kn::qr_block; ++r)
            ASSERT_EQ(f.t.view(r, b * kn::qr_block + c), 0.0);
    }
}

// Q applied to the first k columns of the identity is qr_thin_q's Q, bit for bit; Q^T
// then Q gives C back within rounding; Q^T A is R.
TEST(BlockedQr, ApplyAgreesWithThinQ) {
  kt::Gen g(11);
  for (const Shape& s : {Shape{150, 70}, Shape{40, 90}, Shape{33, 33}}) {
    const kt::Stored a = make(Kind::random, s.m, s.n, g);
    const Factored f = factor(a.view, kn::isa::automatic, 3, kt::Layout::column_major);
    const std::ptrdiff_t m = s.m, k = std::min(s.m, s.n);
    kn::thread_executor pool(3);
    const kn::run_options o{kn::isa::automatic, pool.get()};
    kt::Stored e = kt::store(m, k, kt::Layout::padded);
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t j = 0; j < k; ++j) e.view(i, j) = i == j ? 1.0 : 0.0;
    kt::Workspace ws(kn::qr_apply_workspace_size(m, s.n, std::max(k, s.n), o.exec.workers));
    kn::qr_apply(false, f.qr.view, f.t.view, e.view, ws.data(), ws.size(), o);
    EXPECT_EQ(kt::first_difference(e.view, f.q.view), "") << s.m << " x " << s.n;
    // Q^T A = R (upper trapezoidal), to rounding.
    kt::Stored qta = kt::store(m, s.n, kt::Layout::reversed_rows);
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t j = 0; j < s.n; ++j) qta.view(i, j) = a.view(i, j);
    kn::qr_apply(true, f.qr.view, f.t.view, qta.view, ws.data(), ws.size(), o);
    const double tol = 30.0 * static_cast<double>(m) * kEps * frobenius(a.view);
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t j = 0; j < s.n; ++j)
        ASSERT_LE(std::fabs(qta.view(i, j) - (i <= j ? f.qr.view(i, j) : 0.0)), tol) << i << ", " << j;
  }
}

// Scaling A by 2^+-1000 scales R by the same power and leaves the reflectors and T
// unchanged, bit for bit: the norms are taken over values scaled by powers of two (exact),
// so neither the squares of 2^1000 (which overflow) nor those of 2^-1000 (which vanish)
// are ever formed.
TEST(BlockedQr, ExactUnderPowerOfTwoScalingNearTheEndsOfTheRange) {
  kt::Gen g(5);
  const kt::Stored a = make(Kind::random, 90, 45, g);
  const Factored f = factor(a.view, kn::isa::automatic, 1);
  for (int e : {1000, -1000}) {
    kt::Stored as = kt::store(90, 45, kt::Layout::row_major);
    for (std::ptrdiff_t i = 0; i < 90; ++i)
      for (std::ptrdiff_t j = 0; j < 45; ++j) as.view(i, j) = a.view(i, j) * kt::Gen::pow2(e);
    const Factored fs = factor(as.view, kn::isa::automatic, 2);
    for (std::ptrdiff_t i = 0; i < 90; ++i)
      for (std::ptrdiff_t j = 0; j < 45; ++j) {
        const double want = i <= j ? f.qr.view(i, j) * kt::Gen::pow2(e) : f.qr.view(i, j);
        ASSERT_TRUE(kt::same_bits(fs.qr.view(i, j), want)) << "2^" << e << " at (" << i << ", " << j << ")";
      }
    EXPECT_EQ(kt::first_difference(fs.t.view, f.t.view), "") << "2^" << e;
    EXPECT_EQ(kt::first_difference(fs.q.view, f.q.view), "") << "2^" << e;
  }
}

// One thread on the portable path is the baseline; every path and thread count matches it.
TEST(BlockedQr, SameBitsForEveryPathAndThreadCount) {
  kt::Gen g(3);
  for (const Shape& s : {Shape{300, 100}, Shape{70, 150}}) {
    const kt::Stored a = make(Kind::graded, s.m, s.n, g);
    const Factored base = factor(a.view, kn::isa::portable, 1);
    for (kn::isa path : kt::paths())
      for (int threads = 1; threads <= 4; ++threads) {
        const Factored f = factor(a.view, path, threads, threads % 2 ? kt::Layout::row_major : kt::Layout::column_major);
        const std::string where = std::to_string(s.m) + " x " + std::to_string(s.n) + ", " + kt::name(path) + ", " +
                                  std::to_string(threads) + " threads";
        ASSERT_EQ(kt::first_difference(f.qr.view, base.qr.view), "") << where << ": R";
        ASSERT_EQ(kt::first_difference(f.t.view, base.t.view), "") << where << ": T";
        ASSERT_EQ(kt::first_difference(f.q.view, base.q.view), "") << where << ": Q";
      }
  }
}

TEST(BlockedQr, RejectsMismatchedExtentsAndSmallWorkspace) {
  std::vector<double> a(20 * 10), t(kn::qr_block * 10), q(20 * 10);
  const auto av = svdkit::row_major(a.data(), 20, 10);
  kt::Workspace ws(kn::qr_factor_workspace_size(20, 10, 1));
  EXPECT_THROW(kn::qr_factor(av, svdkit::row_major(t.data(), kn::qr_block, 9), ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_THROW(kn::qr_factor(av, svdkit::row_major(t.data(), kn::qr_block, 10), ws.data(), ws.size() - 1),
               std::invalid_argument);
  EXPECT_NO_THROW(kn::qr_factor(av, svdkit::row_major(t.data(), kn::qr_block, 10), ws.data(), ws.size()));
  kt::Workspace wq(kn::qr_thin_q_workspace_size(20, 10, 1));
  EXPECT_THROW(kn::qr_thin_q(av, svdkit::row_major(t.data(), kn::qr_block, 10), svdkit::row_major(q.data(), 20, 9),
                             wq.data(), wq.size()),
               std::invalid_argument);
}

// Pinned bits of R and the reflectors, T and Q for fixed integer-generated inputs (tall
// across three blocks, and wide), on every path and thread count. Computed once; under x87
// extended precision the panel's arithmetic keeps extra bits and the test is skipped.
TEST(BlockedQr, PinnedBits) {
  if (!kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once (FLT_EVAL_METHOD == 0)";
  constexpr std::uint64_t kExpected = 0xa36b5628dbc76b71ull;
  for (kn::isa path : kt::paths())
    for (int threads : {1, 2, 4}) {
      kt::Gen g(2027);
      kt::Hash h;
      for (const Shape& s : {Shape{150, 70}, Shape{40, 90}}) {
        kt::Stored a = kt::store(s.m, s.n, kt::Layout::row_major);
        kt::fill(a.view, g, 8);
        const Factored f = factor(a.view, path, threads);
        h.add(f.qr.view);
        h.add(f.t.view);
        h.add(f.q.view);
      }
      EXPECT_EQ(h.value(), kExpected) << kt::name(path) << ", " << threads << " threads: 0x" << std::hex << h.value();
    }
}

}  // namespace
