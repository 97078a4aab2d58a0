// Results of the core to the last bit: the pinned bits of a few small decompositions and
// solves, the tie-break of the shift and the pass limit. Measures within a few rounding
// errors would not notice a regrouped sum, a changed tie-break or a changed limit.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cnv.h"
#include "pass_limit_fixtures.h"
#include "svdcmp.h"
#include "svdcmp_stages.h"

using namespace svdkit::core;

namespace {

// Intermediate results rounded to double at every operation (SSE2, not x87).
constexpr bool kStrictDouble = FLT_EVAL_METHOD == 0;

// Equal bits, so the sign of a zero counts too.
void expect_bits(const std::vector<double>& got, const std::vector<double>& want,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << what << "[" << i << "] = " << std::hexfloat << got[i] << ", pinned " << want[i];
}

// Decomposition and solve through the flat front end with ld = n.
struct FlatRun {
  std::vector<double> u, w, v, x;
};
FlatRun flat_run(int m, int n, std::vector<double> a, std::vector<double> b) {
  const auto rows = static_cast<std::size_t>(m > n ? m : n), cols = static_cast<std::size_t>(n);
  FlatRun r{std::vector<double>(rows * cols), std::vector<double>(cols),
            std::vector<double>(cols * cols), std::vector<double>(cols)};
  svdcmp_cnv(n, a.data(), r.u.data(), m, n, r.w.data(), r.v.data());
  svbksb_cnv(n, r.u.data(), r.w.data(), r.v.data(), m, n, b.data(), r.x.data());
  return r;
}

// detail::decompose on a copy of the 2 x 2 matrix a with the given pass limit.
bool converges(std::vector<double> a, int max_passes, std::vector<double>* w_out = nullptr) {
  std::vector<double> v(4), w(2), superdiag(2);
  dmatrix u = convert_matrix(a.data(), 1, 2, 1, 2);
  dmatrix vh = convert_matrix(v.data(), 1, 2, 1, 2);
  const bool ok =
      detail::decompose(u, 2, 2, shift1(w.data()), vh, shift1(superdiag.data()), max_passes);
  free_convert_matrix(u, 1, 2, 1, 2);
  free_convert_matrix(vh, 1, 2, 1, 2);
  if (w_out != nullptr) *w_out = w;
  return ok;
}

}  // namespace

// Pinned once from this build (x86-64, SSE2, -ffp-contract=off) and never edited by hand.
// Every operation of the core, its order and its grouping are fixed, so these bits hold
// on every machine whose doubles are IEEE binary64 rounded at each operation, without
// fused multiply-add. x87 keeps intermediate results wider and gets other last bits.
TEST(PinnedBits, SmallDecompositionsAndSolves) {
  if (!kStrictDouble) GTEST_SKIP() << "intermediate results wider than double";
  struct Case {
    const char* name;
    int m, n;
    std::vector<double> a, b;
    std::vector<double> u, w, v, x;
  };
  const Case cases[] = {
      {"3x3", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 10}, {1, -1, 2},
       {-0x1.acb90ea2329f5p-3, -0x1.edc3e3704176ap-1, 0x1.4b1ce1c9861f6p-3,
        -0x1.01f86e981d6d4p-1, -0x1.215a73ffaf48fp-5, -0x1.b9e4410398387p-1,
        -0x1.ad13da8677504p-1, 0x1.0c6c976629a48p-2, 0x1.e9fe80d438f41p-2},
       {0x1.16999f048dfbcp+4, 0x1.c0152602e5224p-1, 0x1.932ec12f0364bp-3},
       {-0x1.dbd1cf33b9eebp-2, 0x1.aaa48253ea06fp-1, 0x1.32b7dc8a6fb04p-2,
        -0x1.1b85b77b78f34p-1, -0x1.3747750756395p-7, -0x1.aa4dec6ca8665p-1,
        -0x1.61c6dc35a945ap-1, -0x1.1b035b9fb072p-1, 0x1.dd07d6bab2bebp-2},
       {0x1.555555555554dp+1, -0x1.0aaaaaaaaaaa8p+3, 0x1.3fffffffffffap+2}},
      {"4x2", 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, -1, 2, 3},
       {0x1.a5320caab14bp-1, -0x1.384921220b92dp-3, 0x1.af7d00dfca9dep-2,
        -0x1.6651006cbd356p-2, 0x1.495e86a32a5a8p-6, -0x1.183eb8243a50cp-1,
        -0x1.8651300b65529p-2, -0x1.7d54f0121606dp-1},
       {0x1.40efa14ce2b9bp-1, 0x1.c89c6e2a1a861p+3},
       {-0x1.88ccc9477a13cp-1, -0x1.4868996047befp-1, 0x1.4868996047befp-1,
        -0x1.88ccc9477a13cp-1},
       {0x1.0000000000001p+0, -0x1.199999999999ap-1}},
      // Padded with a zero row; w[2] is an exact zero, so the solve drops its component.
      {"2x3", 2, 3, {1, 2, 3, 4, 5, 6}, {1, -1, 0},
       {-0x1.8b96de330a84dp-2, -0x1.d84053d8c2d01p-1, 0x0p+0, -0x1.d84053d8c2dp-1,
        0x1.8b96de330a855p-2, 0x0p+0, 0x0p+0, 0x0p+0, -0x1p+0},
       {0x1.3041cc5389e81p+3, 0x1.8bb591a293fe8p-1, 0x0p+0},
       {-0x1.b6f4845dd87d5p-2, 0x1.9ca74d2a4b739p-1, 0x1.a20bd700c2c4ep-2,
        -0x1.21f2faffe6d43p-1, 0x1.cc5180930be3fp-4, -0x1.a20bd700c2c3fp-1,
        -0x1.686bb3d0e169fp-1, -0x1.2992ed05887c1p-1, 0x1.a20bd700c2c3p-2},
       {-0x1.638e38e38e38bp+0, -0x1.c71c71c71c74cp-3, 0x1.e38e38e38e39ap-1}},
      // A superdiagonal element that is negative and negligible only by its magnitude.
      {"2x4", 2, 4, {0, 2, -1, -1, -1, 2, 2, -1}, {1, -1, 0, 0},
       {0x1.e32eb95a12e3dp-2, -0x1.624a1ffc6e441p-57, -0x1.c36ada5ed82fep-1, 0x0p+0,
        0x1.c36ada5ed82fep-1, -0x1.4aff7f9273e69p-56, 0x1.e32eb95a12e3dp-2, 0x0p+0,
        -0x1.776b7376ebfd2p-56, -0x1p+0, -0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x1p+0},
       {0x1.b40e7cdd1b843p+1, 0x1.aafb1bcf7206ep-54, 0x1.0c535cffc5847p+1, 0x0p+0},
       {-0x1.09049cafa51fp-2, -0x1.e0f0b49683b67p-1, -0x1.ccfcc2cdda739p-3, 0x0p+0,
        0x1.96d9f24fa7f12p-1, -0x1.00806050463f8p-3, -0x1.90601995bf24bp-2, 0x1.c9f25c5bfedd8p-2,
        0x1.8433e3bf476abp-2, -0x1.40a0786457cf1p-2, 0x1.bdd5987fd39fbp-1, -0x1p-55,
        -0x1.96d9f24fa7f13p-2, 0x1.00806050463f8p-4, 0x1.90601995bf24ap-3, 0x1.c9f25c5bfedd9p-1},
       {0x1.783b1826c5414p-4, 0x1.2a2612ad405a1p-3, -0x1.45a83453b7c7fp-1, -0x1.2a2612ad405ap-4}},
      // Sums of three and four terms in both accumulations, whose order is then visible.
      {"5x5", 5, 5, {3, -1, 4, 1, -5, 9, 2, -6, 5, 3, -5, 8, 9, -7, 9, 3, 2, -3, 8, 4, -6, 2, 6, 4, -3},
       {1, 2, -1, 0, 3},
       {-0x1.5c52191a8845bp-5, -0x1.466f55270a504p-2, 0x1.672b0e683353ep-3, 0x1.be94fc7ef007ap-1,
        0x1.4bdb10de5e8a9p-2, -0x1.ff08f3f15f49ep-2, 0x1.0c7ed9e78266p-1, 0x1.2e62df6530b11p-4,
        0x1.7877cd8777691p-2, -0x1.287c89909610cp-1, 0x1.8a4526f6e4602p-1, 0x1.2e45d65eeb017p-1,
        0x1.5b6b528d6bc33p-6, 0x1.ea76e57f2a55dp-3, 0x1.a5abd6bbef49cp-6, -0x1.351d56b9ab3f2p-2,
        0x1.b4de41615a405p-2, 0x1.27bebb57d94f5p-1, -0x1.91da41d9d4214p-3, 0x1.30ef0c700e9eap-1,
        0x1.051af190af15bp-2, -0x1.37f95011ba682p-2, 0x1.9649a5139ee4ep-1, -0x1.72daa3488e9c1p-4,
        -0x1.ced0acf9964d7p-2},
       {0x1.3d9d9ed2eabfbp+4, 0x1.b1ca66023cf91p+3, 0x1.323862f33713bp+3, 0x1.8f591ef9e3613p+2,
        0x1.4a727179f5451p+0},
       {-0x1.1942cd27a8c75p-1, 0x1.280e8ff63388cp-2, -0x1.9fffdbe448cbfp-3, 0x1.803ad14b03362p-1,
        0x1.9dcb04341853fp-4, 0x1.07a7339c7483ep-2, 0x1.de80d9c31e9a1p-2, 0x1.34a2a39ade05cp-2,
        0x1.8ba3063e7413ep-3, -0x1.8855fb2d18f23p-1, 0x1.3a6a3414c5aa1p-1, -0x1.4ecb22abf0e77p-3,
        0x1.742428e3bdb98p-2, 0x1.1ddc57e2ee9d7p-1, 0x1.8fb756aedc84fp-2, -0x1.e0eeda8ea5b7fp-2,
        0x1.b922b8510d253p-6, 0x1.b6430f716259ap-1, -0x1.26af0afe00f5ep-3, 0x1.45abe581eb5a3p-3,
        0x1.7afe010c5df69p-3, 0x1.a34763973756dp-1, -0x1.c9aff4952aefep-5, -0x1.0936f5bf59198p-2,
        0x1.e5abc1b7f19c4p-2},
       {-0x1.6081f1a8643acp-4, 0x1.64bdbb6635bdbp+0, -0x1.f8ea5059dada5p-2, -0x1.1f891d7647b9cp-5,
        -0x1.dd1847315572fp-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlatRun r = flat_run(c.m, c.n, c.a, c.b);
    expect_bits(r.u, c.u, "u");
    expect_bits(r.w, c.w, "w");
    expect_bits(r.v, c.v, "v");
    expect_bits(r.x, c.x, "x");
  }
}

// Zeros keep the sign that every step's arithmetic gives them, exactly, on every machine
// (each operation here is exact). In U a -0 of the input stays -0 where it is only
// scaled, and a quotient of -0 by a negative delta is +0.
TEST(SignedZeros, ReachUWithTheirArithmeticSigns) {
  {
    // 3 x 2 through svdcmp: U(3, 2) = +0.
    std::vector<double> u = {1, 0, 0, -0.0, 0, -0.0}, v(4), w(2);
    dmatrix uh = convert_matrix(u.data(), 1, 3, 1, 2);
    dmatrix vh = convert_matrix(v.data(), 1, 2, 1, 2);
    svdcmp(uh, 3, 2, shift1(w.data()), vh);
    free_convert_matrix(uh, 1, 3, 1, 2);
    free_convert_matrix(vh, 1, 2, 1, 2);
    expect_bits(u, {-1, 0, -0.0, 1, -0.0, 0}, "u of 3x2");
    expect_bits(w, {1, 0}, "w of 3x2");
  }
  {
    // 2 x 1 (1, -0) through the flat front end: U = (-1, +0).
    const FlatRun r = flat_run(2, 1, {1, -0.0}, {1, 1});
    expect_bits(r.u, {-1, 0}, "u of 2x1");
    expect_bits(r.v, {-1}, "v of 2x1");
  }
}

// The shift's t1 = ((y - z)(y + z) + (e - h)(e + h)) / (2 h y) is exactly zero when
// y^2 - z^2 = h^2 - e^2; the sign then comes from t1 >= 0, which takes both +0 and -0 as
// non-negative. Each choice of sign gives one of the two eigenvalues of the trailing
// block of B^T B as the shift, so the tie decides which value finishes at the bottom.
TEST(ShiftTie, DecidesTheUnsortedOrder) {
  const double big = std::sqrt(45.0), small = std::sqrt(5.0);
  const auto near = [](double got, double want) {
    return std::fabs(got - want) <= 8 * DBL_EPSILON * want;
  };
  {
    // The bidiagonal [[5, 4], [0, 3]] itself: t1 = (16 - 16) / 40 = +0.
    std::vector<double> u = {1, 0, 0, 1}, v = u, w = {5, 3}, superdiag = {0, 4};
    dmatrix uh = convert_matrix(u.data(), 1, 2, 1, 2);
    dmatrix vh = convert_matrix(v.data(), 1, 2, 1, 2);
    EXPECT_TRUE(detail::diagonalise(uh, 2, 2, shift1(w.data()), vh, shift1(superdiag.data()),
                                    7.0, 30));
    free_convert_matrix(uh, 1, 2, 1, 2);
    free_convert_matrix(vh, 1, 2, 1, 2);
    EXPECT_TRUE(near(w[0], big) && near(w[1], small)) << w[0] << ", " << w[1];
  }
  {
    // The matrix [[5, 4], [0, 3]] reduces exactly to the bidiagonal [[-5, 4], [0, 3]],
    // whose t1 = (16 - 16) / -40 = -0: the same tie with the other zero.
    const std::vector<double> a = {5, 4, 0, 3};
    std::vector<double> u = a, bw(2), bs(2);
    dmatrix uh = convert_matrix(u.data(), 1, 2, 1, 2);
    EXPECT_EQ(detail::bidiagonalise(uh, 2, 2, shift1(bw.data()), shift1(bs.data())), 7.0);
    EXPECT_EQ(bw, (std::vector<double>{-5, 3}));
    EXPECT_EQ(bs, (std::vector<double>{0, 4}));

    std::vector<double> v(4), w(2);
    u = a;
    dmatrix vh = convert_matrix(v.data(), 1, 2, 1, 2);
    svdcmp(uh, 2, 2, shift1(w.data()), vh);
    free_convert_matrix(uh, 1, 2, 1, 2);
    free_convert_matrix(vh, 1, 2, 1, 2);
    EXPECT_TRUE(near(w[0], small) && near(w[1], big)) << w[0] << ", " << w[1];
  }
}

// A value may take 30 passes and no more: the 30th pass can still finish it, a value that
// needs 31 is given up. The fatal report for the second matrix is checked in a child
// process (FatalReport.PassLimitIsExactlyThirty).
TEST(PassLimit, ThirtiethPassStillFinishesAValue) {
  if (!kStrictDouble) GTEST_SKIP() << "pass counts found with strict double arithmetic";
  const std::vector<double> a30 = svdtest::needs_30_passes(), a31 = svdtest::needs_31_passes();
  EXPECT_FALSE(converges(a30, 29));
  std::vector<double> w30;
  ASSERT_TRUE(converges(a30, 30, &w30));
  EXPECT_FALSE(converges(a31, 30));
  EXPECT_TRUE(converges(a31, 31));

  // svdcmp returns on the 30-pass matrix, with the bits of the stages run with limit 30.
  std::vector<double> u = a30, v(4), w(2);
  dmatrix uh = convert_matrix(u.data(), 1, 2, 1, 2);
  dmatrix vh = convert_matrix(v.data(), 1, 2, 1, 2);
  svdcmp(uh, 2, 2, shift1(w.data()), vh);
  free_convert_matrix(uh, 1, 2, 1, 2);
  free_convert_matrix(vh, 1, 2, 1, 2);
  expect_bits(w, w30, "w");
}
