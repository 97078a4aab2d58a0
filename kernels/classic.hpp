// Kernels of the classic algorithm's fallback and of qr.hpp: the orthonormality check,
// one-sided Jacobi rotations and Householder reflectors, each in one fixed order of
// operations with every product rounded on its own (no fused multiply-add; the
// disassembly test holds these objects to it). Row-major, contiguous working storage that
// the caller owns; nothing here allocates.
#pragma once

#include <cstddef>

namespace svdkit::detail {

// Whether q (rows x cols, row-major, leading dimension cols) is orthonormal to the
// accuracy a correct decomposition gives. Up to kGramColumns columns: the orthogonality
// measure |Q^T Q - I|_1 / (cols eps) at most 30, from the Gram matrix (O(rows cols^2));
// with `proven`, every entry's rounding is allowed for first, so that only a proven excess
// fails. Above: every |q_c^T q_c - 1| and, for two fixed vectors x of +-1 entries, every
// entry of |(Q^T Q - I) x| at most 30 cols eps plus the rounding bound of its evaluation
// (O(rows cols)). Either quantity is at most |Q^T Q - I|_1, so a failure proves the
// measure above 30; but the probes catch only gross departures: the rounding bound grows
// like (rows + cols) sqrt(rows cols) eps, and a departure spread over a row can cancel in
// part. scratch holds orthonormal_scratch(cols) doubles.
inline constexpr std::ptrdiff_t kGramColumns = 16;
std::size_t orthonormal_scratch(std::ptrdiff_t cols);
bool orthonormal(const double* q, std::ptrdiff_t rows, std::ptrdiff_t cols, bool proven,
                 double* scratch);
// Makes the columns c of q (rows x cols, row-major) with w[c] <= cutoff orthonormal to the
// others and to each other, in decreasing order of w[c] (Gram-Schmidt twice, starting from
// the column itself, or from the unit vector least covered by the columns so far when the
// column lies mostly in their span). The columns with w[c] > cutoff are left as they are
// and must already be orthonormal. Requires rows >= cols. scratch: 2 rows doubles; index:
// 2 cols entries.
void reorthonormalise(double* q, std::ptrdiff_t rows, std::ptrdiff_t cols, const double* w,
                      double cutoff, double* scratch, std::ptrdiff_t* index);

// One-sided Jacobi decomposition of T (tm x tn in u, row-major, entries finite and below
// 2^460): values into w (unordered), V into v (tn x tn), U into u. False when the sweeps
// do not converge (u, w, v then unspecified). O(sweeps tm tn^2). scratch holds
// jacobi_scratch(tm, tn) doubles, index 2 tn entries.
std::size_t jacobi_scratch(std::ptrdiff_t tm, std::ptrdiff_t tn);
bool jacobi_svd(double* u, std::ptrdiff_t tm, std::ptrdiff_t tn, double* w, double* v,
                double* scratch, std::ptrdiff_t* index);

// Householder reflectors H = I - tau v v^T with v(j) = 1, in the QR of qr.hpp.
// householder_apply: H from the left to rows j .. m-1, columns c0 .. c1-1 of x (leading
// dimension xld), v(i) = vcol[i * vld] for i > j; acc holds c1 - c0 doubles. Order:
// w_c = x_jc + sum_{i>j} v_i x_ic in increasing i; t_c = tau w_c; x_ic -= v_i t_c.
// x and acc do not overlap, and vcol's entries are never among those written.
void householder_apply(const double* __restrict vcol, std::ptrdiff_t vld, double tau, std::ptrdiff_t j,
                       std::ptrdiff_t m, double* __restrict x, std::ptrdiff_t xld, std::ptrdiff_t c0,
                       std::ptrdiff_t c1, double* __restrict acc);
// householder_factor: a (m x n, contiguous) reduced in place: R in the upper triangle, v_j
// below the diagonal of column j, tau_j in tau; |x| of each column from its entries scaled
// by the power of two of their largest, in increasing row order. acc holds n doubles.
void householder_factor(double* a, std::ptrdiff_t m, std::ptrdiff_t n, double* tau, double* acc);
// householder_form_q: Q = H_0 ... H_{k-1} [I_k; 0] in place in the first k columns of a
// (leading dimension n >= k), from the reflectors householder_factor left there.
void householder_form_q(double* __restrict a, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k,
                        const double* tau, double* __restrict acc);

}  // namespace svdkit::detail
