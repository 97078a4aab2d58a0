// The matrix product against its contract: every path, thread count, update form and
// layout gives the bits of the contract's loop (gemm_reference), on shapes that cross
// every blocking boundary and leave edge tiles; the chain is a chain of fused
// multiply-adds; and pinned bits, the same on every target.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "kernel_test_support.hpp"

namespace {

namespace kn = svdkit::kernels;
using kn::update;

struct Shape {
  std::ptrdiff_t m, n, k;
};

#if defined(SVDKIT_KERNELS_TEST_LIGHT)
// Emulated and sanitized builds: the blocking boundaries with fewer large cases.
const Shape kShapes[] = {{0, 0, 0}, {0, 5, 3},  {5, 0, 3},   {4, 3, 0},    {1, 1, 1},   {1, 1, 300},
                         {7, 5, 3}, {8, 24, 9}, {9, 25, 17}, {13, 7, 257}, {97, 30, 40}, {20, 241, 30}};
#else
const Shape kShapes[] = {{0, 0, 0},    {0, 5, 3},     {5, 0, 3},     {4, 3, 0},      {1, 1, 1},
                         {1, 1, 300},  {7, 5, 3},     {8, 24, 9},    {9, 25, 17},    {16, 48, 256},
                         {13, 7, 257}, {97, 30, 40},  {20, 241, 30}, {193, 250, 70}, {50, 60, 600},
                         {1, 500, 33}, {300, 1, 33}};
#endif

const update kUpdates[] = {update::assign, update::add, update::subtract};
const char* name(update u) { return u == update::assign ? "assign" : (u == update::add ? "add" : "subtract"); }

// Layouts of (A, B, C): all row-major; transposed operands (column-major); padding and
// reversed axes (negative strides).
struct Layouts {
  kt::Layout a, b, c;
};
const Layouts kLayouts[] = {
    {kt::Layout::row_major, kt::Layout::row_major, kt::Layout::row_major},
    {kt::Layout::column_major, kt::Layout::column_major, kt::Layout::column_major},
    {kt::Layout::column_major, kt::Layout::row_major, kt::Layout::padded},
    {kt::Layout::reversed_rows, kt::Layout::reversed_cols, kt::Layout::reversed_rows},
    {kt::Layout::padded, kt::Layout::reversed_rows, kt::Layout::reversed_cols},
};

// C (starting from c0) with the given path and threads; the workspace is sized for them.
void run(update u, kt::const_matrix_view a, kt::const_matrix_view b, kt::matrix_view c, kn::isa path,
         int threads) {
  kn::thread_executor pool(threads);
  kn::run_options o{path, pool.get()};
  kt::Workspace ws(kn::gemm_workspace_size(c.rows(), c.cols(), a.cols(), o.exec.workers));
  kn::gemm(u, a, b, c, ws.data(), ws.size(), o);
}

TEST(Gemm, EveryPathThreadCountAndLayoutGivesTheContractsBits) {
  kt::Gen g(1);
  int checked = 0;
  for (const Shape& s : kShapes)
    for (const Layouts& l : kLayouts) {
      kt::Stored a = kt::store(s.m, s.k, l.a), b = kt::store(s.k, s.n, l.b), c0 = kt::store(s.m, s.n, l.c);
      kt::fill(a.view, g, 20);
      kt::fill(b.view, g, 20);
      kt::fill(c0.view, g, 20);
      for (update u : kUpdates) {
        kt::Stored want = kt::store(s.m, s.n, kt::Layout::row_major);
        for (std::ptrdiff_t i = 0; i < s.m; ++i)
          for (std::ptrdiff_t j = 0; j < s.n; ++j) want.view(i, j) = c0.view(i, j);
        kn::gemm_reference<double>(u, a.view, b.view, want.view);
        for (kn::isa path : kt::paths())
          for (int threads = 1; threads <= 4; ++threads) {
            kt::Stored c = c0;
            c.view = kt::matrix_view(c.buffer.data() + (c0.view.data_handle() - c0.buffer.data()),
                                     {s.m, s.n}, {c0.view.stride(0), c0.view.stride(1)});
            run(u, a.view, b.view, c.view, path, threads);
            const std::string diff = kt::first_difference(c.view, want.view);
            ASSERT_EQ(diff, "") << s.m << " x " << s.n << " x " << s.k << ", " << name(u) << ", " << kt::name(path)
                                << ", " << threads << " threads, A " << kt::name(l.a) << ", B " << kt::name(l.b)
                                << ", C " << kt::name(l.c);
            // Nothing outside C's view is written (the buffer's padding keeps its fill).
            std::size_t outside = 0;
            for (std::size_t x = 0; x < c.buffer.size(); ++x)
              if (!kt::same_bits(c.buffer[x], c0.buffer[x])) ++outside;
            std::size_t inside = 0;
            for (std::ptrdiff_t i = 0; i < s.m; ++i)
              for (std::ptrdiff_t j = 0; j < s.n; ++j) inside += !kt::same_bits(c.view(i, j), c0.view(i, j));
            ASSERT_EQ(outside, inside) << "written outside C";
            ++checked;
          }
      }
    }
  EXPECT_GT(checked, 0);
}

// A zero stride (a broadcast row of A and column of B) is a valid input.
TEST(Gemm, BroadcastInputs) {
  kt::Gen g(2);
  std::vector<double> row(40), col(40);
  for (double& x : row) x = g.unit();
  for (double& x : col) x = g.unit();
  const kt::const_matrix_view a = svdkit::strided<const double>(row.data(), 30, 40, 0, 1);
  const kt::const_matrix_view b = svdkit::strided<const double>(col.data(), 40, 27, 1, 0);
  kt::Stored want = kt::store(30, 27, kt::Layout::row_major);
  kn::gemm_reference<double>(update::assign, a, b, want.view);
  for (kn::isa path : kt::paths()) {
    kt::Stored c = kt::store(30, 27, kt::Layout::row_major);
    run(update::assign, a, b, c.view, path, 2);
    EXPECT_EQ(kt::first_difference(c.view, want.view), "") << kt::name(path);
  }
}

// The chain is fused: fma(a, a, -1) with a = 1 + 2^-30 is 2^-29 + 2^-60 exactly, where a
// separately rounded product gives 2^-29. And the order is ascending k: with c0 = 0,
// a = (1, 2^-60, -1) . b = (1, 1, 1) the chain gives (1 + 2^-60) - 1 = 0, whereas summing
// from the end would give 2^-60. Negation for subtract is exact (-0 stays distinct).
TEST(Gemm, ChainIsFusedAndAscending) {
  const double a = 1.0 + 0x1p-30;
  for (kn::isa path : kt::paths()) {
    for (int threads : {1, 3}) {
      std::vector<double> av{a}, bv{a}, cv{-1.0};
      run(update::add, svdkit::row_major<const double>(av.data(), 1, 1),
          svdkit::row_major<const double>(bv.data(), 1, 1), svdkit::row_major(cv.data(), 1, 1), path, threads);
      EXPECT_EQ(cv[0], 0x1p-29 + 0x1p-60) << kt::name(path);
      cv = {1.0};
      run(update::subtract, svdkit::row_major<const double>(av.data(), 1, 1),
          svdkit::row_major<const double>(bv.data(), 1, 1), svdkit::row_major(cv.data(), 1, 1), path, threads);
      EXPECT_EQ(cv[0], -(0x1p-29 + 0x1p-60)) << kt::name(path);
      // 40 x 30 copies of the ordered sum.
      std::vector<double> a3(40 * 3), b3(3 * 30, 1.0), c3(40 * 30, 7.0);
      for (int i = 0; i < 40; ++i) a3[static_cast<std::size_t>(i * 3)] = 1.0, a3[static_cast<std::size_t>(i * 3 + 1)] = 0x1p-60,
                                   a3[static_cast<std::size_t>(i * 3 + 2)] = -1.0;
      run(update::assign, svdkit::row_major<const double>(a3.data(), 40, 3),
          svdkit::row_major<const double>(b3.data(), 3, 30), svdkit::row_major(c3.data(), 40, 30), path, threads);
      for (double x : c3) ASSERT_TRUE(x == 0.0 && !std::signbit(x)) << kt::name(path) << ": " << x;
    }
  }
}

TEST(Gemm, RejectsMismatchedExtentsAndSmallWorkspace) {
  std::vector<double> a(12), b(12), c(9);
  const auto av = svdkit::row_major<const double>(a.data(), 3, 4);
  const auto bv = svdkit::row_major<const double>(b.data(), 4, 3);
  kt::Workspace ws(kn::gemm_workspace_size(3, 3, 4, 1));
  EXPECT_THROW(kn::gemm(update::assign, av, av, svdkit::row_major(c.data(), 3, 3), ws.data(), ws.size()),
               std::invalid_argument);
  EXPECT_THROW(kn::gemm(update::assign, av, bv, svdkit::row_major(c.data(), 3, 3), ws.data(), ws.size() - 1),
               std::invalid_argument);
  EXPECT_NO_THROW(kn::gemm(update::assign, av, bv, svdkit::row_major(c.data(), 3, 3), ws.data(), ws.size()));
}

// Pinned bits: products of fixed inputs (integer-generated, spread over 2^+-30) on every
// path and thread count. The literal was computed once; it must hold on every target (the
// cross-compiled runs prove that), and a change to the contract must fail here. It holds
// under x87 extended precision too, unlike the QR's: a product is fma chains and exact
// negations only, and every fma's result is a double whatever the evaluation method.
TEST(Gemm, PinnedBits) {
  constexpr std::uint64_t kExpected = 0xbd3725733a243d72ull;
  kt::Gen g(2026);
  kt::Stored a = kt::store(70, 300, kt::Layout::row_major), b = kt::store(300, 50, kt::Layout::column_major);
  kt::Stored c0 = kt::store(70, 50, kt::Layout::row_major);
  kt::fill(a.view, g, 30);
  kt::fill(b.view, g, 30);
  kt::fill(c0.view, g, 30);
  for (kn::isa path : kt::paths())
    for (int threads : {1, 2, 4}) {
      kt::Hash h;
      for (update u : kUpdates) {
        kt::Stored c = c0;
        c.view = svdkit::row_major(c.buffer.data(), 70, 50);
        run(u, a.view, b.view, c.view, path, threads);
        h.add(c.view);
      }
      // Through transposed views: B^T A^T = (A B)^T.
      kt::Stored ct = kt::store(50, 70, kt::Layout::row_major);
      run(update::assign, kn::transposed(kt::const_matrix_view(b.view)), kn::transposed(kt::const_matrix_view(a.view)),
          ct.view, path, threads);
      h.add(ct.view);
      EXPECT_EQ(h.value(), kExpected) << kt::name(path) << ", " << threads << " threads: 0x" << std::hex << h.value();
    }
}

}  // namespace
