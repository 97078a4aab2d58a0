// Householder QR of a tall, narrow matrix by row tiles and a fixed reduction tree, over
// householder_qr.hpp's blocked QR.
//
// A (m x n, tall_qr_applies(m, n)) = Q R, R n x n upper triangular. The rows are cut into
// tiles = m / tall_qr_tile tiles (integer division): tile i holds rows [i H, (i + 1) H),
// H = tall_qr_tile, the last one also the remainder (H to 2H - 1 rows). Each tile is
// factored by qr_factor in place, A_i = Q_i R_i. The R factors then go up a tree: on each
// level, groups of tall_qr_fan_in consecutive items (the last group may be smaller) are
// stacked, [R_a; ...; R_b] (g n x n, zeros below each diagonal), and factored by qr_factor
// again; a group of one passes its item up unchanged. The one item left is R. So
// Q = diag(Q_0, ..., Q_{tiles-1}) Q_tree, every factor thin (m x n overall).
//
// The bit contract: the tile height, the fan-in and the rule above fix which rows each
// qr_factor sees, and qr_factor's own contract (householder_qr.hpp) fixes its operations;
// each runs on one thread with its products in gemm's chains. Applying Q to C = [M; 0]
// (M n x p) goes down the same tree: each node's Q (qr_apply, not transposed) is applied
// to [M_node; 0] (M_root = M), and its rows [c n, (c + 1) n) are child c's M; a tile's
// rows of the result are Q_i [M_i; 0]. Threads take whole tiles and whole nodes of a level,
// never part of one, so the bits depend on neither the thread count nor the path.
//
// Storage: the tiles' reflectors stay in A (below R_i's diagonal, as qr_factor leaves
// them); the tiles' T blocks and every node's stacked matrix, T block and M buffer are in
// `factors` (tall_qr_factors_size bytes, kept from tall_qr_factor to tall_qr_apply).
// Low level: nothing allocates; workspaces of the twins' sizes (any alignment). The
// result of tall_qr_apply may be A itself (each tile's reflectors are copied before its
// rows are written); otherwise views must not overlap. Throws std::invalid_argument on
// mismatched extents, a shape outside tall_qr_applies or a buffer too small.
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::kernels {

inline constexpr std::ptrdiff_t tall_qr_tile = 1024;
inline constexpr std::ptrdiff_t tall_qr_fan_in = 8;
inline constexpr std::ptrdiff_t tall_qr_max_cols = 128;

// Whether the tiled factorisation takes an m x n matrix: at least two tiles, and n small
// enough that a tile's factorisation works in the cache.
constexpr bool tall_qr_applies(std::ptrdiff_t m, std::ptrdiff_t n) noexcept {
  return n > 0 && n <= tall_qr_max_cols && m >= 2 * tall_qr_tile;
}

std::size_t tall_qr_factors_size(std::ptrdiff_t m, std::ptrdiff_t n) noexcept;
std::size_t tall_qr_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept;

// a: m x n, overwritten by the tiles' R factors and reflectors; r: n x n, R (zeros below).
void tall_qr_factor(matrix_view a, matrix_view r, void* factors, std::size_t factors_bytes, void* workspace,
                    std::size_t workspace_bytes, const run_options& options = {});

// out (m x n) = Q [m_top; 0], m_top n x n; a and factors as tall_qr_factor left them.
// Uses factors' M buffers (so the factors serve one apply at a time).
void tall_qr_apply(const_matrix_view a, void* factors, std::size_t factors_bytes, const_matrix_view m_top,
                   matrix_view out, void* workspace, std::size_t workspace_bytes, const run_options& options = {});

}  // namespace svdkit::kernels
