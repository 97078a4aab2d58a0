// Blocked Golub-Kahan reduction of an m x n matrix (m >= n) to upper bidiagonal form,
// B = Q^T A P, and the products with Q and P.
//
// Storage (on return from bidiagonalise): d (n) the diagonal of B, e (n - 1) its
// superdiagonal; A holds the left reflectors H_j = I - tauq_j v_j v_j^T below its diagonal
// (v_j = (0, ..., 0, 1, A(j+1:m, j))) and the right reflectors G_j = I - taup_j u_j u_j^T
// to the right of its superdiagonal (u_j = (0, ..., 0, 1, A(j, j+2:n)) over columns
// j+1..n-1); its diagonal and superdiagonal hold d and e. Q = H_0 H_1 ... H_{n-1},
// P = G_0 G_1 ... G_{n-2}; taup has n entries, taup[n-1] = 0 (and every reflector built from
// a zero tail is the identity, tau = 0).
//
// The bit contract (with kernels/gemm.hpp's for every product).
//  - n < bidiag_crossover = 32: the unblocked reduction, for j = 0..n-1 in turn. Every
//    sum is one fma chain in the order written. The left reflector of alpha = A(j, j),
//    x = A(j+1:m, j) (the recipe below): d_j, tauq_j, v's tail in place. If j < n-1 and
//    tauq_j != 0, for every column c = j+1..n-1: s = A(j, c); s = fma(v_g, A(g, c), s) for
//    g = j+1..m-1; h = -(tauq_j * s); A(j, c) += h; A(g, c) = fma(h, v_g, A(g, c)) for
//    g = j+1..m-1. Then A(j, j) = d_j. If j < n-1: the right reflector of alpha = A(j, j+1),
//    x = A(j, j+2:n): e_j, taup_j, u's tail in place; if taup_j != 0, for every row
//    g = j+1..m-1: s = A(g, j+1); s = fma(u_c, A(g, c), s) for c = j+2..n-1;
//    h = -(taup_j * s); A(g, j+1) += h; A(g, c) = fma(h, u_c, A(g, c)) for c = j+2..n-1;
//    then A(j, j+1) = e_j. (j = n-1: the left reflector only; taup_{n-1} = 0.)
//    panel_done is called after every bidiag_block steps and after the last.
//  - n >= bidiag_crossover: panels of bidiag_block = 32 columns: p = 0, 32, 64, ...;
//    w = min(32, n - p). Within a panel, X ((m - p) x w) and Y ((n - p) x w) are the
//    LAPACK gebrd/labrd accumulators (X(g, q) for row g, Y(c, q) for column c, both indexed globally below). While the
//    panel runs and during its trailing update, A(j, j) and A(j, j+1) of its steps hold 1
//    (the reflectors' units); d and e are written back after the trailing update.
//  - Step j = p + i (i = 0 .. w-1). Every sum below is one chain of fma in the order
//    written, each fma(a, b, s) rounded once; "z = sum_k a_k b_k" means
//    z = +0, then z = fma(a_k, b_k, z) for k ascending.
//    (a) if i > 0, for rows g = j..m-1: s = A(g, j); s = fma(-A(g, p+q), Y(j, q), s) for
//        q = 0..i-1; then s = fma(-X(g, q), A(p+q, j), s) for q = 0..i-1; A(g, j) = s.
//    (b) the reflector of alpha = A(j, j), x = A(j+1:m, j) by the recipe below: d_j, tauq_j,
//        x replaced by v's tail; A(j, j) = 1.
//    (c) if j < n-1, with v_g = A(g, j) for g >= j:
//        z_c = sum_{g=j..m-1} v_g A(g, c) for c = p..n-1 (columns p..j-1 give t1_q = z_{p+q});
//        t2_q = sum_{g=j..m-1} v_g X(g, q) for q < i;
//        for c = j+1..n-1: s = z_c; s = fma(-Y(c, q), t1_q, s) (q = 0..i-1);
//        s = fma(-A(p+q, c), t2_q, s) (q = 0..i-1); Y(c, i) = tauq_j * s.
//    (d) for c = j+1..n-1: s = A(j, c); s = fma(-Y(c, q), A(j, p+q), s) for q = 0..i (A(j, j)
//        = 1); then s = fma(-A(p+q, c), X(j, q), s) for q = 0..i-1; A(j, c) = s.
//    (e) the reflector of alpha = A(j, j+1), x = A(j, j+2:n): e_j, taup_j, u's tail in place;
//        A(j, j+1) = 1. With u_c = A(j, c) for c >= j+1:
//    (f) t3_q = sum_{c=j+1..n-1} Y(c, q) u_c for q = 0..i; t4_q = sum_{c=j+1..n-1} A(p+q, c) u_c
//        for q < i; for rows g = j+1..m-1: s = sum_{c=j+1..n-1} A(g, c) u_c, then
//        s = fma(-A(g, p+q), t3_q, s) for q = 0..i, s = fma(-X(g, q), t4_q, s) for q < i;
//        X(g, i) = taup_j * s.
//    (j = n-1 runs (a) and (b) only; taup_{n-1} = 0.)
//  - The trailing update (when p + w < n), rows g and columns c from p + w on: one product
//    A -= [V | X] [Y | U^T]^T, i.e. s = A(g, c); s = fma(-A(g, p+q), Y(c, q), s) for
//    q = 0..w-1, then s = fma(-X(g, q), A(p+q, c), s) for q = 0..w-1 (a gemm with k = 2w).
//    Step (a) is this same chain cut at q = i.
//  - The reflector of (alpha, x_1..x_r) is the QR kernel's (householder_qr.hpp): e the
//    exponent of max |x_k| (0 when it is not finite, at least -1021), y_k = x_k 2^-e,
//    xnorm = 2^e sqrt(sum y_k y_k) (ascending k); max |x_k| = 0: tau = 0, beta = alpha, x
//    unchanged; else e2 the exponent of max(|alpha|, xnorm), a = alpha 2^-e2,
//    b = xnorm 2^-e2, h = 2^e2 sqrt(fma(a, a, b * b)), beta = -h for alpha >= 0 else h,
//    tau = (beta - alpha) / beta, x_k = x_k / (alpha - beta).
//  - Q and P: the reflectors in blocks of kernels::qr_block = 32 (block b: reflectors
//    32b..32b+31), each Q_b = I - V T_b V^T with T_b by the QR kernel's recipe
//    (G = V^T V, T(c, c) = tau_c, T(r, c) = (-tau_c) * sum_{q=r..c-1} T(r, q) G(q, c)), and
//    applied by kernels::qr_apply: P's reflectors are those of the QR storage
//    transposed(A(0:n-1, 1:n)) acting on rows 1..n-1.
// Every operation is one of fma, sqrt, fabs, +, -, *, /, frexp, ldexp, each correctly
// rounded or exact: the bits depend neither on the instruction-set path (run_options::path)
// nor on the thread count (threads split the outputs of the panel's matrix-vector
// products, columns in (c), rows in (f), and the tiles of the products).
//
// The panel keeps its trailing block transposed in the workspace (copied once per panel),
// so that the row sums of (f) and the column update of (a) run across contiguous rows;
// the workspace holds about m n + 4 (m + n) 32 doubles.
//
// Low level: nothing allocates; each routine takes a workspace of the size its twin
// reports (bytes, any alignment). A may have any strides (row-major, unit column stride,
// is the fast case). Views must not overlap. Throws std::invalid_argument for m < n,
// mismatched extents or a workspace too small (the callers size them; never reached from
// the library).
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::blocked {

inline constexpr std::ptrdiff_t bidiag_block = 32;
// Below this many columns the reduction runs unblocked (no deferred update); measured, the
// panels are the faster from about 32 columns on (AVX2 with FMA: 0.9x the unblocked time at
// 32 x 32, 1.7x faster at 64 x 64, 2.8x at 128 x 128).
inline constexpr std::ptrdiff_t bidiag_crossover = 32;

std::size_t bidiagonalise_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept;
// a (m x n, m >= n) reduced in place; d, tauq, taup: n entries; e: n - 1 entries (none for
// n <= 1). panel_done (may be null) is called after each panel with the fraction of the
// work done; when it returns false the reduction stops there and returns false (a is then
// partly reduced). true when it ran to the end.
bool bidiagonalise(matrix_view a, double* d, double* e, double* tauq, double* taup, void* workspace,
                   std::size_t workspace_bytes, const kernels::run_options& run = {},
                   bool (*panel_done)(void* context, double fraction) = nullptr, void* context = nullptr);

// C (m x p) = Q C, with a and tauq as bidiagonalise left them. block_done (may be null) is
// called after each block of reflectors with the fraction of the product's work done; when
// it returns false the product stops there and returns false (C then holds a partial
// product). true when it ran to the end. Stopping points do not change the bits of a
// product that runs to the end.
std::size_t apply_q_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p, int workers) noexcept;
bool apply_q(const_matrix_view a, const double* tauq, matrix_view c, void* workspace, std::size_t workspace_bytes,
             const kernels::run_options& run = {}, bool (*block_done)(void* context, double fraction) = nullptr,
             void* context = nullptr);

// C (n x p) = P C; block_done as apply_q's.
std::size_t apply_p_workspace_size(std::ptrdiff_t n, std::ptrdiff_t p, int workers) noexcept;
bool apply_p(const_matrix_view a, const double* taup, matrix_view c, void* workspace, std::size_t workspace_bytes,
             const kernels::run_options& run = {}, bool (*block_done)(void* context, double fraction) = nullptr,
             void* context = nullptr);

}  // namespace svdkit::blocked
