// Householder QR, completion to an orthogonal matrix and the product: LAPACK's accuracy
// ratios on random, graded, ill-conditioned and rank-deficient matrices; the sign
// convention against an independent Gram-Schmidt in long double; the identity of the bits
// across calls, workspaces and layouts; the stacked-triangle step of a reduction tree;
// errors. The QR's properties are checked under both algorithms; blocked's bits against
// the kernels' own factorisation, across thread counts, and pinned.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "helpers.hpp"
#include "householder_qr.hpp"
#include "tall_qr.hpp"

using apitest::Mat;

namespace {

constexpr double kEps = DBL_EPSILON;

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof(double)) == 0; }

Mat to_mat(const svdkit::matrix& m) { return apitest::to_mat(m); }

using svdkit::algorithm;
constexpr algorithm kAlgorithms[] = {algorithm::classic, algorithm::blocked};

const char* algorithm_name(algorithm a) { return a == algorithm::blocked ? "blocked" : "classic"; }

svdkit::options with_algorithm(algorithm a, int threads = 0) {
  svdkit::options o;
  o.algorithm = a;
  o.threads = threads;
  return o;
}

svdkit::qr_result qr_by(algorithm alg, svdkit::const_matrix_view a) { return svdkit::qr(a, with_algorithm(alg)); }

// |A - Q R|_1 / (|A|_1 max(m, n) eps); 0 for a zero matrix reproduced exactly.
double qr_residual(const Mat& a, const Mat& q, const Mat& r) {
  const Mat qr = svdtest::multiply(q, r);
  Mat d(a.rows, a.cols);
  for (std::size_t i = 0; i < d.a.size(); ++i) d.a[i] = a.a[i] - qr.a[i];
  const double na = svdtest::norm1(a), nd = svdtest::norm1(d);
  if (na == 0.0) return nd == 0.0 ? 0.0 : INFINITY;
  return nd / (na * std::max(a.rows, a.cols) * kEps);
}

// R is k x n, zero below the diagonal (exactly) and with a diagonal >= 0.
void expect_triangular(const Mat& r) {
  for (int i = 0; i < r.rows; ++i) {
    EXPECT_GE(r(i, i), 0.0) << "row " << i;
    EXPECT_FALSE(std::signbit(r(i, i)) && r(i, i) != 0.0);
    for (int j = 0; j < std::min(i, r.cols); ++j) EXPECT_EQ(r(i, j), 0.0) << "(" << i << ", " << j << ")";
  }
}

struct Shape {
  int m, n;
};

// The kinds of matrix of LAPACK's QR tests, and a few of our own.
enum class Kind { random, graded_columns, graded_rows, ill_conditioned, rank_deficient, zero_columns };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::random: return "random";
    case Kind::graded_columns: return "graded_columns";
    case Kind::graded_rows: return "graded_rows";
    case Kind::ill_conditioned: return "ill_conditioned";
    case Kind::rank_deficient: return "rank_deficient";
    case Kind::zero_columns: return "zero_columns";
  }
  return "?";
}

Mat make(Kind kind, int m, int n, svdtest::Rng& rng) {
  const int k = std::min(m, n);
  std::vector<double> sv(static_cast<std::size_t>(k));
  switch (kind) {
    case Kind::random: return svdtest::random_matrix(rng, m, n);
    case Kind::graded_columns: {  // column j scaled by 10^(-12 j / n)
      Mat a = svdtest::random_matrix(rng, m, n);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) a(i, j) *= std::pow(10.0, -12.0 * j / n);
      return a;
    }
    case Kind::graded_rows: {  // row i scaled by 10^(-12 i / m)
      Mat a = svdtest::random_matrix(rng, m, n);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) a(i, j) *= std::pow(10.0, -12.0 * i / m);
      return a;
    }
    case Kind::ill_conditioned:  // condition 1e15, values geometric
      for (int i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = k == 1 ? 1.0 : std::pow(10.0, -15.0 * i / (k - 1));
      return svdtest::with_spectrum(rng, m, n, sv);
    case Kind::rank_deficient:  // rank k / 2, the rest exactly zero in the spectrum
      for (int i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = i < k / 2 ? 1.0 + i : 0.0;
      return svdtest::with_spectrum(rng, m, n, sv);
    case Kind::zero_columns: {  // every third column zero, one column repeated
      Mat a = svdtest::random_matrix(rng, m, n);
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; j += 3) a(i, j) = 0.0;
        if (n > 2) a(i, n - 1) = a(i, 1);
      }
      return a;
    }
  }
  return {};
}

class QrAccuracy : public ::testing::TestWithParam<std::tuple<algorithm, Kind>> {};

// Blocked: shapes across its panels of 32 columns (one, two and a partial third).
TEST_P(QrAccuracy, RatiosBelowThirty) {
  const Shape shapes[] = {{1, 1}, {5, 5}, {40, 40}, {60, 7}, {300, 25}, {33, 32}, {7, 19}, {2, 1}, {1, 6},
                          {130, 70}, {65, 64}, {40, 97}};
  const auto [alg, kind] = GetParam();
  svdtest::Rng rng(17);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n));
    const Mat a = make(kind, s.m, s.n, rng);
    const svdkit::qr_result f = qr_by(alg, apitest::view(a));
    const int k = std::min(s.m, s.n);
    ASSERT_EQ(f.q.rows(), s.m);
    ASSERT_EQ(f.q.cols(), k);
    ASSERT_EQ(f.r.rows(), k);
    ASSERT_EQ(f.r.cols(), s.n);
    const Mat q = to_mat(f.q), r = to_mat(f.r);
    EXPECT_LT(qr_residual(a, q, r), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(q), svdtest::kPropertyLimit);
    expect_triangular(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, QrAccuracy,
                         ::testing::Combine(::testing::ValuesIn(kAlgorithms),
                                            ::testing::Values(Kind::random, Kind::graded_columns, Kind::graded_rows,
                                                              Kind::ill_conditioned, Kind::rank_deficient,
                                                              Kind::zero_columns)),
                         [](const auto& p) {
                           return std::string(algorithm_name(std::get<0>(p.param))) + "_" +
                                  kind_name(std::get<1>(p.param));
                         });

// Modified Gram-Schmidt in long double: for a well-conditioned matrix of full column rank
// Q and R with R's diagonal positive are unique, so the factorisation must agree with
// this independent construction to about cond * eps.
TEST(Qr, PositiveDiagonalMatchesGramSchmidt) {
  svdtest::Rng rng(5);
  for (const Shape s : {Shape{30, 8}, Shape{9, 9}, Shape{200, 3}}) {
    SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n));
    std::vector<double> sv(static_cast<std::size_t>(s.n));
    for (int i = 0; i < s.n; ++i) sv[static_cast<std::size_t>(i)] = 1.0 + i;  // condition <= 9
    const Mat a = svdtest::with_spectrum(rng, s.m, s.n, sv);
    std::vector<long double> q(a.a.begin(), a.a.end()), r(static_cast<std::size_t>(s.n * s.n), 0.0L);
    const auto at = [](std::vector<long double>& x, int cols, int i, int j) -> long double& {
      return x[static_cast<std::size_t>(i * cols + j)];
    };
    for (int j = 0; j < s.n; ++j) {
      for (int l = 0; l < j; ++l) {
        long double d = 0;
        for (int i = 0; i < s.m; ++i) d += at(q, s.n, i, l) * at(q, s.n, i, j);
        at(r, s.n, l, j) = d;
        for (int i = 0; i < s.m; ++i) at(q, s.n, i, j) -= d * at(q, s.n, i, l);
      }
      long double nrm = 0;
      for (int i = 0; i < s.m; ++i) nrm += at(q, s.n, i, j) * at(q, s.n, i, j);
      nrm = std::sqrt(nrm);
      at(r, s.n, j, j) = nrm;
      for (int i = 0; i < s.m; ++i) at(q, s.n, i, j) /= nrm;
    }
    for (const algorithm alg : kAlgorithms) {
      SCOPED_TRACE(algorithm_name(alg));
      const svdkit::qr_result f = qr_by(alg, apitest::view(a));
      long double dq = 0, dr = 0;
      for (std::size_t i = 0; i < q.size(); ++i) dq = std::max(dq, std::fabs(q[i] - f.q.values()[i]));
      for (std::size_t i = 0; i < r.size(); ++i) dr = std::max(dr, std::fabs(r[i] - f.r.values()[i]));
      EXPECT_LT(static_cast<double>(dq), 1e3 * kEps);
      EXPECT_LT(static_cast<double>(dr), 1e3 * kEps * s.n);
    }
  }
}

// A column whose entries below the diagonal are already zero takes no reflector; a
// negative diagonal entry there must still come out positive, with Q's column negated.
TEST(Qr, SignConventionWithoutReflector) {
  const std::vector<double> a = {-2, 1, 0, 3};  // already upper triangular
  for (const algorithm alg : kAlgorithms) {
    SCOPED_TRACE(algorithm_name(alg));
    const svdkit::qr_result f = qr_by(alg, {a.data(), 2, 2});
    EXPECT_EQ(f.r.values(), (std::vector<double>{2, -1, 0, 3}));
    EXPECT_EQ(f.q.values(), (std::vector<double>{-1, 0, 0, 1}));
  }
}

// Bits: repeated calls, the convenience form against caller storage (a workspace full of
// garbage, reused), R only against R with Q, and a view with a leading dimension.
// The forms without options are classic's, bit for bit.
TEST(Qr, SameBitsEveryWay) {
  svdtest::Rng rng(9);
  const int m = 123, n = 37;
  const Mat a = make(Kind::ill_conditioned, m, n, rng);
  std::vector<double> wide(static_cast<std::size_t>(m * (n + 5)), -7.0);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) wide[static_cast<std::size_t>(i * (n + 5) + j)] = a(i, j);
  const svdkit::qr_result plain = svdkit::qr(apitest::view(a));
  for (const algorithm alg : kAlgorithms) {
    SCOPED_TRACE(algorithm_name(alg));
    const svdkit::options opts = with_algorithm(alg);
    const svdkit::qr_result first = svdkit::qr(apitest::view(a), opts);
    if (alg == algorithm::classic) {
      EXPECT_TRUE(apitest::same_bits(first.q.values(), plain.q.values()));
      EXPECT_TRUE(apitest::same_bits(first.r.values(), plain.r.values()));
    }
    const std::size_t bytes = svdkit::qr_workspace_bytes(m, n, opts);
    std::vector<double> ws(bytes / sizeof(double) + 1, std::nan(""));
    for (int rep = 0; rep < 3; ++rep) {
      const svdkit::qr_result again = svdkit::qr(apitest::view(a), opts);
      EXPECT_TRUE(apitest::same_bits(first.q.values(), again.q.values()));
      EXPECT_TRUE(apitest::same_bits(first.r.values(), again.r.values()));
      svdkit::matrix q(m, n), r(n, n), r_only(n, n);
      ASSERT_TRUE(svdkit::qr_into({wide.data(), m, n, n + 5}, q.view(), r.view(),
                                  std::as_writable_bytes(std::span<double>(ws)), opts));
      EXPECT_TRUE(apitest::same_bits(first.q.values(), q.values()));
      EXPECT_TRUE(apitest::same_bits(first.r.values(), r.values()));
      ASSERT_TRUE(svdkit::qr_into(apitest::view(a), svdkit::matrix_view{}, r_only.view(),
                                  std::as_writable_bytes(std::span<double>(ws)), opts));
      EXPECT_TRUE(apitest::same_bits(first.r.values(), r_only.values()));
    }
  }
}

// FNV-1a over the entries' bit patterns, each as 8 bytes from the least significant: the
// same on little- and big-endian machines.
std::uint64_t fnv(std::uint64_t h, const svdkit::matrix& x) {
  for (const double v : x.values()) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 8; ++b) h = (h ^ ((bits >> (8 * b)) & 0xff)) * 0x100000001b3ull;
  }
  return h;
}

// Integer-generated entries (exact on every machine) in [-1, 1), with a few columns
// scaled by powers of two and one column repeated, so that R has small diagonal entries
// of both signs.
Mat generated(int m, int n, std::uint64_t seed) {
  Mat a(m, n);
  std::uint64_t s = seed;
  for (double& x : a.a) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x = static_cast<double>(static_cast<std::int64_t>(s >> 11) - (std::int64_t{1} << 52)) * 0x1p-52;
  }
  for (int i = 0; i < m; ++i) {
    for (int j = 2; j < n; j += 5) a(i, j) = std::ldexp(a(i, j), -20 * (j % 3));
    if (n > 4) a(i, n - 1) = a(i, 3);
  }
  return a;
}

// Blocked's bits are the kernels' blocked QR's (qr_factor, qr_thin_q) with the sign
// convention applied by negating rows of R and columns of Q; the same on every thread
// count (160 x 100 is above the threshold at which threads are used); and pinned: the
// hash below is written here and never regenerated by the test, so a change that alters
// blocked's bits fails it.
TEST(QrBlocked, TheKernelsBitsOnEveryThreadCountAndPinned) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once (FLT_EVAL_METHOD == 0)";
  constexpr std::uint64_t kExpected = 0x6f719a0ad7182939ull;
  namespace kn = svdkit::kernels;
  const Shape shapes[] = {{160, 100}, {70, 33}, {20, 45}, {1, 1}};
  std::uint64_t pinned = 0;
  for (const int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::uint64_t h = 0xcbf29ce484222325ull;
    std::uint64_t seed = 2027;
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n));
      const Mat a = generated(s.m, s.n, seed++);
      const svdkit::qr_result f = svdkit::qr(apitest::view(a), with_algorithm(algorithm::blocked, threads));
      h = fnv(fnv(h, f.q), f.r);
      // The kernels' factorisation of the same matrix (in range: no scaling), serial.
      const int k = std::min(s.m, s.n);
      svdkit::matrix w(s.m, s.n), t(kn::qr_block, k), q(s.m, k);
      std::copy(a.a.begin(), a.a.end(), w.data());
      std::vector<std::byte> ws(std::max(kn::qr_factor_workspace_size(s.m, s.n, 1),
                                         kn::qr_thin_q_workspace_size(s.m, s.n, 1)));
      kn::qr_factor(w.view(), t.view(), ws.data(), ws.size());
      kn::qr_thin_q(w.view(), t.view(), q.view(), ws.data(), ws.size());
      bool same = true;
      for (int i = 0; i < k; ++i) {
        const bool negate = w(i, i) < 0.0;
        for (int j = 0; j < s.n; ++j) {
          const double rij = j < i ? 0.0 : (negate ? -w(i, j) : w(i, j));
          same = same && same_bits(rij, f.r(i, j));
        }
        for (int r = 0; r < s.m; ++r) same = same && same_bits(negate ? -q(r, i) : q(r, i), f.q(r, i));
      }
      EXPECT_TRUE(same) << "not the kernels' factorisation with the signs moved";
      expect_triangular(to_mat(f.r));
    }
    if (threads == 1) pinned = h;
    EXPECT_EQ(h, pinned) << "bits depend on the thread count";
  }
  EXPECT_EQ(pinned, kExpected) << "blocked QR bits changed: 0x" << std::hex << pinned;
}

// Tall and narrow (kernels::tall_qr_applies), blocked's bits are the tiled QR's
// (tall_qr_factor, then tall_qr_apply of the identity) with the same sign convention, on
// every thread count; LAPACK's ratios below 30.
TEST(QrBlocked, TallAndNarrowIsTheTiledQrsBits) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once (FLT_EVAL_METHOD == 0)";
  namespace kn = svdkit::kernels;
  for (const Shape& s : {Shape{2 * kn::tall_qr_tile + 300, 37}, Shape{9 * kn::tall_qr_tile + 1, 5}}) {
    SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n));
    ASSERT_TRUE(kn::tall_qr_applies(s.m, s.n));
    const Mat a = generated(s.m, s.n, 77);
    svdkit::matrix w(s.m, s.n), r(s.n, s.n), id(s.n, s.n), q(s.m, s.n);
    std::copy(a.a.begin(), a.a.end(), w.data());
    for (int i = 0; i < s.n; ++i) id(i, i) = 1.0;
    std::vector<std::byte> factors(kn::tall_qr_factors_size(s.m, s.n)), ws(kn::tall_qr_workspace_size(s.m, s.n, 1));
    kn::tall_qr_factor(w.view(), r.view(), factors.data(), factors.size(), ws.data(), ws.size());
    kn::tall_qr_apply(w.view(), factors.data(), factors.size(), id.view(), q.view(), ws.data(), ws.size());
    for (const int threads : {1, 3}) {
      const svdkit::qr_result f = svdkit::qr(apitest::view(a), with_algorithm(algorithm::blocked, threads));
      bool same = true;
      for (int i = 0; i < s.n; ++i) {
        const bool negate = r(i, i) < 0.0;
        for (int j = 0; j < s.n; ++j) same = same && same_bits(j < i ? 0.0 : (negate ? -r(i, j) : r(i, j)), f.r(i, j));
        for (int row = 0; row < s.m; ++row) same = same && same_bits(negate ? -q(row, i) : q(row, i), f.q(row, i));
      }
      EXPECT_TRUE(same) << threads << " threads: not the tiled QR's factorisation with the signs moved";
      expect_triangular(to_mat(f.r));
      if (threads == 1) {
        EXPECT_LT(qr_residual(a, to_mat(f.q), to_mat(f.r)), svdtest::kPropertyLimit);
        EXPECT_LT(svdtest::orthogonality_ratio(to_mat(f.q)), svdtest::kPropertyLimit);
      }
    }
  }
}

// qr_multiply: under blocked on the tiled QR's shapes (square M), Q_t [S M; 0] through the
// tiled kernels, bit for bit, and Q M within rounding; elsewhere (classic, shorter or wider
// shapes, M of other widths) exactly multiply(Q, M); a mismatched M is refused.
TEST(QrMultiply, TheReflectorsPathOrTheProductOfQ) {
  if (!apitest::kPlainDouble) GTEST_SKIP() << "bits are promised where doubles are rounded once (FLT_EVAL_METHOD == 0)";
  namespace kn = svdkit::kernels;
  const auto qm = [](const Mat& a, const Mat& mm, svdkit::options o) {
    std::vector<std::byte> ws(svdkit::qr_multiply_workspace_bytes(a.rows, a.cols, mm.cols, o));
    svdkit::matrix out(a.rows, mm.cols);
    EXPECT_TRUE(svdkit::qr_multiply_into(apitest::view(a), apitest::view(mm), out.view(), ws, o));
    return out;
  };
  const Mat a = generated(2 * kn::tall_qr_tile + 50, 20, 91), mm = generated(20, 20, 92);
  for (const int threads : {1, 3}) {
    const svdkit::options o = with_algorithm(algorithm::blocked, threads);
    ASSERT_TRUE(svdkit::qr_multiply_is_direct(a.rows, a.cols, mm.cols, o));
    const svdkit::matrix got = qm(a, mm, o);
    svdkit::matrix w(a.rows, a.cols), r(a.cols, a.cols), sm(a.cols, a.cols), want(a.rows, a.cols);
    std::copy(a.a.begin(), a.a.end(), w.data());
    std::vector<std::byte> factors(kn::tall_qr_factors_size(a.rows, a.cols)), ws(kn::tall_qr_workspace_size(a.rows, a.cols, 1));
    kn::tall_qr_factor(w.view(), r.view(), factors.data(), factors.size(), ws.data(), ws.size());
    for (int i = 0; i < a.cols; ++i)
      for (int j = 0; j < a.cols; ++j) sm(i, j) = r(i, i) < 0.0 ? -mm(i, j) : mm(i, j);
    kn::tall_qr_apply(w.view(), factors.data(), factors.size(), sm.view(), want.view(), ws.data(), ws.size());
    EXPECT_TRUE(apitest::same_bits(got.values(), want.values())) << threads << " threads";
    const svdkit::qr_result f = svdkit::qr(apitest::view(a), o);
    const svdkit::matrix prod = svdkit::multiply(f.q.view(), apitest::view(mm));
    double worst = 0.0, mnorm = 0.0;
    for (double x : mm.a) mnorm = std::max(mnorm, std::fabs(x));
    for (std::size_t i = 0; i < prod.values().size(); ++i)
      worst = std::max(worst, std::fabs(prod.values()[i] - got.values()[i]));
    EXPECT_LT(worst, 30.0 * a.cols * DBL_EPSILON * mnorm * a.cols);
  }
  struct Other {
    Mat a, mm;
    svdkit::options o;
  };
  const Other others[] = {{a, mm, with_algorithm(algorithm::classic, 1)},
                          {generated(300, 20, 93), mm, with_algorithm(algorithm::blocked, 1)},
                          {a, generated(20, 7, 94), with_algorithm(algorithm::blocked, 2)}};
  for (const Other& c : others) {
    EXPECT_FALSE(svdkit::qr_multiply_is_direct(c.a.rows, c.a.cols, c.mm.cols, c.o));
    const svdkit::qr_result f = svdkit::qr(apitest::view(c.a), c.o);
    EXPECT_TRUE(apitest::same_bits(qm(c.a, c.mm, c.o).values(),
                                   svdkit::multiply(f.q.view(), apitest::view(c.mm)).values()));
  }
  svdkit::matrix out(a.rows, 20);
  const Mat bad = generated(19, 20, 95);
  const svdkit::options o = with_algorithm(algorithm::blocked, 1);
  std::vector<std::byte> ws(svdkit::qr_multiply_workspace_bytes(a.rows, a.cols, 20, o));
  EXPECT_EQ(svdkit::qr_multiply_into(apitest::view(a), apitest::view(bad), out.view(), ws, o).code,
            svdkit::errc::invalid_argument);
}

// Scaling by a power of two commutes with the factorisation: Q's bits are unchanged and R
// is scaled exactly, also when the matrix leaves the range and is scaled internally.
TEST(Qr, PowerOfTwoScalingIsExact) {
  svdtest::Rng rng(21);
  const Mat a = make(Kind::random, 20, 6, rng);
  for (const algorithm alg : kAlgorithms)
  for (const int e : {-1060, -700, -3, 5, 800}) {
    SCOPED_TRACE(std::string(algorithm_name(alg)) + ", 2^" + std::to_string(e));
    const svdkit::qr_result f = qr_by(alg, apitest::view(a));
    Mat s = a;
    for (double& x : s.a) x = std::ldexp(x, e);
    const svdkit::qr_result g = qr_by(alg, apitest::view(s));
    if (e >= -1000) {  // at -1060 the entries are subnormal: their bits were already lost
      EXPECT_TRUE(apitest::same_bits(f.q.values(), g.q.values()));
      for (std::size_t i = 0; i < f.r.values().size(); ++i) {
        EXPECT_EQ(std::ldexp(f.r.values()[i], e), g.r.values()[i]);
      }
    }
    const Mat q = to_mat(g.q), r = to_mat(g.r);
    EXPECT_LT(svdtest::orthogonality_ratio(q), svdtest::kPropertyLimit);
    if (e > -1000) {
      EXPECT_LT(qr_residual(s, q, r), svdtest::kPropertyLimit);
    }
  }
}

// Entries near the top of the double range (column norms up to sqrt(50) 2^1015, still
// finite): no overflow in the norms or the updates.
TEST(Qr, LargeEntries) {
  svdtest::Rng rng(4);
  Mat a = make(Kind::random, 50, 5, rng);
  for (double& x : a.a) x *= 0x1.0p1015;
  for (const algorithm alg : kAlgorithms) {
    SCOPED_TRACE(algorithm_name(alg));
    const svdkit::qr_result f = qr_by(alg, apitest::view(a));
    for (double x : f.r.values()) EXPECT_TRUE(std::isfinite(x));
    EXPECT_LT(svdtest::orthogonality_ratio(to_mat(f.q)), svdtest::kPropertyLimit);
    EXPECT_LT(qr_residual(a, to_mat(f.q), to_mat(f.r)), svdtest::kPropertyLimit);
  }
}

// One level of a reduction tree: A = [A1; A2], A_i = Q_i R_i, [R1; R2] = Q_s R. Then
// A = diag(Q1, Q2) Q_s R, and R agrees with the direct factorisation's (unique for full
// rank, positive diagonal) to rounding.
TEST(Qr, StackedTrianglesOfAReductionTree) {
  svdtest::Rng rng(33);
  const int m1 = 70, m2 = 45, n = 12;
  for (const algorithm alg : kAlgorithms)
  for (const Kind kind : {Kind::random, Kind::ill_conditioned, Kind::rank_deficient}) {
    SCOPED_TRACE(std::string(algorithm_name(alg)) + ", " + kind_name(kind));
    const Mat a = make(kind, m1 + m2, n, rng);
    const svdkit::const_matrix_view a1{a.a.data(), m1, n}, a2{a.a.data() + m1 * n, m2, n};
    const svdkit::qr_result f1 = qr_by(alg, a1), f2 = qr_by(alg, a2);
    svdkit::matrix stacked(2 * n, n);
    std::copy(f1.r.values().begin(), f1.r.values().end(), stacked.data());
    std::copy(f2.r.values().begin(), f2.r.values().end(), stacked.data() + n * n);
    const svdkit::qr_result s = qr_by(alg, stacked);
    expect_triangular(to_mat(s.r));
    // Q = diag(Q1, Q2) Q_s, formed by the library's product block by block.
    const svdkit::matrix top = svdkit::multiply(f1.q, svdkit::const_matrix_view{s.q.data(), n, n});
    const svdkit::matrix bottom = svdkit::multiply(f2.q, svdkit::const_matrix_view{s.q.data() + n * n, n, n});
    Mat q(m1 + m2, n);
    std::copy(top.values().begin(), top.values().end(), q.a.begin());
    std::copy(bottom.values().begin(), bottom.values().end(), q.a.begin() + m1 * n);
    EXPECT_LT(qr_residual(a, q, to_mat(s.r)), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(q), svdtest::kPropertyLimit);
    if (kind == Kind::random) {
      const svdkit::qr_result d = qr_by(alg, apitest::view(a));
      double diff = 0, scale = 0;
      for (std::size_t i = 0; i < d.r.values().size(); ++i) {
        diff = std::max(diff, std::fabs(d.r.values()[i] - s.r.values()[i]));
        scale = std::max(scale, std::fabs(d.r.values()[i]));
      }
      EXPECT_LT(diff, 100 * kEps * scale);
    }
  }
}

TEST(CompleteOrthonormal, OrthogonalAndKeepsTheColumns) {
  svdtest::Rng rng(8);
  const Shape shapes[] = {{1, 1}, {1, 0}, {5, 0}, {6, 6}, {9, 1}, {40, 13}, {64, 63}, {100, 50}};
  for (const Shape& s : shapes) {
    for (const Kind kind : {Kind::random, Kind::rank_deficient}) {
      SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n) + " " + kind_name(kind));
      // Orthonormal columns: Q of a QR factorisation, or U of an SVD of a rank-deficient
      // matrix (whose columns for zero values are any orthonormal completion).
      svdkit::matrix q;
      if (s.n == 0) {
        q = svdkit::matrix(s.m, 0);
      } else if (kind == Kind::random) {
        q = svdkit::qr(apitest::view(make(kind, s.m, s.n, rng))).q;
      } else {
        const svdkit::decomposition d = svdkit::svd(apitest::view(make(kind, s.m, s.n, rng)));
        q = svdkit::matrix(d.u().rows(), d.u().cols(), apitest::entries(d.u()));
      }
      const svdkit::matrix full = svdkit::complete_orthonormal(q);
      ASSERT_EQ(full.rows(), s.m);
      ASSERT_EQ(full.cols(), s.m);
      EXPECT_LT(svdtest::orthogonality_ratio(to_mat(full)), svdtest::kPropertyLimit);
      for (int i = 0; i < s.m; ++i)
        for (int j = 0; j < s.n; ++j)
          EXPECT_TRUE(same_bits(full(i, j), q(i, j))) << i << ", " << j;
      const svdkit::matrix again = svdkit::complete_orthonormal(q);
      EXPECT_TRUE(apitest::same_bits(full.values(), again.values()));
    }
  }
}

TEST(CompleteOrthonormal, NoColumnsGivesTheIdentity) {
  const svdkit::matrix full = svdkit::complete_orthonormal(svdkit::matrix(4, 0));
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(full(i, j), i == j ? 1.0 : 0.0);
}

TEST(CompleteOrthonormal, CallerStorage) {
  svdtest::Rng rng(2);
  const svdkit::matrix q = svdkit::qr(apitest::view(make(Kind::random, 12, 5, rng))).q;
  std::vector<double> ws(svdkit::complete_orthonormal_workspace_bytes(12, 5) / sizeof(double), 1e300);
  std::vector<double> out(12 * 14, 0.0);  // leading dimension 14
  ASSERT_TRUE(svdkit::complete_orthonormal_into(q, {out.data(), 12, 12, 14},
                                                std::as_writable_bytes(std::span<double>(ws))));
  const svdkit::matrix ref = svdkit::complete_orthonormal(q);
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j)
      EXPECT_TRUE(same_bits(out[static_cast<std::size_t>(i * 14 + j)], ref(i, j)));
  EXPECT_EQ(svdkit::complete_orthonormal_workspace_bytes(3, 4), SIZE_MAX);
}

// Products of small integers are exact in any order: the result is known to the bit.
TEST(Multiply, ExactOnIntegers) {
  svdtest::Rng rng(12);
  for (const Shape s : {Shape{1, 1}, Shape{7, 300}, Shape{40, 3}}) {
    const int p = 9;
    std::vector<double> a(static_cast<std::size_t>(s.m * p)), b(static_cast<std::size_t>(p * s.n));
    for (double& x : a) x = rng.below(201) - 100;
    for (double& x : b) x = rng.below(201) - 100;
    const svdkit::matrix c = svdkit::multiply({a.data(), s.m, p}, {b.data(), p, s.n});
    for (int i = 0; i < s.m; ++i)
      for (int j = 0; j < s.n; ++j) {
        long long sum = 0;
        for (int l = 0; l < p; ++l)
          sum += static_cast<long long>(a[static_cast<std::size_t>(i * p + l)]) *
                 static_cast<long long>(b[static_cast<std::size_t>(l * s.n + j)]);
        EXPECT_EQ(c(i, j), static_cast<double>(sum));
      }
  }
}

// The summation order is fixed: (a0 b0 + a1 b1) + a2 b2 with values where other orders
// round differently.
TEST(Multiply, SumsInIncreasingOrder) {
  const std::vector<double> a = {1.0, 1.0, 1.0};
  const std::vector<double> b = {1.0, 0x1.0p-53, 0x1.0p-53};
  const svdkit::matrix c = svdkit::multiply({a.data(), 1, 3}, {b.data(), 3, 1});
  EXPECT_EQ(c(0, 0), 1.0);  // 1 + 2^-53 rounds to 1 (ties to even), twice
  const std::vector<double> b2 = {0x1.0p-53, 0x1.0p-53, 1.0};
  const svdkit::matrix c2 = svdkit::multiply({a.data(), 1, 3}, {b2.data(), 3, 1});
  EXPECT_EQ(c2(0, 0), 1.0 + 0x1.0p-52);
}

TEST(Multiply, EmptyInnerDimensionGivesZeros) {
  const svdkit::matrix c = svdkit::multiply(svdkit::matrix(3, 0), svdkit::matrix(0, 2));
  EXPECT_EQ(c.values(), std::vector<double>(6, 0.0));
}

TEST(QrErrors, NonFiniteInputNamesTheEntry) {
  std::vector<double> a(20, 1.0);
  a[13] = std::nan("");
  try {
    (void)svdkit::qr({a.data(), 5, 4});
    FAIL() << "no exception";
  } catch (const svdkit::non_finite_input& e) {
    EXPECT_EQ(e.row(), 3);
    EXPECT_EQ(e.col(), 1);
    EXPECT_EQ(e.operand(), "A");
  }
  a[13] = INFINITY;
  svdkit::matrix out;
  const svdkit::status s = svdkit::complete_orthonormal({a.data(), 5, 4}, out);
  EXPECT_EQ(s.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(s.operand, "Q");
  EXPECT_EQ(s.row, 3);
  const std::vector<double> ok(20, 1.0);
  svdkit::matrix c;
  const svdkit::status t = svdkit::multiply({ok.data(), 4, 5}, {a.data(), 5, 4}, c);
  EXPECT_EQ(t.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(t.operand, "B");
  EXPECT_EQ(t.row, 3);
  EXPECT_EQ(t.col, 1);
}

TEST(QrErrors, ShapesAndWorkspace) {
  std::vector<double> a(12, 1.0), q(12), r(9), small(3);
  using svdkit::errc;
  const auto ws = [](std::vector<double>& v) { return std::as_writable_bytes(std::span<double>(v)); };
  std::vector<double> work(svdkit::qr_workspace_bytes(4, 3) / sizeof(double));
  EXPECT_EQ(svdkit::qr_into({a.data(), 4, 3}, {q.data(), 4, 3}, {r.data(), 3, 3}, ws(work)).code, errc::ok);
  EXPECT_EQ(svdkit::qr_into({a.data(), 4, 3}, {q.data(), 3, 4}, {r.data(), 3, 3}, ws(work)).code,
            errc::invalid_argument);
  EXPECT_EQ(svdkit::qr_into({a.data(), 4, 3}, {q.data(), 4, 3}, {r.data(), 3, 2}, ws(work)).code,
            errc::invalid_argument);
  const svdkit::status s = svdkit::qr_into({a.data(), 4, 3}, {q.data(), 4, 3}, {r.data(), 3, 3}, ws(small));
  EXPECT_EQ(s.code, errc::invalid_argument);
  EXPECT_NE(s.message.find("workspace"), std::string::npos);
  const auto misaligned = ws(work).subspan(1);
  EXPECT_EQ(svdkit::qr_into({a.data(), 4, 3}, {q.data(), 4, 3}, {r.data(), 3, 3}, misaligned).code,
            errc::invalid_argument);
  EXPECT_THROW((void)svdkit::complete_orthonormal({a.data(), 3, 4}), svdkit::invalid_argument);
  EXPECT_THROW((void)svdkit::multiply({a.data(), 3, 4}, {a.data(), 3, 4}), svdkit::invalid_argument);
  // The product must not write over its operands.
  EXPECT_EQ(svdkit::multiply_into({a.data(), 2, 2}, {a.data() + 4, 2, 2}, {a.data() + 2, 2, 2}).code,
            errc::invalid_argument);
  EXPECT_EQ(svdkit::qr_workspace_bytes(-1, 3), SIZE_MAX);

  // Options: an algorithm outside the enum, negative threads, and blocked given classic's
  // (smaller) workspace.
  svdkit::options bad = with_algorithm(static_cast<algorithm>(7));
  svdkit::qr_result out;
  svdkit::status st = svdkit::qr({a.data(), 4, 3}, out, bad);
  EXPECT_EQ(st.code, errc::invalid_argument);
  EXPECT_NE(st.message.find("algorithm"), std::string::npos) << st.message;
  st = svdkit::qr({a.data(), 4, 3}, out, with_algorithm(algorithm::blocked, -1));
  EXPECT_EQ(st.code, errc::invalid_argument);
  EXPECT_NE(st.message.find("threads"), std::string::npos) << st.message;
  EXPECT_EQ(svdkit::qr_workspace_bytes(4, 3, with_algorithm(algorithm::blocked, -1)), SIZE_MAX);
  const svdkit::options blocked = with_algorithm(algorithm::blocked);
  ASSERT_GT(svdkit::qr_workspace_bytes(4, 3, blocked), svdkit::qr_workspace_bytes(4, 3));
  st = svdkit::qr_into({a.data(), 4, 3}, {q.data(), 4, 3}, {r.data(), 3, 3}, ws(work), blocked);
  EXPECT_EQ(st.code, errc::invalid_argument);
  EXPECT_NE(st.message.find("workspace"), std::string::npos) << st.message;
  EXPECT_EQ(svdkit::qr_into({a.data(), 4, 3}, {q.data(), 3, 4}, {r.data(), 3, 3}, ws(work), blocked).code,
            errc::invalid_argument);
  EXPECT_EQ(svdkit::qr_workspace_bytes(PTRDIFF_MAX, 2, blocked), SIZE_MAX);
  a[5] = INFINITY;
  st = svdkit::qr({a.data(), 4, 3}, out, blocked);
  EXPECT_EQ(st.code, errc::non_finite_input);
  EXPECT_EQ(st.row, 1);
  EXPECT_EQ(st.col, 2);
}

TEST(Qr, EmptyShapes) {
  for (const algorithm alg : kAlgorithms)
  for (const Shape s : {Shape{0, 0}, Shape{0, 4}, Shape{4, 0}}) {
    const svdkit::qr_result f = qr_by(alg, svdkit::matrix(s.m, s.n));
    EXPECT_EQ(f.q.rows(), s.m);
    EXPECT_EQ(f.q.cols(), 0);
    EXPECT_EQ(f.r.rows(), 0);
    EXPECT_EQ(f.r.cols(), s.n);
  }
}

}  // namespace
