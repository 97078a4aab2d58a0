// Building blocks of the randomized truncated SVD (svdkit/svds.hpp): the test matrix's
// counter-based generator, products with a dense or compressed sparse matrix that sum over
// fixed row tiles, and the tile-tree QR. The in-memory driver and a driver that holds the
// matrix in blocks (the Dask layer) compose the same routines, so their bits agree.
//
// The bit contract.
//  - Row tiles. An operand of m rows is cut into tiles of sketch_row_tile = 4096 rows:
//    tile t holds rows [4096 t, min(4096 (t + 1), m)). The constant is part of the
//    contract.
//  - A sum over columns (Y = A X, A m x n, X n x l): every entry is one fma chain over
//    j = 0 .. n-1 ascending, from +0 (gemm.hpp's contract, update::assign). Computed over
//    consecutive column pieces in order with update::add, the chain is the same.
//  - A sum over rows (Z = A^T Y, Y m x l): per tile a partial P_t = A_t^T Y_t, each entry
//    one fma chain over the tile's rows ascending from +0, and Z = ((P_0 + P_1) + P_2) + ...
//    in tile order (plain additions; Z = P_0 for one tile).
//  - Sparse operands follow the dense definition exactly, with the entries that are not
//    stored taken as +0. A skipped term fma(+0, x, s) leaves s unchanged unless s = -0 and
//    x >= +0 (sign bit clear), which makes it +0; the kernels apply exactly that rule over
//    every run of skipped terms (and the same for the tile partials that a sparse operand
//    leaves at +0), so a sparse and a dense operand give the same bits. Stored entries
//    (explicit zeros included) are terms like any other. X and Y must be finite.
//  - Tile-tree QR of Y (m x l, m >= l): per tile the blocked Householder QR of
//    householder_qr.hpp, R_t (l x l; rows past the tile's height zero) with its diagonal
//    made >= 0 by negating whole rows (and the matching columns of the tile's Q), exact;
//    the stack [R_0; R_1; ...] (tiles l x l) factored the same way once more (one level,
//    also for a single tile): stack = Q_s R, R the result; Q's rows of tile t are
//    Q_t D_t S_t, Q_t the tile's orthogonal factor applied by qr_apply to [D_t S_t; 0],
//    D_t the tile's signs, S_t the stack's Q rows of tile t (formed the same way from
//    the identity).
//  - Sums of squares of columns: per tile one fma chain fma(e, e, s) over the rows
//    ascending from +0, folded in tile order as above.
// Every operation is fma, +, *, sqrt, a sign test or an exact negation, so the bits do
// not depend on the instruction-set path, the thread count or how the operand is held.
//
// Low level: nothing here allocates; routines that need scratch take a workspace of the
// size their *_workspace_size twin reports (bytes, any alignment). Threads run through
// the executor and split outputs only. Throws std::invalid_argument on mismatched extents
// or a workspace too small.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gemm.hpp"
#include "householder_qr.hpp"

namespace svdkit::kernels {

inline constexpr std::ptrdiff_t sketch_row_tile = 4096;

// Number of row tiles of an operand of m rows (0 for m = 0).
constexpr std::ptrdiff_t sketch_tiles(std::ptrdiff_t m) noexcept {
  return (m + sketch_row_tile - 1) / sketch_row_tile;
}

// The generator. Entry (i, j) of stream `stream` under `seed`:
//   mix(z) = splitmix64's finaliser: z ^= z >> 30; z *= 0xbf58476d1ce4e5b9;
//            z ^= z >> 27; z *= 0x94d049bb133111eb; z ^= z >> 31   (mod 2^64)
//   h = mix(mix(mix(seed + g (stream + 1)) + g (i + 1)) + g (j + 1)), g = 0x9e3779b97f4a7c15
//   value = (2 (h >> 11) + 1 - 2^53) 2^-53
// an odd multiple of 2^-53 in (-1, 1), symmetric about 0, never 0; every step is integer
// arithmetic and one exact conversion. Streams: 0 the range finder's test matrix, 1 the
// error estimate's test vectors.
constexpr std::uint64_t sketch_mix(std::uint64_t z) noexcept {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
constexpr double sketch_entry(std::uint64_t seed, std::uint64_t stream, std::uint64_t i,
                              std::uint64_t j) noexcept {
  constexpr std::uint64_t g = 0x9e3779b97f4a7c15ULL;
  const std::uint64_t h = sketch_mix(sketch_mix(sketch_mix(seed + g * (stream + 1)) + g * (i + 1)) + g * (j + 1));
  const auto odd = static_cast<std::int64_t>(2 * (h >> 11) + 1) - (std::int64_t{1} << 53);
  return static_cast<double>(odd) * 0x1p-53;
}
// out(r, c) = sketch_entry(seed, stream, row0 + r, col0 + c).
void sketch_block(std::uint64_t seed, std::uint64_t stream, std::ptrdiff_t row0, std::ptrdiff_t col0,
                  matrix_view out, const executor& exec = {});

// z = p when first, else z = z + p (one step of the tile fold).
void sketch_fold(matrix_view z, const_matrix_view p, bool first);

// Dense sum over rows: Z (n x l) = A^T Y for A (m x n) and Y (m x l) whose row 0 is
// global row row0 (a multiple of sketch_row_tile) of the operand; `first` says whether
// the block's first tile is the operand's tile 0 (then Z is assigned, else Z continues
// the fold of the tiles before it, as the contract's left fold). The last tile of the
// block may be short only when it is the operand's last.
std::size_t dense_tiled_tmul_workspace_size(std::ptrdiff_t n, std::ptrdiff_t l, int workers) noexcept;
void dense_tiled_tmul(const_matrix_view a, const_matrix_view y, matrix_view z, bool first, void* workspace,
                      std::size_t workspace_bytes, const run_options& options = {});
// The tile partials themselves: p is (tiles * n) x l, the partial of the block's tile t in
// rows [t n, (t + 1) n). A block-by-block driver computes them where the rows lie and
// folds them (sketch_fold) in tile order.
void dense_tile_partials(const_matrix_view a, const_matrix_view y, matrix_view p, void* workspace,
                         std::size_t workspace_bytes, const run_options& options = {});

// A compressed sparse matrix: `outer` index sets of ascending `inner` indices (CSR:
// outer = rows, inner = columns; CSC the other way round). ptr has outer + 1 entries;
// entries of outer index o are idx/val[ptr[o] .. ptr[o + 1]). I is int32_t or int64_t.
// The drivers check the structure (sparse_check); the kernels trust it.
template <class I>
struct compressed_view {
  std::ptrdiff_t outer = 0;
  std::ptrdiff_t inner = 0;
  const I* ptr = nullptr;
  const I* idx = nullptr;
  const double* val = nullptr;
  // A power of two by which every stored value is multiplied where it is loaded (exact
  // unless the product leaves the normal range): the products are those of scale * A,
  // as a dense operand's under run_options::a_scale.
  double scale = 1.0;
};

// The structure's first fault, or nullptr: ptr[0] == 0, ptr non-decreasing, every index
// in [0, inner) and strictly ascending within an outer index. *where receives the outer
// index (or -1 for ptr[0]).
template <class I>
const char* sparse_check(const compressed_view<I>& a, std::ptrdiff_t* where) noexcept;

// Gather: z (outer x l) with z(o, c) = sum over the entries (o, i) of val * x(i, c), the
// summation index i tiled by `tile` rows (0: one chain, no tiles). CSR: Y = A X (tile 0);
// CSC: Z = A^T Y (tile sketch_row_tile).
template <class I>
void sparse_gather(const compressed_view<I>& a, const_matrix_view x, matrix_view z, std::ptrdiff_t tile,
                   const run_options& options = {});

// Scatter: z (inner x l) with z(i, c) = sum over the entries (o, i) of val * x(o, c), the
// summation index o tiled by `tile` (0: no tiles). CSR: Z = A^T Y (tile sketch_row_tile);
// CSC: Y = A X (tile 0). Threads take groups of z's columns.
template <class I>
std::size_t sparse_scatter_workspace_size(const compressed_view<I>& a, std::ptrdiff_t l, std::ptrdiff_t tile,
                                          int workers) noexcept;
template <class I>
void sparse_scatter(const compressed_view<I>& a, const_matrix_view x, matrix_view z, std::ptrdiff_t tile,
                    void* workspace, std::size_t workspace_bytes, const run_options& options = {});

// Tile-tree QR pieces. A tile (r x l): factored in place (y), its block factors in tf
// (qr_block x min(r, l)), R_t (l x l, diagonal >= 0, rows >= min(r, l) zero) into r_out,
// the signs (+1 or -1, l entries; -1 where a row of R was negated) into sign.
std::size_t tsqr_tile_workspace_size(std::ptrdiff_t r, std::ptrdiff_t l, int workers) noexcept;
void tsqr_tile_factor(matrix_view y, matrix_view tf, matrix_view r_out, double* sign, void* workspace,
                      std::size_t workspace_bytes, const run_options& options = {});
// q (r x l) = (the tile's Q, signs applied) S, s (l x l): the tile's rows of the whole Q
// (s = the stack's Q rows of the tile), or the stack's own Q (s = the identity).
void tsqr_tile_q(const_matrix_view y, const_matrix_view tf, const double* sign, const_matrix_view s,
                 matrix_view q, void* workspace, std::size_t workspace_bytes, const run_options& options = {});

// The whole tree in memory: Q (m x l) and R (l x l) of Y (m x l, m >= l); y is
// overwritten. Tiles run on the executor's workers.
std::size_t tsqr_workspace_size(std::ptrdiff_t m, std::ptrdiff_t l, int workers) noexcept;
void tsqr(matrix_view y, matrix_view q, matrix_view r, void* workspace, std::size_t workspace_bytes,
          const run_options& options = {});

// out[c] = the tile-folded sum of squares of column c of e (m x l), row 0 of e being a
// tile boundary; `first` as for dense_tiled_tmul (out continues the fold otherwise).
void tiled_column_sumsq(const_matrix_view e, double* out, bool first);

}  // namespace svdkit::kernels
