// svdkit::svds: accuracy on known spectra, orthonormality, the tolerance's estimate, bits
// across threads, layouts, dense/CSR/CSC and index types, a pinned hash, errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "gemm.hpp"
#include "sketch.hpp"
#include "svdkit/svdkit.hpp"

namespace {

using idx = std::ptrdiff_t;
using svdkit::matrix;

// Orthonormal columns from the library's QR of a generated matrix.
matrix orthonormal(idx m, idx k, std::uint64_t seed) {
  matrix g(m, k);
  for (idx i = 0; i < m; ++i)
    for (idx j = 0; j < k; ++j) g(i, j) = svdkit::kernels::sketch_entry(seed, 9, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j));
  return svdkit::qr(g).q;
}

// U diag(sigma) V^T with random orthonormal U and V.
matrix with_spectrum(idx m, idx n, const std::vector<double>& sigma, std::uint64_t seed) {
  const idx r = static_cast<idx>(sigma.size());
  const matrix u = orthonormal(m, r, seed), v = orthonormal(n, r, seed + 1);
  matrix us(m, r);
  for (idx i = 0; i < m; ++i)
    for (idx j = 0; j < r; ++j) us(i, j) = u(i, j) * sigma[static_cast<std::size_t>(j)];
  matrix vt(r, n);
  for (idx i = 0; i < r; ++i)
    for (idx j = 0; j < n; ++j) vt(i, j) = v(j, i);
  return svdkit::multiply(us, vt);
}

std::vector<double> geometric(idx r, double q) {
  std::vector<double> s(static_cast<std::size_t>(r));
  double x = 1.0;
  for (double& v : s) v = x, x *= q;
  return s;
}

double orthonormality(const matrix& q) {
  double worst = 0;
  for (idx a = 0; a < q.cols(); ++a)
    for (idx b = 0; b < q.cols(); ++b) {
      long double d = 0;
      for (idx i = 0; i < q.rows(); ++i) d += static_cast<long double>(q(i, a)) * q(i, b);
      worst = std::max(worst, std::fabs(static_cast<double>(d) - (a == b ? 1.0 : 0.0)));
    }
  return worst;
}

// ‖A - U diag(s) V^T‖_2 by the library's full decomposition of the residual.
double residual_norm(const matrix& a, const svdkit::svds_result& r) {
  matrix e = a;
  for (idx i = 0; i < a.rows(); ++i)
    for (idx j = 0; j < a.cols(); ++j) {
      long double x = 0;
      for (idx c = 0; c < static_cast<idx>(r.s.size()); ++c)
        x += static_cast<long double>(r.u(i, c)) * r.s[static_cast<std::size_t>(c)] * r.v(j, c);
      e(i, j) = static_cast<double>(static_cast<long double>(a(i, j)) - x);
    }
  return svdkit::svd_values(e).values()[0];
}

bool same_bits(const svdkit::svds_result& x, const svdkit::svds_result& y) {
  return x.s.size() == y.s.size() && std::memcmp(x.s.data(), y.s.data(), x.s.size() * 8) == 0 &&
         x.u.values().size() == y.u.values().size() && x.v.values().size() == y.v.values().size() &&
         std::memcmp(x.u.data(), y.u.data(), x.u.values().size() * 8) == 0 &&
         std::memcmp(x.v.data(), y.v.data(), x.v.values().size() * 8) == 0;
}

TEST(Svds, KnownSpectraAndOrthonormality) {
  struct Case {
    idx m, n, k;
    double decay;
    int iters;
    double rel;  // leading values against the full SVD
  };
  // The 0.9^i spectrum with 10 power iterations: the leading 10 values to 1e-10.
  const Case cases[] = {{400, 250, 10, 0.9, 10, 1e-10}, {250, 400, 10, 0.9, 10, 1e-10}, {300, 120, 5, 0.5, 2, 1e-13},
                        {5000, 60, 8, 0.7, 4, 1e-12}};
  for (const Case& c : cases) {
    const matrix a = with_spectrum(c.m, c.n, geometric(std::min(c.m, c.n), c.decay), 3);
    svdkit::svds_options o;
    o.n_power_iter = c.iters;
    const auto r = svdkit::svds(a, c.k, o);
    const auto full = svdkit::svd_values(a);
    ASSERT_EQ(r.s.size(), static_cast<std::size_t>(c.k));
    for (idx i = 0; i < c.k; ++i) {
      EXPECT_NEAR(r.s[static_cast<std::size_t>(i)], full.values()[static_cast<std::size_t>(i)],
                  c.rel * full.values()[static_cast<std::size_t>(i)])
          << c.m << "x" << c.n << " value " << i;
      if (i > 0) {
        EXPECT_LE(r.s[static_cast<std::size_t>(i)], r.s[static_cast<std::size_t>(i - 1)]);
      }
    }
    const double limit = 30.0 * static_cast<double>(std::max(c.m, c.n)) * DBL_EPSILON;
    EXPECT_LE(orthonormality(r.u), limit);
    EXPECT_LE(orthonormality(r.v), limit);
    EXPECT_EQ(r.info.power_iterations, c.iters);
    EXPECT_EQ(r.info.oversamples, 10);
    EXPECT_FALSE(r.info.error_estimate.has_value());
  }
}

TEST(Svds, ToleranceBoundsTheResidual) {
  const matrix a = with_spectrum(300, 200, geometric(200, 0.6), 5);
  for (double tol : {1e-2, 1e-3}) {  // s_21 = 0.6^20 = 3.7e-5
    svdkit::svds_options o;
    o.n_power_iter = 0;
    o.n_oversamples = 2;
    o.tol = tol;
    const auto r = svdkit::svds(a, 20, o);
    ASSERT_TRUE(r.info.error_estimate.has_value());
    const double actual = residual_norm(a, r);
    EXPECT_TRUE(r.info.converged) << tol;
    EXPECT_LE(actual, tol * r.s[0]) << tol;
    EXPECT_GE(*r.info.error_estimate, actual) << "the estimate is an upper bound";
    // The result after q iterations is the one without tol after q iterations, bit for bit.
    svdkit::svds_options plain = o;
    plain.tol.reset();
    plain.n_power_iter = r.info.power_iterations;
    EXPECT_TRUE(same_bits(r, svdkit::svds(a, 20, plain)));
  }
  // An unreachable tolerance stops at the limit and says so.
  svdkit::svds_options o;
  o.tol = 1e-30;
  o.n_power_iter = 0;
  const auto r = svdkit::svds(with_spectrum(80, 60, geometric(60, 0.99), 2), 3, o);
  EXPECT_FALSE(r.info.converged);
  EXPECT_EQ(r.info.power_iterations, svdkit::svds_max_power_iter);
}

// A sparse matrix with empty rows and columns, stored zeros and a span of magnitudes, over
// three row tiles; its dense copy, CSR and CSC (int32 and int64).
struct SparseCase {
  idx m, n;
  matrix dense;
  std::vector<std::int64_t> rp, ri, cp, ci;
  std::vector<double> rv, cv;
};
SparseCase sparse_case(idx m, idx n) {
  SparseCase s{m, n, matrix(m, n), {0}, {}, {0}, {}, {}, {}};
  std::vector<char> stored(static_cast<std::size_t>(m * n), 0);
  for (idx i = 0; i < m; ++i)
    for (idx j = 0; j < n; ++j) {
      const std::uint64_t h = svdkit::kernels::sketch_mix(static_cast<std::uint64_t>(i * n + j) + 77);
      if (i % 11 == 4 || j % 13 == 6 || h % 100 >= 6) continue;
      stored[static_cast<std::size_t>(i * n + j)] = 1;
      s.dense(i, j) = h % 17 == 0 ? 0.0 : svdkit::kernels::sketch_entry(1, 5, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j)) * (h % 5 == 0 ? 1e-3 : 1.0);
    }
  for (idx i = 0; i < m; ++i) {
    for (idx j = 0; j < n; ++j)
      if (stored[static_cast<std::size_t>(i * n + j)]) s.ri.push_back(j), s.rv.push_back(s.dense(i, j));
    s.rp.push_back(static_cast<std::int64_t>(s.ri.size()));
  }
  for (idx j = 0; j < n; ++j) {
    for (idx i = 0; i < m; ++i)
      if (stored[static_cast<std::size_t>(i * n + j)]) s.ci.push_back(i), s.cv.push_back(s.dense(i, j));
    s.cp.push_back(static_cast<std::int64_t>(s.ci.size()));
  }
  return s;
}

template <class I>
svdkit::svds_result sparse_run(const SparseCase& s, svdkit::sparse_layout layout, idx k, const svdkit::svds_options& o) {
  const bool csr = layout == svdkit::sparse_layout::csr;
  const std::vector<I> p(csr ? s.rp.begin() : s.cp.begin(), csr ? s.rp.end() : s.cp.end());
  const std::vector<I> ix(csr ? s.ri.begin() : s.ci.begin(), csr ? s.ri.end() : s.ci.end());
  svdkit::sparse_view<I> v{s.m, s.n, layout, p.data(), ix.data(), csr ? s.rv.data() : s.cv.data()};
  return svdkit::svds(v, k, o);
}

TEST(Svds, SameBitsAcrossThreadsLayoutsAndStorage) {
  const SparseCase s = sparse_case(3 * 4096 - 100, 90);
  const idx k = 6;
  svdkit::svds_options o;
  o.decomposition.threads = 1;
  const auto ref = svdkit::svds(s.dense, k, o);
  // Column-major copy of the same matrix.
  std::vector<double> cm(static_cast<std::size_t>(s.m * s.n));
  for (idx i = 0; i < s.m; ++i)
    for (idx j = 0; j < s.n; ++j) cm[static_cast<std::size_t>(j * s.m + i)] = s.dense(i, j);
  // Under an emulator (software fma) 1 and 3 threads: the split that divides no count.
#ifdef SVDKIT_TEST_EMULATOR
  for (int t : {1, 3}) {
#else
  for (int t : {1, 2, 3, 4}) {
#endif
    o.decomposition.threads = t;
    EXPECT_TRUE(same_bits(ref, svdkit::svds(s.dense, k, o))) << "dense, threads " << t;
    EXPECT_TRUE(same_bits(ref, svdkit::svds(svdkit::column_major(cm.data(), s.m, s.n), k, o))) << "column-major " << t;
    // Dense and sparse run different (equivalent) code: the same bits on plain double
    // arithmetic, not under x87 extended precision, where additions round where spilled.
    if (FLT_EVAL_METHOD != 0) continue;
    for (auto layout : {svdkit::sparse_layout::csr, svdkit::sparse_layout::csc}) {
      EXPECT_TRUE(same_bits(ref, sparse_run<std::int32_t>(s, layout, k, o))) << "int32 sparse, threads " << t;
      EXPECT_TRUE(same_bits(ref, sparse_run<std::int64_t>(s, layout, k, o))) << "int64 sparse, threads " << t;
    }
  }
  // A linear operator built from the same products has the same bits.
  svdkit::linear_operator op;
  op.rows = s.m;
  op.cols = s.n;
  std::vector<std::byte> ws(1 << 24);
  op.matmat = [&](svdkit::const_matrix_view x, svdkit::matrix_view y) {
    svdkit::kernels::gemm(svdkit::kernels::update::assign, s.dense.view(), x, y, ws.data(), ws.size());
    return svdkit::status{};
  };
  op.rmatmat = [&](svdkit::const_matrix_view x, svdkit::matrix_view y) {
    svdkit::kernels::dense_tiled_tmul(s.dense.view(), x, y, true, ws.data(), ws.size());
    return svdkit::status{};
  };
  o.decomposition.threads = 2;
  if (FLT_EVAL_METHOD == 0) {
    EXPECT_TRUE(same_bits(ref, svdkit::svds(op, k, o)));
  }
}

TEST(Svds, PinnedBits) {
  const SparseCase s = sparse_case(600, 140);
  svdkit::svds_options o;
  o.n_power_iter = 3;
  o.seed = 12345;
  const auto r = svdkit::svds(s.dense, 7, o);
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&](double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, 8);
    for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xff)) * 0x100000001b3ull;
  };
  for (double x : r.s) add(x);
  for (double x : r.u.values()) add(x);
  for (double x : r.v.values()) add(x);
  if (FLT_EVAL_METHOD == 0) {
    EXPECT_EQ(h, 0x36862bbea66c45b9ull) << std::hex << h;
  }
}

TEST(Svds, DegenerateMatrices) {
  // All zero: zero values, orthonormal factors. Rank 3 with k = 5: the three values, then
  // values at rounding level, factors orthonormal.
  const matrix zero(50, 30);
  const auto z = svdkit::svds(zero, 4);
  for (double v : z.s) EXPECT_EQ(v, 0.0);
  EXPECT_LE(orthonormality(z.u), 30 * 50 * DBL_EPSILON);
  EXPECT_LE(orthonormality(z.v), 30 * 50 * DBL_EPSILON);
  const matrix low = with_spectrum(70, 40, {3.0, 2.0, 1.0}, 8);
  const auto r = svdkit::svds(low, 5);
  EXPECT_NEAR(r.s[0], 3.0, 1e-13);
  EXPECT_NEAR(r.s[2], 1.0, 1e-13);
  EXPECT_LE(r.s[3], 1e-14);
  EXPECT_LE(orthonormality(r.u), 30 * 70 * DBL_EPSILON);
  // k = min(m, n) works (l clamped) and is flagged as better done in full.
  const auto all = svdkit::svds(low, 40);
  EXPECT_TRUE(all.info.full_decomposition_advised);
  EXPECT_EQ(all.info.oversamples, 0);
  EXPECT_FALSE(r.info.full_decomposition_advised);
}

TEST(Svds, Errors) {
  const matrix a(20, 10);
  svdkit::svds_result out;
  struct Bad {
    idx k;
    svdkit::svds_options o;
  };
  svdkit::svds_options neg_p, neg_q, bad_tol, nan_tol, bad_threads;
  neg_p.n_oversamples = -1;
  neg_q.n_power_iter = -1;
  bad_tol.tol = 0.0;
  nan_tol.tol = std::numeric_limits<double>::quiet_NaN();
  bad_threads.decomposition.threads = -2;
  for (const Bad& b : {Bad{0, {}}, Bad{11, {}}, Bad{-1, {}}, Bad{3, neg_p}, Bad{3, neg_q}, Bad{3, bad_tol},
                       Bad{3, nan_tol}, Bad{3, bad_threads}})
    EXPECT_EQ(svdkit::svds(a, b.k, out, b.o).code, svdkit::errc::invalid_argument) << b.k;
  EXPECT_THROW(svdkit::svds(a, 0), svdkit::invalid_argument);
  // Non-finite entries named by their row-major position, dense and sparse alike.
  matrix b = a;
  b(7, 3) = std::numeric_limits<double>::infinity();
  b(12, 1) = std::numeric_limits<double>::quiet_NaN();
  svdkit::status s = svdkit::svds(b, 2, out);
  EXPECT_EQ(s.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(s.row, 7);
  EXPECT_EQ(s.col, 3);
  // CSC: column 1 comes first in storage, row 7 first in row-major order.
  const std::vector<std::int32_t> cp{0, 0, 1, 1, 2, 2, 2, 2, 2, 2, 2}, ci{12, 7};
  const std::vector<double> cv{std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
  s = svdkit::svds(svdkit::sparse_view32{20, 10, svdkit::sparse_layout::csc, cp.data(), ci.data(), cv.data()}, 2, out);
  EXPECT_EQ(s.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(s.row, 7);
  EXPECT_EQ(s.col, 3);
  // Structures that are not canonical.
  const std::vector<std::int64_t> rp{0, 2, 1, 3}, ri{0, 1, 2};
  const std::vector<double> rv{1, 2, 3};
  s = svdkit::svds(svdkit::sparse_view64{3, 3, svdkit::sparse_layout::csr, rp.data(), ri.data(), rv.data()}, 1, out);
  EXPECT_EQ(s.code, svdkit::errc::invalid_argument);
  EXPECT_NE(s.message.find("decreases"), std::string::npos) << s.message;
  const std::vector<std::int64_t> rp2{0, 2, 2, 3}, ri2{2, 1, 5};
  s = svdkit::svds(svdkit::sparse_view64{3, 3, svdkit::sparse_layout::csr, rp2.data(), ri2.data(), rv.data()}, 1, out);
  EXPECT_EQ(s.code, svdkit::errc::invalid_argument);
  EXPECT_NE(s.message.find("row 0"), std::string::npos) << s.message;
  // A dimension the index type cannot hold (only representable with 64-bit sizes).
  if (sizeof(idx) > 4) {
    const std::vector<std::int32_t> p1{0, 0};
    const auto wide = static_cast<idx>(std::int64_t{1} << 33);
    s = svdkit::svds(svdkit::sparse_view32{1, wide, svdkit::sparse_layout::csr, p1.data(), nullptr, nullptr}, 1, out);
    EXPECT_EQ(s.code, svdkit::errc::invalid_argument);
  }
  // A linear operator's failure ends the call with its status.
  svdkit::linear_operator op{20, 10, [](svdkit::const_matrix_view, svdkit::matrix_view) {
                               return svdkit::status{svdkit::errc::cancelled, "stop", "", -1, -1, 0.0, -1};
                             },
                             [](svdkit::const_matrix_view, svdkit::matrix_view) { return svdkit::status{}; }};
  EXPECT_EQ(svdkit::svds(op, 2, out).code, svdkit::errc::cancelled);
  // A product with a NaN is named where it appears.
  op.matmat = [](svdkit::const_matrix_view, svdkit::matrix_view y) {
    for (idx i = 0; i < y.rows(); ++i)
      for (idx j = 0; j < y.cols(); ++j) y(i, j) = i == 4 && j == 1 ? std::nan("") : 1.0;
    return svdkit::status{};
  };
  s = svdkit::svds(op, 2, out);
  EXPECT_EQ(s.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(s.operand, "A X");
  EXPECT_EQ(s.row, 4);
}

}  // namespace

namespace {

SparseCase scaled(const SparseCase& s, int e) {
  SparseCase r = s;
  for (idx i = 0; i < r.m; ++i)
    for (idx j = 0; j < r.n; ++j) r.dense(i, j) = std::ldexp(r.dense(i, j), e);
  for (double& x : r.rv) x = std::ldexp(x, e);
  for (double& x : r.cv) x = std::ldexp(x, e);
  return r;
}

double largest(const matrix& a) {
  double g = 0;
  for (double x : a.values()) g = std::max(g, std::fabs(x));
  return g;
}

// U and V bit for bit, s and the error estimate those of `ref` times 2^e exactly.
void expect_scaled_copy(const svdkit::svds_result& r, const svdkit::svds_result& ref, int e) {
  ASSERT_EQ(r.s.size(), ref.s.size());
  for (std::size_t i = 0; i < r.s.size(); ++i) EXPECT_EQ(r.s[i], std::ldexp(ref.s[i], e)) << i;
  ASSERT_TRUE(r.info.error_estimate && ref.info.error_estimate);
  EXPECT_EQ(*r.info.error_estimate, std::ldexp(*ref.info.error_estimate, e));
  EXPECT_EQ(r.info.power_iterations, ref.info.power_iterations);
  EXPECT_EQ(std::memcmp(r.u.data(), ref.u.data(), r.u.values().size() * 8), 0);
  EXPECT_EQ(std::memcmp(r.v.data(), ref.v.data(), r.v.values().size() * 8), 0);
}

}  // namespace

TEST(Svds, RangeScaledByPowersOfTwo) {
  // B: the matrix with its largest entry at the top of the unscaled range [2^458, 2^459),
  // decomposed as given. 2^542 B (entries near 1e301) is decomposed as B, bit for bit, the
  // values multiplied back (unscaled, the squares of the Householder steps overflow);
  // dense, CSR and CSC alike.
  // Two row tiles; one under an emulator, whose fma is software.
#ifdef SVDKIT_TEST_EMULATOR
  const idx rows = 300, cols = 40;
#else
  const idx rows = 4096 + 300, cols = 60;
#endif
  const SparseCase base = sparse_case(rows, cols);
  const SparseCase b = scaled(base, 458 - std::ilogb(largest(base.dense)));
  ASSERT_EQ(std::ilogb(largest(b.dense)), 458);
  svdkit::svds_options o;
  o.n_power_iter = 1;
  o.tol = 1e-12;  // not met: the estimate is formed after each of the iterations
  const idx k = 5;
  const auto ref = svdkit::svds(b.dense, k, o);
  const auto same_sparse = [&](const SparseCase& a, const svdkit::svds_result& r) {
    if (FLT_EVAL_METHOD != 0) return;
    for (auto layout : {svdkit::sparse_layout::csr, svdkit::sparse_layout::csc}) {
      EXPECT_TRUE(same_bits(r, sparse_run<std::int32_t>(a, layout, k, o)));
      EXPECT_TRUE(same_bits(r, sparse_run<std::int64_t>(a, layout, k, o)));
    }
  };
  {
    const SparseCase a = scaled(b, 542);
    svdkit::svds_result r;
    ASSERT_TRUE(svdkit::svds(a.dense, k, r, o));
    expect_scaled_copy(r, ref, 542);
    same_sparse(a, r);
  }
  // Largest entries near 1e-301 and near 2^-1060 (subnormal; many entries rounded or
  // flushed on the way down): multiplied by 2^1023 as they are loaded, exactly, so the
  // result is that of the lifted copy, scaled back, and its values those of B to the
  // precision the small entries kept.
  for (const int shift : {-1458, -1518}) {
    SCOPED_TRACE(shift);
    const SparseCase t = scaled(b, shift);
    const auto lifted = svdkit::svds(scaled(t, 1023).dense, k, o);
    svdkit::svds_result r;
    ASSERT_TRUE(svdkit::svds(t.dense, k, r, o));
    expect_scaled_copy(r, lifted, -1023);
    for (std::size_t i = 0; i < static_cast<std::size_t>(k); ++i)
      EXPECT_NEAR(std::ldexp(r.s[i], -shift) / ref.s[i], 1.0, shift == -1458 ? 1e-12 : 1e-3) << i;
    same_sparse(t, r);
  }
  // Largest entries near DBL_MAX: finite values (s_1 < DBL_MAX here), orthonormal factors.
  const SparseCase h = scaled(b, 1023 - 458);
  svdkit::svds_result big;
  ASSERT_TRUE(svdkit::svds(h.dense, k, big, o));
  for (std::size_t i = 0; i < big.s.size(); ++i) EXPECT_EQ(big.s[i], std::ldexp(ref.s[i], 1023 - 458));
  EXPECT_LE(orthonormality(big.u), 30 * static_cast<double>(rows) * DBL_EPSILON);
}

TEST(Svds, ProgressAndCancellation) {
  const matrix a = with_spectrum(300, 80, geometric(40, 0.8), 3);
  svdkit::svds_options o;
  o.n_power_iter = 3;
  std::vector<double> seen;
  o.decomposition.progress = [&](const svdkit::progress_report& r) {
    EXPECT_EQ(r.stage, svdkit::stage::power_iteration);
    EXPECT_EQ(r.fraction, r.stage_fraction);
    seen.push_back(r.stage_fraction);
    return true;
  };
  const auto full = svdkit::svds(a, 5, o);
  // Reports at 0, after each of the 2 + 2q products (with their QRs) and at the end.
  ASSERT_EQ(seen.size(), 1u + (2u + 2u * 3u) + 1u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
  // The callback does not change the bits.
  svdkit::svds_options plain = o;
  plain.decomposition.progress = nullptr;
  EXPECT_TRUE(same_bits(full, svdkit::svds(a, 5, plain)));
  // With a tolerance: fractions stay in [0, 1] and end at 1.
  seen.clear();
  o.tol = 1e-3;
  (void)svdkit::svds(a, 5, o);
  EXPECT_EQ(seen.back(), 1.0);
  for (double f : seen) EXPECT_TRUE(f >= 0.0 && f <= 1.0);
  // Stopping at the n-th report: cancelled, at once, the result untouched.
  for (int stop_at : {1, 3, 9}) {
    int calls = 0;
    o.decomposition.progress = [&](const svdkit::progress_report&) { return ++calls < stop_at; };
    svdkit::svds_result out;
    out.s = {42.0};
    const svdkit::status st = svdkit::svds(a, 5, out, o);
    EXPECT_EQ(st.code, svdkit::errc::cancelled) << stop_at;
    EXPECT_EQ(calls, stop_at);
    EXPECT_EQ(out.s, std::vector<double>{42.0});
  }
  // A callback that throws ends the call with invalid_argument.
  o.decomposition.progress = [](const svdkit::progress_report&) -> bool { throw 1; };
  svdkit::svds_result out;
  EXPECT_EQ(svdkit::svds(a, 5, out, o).code, svdkit::errc::invalid_argument);
}
