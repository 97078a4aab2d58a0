// The blocked product behind gemm(), over a microkernel policy. Included by each
// instruction-set translation unit with its own microkernel; everything here has internal
// linkage, so that no unit calls code compiled with another unit's instruction set.
//
// Blocking: C is cut into macro tiles of kMc x kNc, one task each (threads take whole
// tiles). A task walks k in blocks of kKc: it packs A's kMc x kKc block into micro-panels
// of MR rows and B's kKc x kNc block into slivers of NR columns (zero-padded at the
// edges), then runs the microkernel over the MR x NR tiles, rows outer: one micro-panel of
// A stays in L1 while B's block streams from L2. The microkernel continues each entry's
// chain from C (or starts it at +0 for assign's first block), so the chains are those of
// the contract whatever the blocking. Padded rows and columns compute values that are
// never stored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gemm.hpp"

namespace svdkit::kernels::detail {
namespace {

constexpr std::ptrdiff_t kKc = 256;
constexpr std::ptrdiff_t kMc = 96;   // multiple of every path's MR (8, 6, 4)
constexpr std::ptrdiff_t kNc = 240;  // multiple of every path's NR (24, 8, 4)
constexpr std::ptrdiff_t kTileMax = 8 * 24;
constexpr std::size_t kAlignDoubles = 8;

std::ptrdiff_t round_up(std::ptrdiff_t x, std::ptrdiff_t to) { return (x + to - 1) / to * to; }

// Doubles of one worker's slice: A's block, B's block and an edge tile, each 64-byte
// aligned within the slice. Holds for every path's MR and NR.
std::size_t worker_doubles(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k) {
  const std::ptrdiff_t kc = std::min(kKc, k);
  const std::ptrdiff_t a = std::min(kMc, round_up(m, 24)) * kc;
  const std::ptrdiff_t b = std::min(kNc, round_up(n, 24)) * kc;
  const auto align = static_cast<std::ptrdiff_t>(kAlignDoubles);
  return static_cast<std::size_t>(round_up(a, align) + round_up(b, align) + kTileMax);
}

struct Problem {
  update u;
  const_matrix_view a, b;
  matrix_view c;
  double* workspace;  // 64-byte aligned
  std::size_t per_worker;
  std::ptrdiff_t tiles_m;
  double a_scale;  // run_options::a_scale
};

// The rows [i0, i0 + rows) x columns [p0, p0 + kb) of x as panels of L rows: panel r0
// holds element (r, q) at [r0 * kb + q * L + r], zero-padded to L rows, negated (exact)
// when Negate. A's micro-panels are its rows; B's slivers are the rows of B^T.
template <int L, bool Negate>
void pack(const const_matrix_view& x, std::ptrdiff_t i0, std::ptrdiff_t p0, std::ptrdiff_t rows,
          std::ptrdiff_t kb, double* dst) {
  const std::ptrdiff_t rs = x.stride(0), cs = x.stride(1);
  for (std::ptrdiff_t r0 = 0; r0 < rows; r0 += L) {
    double* d = dst + r0 * kb;
    const std::ptrdiff_t lines = std::min<std::ptrdiff_t>(L, rows - r0);
    const double* src = x.data_handle() + (i0 + r0) * rs + p0 * cs;
    if (lines == L && rs == 1) {  // the L entries of each step are contiguous
      for (std::ptrdiff_t q = 0; q < kb; ++q)
        for (int r = 0; r < L; ++r) {
          const double v = src[q * cs + r];
          d[q * L + r] = Negate ? -v : v;
        }
      continue;
    }
    if (lines == L && std::abs(cs) < std::abs(rs)) {  // read along x's rows
      for (int r = 0; r < L; ++r)
        for (std::ptrdiff_t q = 0; q < kb; ++q) {
          const double v = src[r * rs + q * cs];
          d[q * L + r] = Negate ? -v : v;
        }
      continue;
    }
    for (std::ptrdiff_t q = 0; q < kb; ++q)
      for (int r = 0; r < L; ++r) {
        const double v = r < lines ? src[r * rs + q * cs] : 0.0;
        d[q * L + r] = Negate ? -v : v;
      }
  }
}

// The register tile: MR rows x NV vectors of V::kLanes columns of C, continued from C
// (load) or from +0. Per step of k: NV vectors of B's sliver, MR broadcasts of A's
// column, one fused multiply-add per accumulator. V supplies the vector type and its
// operations (load is aligned, loadu/storeu are not).
template <class V, int MR, int NV>
struct Microkernel {
  static constexpr int kMr = MR, kNr = NV * V::kLanes;
  static void kernel(std::ptrdiff_t kc, const double* a, const double* b, double* c, std::ptrdiff_t ldc,
                     bool load) {
    typename V::type acc[MR][NV];
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] = load ? V::loadu(c + r * ldc + v * V::kLanes) : V::zero();
    for (std::ptrdiff_t q = 0; q < kc; ++q) {
      typename V::type bv[NV];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) bv[v] = V::load(b + q * kNr + v * V::kLanes);
#pragma GCC unroll 8
      for (int r = 0; r < MR; ++r) {
        const typename V::type ar = V::broadcast(a + q * MR + r);
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[r][v] = V::fma(ar, bv[v], acc[r][v]);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) V::storeu(c + r * ldc + v * V::kLanes, acc[r][v]);
  }
};

template <class Micro>
void run_tile(void* context, std::ptrdiff_t t, int worker) {
  constexpr int MR = Micro::kMr, NR = Micro::kNr;
  const Problem& P = *static_cast<const Problem*>(context);
  const std::ptrdiff_t m = P.c.rows(), n = P.c.cols(), k = P.a.cols();
  const std::ptrdiff_t i0 = (t % P.tiles_m) * kMc, j0 = (t / P.tiles_m) * kNc;
  const std::ptrdiff_t mb = std::min(kMc, m - i0), nb = std::min(kNc, n - j0);
  double* const ws = P.workspace + static_cast<std::size_t>(worker) * P.per_worker;
  const std::ptrdiff_t kc = std::min(kKc, k);
  const auto align = static_cast<std::ptrdiff_t>(kAlignDoubles);
  double* const apack = ws;
  double* const bpack = apack + round_up(std::min(kMc, round_up(m, 24)) * kc, align);
  double* const tile = bpack + round_up(std::min(kNc, round_up(n, 24)) * kc, align);
  const std::ptrdiff_t crs = P.c.stride(0), ccs = P.c.stride(1);
  for (std::ptrdiff_t p0 = 0; p0 < k; p0 += kKc) {
    const std::ptrdiff_t kb = std::min(kKc, k - p0);
    if (P.u == update::subtract)
      pack<MR, true>(P.a, i0, p0, mb, kb, apack);
    else
      pack<MR, false>(P.a, i0, p0, mb, kb, apack);
    if (P.a_scale != 1.0)
      for (std::ptrdiff_t e = 0; e < round_up(mb, MR) * kb; ++e) apack[e] *= P.a_scale;
    pack<NR, false>(transposed(P.b), j0, p0, nb, kb, bpack);
    const bool load = !(P.u == update::assign && p0 == 0);
    for (std::ptrdiff_t r0 = 0; r0 < mb; r0 += MR) {
      const std::ptrdiff_t rows = std::min<std::ptrdiff_t>(MR, mb - r0);
      for (std::ptrdiff_t c0 = 0; c0 < nb; c0 += NR) {
        const std::ptrdiff_t cols = std::min<std::ptrdiff_t>(NR, nb - c0);
        double* const cp = P.c.data_handle() + (i0 + r0) * crs + (j0 + c0) * ccs;
        if (rows == MR && cols == NR && ccs == 1) {
          Micro::kernel(kb, apack + r0 * kb, bpack + c0 * kb, cp, crs, load);
          continue;
        }
        if (load)
          for (std::ptrdiff_t r = 0; r < rows; ++r)
            for (std::ptrdiff_t c = 0; c < cols; ++c) tile[r * NR + c] = cp[r * crs + c * ccs];
        Micro::kernel(kb, apack + r0 * kb, bpack + c0 * kb, tile, NR, load);
        for (std::ptrdiff_t r = 0; r < rows; ++r)
          for (std::ptrdiff_t c = 0; c < cols; ++c) cp[r * crs + c * ccs] = tile[r * NR + c];
      }
    }
  }
}

// The product with Micro's kernel; the caller has checked the extents and the workspace
// (64-byte aligned, gemm_workspace_size() bytes) and handled k == 0.
template <class Micro>
void run_gemm(update u, const_matrix_view a, const_matrix_view b, matrix_view c, double* workspace,
              double a_scale, const executor& exec) {
  const std::ptrdiff_t m = c.rows(), n = c.cols();
  Problem P{u, a, b, c, workspace, worker_doubles(m, n, a.cols()), (m + kMc - 1) / kMc, a_scale};
  const std::ptrdiff_t tiles = P.tiles_m * ((n + kNc - 1) / kNc);
  exec.run(tiles, &run_tile<Micro>, &P);
}

}  // namespace

}  // namespace svdkit::kernels::detail
