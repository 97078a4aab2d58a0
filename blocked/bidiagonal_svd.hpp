// The SVD of an upper bidiagonal matrix for the blocked algorithm: divide and conquer over
// a leaf solver, the implicit bidiagonal QR.
//
// Method. B (n x n, diagonal d, superdiagonal e) is split at its middle row k = n / 2:
// the rows above form a k x (k + 1) bidiagonal, the rows below an (n - k - 1) square (or,
// lower in the tree, one-column-wider) bidiagonal, each solved recursively; the merge
// writes B in the bases of the two halves as a diagonal plus one dense row z (row k times
// the halves' right vectors), deflates the small entries of z and the close pairs of
// values with plane rotations, solves the secular equation 1 + sum z_j^2 / (d_j^2 - s^2)
// = 0 for the remaining values by a safeguarded two-pole rational iteration, recomputes z
// from the computed roots (Gu and Eisenstat) so that the vectors of the merged problem are
// orthogonal to working accuracy, and multiplies the halves' vectors by the merged
// problem's vectors with kernels::gemm. Nodes of at most leaf_size rows are solved by the
// implicit QR (zero shift and shifted sweeps, bdsqr's tests). The tree's shape depends on
// n only.
//
// The bit contract. Every operation is +, -, *, /, sqrt (correctly rounded), multiplication
// by powers of two (exact where the result is normal), comparisons, or a kernels::gemm
// product (its fma chains), in an order fixed by n and the data: s, U and V are the same
// bits on every machine, instruction-set path (run.path) and worker count (run.exec).
// The values-only call runs the same merges on the first and last rows of each node's
// right vectors (the rows the merges read), with the same rotations and the same product
// chains, so its s is the vectors call's s bit for bit.
//
// Range. Inputs finite; no narrower range than the driver's [2^-459, 2^460) is needed, and
// nothing is asked of the caller: each merge scales its problem by a power of two (exact)
// so that its largest entry is in [1/2, 1) (the deflated values keep their unscaled bits),
// and the leaves' rotations scale by powers of two where squares would leave the normal
// range. Tested with entries from 2^-997 to 2^997 (graded matrices); entries in the
// subnormal range work but may lose relative accuracy.
//
// Iteration limits. The leaves' QR stops after max_passes * n_leaf^2 inner steps (as bdsqr's
// maxit); a secular root after 200 steps of its safeguarded iteration (it settles in 3 to 5
// on the usual inputs). Either returns false, with results that are finite but possibly
// inaccurate.
//
// Workspace: about 24 n^2 bytes with vectors (three n x n blocks of doubles in the top merge:
// the merged problem's U and V, and the differences d_j - sigma_i, over which the halves'
// V and then their U are gathered for the products, V's first), about 8 n^2 values only,
// plus gemm's packing space per worker.
//
// Threads: the leaves run as independent tasks, the nodes of a level too while a level has
// several small ones; a single node splits its secular roots, its recomputed z, its vector
// columns and its column copies into tasks, and its products run gemm's tiles on run.exec.
// Never allocates; never starts a thread of its own.
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::blocked {

using svdkit::matrix_view;

// Nodes of at most this many rows are solved by the implicit QR.
inline constexpr std::ptrdiff_t bidiagonal_leaf_size = 25;

// Bytes of workspace bidiagonal_svd needs (any alignment is accepted by the routine).
std::size_t bidiagonal_svd_workspace_size(std::ptrdiff_t n, bool vectors, int workers) noexcept;

// B (n x n, upper bidiagonal: diagonal d[0..n-1], superdiagonal e[0..n-2]) = U diag(s) V^T.
// s (n entries): the singular values, decreasing, >= 0. With vectors (u and v non-empty
// n x n views, any strides), U and V into u and v (columns = singular vectors).
// Values only (u and v empty views: null data, 0 x 0): s bit-identical to the vectors
// call's s, computed by the same method without forming the vectors.
// max_passes bounds the QR iteration of the leaves (per value, as LAPACK's bdsqr maxit/n).
// Returns false when an iteration limit is hit; true otherwise. Never allocates, never throws
// except std::invalid_argument for a workspace too small / bad extents.
// merged (may be null) is called after the leaves and after each merge (after each level
// whose nodes run side by side) with the fraction of the work done (each node weighs its
// rows cubed); when it returns false the call stops there and returns false, with s, u and
// v unspecified. It changes nothing in a call that runs to the end.
bool bidiagonal_svd(std::ptrdiff_t n, const double* d, const double* e, double* s,
                    matrix_view u, matrix_view v, int max_passes,
                    void* workspace, std::size_t workspace_bytes,
                    const kernels::run_options& run = {},
                    bool (*merged)(void* context, double fraction) = nullptr, void* context = nullptr);

// The leaf solver alone on the whole matrix (the implicit QR): the same interface and
// contract (its own bits, not bidiagonal_svd's). A fallback and the tests' reference.
std::size_t bidiagonal_qr_workspace_size(std::ptrdiff_t n, bool vectors) noexcept;
bool bidiagonal_qr_svd(std::ptrdiff_t n, const double* d, const double* e, double* s,
                       matrix_view u, matrix_view v, int max_passes,
                       void* workspace, std::size_t workspace_bytes);

}  // namespace svdkit::blocked
