// Blocked Householder QR with compact WY blocks, over the deterministic product.
//
// A (m x n, any m and n, k = min(m, n)) is factored in place as A = Q R, Q = H_0 H_1 ...
// H_{k-1}, H_j = I - tau_j v_j v_j^T with v_j = (0, ..., 0, 1, v_j[j+1:]). On return A holds
// R on and above its diagonal (m x n upper trapezoidal) and v_j[j+1:] below the diagonal of
// column j. The reflectors are grouped in blocks of qr_block columns (the last may be
// narrower); block b (columns j0 = b qr_block ... j0 + w - 1) is Q_b = I - V T_b V^T with V
// the block's m - j0 x w unit lower trapezoidal reflectors and T_b w x w upper triangular,
// stored in T (qr_block x k) at rows [0, w), columns [j0, j0 + w), zeros below its
// diagonal (T_b's diagonal holds the tau_j). Q = Q_0 Q_1 ...
//
// The bit contract (with gemm.hpp's, which every product below follows):
//  - Blocks of qr_block = 32 columns, panels factored one column at a time. Column j of
//    the panel, x = (alpha, x_1, ..., x_r) on rows j..m-1: with e the exponent of
//    max |x_i| (i >= 1; 0 for a non-finite maximum; at least -1021) and y_i = x_i 2^-e,
//    xnorm = 2^e sqrt(s), s = fma(y_r, y_r, ... fma(y_1, y_1, 0)) (top to bottom).
//    If max |x_i| = 0: tau = 0, nothing changes. Else with e2 the exponent of
//    max(|alpha|, xnorm) (same rules), a = alpha 2^-e2, b = xnorm 2^-e2:
//    h = 2^e2 sqrt(fma(a, a, b * b)), beta = -h if alpha >= 0 else h,
//    tau = (beta - alpha) / beta, v_i = x_i / (alpha - beta), R(j, j) = beta.
//    The panel's later columns X (rows j..m-1): y_c = fma chain of v_i X(i, c) over i
//    top to bottom starting from X(j, c); g_c = -(tau y_c); X(j, c) += g_c;
//    X(i, c) = fma(g_c, v_i, X(i, c)) for the rows below.
//  - T_b: G = V^T V (one product), then column by column, T(c, c) = tau_c and for r < c
//    T(r, c) = (-tau_c) * s, s = fma chain of T(r, q) G(q, c) over q = r..c-1 from 0.
//  - Q_b^T applied to a matrix C (its rows j0..m-1; T_b^T for Q_b): W = V^T C,
//    W2 = T_b^T W, C -= V W2, three products with the full w x w T_b.
//  - The trailing columns of A get Q_b^T after each panel; qr_apply applies the blocks
//    in turn (Q^T: first to last; Q: last to first); qr_thin_q applies Q's blocks, last to
//    first, to the first k columns of the identity, block b to its columns j0..k-1 only
//    (the others are zero in rows j0.. at that point).
// Every operation is one of fma, sqrt, fabs, +, -, *, /, frexp, ldexp, each correctly
// rounded or exact, so the bits do not depend on the path or the thread count (threads
// run the products' tiles). Inputs with columns whose norms fall below the normal range
// are factored in subnormal arithmetic and lose relative accuracy; NaN in, NaN out.
//
// Low level: no routine allocates; each takes a workspace of the size its twin
// *_workspace_size reports (bytes, any alignment) and the executor for the products.
// Views may have any strides and must not overlap one another. Throws
// std::invalid_argument on mismatched extents or a workspace too small.
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::kernels {

inline constexpr std::ptrdiff_t qr_block = 32;

std::size_t qr_factor_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept;
// a: m x n, overwritten by R and the reflectors; t: qr_block x min(m, n).
void qr_factor(matrix_view a, matrix_view t, void* workspace, std::size_t workspace_bytes,
               const run_options& options = {});

// C (m x p) = Q C or Q^T C, with qr and t as qr_factor left them.
std::size_t qr_apply_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p,
                                    int workers) noexcept;
void qr_apply(bool transpose, const_matrix_view qr, const_matrix_view t, matrix_view c,
              void* workspace, std::size_t workspace_bytes, const run_options& options = {});

// Q's first k = min(m, n) columns into q (m x k).
std::size_t qr_thin_q_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept;
void qr_thin_q(const_matrix_view qr, const_matrix_view t, matrix_view q, void* workspace,
               std::size_t workspace_bytes, const run_options& options = {});

}  // namespace svdkit::kernels
