// The engine against the reference core: U, w and V byte for byte equal on random,
// structured and large matrices, on every SIMD path this machine has, with one and two
// threads, immediate and recorded rotations (with logs short enough to be applied many
// times per call) and several panel widths; values-only w; the non-convergence state;
// the back-substitution. Plus properties of the decomposition that hold everywhere,
// including under x87 extended precision where bit-identity is not promised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "engine.h"
#include "process.h"
#include "svbksb.h"
#include "svdcmp_stages.h"

namespace eng = svdkit::engine;
namespace core = svdkit::core;
using svdtest::Mat;

namespace {

#if defined(SVDKIT_ENGINE_TEST_LIGHT)
constexpr int kRandomCount = 240;
constexpr bool kLight = true;
#else
constexpr int kRandomCount = 3000;
constexpr bool kLight = false;
#endif

bool plain_double() { return FLT_EVAL_METHOD == 0; }
#define REQUIRE_PLAIN_DOUBLE()                                                          \
  if (!plain_double())                                                                   \
  GTEST_SKIP() << "bit-identity is promised only where doubles are rounded once "      \
                  "(FLT_EVAL_METHOD == 0); this build evaluates in extended precision"

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Result {
  Mat u, v;
  std::vector<double> w;
  bool ok = false;
  eng::Status status = eng::Status::ok;
};

// The reference stages over 1-based views of row-major copies; w and v start as NaN.
Result reference(const Mat& a, int max_passes = 30) {
  const int m = a.rows, n = a.cols;
  Result r{a, Mat(n, n, kNaN), std::vector<double>(static_cast<std::size_t>(n), kNaN)};
  std::vector<double> superdiag(static_cast<std::size_t>(n), kNaN);
  std::vector<double*> rows(static_cast<std::size_t>(m + n));
  for (int i = 0; i < m; ++i) rows[static_cast<std::size_t>(i)] = &r.u(i, 0);
  for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(m + i)] = &r.v(i, 0);
  const core::dmatrix uh{rows.data(), 1, 1};
  const core::dmatrix vh{rows.data() + m, 1, 1};
  r.ok = core::detail::decompose(uh, m, n, core::dvector{r.w.data(), 1}, vh,
                                 core::dvector{superdiag.data(), 1}, max_passes);
  return r;
}

// The engine on padded copies (lda = n + 3, ldv = n + 2, a misaligned workspace with a
// guard after it). Fails the test if the padding or the guard is touched.
Result engine(const Mat& a, const eng::Params& params, eng::Job job = eng::Job::full,
              int max_passes = 30) {
  const int m = a.rows, n = a.cols;
  const int lda = n + 3, ldv = n + 2;
  const double pad = -7.25;
  std::vector<double> ab(static_cast<std::size_t>(m) * lda + 1, pad);
  std::vector<double> vb(static_cast<std::size_t>(n) * ldv + 1, pad);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) ab[static_cast<std::size_t>(i) * lda + j] = a(i, j);
  Result r{Mat(m, n), Mat(n, n), std::vector<double>(static_cast<std::size_t>(n), kNaN)};
  const std::size_t bytes = eng::svd_workspace_size(m, n, job, params);
  const std::size_t guard = 64;
  std::vector<unsigned char> ws(bytes + guard + 1, 0xA5);
  const eng::Status st = eng::svd(ab.data(), lda, m, n, r.w.data(), vb.data(), ldv, job,
                                  max_passes, ws.data() + 1, bytes, params);
  r.ok = st == eng::Status::ok;
  r.status = st;
  for (std::size_t g = 0; g < guard; ++g)
    if (ws[1 + bytes + g] != 0xA5) {
      ADD_FAILURE() << "workspace overrun at byte " << bytes + g;
      break;
    }
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) r.u(i, j) = ab[static_cast<std::size_t>(i) * lda + j];
    for (int j = n; j < lda; ++j)
      if (ab[static_cast<std::size_t>(i) * lda + j] != pad) ADD_FAILURE() << "a padding written";
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) r.v(i, j) = vb[static_cast<std::size_t>(i) * ldv + j];
    if (job == eng::Job::full)
      for (int j = n; j < ldv; ++j)
        if (vb[static_cast<std::size_t>(i) * ldv + j] != pad) ADD_FAILURE() << "v padding written";
  }
  return r;
}

// Equal bytes, except that any two NaNs match: which NaN an operation with two NaN
// operands returns depends on operand order, which compilers may swap (for the
// reference as much as for the engine); NaN sign and payload are therefore not promised.
bool same_bits(double x, double y) {
  return std::memcmp(&x, &y, sizeof(double)) == 0 || (std::isnan(x) && std::isnan(y));
}

bool same_bytes(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same_bits(x[i], y[i])) return false;
  return true;
}

// First differing entry, for the failure message.
std::string first_difference(const std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (!same_bits(x[i], y[i])) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "entry %zu: %.17g vs %.17g", i, x[i], y[i]);
      return buf;
    }
  return "sizes differ";
}

std::string describe(const eng::Params& p) {
  const char* simd[] = {"auto", "base", "avx2", "avx512"};
  const char* rot[] = {"auto", "immediate", "recorded"};
  return std::string("simd=") + simd[static_cast<int>(p.simd)] +
         " threads=" + std::to_string(p.threads) + " rotations=" + rot[static_cast<int>(p.rotations)] +
         " log=" + std::to_string(p.rotation_log) + " panel=" + std::to_string(p.panel);
}

void expect_identical(const Result& want, const Result& got, bool full, const std::string& what) {
  EXPECT_EQ(want.ok, got.ok) << what;
  EXPECT_TRUE(same_bytes(want.w, got.w)) << what << " w " << first_difference(want.w, got.w);
  if (!full) return;
  EXPECT_TRUE(same_bytes(want.u.a, got.u.a)) << what << " U " << first_difference(want.u.a, got.u.a);
  EXPECT_TRUE(same_bytes(want.v.a, got.v.a)) << what << " V " << first_difference(want.v.a, got.v.a);
}

std::vector<eng::Simd> paths() {
  std::vector<eng::Simd> out;
  for (eng::Simd s : {eng::Simd::base, eng::Simd::avx2, eng::Simd::avx512})
    if (eng::simd_supported(s)) out.push_back(s);
  return out;
}

// Every path with one thread, and one path (chosen at random) with two when asked
// (two threads on a tiny matrix mostly measure the scheduler: a sample of the random
// matrices and every structured one get them); rotations
// alternate between immediate and recorded with a short log, panels between narrow,
// odd and automatic widths.
std::vector<eng::Params> configurations(svdtest::Rng& rng, bool two_threads = true) {
  std::vector<eng::Params> out;
  const std::vector<eng::Simd> all = paths();
  const eng::Simd two = all[static_cast<std::size_t>(rng.below(static_cast<int>(all.size())))];
  for (eng::Simd s : all)
    for (int threads : {1, 2}) {
      if (threads == 2 && (s != two || !two_threads)) continue;
      eng::Params p;
      p.simd = s;
      p.threads = threads;
      p.exact_threads = true;
      const int pick = rng.below(4);
      p.rotations = pick == 0 ? eng::Rotations::immediate : eng::Rotations::recorded;
      p.rotation_log = pick == 1 ? 0 : static_cast<std::size_t>(1 + rng.below(40));
      const int panels[] = {0, 1, 3, 8, 13};
      p.panel = panels[rng.below(5)];
      out.push_back(p);
    }
  return out;
}

// Checks one matrix in every configuration, the default one and values-only.
void check_matrix(const Mat& a, svdtest::Rng& rng, const std::string& label,
                  bool two_threads = true) {
  const Result want = reference(a);
  const std::string shape = label + " " + std::to_string(a.rows) + "x" + std::to_string(a.cols);
  for (const eng::Params& p : configurations(rng, two_threads))
    expect_identical(want, engine(a, p), true, shape + " " + describe(p));
  expect_identical(want, engine(a, eng::Params{}), true, shape + " default params");
  eng::Params one;
  one.threads = 1 + rng.below(2);
  one.exact_threads = true;
  expect_identical(want, engine(a, one, eng::Job::values_only), false,
                   shape + " values only, threads " + std::to_string(one.threads));
}

Mat random_shape(svdtest::Rng& rng, int kind) {
  const int a = 1 + rng.below(64), b = 1 + rng.below(64);
  int m = a, n = b;
  if (kind == 0) m = n = a;                                   // square
  if (kind == 1) { m = std::max(a, b); n = std::min(a, b); }  // tall
  if (kind == 2) { m = std::min(a, b); n = std::max(a, b); }  // wide
  return svdtest::random_matrix(rng, m, n);
}

TEST(EngineIdentity, RandomShapesUpTo64) {
  REQUIRE_PLAIN_DOUBLE();
  svdtest::Rng rng(20261215);
  for (int c = 0; c < kRandomCount && !HasFailure(); ++c)
    check_matrix(random_shape(rng, c % 3), rng, "random #" + std::to_string(c), c % 32 == 0);
}

// Rank deficiency, grading, repeated values, zero rows and columns, extreme scales,
// signs and exact small integers: the paths where the reference skips or breaks early.
TEST(EngineIdentity, StructuredMatrices) {
  REQUIRE_PLAIN_DOUBLE();
  svdtest::Rng rng(77);
  std::vector<std::pair<std::string, Mat>> cases;
  const int shapes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 3}, {6, 6}, {4, 6}, {6, 4},
                           {17, 17}, {33, 20}, {20, 33}, {40, 40}};
  for (const auto& s : shapes) {
    const int m = s[0], n = s[1], k = std::min(m, n);
    cases.emplace_back("zero", Mat(m, n));
    cases.emplace_back("identity-like", [&] { Mat a(m, n); for (int i = 0; i < k; ++i) a(i, i) = 1.0; return a; }());
    cases.emplace_back("signed diagonal", [&] {
      Mat a(m, n);
      for (int i = 0; i < k; ++i) a(i, i) = (i % 3 == 0 ? -1.0 : 1.0) * (i % 4 == 2 ? 0.0 : 1.0 + i);
      return a;
    }());
    for (int r = 1; r <= 3 && r < k; ++r)
      cases.emplace_back("rank " + std::to_string(r),
                         svdtest::multiply(svdtest::random_matrix(rng, m, r), svdtest::random_matrix(rng, r, n)));
    cases.emplace_back("graded rows", [&] {
      Mat a = svdtest::random_matrix(rng, m, n);
      for (int i = 0; i < m; ++i) for (int j = 0; j < n; ++j) a(i, j) *= std::ldexp(1.0, -7 * i);
      return a;
    }());
    cases.emplace_back("graded columns", [&] {
      Mat a = svdtest::random_matrix(rng, m, n);
      for (int i = 0; i < m; ++i) for (int j = 0; j < n; ++j) a(i, j) *= std::pow(10.0, -3.0 * j);
      return a;
    }());
    cases.emplace_back("repeated values", [&] {
      std::vector<double> sv(static_cast<std::size_t>(k));
      for (int i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = i < k / 2 ? 1.0 : (i % 2 ? 0.5 : 0.0);
      return svdtest::with_spectrum(rng, m, n, sv);
    }());
    cases.emplace_back("zero rows and columns", [&] {
      Mat a = svdtest::random_matrix(rng, m, n);
      for (int i = 0; i < m; i += 2) for (int j = 0; j < n; ++j) a(i, j) = 0.0;
      for (int j = 1; j < n; j += 3) for (int i = 0; i < m; ++i) a(i, j) = 0.0;
      return a;
    }());
    cases.emplace_back("tiny", [&] {
      Mat a = svdtest::random_matrix(rng, m, n);
      for (double& x : a.a) x *= 1e-300;
      return a;
    }());
    cases.emplace_back("huge", [&] {
      Mat a = svdtest::random_matrix(rng, m, n);
      for (double& x : a.a) x *= 1e300;
      return a;
    }());
    cases.emplace_back("small integers", [&] {
      Mat a(m, n);
      for (double& x : a.a) x = static_cast<double>(rng.below(5) - 2);
      return a;
    }());
  }
  for (const auto& [label, a] : cases) {
    check_matrix(a, rng, label);
    if (HasFailure()) break;
  }
}

TEST(EngineIdentity, LargeMatrices) {
  REQUIRE_PLAIN_DOUBLE();
  svdtest::Rng rng(4242);
  std::vector<std::pair<int, int>> shapes = {{300, 200}, {257, 513}};
  if (kLight) shapes = {{130, 70}, {65, 131}};
  for (const auto& [m, n] : shapes) {
    const Mat a = svdtest::random_matrix(rng, m, n);
    const Result want = reference(a);
    const std::string shape = std::to_string(m) + "x" + std::to_string(n);
    // Three threads: the bidiagonalisation's pipelined sums pass through a middle band.
    for (eng::Simd s : paths())
      for (int threads : {1, 2, 3}) {
        eng::Params p;
        p.simd = s;
        p.threads = threads;
        p.exact_threads = true;
        expect_identical(want, engine(a, p), true, shape + " " + describe(p));
      }
    eng::Params forced;
    forced.threads = 2;
    forced.exact_threads = true;
    forced.rotations = eng::Rotations::recorded;
    forced.rotation_log = 1000;
    forced.panel = 24;
    expect_identical(want, engine(a, forced), true, shape + " " + describe(forced));
    expect_identical(want, engine(a, eng::Params{}, eng::Job::values_only), false, shape + " values only");
  }
}

// The small path on every shape up to kSmallSize x kSmallSize (the square ones are
// compile-time-sized instances), through svd() on every SIMD path and through svd_small(),
// full and values-only, with pass limits that stop it early as well: random, rank
// deficient, zero, graded and integer matrices and zero rows.
Result engine_small(const Mat& a, eng::Job job, int max_passes) {
  const int m = a.rows, n = a.cols;
  Result r{a, Mat(n, n, kNaN), std::vector<double>(static_cast<std::size_t>(n), kNaN)};
  r.ok = eng::svd_small(r.u.data(), n, m, n, r.w.data(), job == eng::Job::full ? r.v.data() : nullptr, n,
                        job, max_passes) == eng::Status::ok;
  return r;
}

TEST(EngineIdentity, SmallPathEveryShape) {
  REQUIRE_PLAIN_DOUBLE();
  svdtest::Rng rng(8);
  const std::vector<std::pair<const char*, Mat (*)(svdtest::Rng&, int, int)>> kinds = {
      {"random", [](svdtest::Rng& g, int m, int n) { return svdtest::random_matrix(g, m, n); }},
      {"rank 1", [](svdtest::Rng& g, int m, int n) {
         return svdtest::multiply(svdtest::random_matrix(g, m, 1), svdtest::random_matrix(g, 1, n));
       }},
      {"rank k-1", [](svdtest::Rng& g, int m, int n) {
         const int r = std::max(1, std::min(m, n) - 1);
         return svdtest::multiply(svdtest::random_matrix(g, m, r), svdtest::random_matrix(g, r, n));
       }},
      {"zero", [](svdtest::Rng&, int m, int n) { return Mat(m, n); }},
      {"graded", [](svdtest::Rng& g, int m, int n) {
         Mat a = svdtest::random_matrix(g, m, n);
         for (int i = 0; i < m; ++i)
           for (int j = 0; j < n; ++j) a(i, j) *= std::ldexp(1.0, -9 * i - 4 * j);
         return a;
       }},
      {"integers", [](svdtest::Rng& g, int m, int n) {
         Mat a(m, n);
         for (double& x : a.a) x = g.below(7) - 3;
         return a;
       }},
      {"zero rows", [](svdtest::Rng& g, int m, int n) {
         Mat a = svdtest::random_matrix(g, m, n);
         for (int i = 1; i < m; i += 2)
           for (int j = 0; j < n; ++j) a(i, j) = 0.0;
         return a;
       }},
  };
  for (int m = 1; m <= eng::kSmallSize; ++m)
    for (int n = 1; n <= eng::kSmallSize; ++n)
      for (const auto& [name, make] : kinds)
        for (int passes : {30, 2}) {
          const Mat a = make(rng, m, n);
          const std::string what = std::string(name) + " " + std::to_string(m) + "x" + std::to_string(n) +
                                   " passes " + std::to_string(passes);
          const Result want = reference(a, passes);
          for (eng::Simd s : paths()) {
            eng::Params p;
            p.simd = s;
            p.threads = 1;
            p.rotations = eng::Rotations::immediate;
            expect_identical(want, engine(a, p, eng::Job::full, passes), true, what + " " + describe(p));
            expect_identical(want, engine(a, p, eng::Job::values_only, passes), false,
                             what + " values only " + describe(p));
          }
          expect_identical(want, engine_small(a, eng::Job::full, passes), true, what + " svd_small");
          expect_identical(want, engine_small(a, eng::Job::values_only, passes), false,
                           what + " svd_small values only");
          if (HasFailure()) return;
        }
}

// With a pass limit too small to finish, status and the state left behind match.
TEST(EngineIdentity, NonConvergenceState) {
  REQUIRE_PLAIN_DOUBLE();
  svdtest::Rng rng(5);
  for (int passes : {1, 2, 3}) {
    for (const auto& [m, n] : {std::pair{20, 20}, std::pair{30, 18}, std::pair{7, 25}}) {
      const Mat a = svdtest::random_matrix(rng, m, n);
      const Result want = reference(a, passes);
      for (eng::Params p : configurations(rng)) {
        const Result got = engine(a, p, eng::Job::full, passes);
        expect_identical(want, got, true, "passes " + std::to_string(passes) + " " + describe(p));
      }
    }
  }
}

TEST(EngineIdentity, EmptyShapes) {
  // n == 0 does nothing; m == 0 gives zero values and V = I, as the reference does.
  double w[3] = {kNaN, kNaN, kNaN};
  double v[9];
  std::vector<unsigned char> ws(eng::svd_workspace_size(0, 3, eng::Job::full));
  ASSERT_EQ(eng::svd(nullptr, 3, 0, 3, w, v, 3, eng::Job::full, 30, ws.data(), ws.size()),
            eng::Status::ok);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i], 0.0);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(v[i * 3 + j], i == j ? 1.0 : 0.0);
  }
  EXPECT_EQ(eng::svd(nullptr, 0, 4, 0, nullptr, nullptr, 0, eng::Job::full, 30, nullptr, 0),
            eng::Status::ok);
}

TEST(EngineIdentity, BacksubstitutionMatchesReference) {
  REQUIRE_PLAIN_DOUBLE();
  svdtest::Rng rng(99);
  for (int c = 0; c < (kLight ? 40 : 300); ++c) {
    const int m = 1 + rng.below(40), n = 1 + rng.below(40);
    Result d = reference(svdtest::random_matrix(rng, m, n));
    for (double& x : d.w)
      if (rng.below(4) == 0) x = rng.below(2) ? 0.0 : -0.0;  // dropped components
    std::vector<double> b(static_cast<std::size_t>(m));
    for (double& x : b) x = rng.uniform(-1, 1);
    std::vector<double> want(static_cast<std::size_t>(n), kNaN), got(want), work(want);
    std::vector<double*> rows(static_cast<std::size_t>(m + n));
    for (int i = 0; i < m; ++i) rows[static_cast<std::size_t>(i)] = &d.u(i, 0);
    for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(m + i)] = &d.v(i, 0);
    core::svbksb(core::dmatrix{rows.data(), 1, 1}, core::dvector{d.w.data(), 1},
                 core::dmatrix{rows.data() + m, 1, 1}, m, n, core::dvector{b.data(), 1},
                 core::dvector{want.data(), 1});
    eng::backsub(d.u.data(), n, d.w.data(), d.v.data(), n, m, n, b.data(), got.data(), work.data());
    ASSERT_TRUE(same_bytes(want, got)) << m << "x" << n << " " << first_difference(want, got);
  }
}

// Holds on every platform: the engine's factors reconstruct A and are orthogonal, and
// the SIMD paths and thread counts agree with each other to the last bit where the
// arithmetic is plain double.
TEST(EngineProperties, ReconstructionAndOrthogonality) {
  svdtest::Rng rng(31);
  const int shapes[][2] = {{1, 1}, {3, 3}, {6, 6}, {4, 6}, {40, 25}, {25, 40}, {90, 90}};
  for (const auto& s : shapes) {
    const Mat a = svdtest::random_matrix(rng, s[0], s[1]);
    for (int threads : {1, 2}) {
      eng::Params p;
      p.threads = threads;
      p.exact_threads = true;
      const Result r = engine(a, p);
      ASSERT_TRUE(r.ok);
      for (double x : r.w) EXPECT_GE(x, 0.0);
      EXPECT_LT(svdtest::reconstruction_ratio(a, r.u, r.w, r.v), svdtest::kPropertyLimit)
          << s[0] << "x" << s[1];
      EXPECT_LT(svdtest::orthogonality_ratio(r.v), svdtest::kPropertyLimit) << s[0] << "x" << s[1];
      if (s[0] >= s[1]) {
        EXPECT_LT(svdtest::orthogonality_ratio(r.u), svdtest::kPropertyLimit) << s[0] << "x" << s[1];
      }
    }
  }
}

// The progress hook: every stage reports 0 first and 1 last, fractions never go back,
// stages come in order, every report is made on the calling thread, a large problem gets
// reports in between but not one per column, and the results keep their bits.
TEST(EngineProgress, ReportsInOrderFromTheCallingThread) {
  struct Log {
    std::thread::id caller;
    bool foreign = false;
    int count = 0;
    eng::Stage stage[256];
    double fraction[256];
  };
  const auto record = [](void* context, eng::Stage stage, double fraction) noexcept {
    Log& log = *static_cast<Log*>(context);
    if (std::this_thread::get_id() != log.caller) log.foreign = true;
    if (log.count < 256) {
      log.stage[log.count] = stage;
      log.fraction[log.count] = fraction;
    }
    ++log.count;
    return true;
  };
  svdtest::Rng rng(13);
  struct Case {
    int m, n, threads;
    eng::Job job;
    bool intermediate;  // reports between 0 and 1 expected in the bidiagonalisation
  };
  const Case cases[] = {{6, 6, 1, eng::Job::full, false},
                        {5, 8, 1, eng::Job::values_only, false},
                        {60, 40, 2, eng::Job::full, false},
                        {420, 400, 2, eng::Job::full, true},
                        {420, 400, 1, eng::Job::values_only, true}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + " threads " +
                             std::to_string(c.threads) + (c.job == eng::Job::full ? " full" : " values");
    const Mat a = svdtest::random_matrix(rng, c.m, c.n);
    eng::Params p;
    p.threads = c.threads;
    p.exact_threads = true;
    const Result plain = engine(a, p, c.job);
    Log log;
    log.caller = std::this_thread::get_id();
    p.progress = {record, &log};
    expect_identical(plain, engine(a, p, c.job), c.job == eng::Job::full, what);
    EXPECT_FALSE(log.foreign) << what;
    ASSERT_LE(log.count, 256) << what;
    std::vector<eng::Stage> expected = {eng::Stage::bidiagonalisation, eng::Stage::accumulation,
                                        eng::Stage::diagonalisation};
    if (c.job == eng::Job::values_only) expected.erase(expected.begin() + 1);
    std::size_t s = 0;
    int between = 0;
    for (int r = 0; r < log.count; ++r) {
      const bool first = r == 0 || log.stage[r - 1] != log.stage[r];
      if (first) {
        if (r > 0) ++s;
        ASSERT_LT(s, expected.size()) << what << " report " << r;
        EXPECT_EQ(log.fraction[r], 0.0) << what << " report " << r;
      } else {
        EXPECT_GE(log.fraction[r], log.fraction[r - 1]) << what << " report " << r;
      }
      ASSERT_EQ(log.stage[r], expected[s]) << what << " report " << r;
      EXPECT_LE(log.fraction[r], 1.0) << what;
      const bool last = r + 1 == log.count || log.stage[r + 1] != log.stage[r];
      if (last) {
        EXPECT_EQ(log.fraction[r], 1.0) << what << " report " << r;
      }
      if (!first && !last && log.stage[r] == eng::Stage::bidiagonalisation) ++between;
    }
    EXPECT_EQ(s + 1, expected.size()) << what;
    if (c.intermediate) {
      EXPECT_GE(between, 1) << what;
      EXPECT_LT(log.count, 100) << what << ": reports should come every few ms, not per column";
    } else {
      EXPECT_EQ(between, 0) << what;
    }
  }
}

// A report that returns false stops the call: svd() returns cancelled and makes no report
// after that one, whichever stage and point it came from (a stage's start, a report
// between its start and end, its end), on the small path and the general one with one
// and two threads. Where it shows, the work after the stop is seen undone: stopped at the
// first report A is untouched; stopped within the bidiagonalisation its last step has not
// written w; stopped within the accumulation of V, U is as the bidiagonalisation left it.
// Reports that all return true give the bits of a call without them.
TEST(EngineProgress, AReportThatReturnsFalseStopsTheCall) {
  enum class When { start, between, end };
  struct Script {
    eng::Stage stage;
    When when;
    bool armed = true;  // false: every report returns true
    bool stopped = false;
    double fraction = 0.0;  // of the report that stopped the call
    int after = 0;          // reports made after it
    std::vector<std::pair<eng::Stage, double>>* log = nullptr;  // every report, or null
  };
  const auto report = [](void* context, eng::Stage stage, double fraction) noexcept {
    Script& s = *static_cast<Script*>(context);
    if (s.stopped) {
      ++s.after;
      return false;
    }
    if (s.log != nullptr) s.log->emplace_back(stage, fraction);
    const When when = fraction == 0.0 ? When::start : fraction == 1.0 ? When::end : When::between;
    if (!s.armed || stage != s.stage || when != s.when) return true;
    s.stopped = true;
    s.fraction = fraction;
    return false;
  };
  const int big = kLight ? 400 : 600;
  struct Case {
    int m, n, threads;
    eng::Job job;
  };
  // Under an emulator (minutes per large decomposition) the small cases only: what the
  // large ones add is the stop's control flow across threads, which does not depend on
  // the target and runs natively and under the sanitizers.
#if defined(SVDKIT_ENGINE_TEST_EMULATED)
  const Case cases[] = {{6, 6, 1, eng::Job::full}, {5, 7, 1, eng::Job::values_only}};
  (void)big;
#else
  const Case cases[] = {{6, 6, 1, eng::Job::full},          {5, 7, 1, eng::Job::values_only},
                        {big, big, 1, eng::Job::full},       {big, big, 2, eng::Job::full},
                        {big, big, 1, eng::Job::values_only}, {big, big, 2, eng::Job::values_only}};
#endif
  svdtest::Rng rng(29);
  for (const Case& c : cases) {
    const bool full = c.job == eng::Job::full;
    const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + " threads " +
                             std::to_string(c.threads) + (full ? " full" : " values");
    const Mat a = svdtest::random_matrix(rng, c.m, c.n);
    eng::Params p;
    p.threads = c.threads;
    p.exact_threads = true;
    const Result plain = engine(a, p, c.job);
    // Every report returning true: the bits of the plain call; and the points to stop at.
    std::vector<std::pair<eng::Stage, double>> log;
    Script go{eng::Stage::bidiagonalisation, When::start, false};
    go.log = &log;
    p.progress = {report, &go};
    const Result through = engine(a, p, c.job);
    EXPECT_EQ(through.status, eng::Status::ok) << what;
    expect_identical(plain, through, full, what + " with reports");
    std::vector<std::pair<eng::Stage, When>> stops;
    for (const auto& [stage, fraction] : log) {
      const When when = fraction == 0.0 ? When::start : fraction == 1.0 ? When::end : When::between;
      const std::pair<eng::Stage, When> point{stage, when};
      if (std::find(stops.begin(), stops.end(), point) == stops.end()) stops.push_back(point);
    }
    ASSERT_GE(stops.size(), full ? 6u : 4u) << what;
    Mat u_bidiagonal;  // A as the bidiagonalisation leaves it (stopped as U's accumulation starts)
    for (const auto& [stage, when] : stops) {
      const std::string at = what + " stopped at stage " + std::to_string(static_cast<int>(stage)) +
                             " point " + std::to_string(static_cast<int>(when));
      Script s{stage, when};
      p.progress = {report, &s};
      const Result r = engine(a, p, c.job);
      ASSERT_TRUE(s.stopped) << at;
      EXPECT_EQ(r.status, eng::Status::cancelled) << at;
      EXPECT_EQ(s.after, 0) << at;
      if (stage == eng::Stage::bidiagonalisation && when == When::start) {
        EXPECT_TRUE(same_bytes(a.a, r.u.a)) << at << ": A changed";
        EXPECT_TRUE(std::all_of(r.w.begin(), r.w.end(), [](double x) { return std::isnan(x); })) << at;
      }
      if (stage == eng::Stage::bidiagonalisation && when == When::between) {
        EXPECT_TRUE(std::isnan(r.w.back())) << at << ": the last step ran";
      }
      if (stage == eng::Stage::accumulation && when == When::start) u_bidiagonal = r.u;
      // V's accumulation is the first half of the stage's work for a square matrix.
      if (stage == eng::Stage::accumulation && when == When::between && s.fraction < 0.5) {
        ASSERT_EQ(u_bidiagonal.a.size(), r.u.a.size()) << at;
        EXPECT_TRUE(same_bytes(u_bidiagonal.a, r.u.a)) << at << ": U's accumulation ran";
      }
    }
  }
}

// Helper threads that cannot be started (the process limit reached: std::thread throws)
// do not end the process; the call runs on the threads it has, with the same bits. In a
// child process under RLIMIT_NPROC, with room for no helper and for one.
TEST(EngineThreads, HelpersThatCannotStartLeaveTheResultAlone) {
  for (const char* allowed : {"0", "1"}) {
    // LeakSanitizer's check at exit needs a thread of its own, which the limit refuses.
    const auto r = svdtest::run_process({THREAD_LIMIT_PROBE_PATH, allowed}, {}, 120.0,
                                        {"ASAN_OPTIONS=detect_leaks=0"});
    if (r.exit_status == 3) GTEST_SKIP() << "the process limit cannot be set up here";
    EXPECT_EQ(r.signal, 0) << "helpers allowed " << allowed << ": " << r.err;
    EXPECT_EQ(r.exit_status, 0) << "helpers allowed " << allowed << ": " << r.err;
  }
}

TEST(EngineDispatch, PathsReportedConsistently) {
  EXPECT_TRUE(eng::simd_supported(eng::Simd::base));
  EXPECT_TRUE(eng::simd_supported(eng::simd_selected(eng::Params{})));
  eng::Params p;
  p.simd = eng::Simd::base;
  EXPECT_EQ(eng::simd_selected(p), eng::Simd::base);
  // Small problems stay on one thread unless the count is exact; large ones take the
  // count given.
  EXPECT_EQ(eng::threads_selected(6, 6, eng::Job::full, eng::Params{}), 1);
  p.threads = 3;
  EXPECT_EQ(eng::threads_selected(6, 6, eng::Job::full, p), 1);
  EXPECT_EQ(eng::threads_selected(500, 500, eng::Job::full, p), 3);
  p.exact_threads = true;
  EXPECT_EQ(eng::threads_selected(6, 6, eng::Job::full, p), 3);
}

}  // namespace
