// bidiagonal_svd: LAPACK-style ratios (residual, orthogonality), values against the implicit
// QR, values-only bits == vectors bits, bits across worker counts and instruction-set paths,
// and a pinned hash of the results for fixed inputs from an integer generator.
#include "bidiagonal_svd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "executor.hpp"
#include "hook_recorder.hpp"
#include "kernel_test_support.hpp"

namespace {

using svdkit::matrix_view;
using svdkit::blocked::bidiagonal_qr_svd;
using svdkit::blocked::bidiagonal_qr_workspace_size;
using svdkit::blocked::bidiagonal_svd;
using svdkit::blocked::bidiagonal_svd_workspace_size;
namespace kernels = svdkit::kernels;

constexpr double eps = 0x1p-53;

// The pinned bits are promised where doubles are rounded once per operation
// (FLT_EVAL_METHOD == 0: not x87's extended precision, where the QR's rotations and the
// secular iteration keep extra bits).
constexpr bool plain_double = FLT_EVAL_METHOD == 0;

#ifdef SVDKIT_BLOCKED_TEST_LIGHT
constexpr bool light = true;
#else
constexpr bool light = false;
#endif

struct bidiag {
  std::string name;
  std::vector<double> d, e;
  std::ptrdiff_t n() const { return static_cast<std::ptrdiff_t>(d.size()); }
};

struct result {
  std::vector<double> s, u, v;  // u, v column-major n x n
  bool ok = false;
};

result run_dc(const bidiag& b, bool vectors, const kernels::run_options& run = {},
              kt::Layout layout = kt::Layout::column_major) {
  const std::ptrdiff_t n = b.n();
  result r;
  r.s.assign(static_cast<std::size_t>(n), -1.0);
  std::vector<unsigned char> ws(bidiagonal_svd_workspace_size(n, vectors, run.exec.workers) + 3);
  if (vectors) {
    kt::Stored su = kt::store(n, n, layout), sv = kt::store(n, n, layout);
    r.ok = bidiagonal_svd(n, b.d.data(), b.e.data(), r.s.data(), su.view, sv.view, 6, ws.data() + 3,
                          ws.size() - 3, run);
    r.u.resize(static_cast<std::size_t>(n * n));
    r.v.resize(static_cast<std::size_t>(n * n));
    for (std::ptrdiff_t j = 0; j < n; ++j)
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        r.u[static_cast<std::size_t>(j * n + i)] = su.view(i, j);
        r.v[static_cast<std::size_t>(j * n + i)] = sv.view(i, j);
      }
  } else {
    r.ok = bidiagonal_svd(n, b.d.data(), b.e.data(), r.s.data(), matrix_view{}, matrix_view{}, 6,
                          ws.data() + 3, ws.size() - 3, run);
  }
  return r;
}

result run_qr(const bidiag& b, bool vectors) {
  const std::ptrdiff_t n = b.n();
  result r;
  r.s.assign(static_cast<std::size_t>(n), -1.0);
  std::vector<unsigned char> ws(bidiagonal_qr_workspace_size(n, vectors) + 1);
  if (vectors) {
    r.u.assign(static_cast<std::size_t>(n * n), 0.0);
    r.v.assign(static_cast<std::size_t>(n * n), 0.0);
    r.ok = bidiagonal_qr_svd(n, b.d.data(), b.e.data(), r.s.data(), svdkit::column_major(r.u.data(), n, n),
                             svdkit::column_major(r.v.data(), n, n), 6, ws.data() + 1, ws.size() - 1);
  } else {
    r.ok = bidiagonal_qr_svd(n, b.d.data(), b.e.data(), r.s.data(), matrix_view{}, matrix_view{}, 6,
                             ws.data() + 1, ws.size() - 1);
  }
  return r;
}

// ||B - U S V^T||_F / (||B||_F n eps), ||U^T U - I||_F / (n eps), ||V^T V - I||_F / (n eps).
struct ratios {
  double residual = 0, orth_u = 0, orth_v = 0;
};
ratios measure(const bidiag& b, const result& r) {
  const std::ptrdiff_t n = b.n();
  auto U = [&](std::ptrdiff_t i, std::ptrdiff_t j) { return static_cast<long double>(r.u[static_cast<std::size_t>(j * n + i)]); };
  auto V = [&](std::ptrdiff_t i, std::ptrdiff_t j) { return static_cast<long double>(r.v[static_cast<std::size_t>(j * n + i)]); };
  long double bn = 0, res = 0, ou = 0, ov = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    bn += static_cast<long double>(b.d[static_cast<std::size_t>(i)]) * b.d[static_cast<std::size_t>(i)];
    if (i + 1 < n) bn += static_cast<long double>(b.e[static_cast<std::size_t>(i)]) * b.e[static_cast<std::size_t>(i)];
  }
  std::vector<long double> us(static_cast<std::size_t>(n * n));
  for (std::ptrdiff_t j = 0; j < n; ++j)
    for (std::ptrdiff_t i = 0; i < n; ++i) us[static_cast<std::size_t>(j * n + i)] = U(i, j) * r.s[static_cast<std::size_t>(j)];
  for (std::ptrdiff_t i = 0; i < n; ++i)
    for (std::ptrdiff_t j = 0; j < n; ++j) {
      long double a = 0, gu = 0, gv = 0;
      for (std::ptrdiff_t p = 0; p < n; ++p) {
        a += us[static_cast<std::size_t>(p * n + i)] * V(j, p);
        gu += U(p, i) * U(p, j);
        gv += V(p, i) * V(p, j);
      }
      long double bij = 0;
      if (i == j) bij = b.d[static_cast<std::size_t>(i)];
      if (j == i + 1) bij = b.e[static_cast<std::size_t>(i)];
      res += (bij - a) * (bij - a);
      const long double id = i == j ? 1.0L : 0.0L;
      ou += (gu - id) * (gu - id);
      ov += (gv - id) * (gv - id);
    }
  ratios q;
  const double nd = static_cast<double>(std::max<std::ptrdiff_t>(n, 1));
  q.residual = bn == 0 ? static_cast<double>(std::sqrt(res)) : static_cast<double>(std::sqrt(res / bn)) / (nd * eps);
  q.orth_u = static_cast<double>(std::sqrt(ou)) / (nd * eps);
  q.orth_v = static_cast<double>(std::sqrt(ov)) / (nd * eps);
  return q;
}

// Inputs from integers only.
bidiag random_bidiag(std::ptrdiff_t n, std::uint64_t seed) {
  kt::Gen g(seed);
  bidiag b{"random " + std::to_string(n), {}, {}};
  for (std::ptrdiff_t i = 0; i < n; ++i) b.d.push_back(g.unit());
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) b.e.push_back(g.unit());
  return b;
}

// 2^-k for integer k: exact powers of two spanning a range.
double pow2(int k) { return std::ldexp(1.0, k); }

// Like the bidiagonal of a Gaussian matrix (Golub-Kahan: d_i ~ sqrt(n - i), e_i ~
// sqrt(n - i - 1)): spread-out vectors, little deflation (the driver's usual input). The
// square roots are of integers (correctly rounded: the same everywhere).
bidiag golub_kahan(std::ptrdiff_t n, std::uint64_t seed) {
  kt::Gen g(seed);
  bidiag b{"golub-kahan " + std::to_string(n), {}, {}};
  for (std::ptrdiff_t i = 0; i < n; ++i) b.d.push_back(std::sqrt(static_cast<double>(n - i)) * (1 + 0.125 * g.unit()));
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i)
    b.e.push_back(std::sqrt(static_cast<double>(n - i - 1)) * (1 + 0.125 * g.unit()));
  return b;
}

std::vector<bidiag> gallery(std::ptrdiff_t n) {
  std::vector<bidiag> out;
  const auto un = static_cast<std::size_t>(n);
  out.push_back(random_bidiag(n, 1000 + static_cast<std::uint64_t>(n)));
  {
    kt::Gen g(7 + static_cast<std::uint64_t>(n));
    bidiag b{"graded down " + std::to_string(n), {}, {}};
    // 1 .. 1e-300 (2^-996) geometrically.
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const int k = n > 1 ? static_cast<int>(-996 * i / (n - 1)) : 0;
      b.d.push_back((1.5 + 0.5 * g.unit()) * pow2(k));
      if (i + 1 < n) b.e.push_back((1.5 + 0.5 * g.unit()) * pow2(k));
    }
    out.push_back(b);
    bidiag c{"graded up " + std::to_string(n), {}, {}};
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const int k = n > 1 ? static_cast<int>(996 - 996 * i / (n - 1)) : 0;
      c.d.push_back((1.5 + 0.5 * g.unit()) * pow2(k));
      if (i + 1 < n) c.e.push_back((1.5 + 0.5 * g.unit()) * pow2(k - 2));
    }
    std::reverse(c.d.begin(), c.d.end());
    std::reverse(c.e.begin(), c.e.end());
    c.name = "graded up " + std::to_string(n);
    out.push_back(c);
  }
  {
    bidiag b{"all equal " + std::to_string(n), std::vector<double>(un, 1.0), std::vector<double>(un ? un - 1 : 0, 1.0)};
    out.push_back(b);
    bidiag c{"diagonal repeated " + std::to_string(n), std::vector<double>(un, 2.0), std::vector<double>(un ? un - 1 : 0, 0.0)};
    for (std::size_t i = 0; i < un; ++i) c.d[i] = static_cast<double>(1 + i % 3);
    out.push_back(c);
  }
  {
    // Clustered: diagonal near 1 with tiny superdiagonal.
    kt::Gen g(99 + static_cast<std::uint64_t>(n));
    bidiag b{"clustered " + std::to_string(n), {}, {}};
    for (std::ptrdiff_t i = 0; i < n; ++i) b.d.push_back(1 + g.unit() * 0x1p-40);
    for (std::ptrdiff_t i = 0; i + 1 < n; ++i) b.e.push_back(g.unit() * 0x1p-30);
    out.push_back(b);
  }
  {
    // Wilkinson-like: d = |n/2 - i|, e = 1.
    bidiag b{"wilkinson " + std::to_string(n), {}, {}};
    for (std::ptrdiff_t i = 0; i < n; ++i) b.d.push_back(std::abs(static_cast<double>(n / 2 - i)));
    for (std::ptrdiff_t i = 0; i + 1 < n; ++i) b.e.push_back(1.0);
    out.push_back(b);
  }
  {
    // Zeros in d (first, last, middle) and in e.
    bidiag b = random_bidiag(n, 555 + static_cast<std::uint64_t>(n));
    b.name = "zeros " + std::to_string(n);
    b.d[0] = 0;
    b.d[un - 1] = 0;
    for (std::size_t i = 3; i < un; i += 7) b.d[i] = 0;
    for (std::size_t i = 5; i + 1 < un; i += 11) b.e[i] = 0;
    out.push_back(b);
    bidiag z{"zero " + std::to_string(n), std::vector<double>(un, 0.0), std::vector<double>(un ? un - 1 : 0, 0.0)};
    out.push_back(z);
  }
  out.push_back(golub_kahan(n, 31 + static_cast<std::uint64_t>(n)));
  {
    // Two copies of one bidiagonal joined by a tiny entry: pairs of close values across
    // the halves of every merge (deflation by rotation between the halves).
    const std::ptrdiff_t h = n / 2;
    bidiag half = golub_kahan(h, 5);
    bidiag b{"twins " + std::to_string(n), {}, {}};
    for (std::ptrdiff_t r = 0; r < 2; ++r) {
      for (std::ptrdiff_t i = 0; i < h; ++i) {
        b.d.push_back(half.d[static_cast<std::size_t>(i)]);
        if (i + 1 < h) b.e.push_back(half.e[static_cast<std::size_t>(i)]);
      }
      if (r == 0 && b.d.size() < un) b.e.push_back(0x1p-60);
    }
    while (b.d.size() < un) {
      b.e.push_back(0.5);
      b.d.push_back(0.75);
    }
    b.e.resize(un ? un - 1 : 0);
    out.push_back(b);
  }
  {
    // Tiny entries of e everywhere (values = |d|, vectors near the identity) and a few
    // huge and tiny diagonal entries.
    kt::Gen g(77 + static_cast<std::uint64_t>(n));
    bidiag b{"nearly diagonal " + std::to_string(n), {}, {}};
    for (std::ptrdiff_t i = 0; i < n; ++i) b.d.push_back(g.unit() * (i % 5 == 0 ? 0x1p200 : (i % 5 == 1 ? 0x1p-200 : 1.0)));
    for (std::ptrdiff_t i = 0; i + 1 < n; ++i) b.e.push_back(g.unit() * 0x1p-70);
    out.push_back(b);
  }
  return out;
}

std::vector<std::ptrdiff_t> sizes() {
  if (light) return {1, 2, 3, 24, 25, 26, 51, 64, 100};
  return {1, 2, 3, 4, 7, 24, 25, 26, 27, 50, 51, 52, 53, 64, 100, 128, 200, 256, 301};
}

void check_values(const bidiag& b, const std::vector<double>& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_GE(s[i], 0.0) << b.name;
    if (i > 0) {
      EXPECT_LE(s[i], s[i - 1]) << b.name << " at " << i;
    }
  }
}

void check_against_qr(const bidiag& b, const result& r, const result& q) {
  const double smax = q.s.empty() ? 0 : q.s[0];
  for (std::size_t i = 0; i < r.s.size(); ++i)
    EXPECT_LE(std::abs(r.s[i] - q.s[i]), 30 * static_cast<double>(r.s.size()) * eps * smax)
        << b.name << " value " << i << ": " << r.s[i] << " vs " << q.s[i];
}

TEST(BidiagonalQR, RatiosAndValues) {
  for (std::ptrdiff_t n : sizes()) {
    for (const bidiag& b : gallery(n)) {
      const result r = run_qr(b, true);
      ASSERT_TRUE(r.ok) << b.name;
      check_values(b, r.s);
      const ratios q = measure(b, r);
      EXPECT_LT(q.residual, 30) << b.name;
      EXPECT_LT(q.orth_u, 30) << b.name;
      EXPECT_LT(q.orth_v, 30) << b.name;
      const result w = run_qr(b, false);
      EXPECT_EQ(0, std::memcmp(w.s.data(), r.s.data(), r.s.size() * sizeof(double))) << b.name;
    }
  }
}

TEST(BidiagonalSvd, RatiosAndValues) {
  for (std::ptrdiff_t n : sizes()) {
    for (const bidiag& b : gallery(n)) {
      const result r = run_dc(b, true);
      ASSERT_TRUE(r.ok) << b.name;
      check_values(b, r.s);
      const ratios q = measure(b, r);
      EXPECT_LT(q.residual, 30) << b.name;
      EXPECT_LT(q.orth_u, 30) << b.name;
      EXPECT_LT(q.orth_v, 30) << b.name;
      check_against_qr(b, r, run_qr(b, false));
      const result w = run_dc(b, false);
      EXPECT_TRUE(w.ok);
      EXPECT_EQ(0, std::memcmp(w.s.data(), r.s.data(), r.s.size() * sizeof(double)))
          << b.name << ": values-only bits differ";
    }
  }
}

bool same_bits(const result& a, const result& b) {
  auto eq = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
  };
  return eq(a.s, b.s) && eq(a.u, b.u) && eq(a.v, b.v);
}

TEST(BidiagonalSvd, BitsAcrossWorkersPathsAndLayouts) {
  const std::vector<std::ptrdiff_t> ns = light ? std::vector<std::ptrdiff_t>{60, 130} : std::vector<std::ptrdiff_t>{60, 130, 400, 777};
  for (std::ptrdiff_t n : ns) {
    for (const bidiag& b : {random_bidiag(n, 42), gallery(n)[1], gallery(n)[5]}) {
      const result ref = run_dc(b, true);
      const result refv = run_dc(b, false);
      for (int w : {2, 3, 4}) {
        kernels::thread_executor te(w);
        kernels::run_options run;
        run.exec = te.get();
        EXPECT_TRUE(same_bits(ref, run_dc(b, true, run))) << b.name << " workers " << w;
        EXPECT_TRUE(same_bits(refv, run_dc(b, false, run))) << b.name << " values, workers " << w;
      }
      for (kernels::isa path : {kernels::isa::portable, kernels::isa::avx2, kernels::isa::avx512}) {
        if (!kernels::isa_supported(path)) continue;
        kernels::run_options run;
        run.path = path;
        EXPECT_TRUE(same_bits(ref, run_dc(b, true, run))) << b.name << " path " << static_cast<int>(path);
        EXPECT_TRUE(same_bits(refv, run_dc(b, false, run))) << b.name << " values, path " << static_cast<int>(path);
      }
      for (kt::Layout l : {kt::Layout::row_major, kt::Layout::padded, kt::Layout::reversed_rows, kt::Layout::reversed_cols})
        EXPECT_TRUE(same_bits(ref, run_dc(b, true, {}, l))) << b.name << " layout " << kt::name(l);
    }
  }
}

// The merge hook: called after the leaves and each merge with increasing fractions ending
// at 1, a run with a hook that never stops has the bits of one without, and a false answer
// ends the call at once (no further call, false returned), for serial and 2-worker runs.
TEST(BidiagonalSvd, MergeHookStopsTheCallWhereItAnswersFalse) {
  const std::ptrdiff_t n = 300;
  const bidiag b = random_bidiag(n, 7);
  using hook_state = blocked_test::hook_recorder;
  for (int w : {1, 2}) {
    for (const bool vectors : {true, false}) {
      kernels::thread_executor te(w);
      kernels::run_options run;
      run.exec = te.get();
      const result ref = run_dc(b, vectors, run);
      std::vector<unsigned char> ws(bidiagonal_svd_workspace_size(n, vectors, w));
      std::vector<double> s(static_cast<std::size_t>(n)), u(vectors ? static_cast<std::size_t>(n * n) : 0),
          v(u.size());
      const matrix_view uv = vectors ? svdkit::column_major(u.data(), n, n) : matrix_view{};
      const matrix_view vv = vectors ? svdkit::column_major(v.data(), n, n) : matrix_view{};
      hook_state all;
      ASSERT_TRUE(bidiagonal_svd(n, b.d.data(), b.e.data(), s.data(), uv, vv, 6, ws.data(), ws.size(), run,
                                 &hook_state::call, &all));
      EXPECT_TRUE(std::equal(s.begin(), s.end(), ref.s.begin(), [](double x, double y) {
        return std::memcmp(&x, &y, sizeof x) == 0;
      }));
      if (vectors) {
        for (std::ptrdiff_t j = 0; j < n; ++j)
          for (std::ptrdiff_t i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(j * n + i);
            EXPECT_EQ(std::memcmp(&u[at], &ref.u[at], sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&v[at], &ref.v[at], sizeof(double)), 0);
          }
      }
      ASSERT_GE(all.calls, 3) << "leaves and at least two levels of merges";
      EXPECT_TRUE(std::is_sorted(all.fractions.begin(), all.fractions.end()));
      EXPECT_EQ(all.fractions.back(), 1.0);
      for (int stop : {1, 2, all.calls}) {
        hook_state h;
        h.stop_at = stop;
        EXPECT_FALSE(bidiagonal_svd(n, b.d.data(), b.e.data(), s.data(), uv, vv, 6, ws.data(), ws.size(), run,
                                    &hook_state::call, &h));
        EXPECT_EQ(h.calls, stop) << "workers " << w << " vectors " << vectors;
      }
    }
  }
}

TEST(BidiagonalSvd, WorkspaceAndExtents) {
  const bidiag b = random_bidiag(40, 3);
  std::vector<double> s(40), u(1600), v(1600);
  std::vector<unsigned char> ws(bidiagonal_svd_workspace_size(40, true, 1));
  EXPECT_THROW(bidiagonal_svd(40, b.d.data(), b.e.data(), s.data(), svdkit::column_major(u.data(), 40, 40),
                              svdkit::column_major(v.data(), 40, 40), 6, ws.data(), ws.size() - 1),
               std::invalid_argument);
  EXPECT_THROW(bidiagonal_svd(40, b.d.data(), b.e.data(), s.data(), svdkit::column_major(u.data(), 40, 39),
                              svdkit::column_major(v.data(), 40, 40), 6, ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_THROW(bidiagonal_svd(40, b.d.data(), b.e.data(), s.data(), svdkit::column_major(u.data(), 40, 40),
                              matrix_view{}, 6, ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_TRUE(bidiagonal_svd(0, nullptr, nullptr, nullptr, matrix_view{}, matrix_view{}, 6, nullptr, 0));
  // Sized for one worker, called with four: refused, not overrun.
  kernels::thread_executor te(4);
  kernels::run_options run;
  run.exec = te.get();
  std::vector<unsigned char> ws1(bidiagonal_svd_workspace_size(300, true, 1));
  std::vector<double> s3(300), u3(90000), v3(90000);
  const bidiag c = random_bidiag(300, 4);
  if (bidiagonal_svd_workspace_size(300, true, 4) > ws1.size()) {
    EXPECT_THROW(bidiagonal_svd(300, c.d.data(), c.e.data(), s3.data(), svdkit::column_major(u3.data(), 300, 300),
                                svdkit::column_major(v3.data(), 300, 300), 6, ws1.data(), ws1.size(), run),
                 std::invalid_argument);
  }
}

// Every order up to a few leaves deep, in both modes and with several workers, in exactly
// the workspace reported: no throw, values-only bits == vectors bits, values as the QR's.
TEST(BidiagonalSvd, EveryOrder) {
  const std::ptrdiff_t top = light ? 60 : 160;
  for (std::ptrdiff_t n = 1; n <= top; ++n) {
    const bidiag b = n % 2 ? golub_kahan(n, 600 + static_cast<std::uint64_t>(n)) : random_bidiag(n, 700 + static_cast<std::uint64_t>(n));
    const result q = run_qr(b, false);
    for (int w : {1, 3}) {
      kernels::thread_executor te(w);
      kernels::run_options run;
      run.exec = te.get();
      const result r = run_dc(b, true, run);
      const result v = run_dc(b, false, run);
      ASSERT_TRUE(r.ok && v.ok) << b.name;
      ASSERT_EQ(0, std::memcmp(r.s.data(), v.s.data(), r.s.size() * sizeof(double))) << b.name;
      check_values(b, r.s);
      check_against_qr(b, r, q);
    }
  }
}

// The driver's usual size: ratios at n = 1000 (values against the QR).
TEST(BidiagonalSvd, LargeGolubKahan) {
  if (light) GTEST_SKIP() << "light build";
  const bidiag b = golub_kahan(1000, 2026);
  const result r = run_dc(b, true);
  ASSERT_TRUE(r.ok);
  check_values(b, r.s);
  const ratios q = measure(b, r);
  EXPECT_LT(q.residual, 30);
  EXPECT_LT(q.orth_u, 30);
  EXPECT_LT(q.orth_v, 30);
  check_against_qr(b, r, run_qr(b, false));
  const result w = run_dc(b, false);
  EXPECT_EQ(0, std::memcmp(w.s.data(), r.s.data(), r.s.size() * sizeof(double)));
}

std::uint64_t fnv1a(std::uint64_t h, const std::vector<double>& x) {
  // Each entry as 8 bytes from the least significant: the same on big-endian machines.
  for (double y : x) {
    std::uint64_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    for (int b = 0; b < 8; ++b) h = (h ^ ((bits >> (8 * b)) & 0xff)) * 0x100000001b3ull;
  }
  return h;
}

// The bits, pinned: s, U, V (column-major) of fixed inputs, hashed in order. Never
// regenerated by the test: a change here is a change of the bit contract.
TEST(BidiagonalSvd, PinnedBits) {
  if (!plain_double) GTEST_SKIP() << "bits are promised where doubles are rounded once (FLT_EVAL_METHOD == 0)";
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::ptrdiff_t n : {1, 2, 3, 25, 26, 77, 150}) {
    for (const bidiag& b : {random_bidiag(n, 2027), gallery(n)[1], gallery(n)[5], gallery(n)[6]}) {
      const result r = run_dc(b, true);
      h = fnv1a(h, r.s);
      h = fnv1a(h, r.u);
      h = fnv1a(h, r.v);
    }
  }
  EXPECT_EQ(h, 0x76c8dc11a3ca2db2ull) << std::hex << h;
}

}  // namespace
