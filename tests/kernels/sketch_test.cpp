// The randomized SVD's kernels: sparse products bit for bit equal to the dense definition
// (skipped zeros, tiles, sign of zero), the tile-tree QR, the generator.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel_test_support.hpp"
#include "sketch.hpp"

namespace {

using namespace svdkit::kernels;
using svdkit::const_matrix_view;
using svdkit::matrix_view;
using idx = std::ptrdiff_t;

constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Values that make chains end in signed zeros: products of the smallest subnormal with
// |x| < 1/2 round to +-0, and exact zeros of either sign.
double tricky(kt::Gen& g) {
  switch (g.next() % 6) {
    case 0: return kTiny;
    case 1: return -kTiny;
    case 2: return 0.0;
    case 3: return -0.0;
    default: return g.unit() * 0.49;
  }
}

struct Sparse {
  idx m, n;
  std::vector<double> dense;  // row-major, unstored entries +0
  std::vector<std::int64_t> csr_ptr, csr_idx, csc_ptr, csc_idx;
  std::vector<double> csr_val, csc_val;
};

// A random pattern (some rows and columns empty) with tricky values, stored zeros included.
Sparse make_sparse(idx m, idx n, double density, kt::Gen& g) {
  Sparse s{m, n, std::vector<double>(static_cast<std::size_t>(m * n), 0.0), {0}, {}, {0}, {}, {}, {}};
  std::vector<char> stored(static_cast<std::size_t>(m * n), 0);
  for (idx i = 0; i < m; ++i) {
    if (i % 7 == 3) continue;  // empty rows
    for (idx j = 0; j < n; ++j)
      if (j % 5 != 2 && static_cast<double>(g.next() % 10000) < density * 10000) {
        stored[static_cast<std::size_t>(i * n + j)] = 1;
        s.dense[static_cast<std::size_t>(i * n + j)] = g.next() % 3 == 0 ? tricky(g) : g.unit();
      }
  }
  for (idx i = 0; i < m; ++i) {
    for (idx j = 0; j < n; ++j)
      if (stored[static_cast<std::size_t>(i * n + j)]) {
        s.csr_idx.push_back(j);
        s.csr_val.push_back(s.dense[static_cast<std::size_t>(i * n + j)]);
      }
    s.csr_ptr.push_back(static_cast<std::int64_t>(s.csr_idx.size()));
  }
  for (idx j = 0; j < n; ++j) {
    for (idx i = 0; i < m; ++i)
      if (stored[static_cast<std::size_t>(i * n + j)]) {
        s.csc_idx.push_back(i);
        s.csc_val.push_back(s.dense[static_cast<std::size_t>(i * n + j)]);
      }
    s.csc_ptr.push_back(static_cast<std::int64_t>(s.csc_idx.size()));
  }
  return s;
}

template <class I>
struct Narrowed {
  std::vector<I> ptr, ind;
  compressed_view<I> view(idx outer, idx inner, const std::vector<double>& val) const {
    return {outer, inner, ptr.data(), ind.data(), val.data()};
  }
};
template <class I>
Narrowed<I> narrow(const std::vector<std::int64_t>& p, const std::vector<std::int64_t>& i) {
  return {std::vector<I>(p.begin(), p.end()), std::vector<I>(i.begin(), i.end())};
}

std::vector<double> tricky_matrix(idx r, idx c, kt::Gen& g) {
  std::vector<double> x(static_cast<std::size_t>(r * c));
  for (double& v : x) v = tricky(g);
  return x;
}

// The contract written out: Z = A^T Y, chains over the rows of each tile from +0, the
// partials folded in tile order.
std::vector<double> tiled_reference(const Sparse& s, const std::vector<double>& y, idx l) {
  std::vector<double> z(static_cast<std::size_t>(s.n * l), 0.0);
  for (idx t = 0; t < sketch_tiles(s.m); ++t)
    for (idx j = 0; j < s.n; ++j)
      for (idx c = 0; c < l; ++c) {
        double p = 0.0;
        for (idx i = t * sketch_row_tile; i < std::min(s.m, (t + 1) * sketch_row_tile); ++i)
          p = std::fma(s.dense[static_cast<std::size_t>(i * s.n + j)], y[static_cast<std::size_t>(i * l + c)], p);
        double& out = z[static_cast<std::size_t>(j * l + c)];
        out = t == 0 ? p : out + p;
      }
  return z;
}

std::string differ(const std::vector<double>& x, const std::vector<double>& y) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!kt::same_bits(x[i], y[i]))
      return "entry " + std::to_string(i) + ": " + std::to_string(x[i]) + (std::signbit(x[i]) ? " (neg)" : "") +
             " vs " + std::to_string(y[i]) + (std::signbit(y[i]) ? " (neg)" : "");
  return "";
}

template <class I>
void check_sparse_products(const Sparse& s, idx l, const run_options& ro, const char* label,
                           const std::vector<double>* x_given = nullptr, const std::vector<double>* y_given = nullptr) {
  kt::Gen g(99);
  const std::vector<double> x = x_given ? *x_given : tricky_matrix(s.n, l, g);
  const std::vector<double> y = y_given ? *y_given : tricky_matrix(s.m, l, g);
  // Y = A X: dense chain over all columns.
  std::vector<double> ax(static_cast<std::size_t>(s.m * l));
  gemm_reference<double>(update::assign, const_matrix_view(s.dense.data(), s.m, s.n), const_matrix_view(x.data(), s.n, l),
                         matrix_view(ax.data(), s.m, l));
  const std::vector<double> aty = tiled_reference(s, y, l);
  const auto csr = narrow<I>(s.csr_ptr, s.csr_idx);
  const auto csc = narrow<I>(s.csc_ptr, s.csc_idx);
  const auto vr = csr.view(s.m, s.n, s.csr_val), vc = csc.view(s.n, s.m, s.csc_val);
  std::vector<double> out(static_cast<std::size_t>(s.m * l), 7.0);
  sparse_gather(vr, const_matrix_view(x.data(), s.n, l), matrix_view(out.data(), s.m, l), 0, ro);
  EXPECT_EQ(differ(out, ax), "") << label << ": CSR A X";
  kt::Workspace ws(std::max(sparse_scatter_workspace_size(vc, l, 0, ro.exec.workers),
                            sparse_scatter_workspace_size(vr, l, sketch_row_tile, ro.exec.workers)));
  std::fill(out.begin(), out.end(), 7.0);
  sparse_scatter(vc, const_matrix_view(x.data(), s.n, l), matrix_view(out.data(), s.m, l), 0, ws.data(), ws.size(), ro);
  EXPECT_EQ(differ(out, ax), "") << label << ": CSC A X";
  std::vector<double> zt(static_cast<std::size_t>(s.n * l), 7.0);
  sparse_scatter(vr, const_matrix_view(y.data(), s.m, l), matrix_view(zt.data(), s.n, l), sketch_row_tile, ws.data(),
                 ws.size(), ro);
  EXPECT_EQ(differ(zt, aty), "") << label << ": CSR A^T Y";
  std::fill(zt.begin(), zt.end(), 7.0);
  sparse_gather(vc, const_matrix_view(y.data(), s.m, l), matrix_view(zt.data(), s.n, l), sketch_row_tile, ro);
  EXPECT_EQ(differ(zt, aty), "") << label << ": CSC A^T Y";
  // The dense tiled product against the same definition.
  kt::Workspace dw(dense_tiled_tmul_workspace_size(s.n, l, ro.exec.workers));
  std::fill(zt.begin(), zt.end(), 7.0);
  dense_tiled_tmul(const_matrix_view(s.dense.data(), s.m, s.n), const_matrix_view(y.data(), s.m, l),
                   matrix_view(zt.data(), s.n, l), true, dw.data(), dw.size(), ro);
  EXPECT_EQ(differ(zt, aty), "") << label << ": dense A^T Y";
}

TEST(Sketch, SparseProductsFollowTheDenseDefinition) {
  if (FLT_EVAL_METHOD != 0)
    GTEST_SKIP() << "x87 extended precision: the folds' additions round where the compiler spills them";
  struct Case {
    idx m, n, l;
    double density;
  };
  // One tile and three (the last short); l past the column groups (16) and chunks (64).
  const Case cases[] = {{60, 23, 5, 0.3}, {9000, 31, 4, 0.2}, {4096 * 2 + 1, 9, 70, 0.1}, {40, 1, 3, 1.0}};
  for (const Case& c : cases) {
    kt::Gen g(static_cast<std::uint64_t>(c.m * 31 + c.n));
    const Sparse s = make_sparse(c.m, c.n, c.density, g);
    for (isa p : kt::paths()) {
      svdkit::kernels::thread_executor threads(3);
      for (int t : {1, 3}) {
        run_options ro;
        ro.path = p;
        if (t > 1) ro.exec = threads.get();
        const std::string label = std::to_string(c.m) + "x" + std::to_string(c.n) + " l=" + std::to_string(c.l) + " " +
                                  kt::name(p) + " threads " + std::to_string(t);
        check_sparse_products<std::int32_t>(s, c.l, ro, (label + " int32").c_str());
        check_sparse_products<std::int64_t>(s, c.l, ro, (label + " int64").c_str());
      }
    }
  }
}

// -0 partials around tiles the matrix leaves empty: -0 + (+0) is +0, so a partial of -0
// folded after an untouched tile, or left before one, must become +0.
TEST(Sketch, SignedZeroAcrossUntouchedTiles) {
  if (FLT_EVAL_METHOD != 0)
    GTEST_SKIP() << "x87 extended precision: the folds' additions round where the compiler spills them";
  const idx m = 3 * sketch_row_tile + 5, n = 4, l = 2;
  Sparse s{m, n, std::vector<double>(static_cast<std::size_t>(m * n), 0.0), {0}, {}, {0}, {}, {}, {}};
  const std::pair<idx, idx> at[] = {{0, 0}, {0, 1}, {2 * sketch_row_tile, 0}, {2 * sketch_row_tile, 2},
                                    {sketch_row_tile + 3, 3}, {m - 1, 0}};
  for (auto [i, j] : at) s.dense[static_cast<std::size_t>(i * n + j)] = kTiny;
  for (idx i = 0; i < m; ++i) {
    for (idx j = 0; j < n; ++j)
      if (s.dense[static_cast<std::size_t>(i * n + j)] != 0.0) s.csr_idx.push_back(j), s.csr_val.push_back(kTiny);
    s.csr_ptr.push_back(static_cast<std::int64_t>(s.csr_idx.size()));
  }
  for (idx j = 0; j < n; ++j) {
    for (idx i = 0; i < m; ++i)
      if (s.dense[static_cast<std::size_t>(i * n + j)] != 0.0) s.csc_idx.push_back(i), s.csc_val.push_back(kTiny);
    s.csc_ptr.push_back(static_cast<std::int64_t>(s.csc_idx.size()));
  }
  // Column 0 of Y negative everywhere (products round to -0 and skipped terms keep -0);
  // column 1 negative but for one row in each tile.
  std::vector<double> y(static_cast<std::size_t>(m * l), -0.3), x(static_cast<std::size_t>(n * l), -0.3);
  for (idx t = 0; t < 4; ++t) y[static_cast<std::size_t>(std::min(m - 1, t * sketch_row_tile + 7) * l + 1)] = 0.25;
  for (isa p : kt::paths()) {
    run_options ro;
    ro.path = p;
    check_sparse_products<std::int32_t>(s, l, ro, kt::name(p), &x, &y);
  }
  // The case the rules are for: the fold's result keeps the sign the dense chains give.
  const std::vector<double> z = tiled_reference(s, y, l);
  EXPECT_TRUE(std::signbit(z[0]) == false && z[0] == 0.0) << z[0] << " " << std::signbit(z[0]);  // column 0: -0, an untouched tile, -0
}

TEST(Sketch, SparseCheckFindsEveryFault) {
  const std::vector<std::int32_t> good_ptr{0, 2, 2, 3}, good_idx{0, 3, 1};
  const std::vector<double> val{1, 2, 3};
  idx where = 0;
  EXPECT_EQ(sparse_check(compressed_view<std::int32_t>{3, 4, good_ptr.data(), good_idx.data(), val.data()}, &where),
            nullptr);
  struct Bad {
    std::vector<std::int32_t> ptr, ind;
    idx where;
  };
  const Bad bad[] = {{{1, 2, 2, 3}, {0, 3, 1}, -1},   // does not start at 0
                     {{0, 2, 1, 3}, {0, 3, 1}, 1},    // decreasing
                     {{0, 2, 2, 3}, {0, 4, 1}, 0},    // out of range
                     {{0, 2, 2, 3}, {0, -1, 1}, 0},   // negative
                     {{0, 2, 2, 3}, {3, 0, 1}, 0},    // unsorted
                     {{0, 2, 2, 3}, {3, 3, 1}, 0}};   // duplicate
  for (const Bad& b : bad) {
    EXPECT_NE(sparse_check(compressed_view<std::int32_t>{3, 4, b.ptr.data(), b.ind.data(), val.data()}, &where), nullptr);
    EXPECT_EQ(where, b.where);
  }
}

TEST(Sketch, TileTreeQr) {
  for (idx m : {idx{12}, idx{300}, idx{4096 * 2 + 17}}) {
    const idx l = 12;
    kt::Gen g(static_cast<std::uint64_t>(m));
    std::vector<double> y0(static_cast<std::size_t>(m * l));
    for (double& v : y0) v = g.unit();
    // A column in the span of the others: the factors stay orthonormal.
    for (idx i = 0; i < m; ++i) y0[static_cast<std::size_t>(i * l + 5)] = y0[static_cast<std::size_t>(i * l)];
    std::vector<std::vector<double>> qs;
    svdkit::kernels::thread_executor threads(4);
    for (isa p : kt::paths())
      for (int t : {1, 4}) {
        run_options ro;
        ro.path = p;
        if (t > 1) ro.exec = threads.get();
        std::vector<double> y = y0, q(y0.size()), r(static_cast<std::size_t>(l * l));
        kt::Workspace ws(tsqr_workspace_size(m, l, ro.exec.workers));
        tsqr(matrix_view(y.data(), m, l), matrix_view(q.data(), m, l), matrix_view(r.data(), l, l), ws.data(),
             ws.size(), ro);
        double orth = 0, recon = 0;
        for (idx a = 0; a < l; ++a) {
          EXPECT_GE(r[static_cast<std::size_t>(a * l + a)], 0.0);
          for (idx b = 0; b < a; ++b) EXPECT_EQ(r[static_cast<std::size_t>(a * l + b)], 0.0);
          for (idx b = 0; b < l; ++b) {
            long double d = 0;
            for (idx i = 0; i < m; ++i)
              d += static_cast<long double>(q[static_cast<std::size_t>(i * l + a)]) * q[static_cast<std::size_t>(i * l + b)];
            orth = std::max(orth, std::fabs(static_cast<double>(d) - (a == b ? 1.0 : 0.0)));
          }
        }
        for (idx i = 0; i < m; ++i)
          for (idx b = 0; b < l; ++b) {
            long double d = 0;
            for (idx a = 0; a < l; ++a)
              d += static_cast<long double>(q[static_cast<std::size_t>(i * l + a)]) * r[static_cast<std::size_t>(a * l + b)];
            recon = std::max(recon, std::fabs(static_cast<double>(d) - y0[static_cast<std::size_t>(i * l + b)]));
          }
        EXPECT_LE(orth, 30.0 * static_cast<double>(m) * DBL_EPSILON) << m;
        EXPECT_LE(recon, 30.0 * static_cast<double>(m) * DBL_EPSILON) << m;
        qs.push_back(q);
      }
    for (const auto& q : qs) EXPECT_EQ(differ(q, qs[0]), "") << m << ": bits depend on the path or threads";
  }
}

TEST(Sketch, GeneratorIsSymmetricOddAndPinned) {
  kt::Hash h;
  double sum = 0;
  for (std::uint64_t i = 0; i < 200; ++i)
    for (std::uint64_t j = 0; j < 50; ++j) {
      const double v = sketch_entry(7, 0, i, j);
      ASSERT_LT(std::fabs(v), 1.0);
      const double scaled = std::ldexp(v, 53);
      ASSERT_EQ(std::fmod(std::fabs(scaled), 2.0), 1.0) << "not an odd multiple of 2^-53";
      sum += v;
      h.add(v);
    }
  EXPECT_LT(std::fabs(sum / 10000.0), 0.03);
  EXPECT_NE(sketch_entry(0, 0, 1, 2), sketch_entry(0, 0, 2, 1));
  EXPECT_NE(sketch_entry(0, 0, 1, 2), sketch_entry(0, 1, 1, 2));
  EXPECT_NE(sketch_entry(0, 0, 1, 2), sketch_entry(1, 0, 1, 2));
  EXPECT_EQ(h.value(), 0x6698fa680a35dc52ull) << std::hex << h.value();
}

}  // namespace
