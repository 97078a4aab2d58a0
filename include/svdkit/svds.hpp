// The k largest singular triplets of a matrix too large to decompose: A ≈ U diag(s) V^T
// with U m x k, s decreasing, V n x k, for a dense view, a CSR or CSC sparse matrix, or a
// linear operator given by its two products.
//
// Method (a randomized range finder with power iterations). With l = min(k + p, m, n)
// (p = n_oversamples) and q = n_power_iter:
//   Omega (n x l)  the test matrix of the counter-based generator: entry (j, c) depends on
//                  (seed, j, c) only; an odd multiple of 2^-53, uniform on (-1, 1)
//   Q = orth(A Omega)
//   q times:       Q = orth(A orth(A^T Q))
//   Z = A^T Q = Q_z R  (orth and R by the same QR)
//   R = U_R diag(s) V_R^T by svdkit::svd with the caller's options (algorithm, engine)
//   U = Q V_R[:, :k], s = s[:k], V = Q_z U_R[:, :k]
// (Z = B^T for B = Q^T A, the projected matrix, whose SVD is R's.) orth is the tile-tree
// Householder QR below, R's diagonal >= 0. U and V are orthonormal to working accuracy
// whatever A is (rank-deficient and zero matrices included); the accuracy of s and of
// the subspaces is that of the randomized range finder: ‖A - U diag(s) V^T‖_2 close to
// s_{k+1}, and closer with more power iterations when the spectrum decays slowly.
//
// Tolerance. With tol = t, after the q iterations and after each further one (up to
// svds_max_power_iter in all, or q when larger), the result is formed and
//   est = 10 sqrt(2) max_i ‖(A - U diag(s) V^T) w_i‖,  i = 1..10
// computed with 10 fresh test vectors w_i of the generator (stream 1), independent of the
// iteration; iteration stops as soon as est <= t s_1. est bounds ‖A - U diag(s) V^T‖_2
// from above except with probability at most 10^-10 for test vectors uniform on [-1, 1]^n:
// with v the top right singular vector of the residual E, ‖E w‖ >= ‖E‖_2 |v^T w| and the
// density of v^T w never exceeds 1/sqrt(2) (K. Ball's bound on the sections of the cube),
// so P(|v^T w| <= 1/(10 sqrt(2))) <= 1/10 for each of the ten independent vectors. The
// result says how many iterations ran, the last estimate and whether it met the tolerance
// (svds_info); a result that did not is still returned.
//
// The bit contract (kernels/sketch.hpp gives each product's order of operations):
// products over columns (A X) are one fused multiply-add chain per entry over the column
// index ascending; products over rows (A^T Y, the sums of squares of the estimate) are
// chains over fixed row tiles of 4096 rows, folded in tile order; orth factors tiles of
// 4096 rows by the kernels' blocked Householder QR and their stacked R factors once more.
// A sparse matrix gives exactly the bits of the same matrix held dense (entries not
// stored are +0; stored zeros are terms like any other), CSR or CSC, int32 or int64
// indices; the bits never depend on the thread count, the instruction-set path or the
// machine (every operation is fma, +, *, /, sqrt or exact); the small SVD has the bits of
// svdkit::svd under the caller's algorithm. A linear operator's bits are its products'.
//
// Range. A dense or sparse operand is read in place and scaled as it is loaded: the
// products are those of 2^-e A, e the exponent of svdkit::svd's range scaling (svd.hpp,
// step 1: 0 when every non-zero |a_ij| lies in [2^-459, 2^460), else max|a_ij| 2^-e in
// [2^458, 2^459)) but at least -1023, so that 2^-e is one double; each entry is multiplied
// by it once, exactly (a scaled-down entry that turns subnormal is rounded, one more than
// 2^1480 below the largest may become 0). The stored entries of a sparse operand give the
// exponent of the same matrix held dense, so the bits still agree. s and the error
// estimate are multiplied back by 2^e at the end (a value above DBL_MAX, possible only
// with entries near DBL_MAX, becomes +inf; one that underflows loses bits); U and V are
// those of the scaled matrix, and the tolerance test is unchanged by the scaling. A linear
// operator is not scaled: its products must stay in range themselves.
//
// Progress: options.decomposition.progress receives stage::power_iteration, its fraction
// the products with A or A^T done (each with its QR) of those the call runs (with a
// tolerance, of those its iteration limit allows), at 0, after each product and at 1 when
// the result is formed; returning false ends the call with errc::cancelled at the next of
// them, the result left as it was. The small SVD reports nothing.
//
// Errors: cancelled (progress); invalid_argument for k < 1 or k > min(m, n), n_oversamples < 0, n_power_iter < 0,
// tol not positive, bad options, a sparse structure that is not canonical (index pointers
// not starting at 0 or decreasing, an index out of range, indices of a row (CSR) or column
// (CSC) not strictly increasing), or a shape whose working arrays cannot be addressed;
// non_finite_input naming the first NaN/Inf in row-major order (operand "A"), for sparse
// input too; out_of_memory; a linear operator's own status. The C++ library never warns:
// svds_info::full_decomposition_advised says when k >= min(m, n) / 2, where the full
// decomposition (svdkit::svd) is the better tool; the bindings warn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"

namespace svdkit {

// The iteration limit with a tolerance (the count of power iterations, n_power_iter's
// included).
inline constexpr int svds_max_power_iter = 32;

struct svds_options {
  std::ptrdiff_t n_oversamples = 10;  // p: extra columns of the test matrix
  int n_power_iter = 4;               // q
  std::optional<double> tol;          // none: exactly q iterations
  std::uint64_t seed = 0;
  // The small decomposition's options (algorithm, engine); threads bounds the whole call.
  svdkit::options decomposition;
};

struct svds_info {
  int power_iterations = 0;      // iterations run
  std::ptrdiff_t oversamples = 0;  // l - k after clamping l to min(m, n)
  // With tol: the last estimate of ‖A - U diag(s) V^T‖_2 and whether it was <= tol s_1.
  std::optional<double> error_estimate;
  bool converged = true;
  bool full_decomposition_advised = false;  // k >= min(m, n) / 2
};

struct svds_result {
  matrix u;               // m x k, orthonormal columns
  std::vector<double> s;  // k values, decreasing
  matrix v;               // n x k, orthonormal columns
  svds_info info;
};

// A compressed sparse matrix read in place: CSR (indptr has rows + 1 entries, indices are
// column indices) or CSC (indptr has cols + 1 entries, indices are row indices), the
// layout of scipy.sparse's csr_array and csc_array. Index is int32_t or int64_t.
enum class sparse_layout { csr, csc };
template <class Index>
struct sparse_view {
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  sparse_layout layout = sparse_layout::csr;
  const Index* indptr = nullptr;
  const Index* indices = nullptr;
  const double* data = nullptr;
  std::ptrdiff_t nnz() const noexcept {
    return indptr == nullptr ? 0 : static_cast<std::ptrdiff_t>(indptr[layout == sparse_layout::csr ? rows : cols]);
  }
};
using sparse_view32 = sparse_view<std::int32_t>;
using sparse_view64 = sparse_view<std::int64_t>;

// A matrix known by its products: matmat(X, Y) writes Y (rows x p) = A X for X (cols x p);
// rmatmat(X, Y) writes Y (cols x p) = A^T X for X (rows x p). Views are row-major. A status
// other than ok ends the call with it; a product with NaN or Inf ends it with
// non_finite_input (operand "A X" or "A^T X"). The bits are the callbacks'; the rest of the method
// is as above.
struct linear_operator {
  std::ptrdiff_t rows = 0;
  std::ptrdiff_t cols = 0;
  std::function<status(const_matrix_view x, matrix_view y)> matmat;
  std::function<status(const_matrix_view x, matrix_view y)> rmatmat;
};

status svds(const_matrix_view a, std::ptrdiff_t k, svds_result& out, const svds_options& opts = {}) noexcept;
status svds(const sparse_view<std::int32_t>& a, std::ptrdiff_t k, svds_result& out,
            const svds_options& opts = {}) noexcept;
status svds(const sparse_view<std::int64_t>& a, std::ptrdiff_t k, svds_result& out,
            const svds_options& opts = {}) noexcept;
status svds(const linear_operator& a, std::ptrdiff_t k, svds_result& out, const svds_options& opts = {}) noexcept;

template <class A>
svds_result svds(const A& a, std::ptrdiff_t k, const svds_options& opts = {}) {
  return detail::or_throw<svds_result>([&](svds_result& r) { return svds(a, k, r, opts); });
}

// Bytes the call allocates for an m x n problem with k triplets (the operand itself not
// counted; a sparse operand adds a transposed copy of its structure, at most 16 bytes per
// stored entry and 8 (max(m, n) + 1), so that both products gather): the memory estimate
// the bindings check before a large job. SIZE_MAX when it cannot be represented.
std::size_t svds_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k,
                                 const svds_options& opts = {}) noexcept;

}  // namespace svdkit

namespace svdkit {

// ---------------------------------------------------------------------------------------
// The method in pieces, for a driver that holds the matrix in blocks (svdkit.dask): with
// these it computes exactly the in-memory svds's bits, whatever the blocks.
//  - Row blocks must start at a multiple of svds_row_tile (the last may end anywhere).
//  - Y = A Omega over column blocks: svds_product for the first block, then with
//    accumulate = true for the next ones, in order (one fma chain continued).
//  - Z = A^T Y: svds_tile_partials of each row block of A (each column block separately:
//    the partials of A's columns j are those of the whole), folded with svds_fold in row
//    order (first = true for the block holding row 0).
//  - orth(Y): svds_tile_factor(tiled) of each row block, their R stacks concatenated in
//    order, svds_tile_factor(untiled) of the stack, svds_tile_q(untiled) of the stack
//    with s = I (the stack's Q), then svds_tile_q(tiled) of each row block with its rows
//    of the stack's Q. The R of the stack's factorisation is the tree's R. svds_orth does
//    all of it in memory.
//  - The small SVD: svdkit::svd(R, options); U = Q V_R[:, :k], V = Q_z U_R[:, :k] by
//    svds_product (rows independent), s multiplied by 2^e (ldexp).
//  - The range scaling: svds_measure of every block, combined (the largest of the
//    largest, the smallest of the non-zero smallest), svds_scale_exponent of that gives
//    the e that svds uses; every product with A (A X, the partials, and a split tile's
//    pieces A^T Y) takes it as scale_exponent. Products with other matrices take 0.
// ---------------------------------------------------------------------------------------

inline constexpr std::ptrdiff_t svds_row_tile = 4096;
inline constexpr std::ptrdiff_t svds_tile_block = 32;  // rows of a tile's block factors

// out(r, c) = the generator's entry (seed, stream, row0 + r, col0 + c) (stream 0: the test
// matrix Omega, whose rows are A's columns).
status svds_test_matrix(std::uint64_t seed, std::uint64_t stream, std::ptrdiff_t row0, std::ptrdiff_t col0,
                        matrix_view out) noexcept;
// A block's magnitudes: max |a_ij|, min |a_ij| over the non-zero entries (0 when none),
// and whether every entry is finite (when not, the magnitudes are unspecified).
struct svds_magnitudes {
  double largest = 0.0;
  double smallest = 0.0;
  bool finite = true;
};
status svds_measure(const_matrix_view a, svds_magnitudes& out) noexcept;
// The range exponent e of svds for a matrix of these (finite) magnitudes: its products are
// those of 2^-e A.
int svds_scale_exponent(const svds_magnitudes& g) noexcept;

// y = a x (accumulate: y = y + a x, the chains continued), a's entries multiplied by
// 2^-scale_exponent as they are loaded.
status svds_product(const_matrix_view a, const_matrix_view x, matrix_view y, bool accumulate,
                    int threads = 0, int scale_exponent = 0) noexcept;
// y = a x for a sparse a (checked as svds checks it): the same chains, so the bits of
// svds_product on the same matrix held dense.
status svds_product(const sparse_view<std::int32_t>& a, const_matrix_view x, matrix_view y, int threads = 0) noexcept;
status svds_product(const sparse_view<std::int64_t>& a, const_matrix_view x, matrix_view y, int threads = 0) noexcept;
// p ((tiles * n) x l): the tile partials of a^T y, a (rows x n) and y (rows x l) a row
// block starting at a tile boundary; tiles = ceil(rows / svds_row_tile).
status svds_tile_partials(const_matrix_view a, const_matrix_view y, matrix_view p, int threads = 0,
                          int scale_exponent = 0) noexcept;
// z (n x l) folded with the partials p ((tiles * n) x l) in order; first: z = the first.
status svds_fold(matrix_view z, const_matrix_view p, bool first) noexcept;
// Factors y (rows x l) in place, in tiles of svds_row_tile rows (tiled) or as one piece:
// per piece t its block factors tf rows [t svds_tile_block, (t + 1) svds_tile_block) (tf
// (pieces * svds_tile_block) x l), its R (l x l, diagonal >= 0) in r rows [t l, (t + 1) l)
// and its signs in row t of sign (pieces x l).
status svds_tile_factor(matrix_view y, bool tiled, matrix_view tf, matrix_view r, matrix_view sign) noexcept;
// q (rows x l) from y, tf and sign as svds_tile_factor left them, piece t taking rows
// [t l, (t + 1) l) of s ((pieces * l) x l).
status svds_tile_q(const_matrix_view y, bool tiled, const_matrix_view tf, const_matrix_view sign,
                   const_matrix_view s, matrix_view q) noexcept;
// Q (m x l) and R (l x l) of y (m x l, m >= l) by the whole tree; y is overwritten.
status svds_orth(matrix_view y, matrix_view q, matrix_view r, int threads = 0) noexcept;

}  // namespace svdkit
