// Householder QR factorisation, completion of orthonormal columns to an orthogonal matrix,
// and the matrix product, each with a fixed order of operations: the bits of every result
// are the same on every run, thread count and machine with IEEE double arithmetic.
//
// The QR has one method per algorithm (options::algorithm), each with bits of its own:
// classic (the default, and the only method of the forms without options) and blocked.
// Both share the checks, the loaded copy, its scaling and the sign convention below.
//
// QR. A (m x n) = Q R with k = min(m, n): Q is m x k with orthonormal columns, R is k x n
// upper triangular (upper trapezoidal when m < n). For m >= n this is the thin QR: Q m x n,
// R n x n. Sign convention: every diagonal entry of R is >= 0 (a reflector's sign is moved
// out of R's row and Q's column together, which is exact). For a matrix of full column rank
// this makes Q and R unique; a zero diagonal entry of R (a column in the span of the
// earlier ones, up to rounding) leaves the rest to the order of operations below.
//
// Method under classic: the input is copied into working storage, scaled by a power of two when its
// entries leave the range the decomposition works in (as svd() does, see svd.hpp; R is
// scaled back exactly, Q is unaffected), and reduced column by column, j = 0 .. k-1, by
// Householder reflectors H_j = I - tau_j v_j v_j^T with v_j(j) = 1 that map column j's
// entries j .. m-1 onto -sign(a_jj) |x| e_j. |x| is the square root of the sum of squares
// of the entries scaled by the power of two of their largest, in increasing row order, so
// it neither overflows nor loses precision to underflow. Each reflector is applied to the
// trailing columns row by row, every column's inner product accumulated in increasing row
// order. Q = H_0 H_1 ... H_{k-1} [I_k; 0] is accumulated backwards in the same way.
// No BLAS, no threads, no fused multiply-add: nothing depends on the machine beyond IEEE
// double arithmetic (plain double, not x87 extended precision, where results follow the
// compiler's spills).
//
// Method under blocked: the same loaded and scaled copy, factored by the kernels' blocked
// Householder QR (kernels/householder_qr.hpp: qr_factor, then qr_thin_q for Q): panels of
// 32 columns, each column's reflector from its norm by a chain of fused multiply-adds,
// compact WY blocks applied to the trailing columns by the kernels' product, Q formed
// from the blocks last to first; every sum a fixed fma chain whose order that header
// writes down, so the bits are the same on every machine, instruction-set path and thread
// count with IEEE double arithmetic (plain double, as under classic). The
// reflector maps column j onto beta e_j with beta = -sign(a_jj) |x|; rows of R whose
// diagonal entry is negative are negated with Q's columns, exactly as under classic; R's
// entries below the diagonal are +0.
// Where the processor has no FMA instruction (x86-64 without AVX2, 32-bit x86) the C
// library's correctly rounded software fma gives the same bits, some 70 times slower.
// Threads: options::threads bounds them (0: the processors this process may use); the
// library's pool runs the products' tiles, never splitting a sum, and work below the
// library's threshold (about 2.5e6 multiply-adds, 2 m n^2 here) runs on the calling
// thread. Blocked's results differ from classic's in the last bits; both are backward
// stable (|A - QR| and |Q^T Q - I| a small multiple of eps).
//
// Cost: about 2 m n^2 - 2 n^3 / 3 flops for R, as much again for Q; working storage
// qr_workspace_bytes(m, n) (classic) or qr_workspace_bytes(m, n, opts).
//
// Errors: the status-returning functions report invalid_argument (shapes, workspace) and
// non_finite_input (the first NaN/Inf of A in row-major order, row and column given, found
// before any work) and, where they allocate, out_of_memory; the others throw the matching
// svdkit::error (std::bad_alloc for memory).
#pragma once

#include <cstddef>
#include <span>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"

namespace svdkit {

struct qr_result {
  matrix q;  // m x k, orthonormal columns
  matrix r;  // k x n, upper triangular, diagonal >= 0
};

// Bytes of working storage qr_into needs for an m x n matrix (with or without Q):
// 8 (m n + 2 min(m, n) + n). SIZE_MAX when that cannot be represented.
std::size_t qr_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n) noexcept;

// A = Q R into caller storage: q is m x k, or an empty view (null data) for R only; r is
// k x n. The workspace must hold qr_workspace_bytes(m, n) bytes, aligned for double.
// Never allocates. On failure the outputs are unspecified.
status qr_into(const_matrix_view a, matrix_view q, matrix_view r,
               std::span<std::byte> workspace) noexcept;

qr_result qr(const_matrix_view a);
status qr(const_matrix_view a, qr_result& out) noexcept;

// The same under opts.algorithm, with at most opts.threads threads (blocked; classic runs
// on the calling thread); the other fields of options are not used. Under classic these
// give the bits of the forms above. invalid_argument for an algorithm outside the enum or
// negative threads. The workspace size depends on the algorithm and, for blocked, on the
// number of threads the call will use: qr_into needs qr_workspace_bytes(m, n, opts) for
// the same options.
std::size_t qr_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts) noexcept;
status qr_into(const_matrix_view a, matrix_view q, matrix_view r, std::span<std::byte> workspace,
               const options& opts) noexcept;
qr_result qr(const_matrix_view a, const options& opts);
status qr(const_matrix_view a, qr_result& out, const options& opts) noexcept;

// Q M for A = Q R (the factorisation above under opts) without forming Q where that is
// cheaper: M is k x p (k = min(m, n)), out m x p. Under blocked, for
// kernels::tall_qr_applies(m, n) and p = n: out = Q_t [S M; 0] through the tiled QR's
// reflectors (kernels/tall_qr.hpp: tall_qr_apply), Q_t its Q before the sign convention
// and S = diag(+-1) the signs that convention moves (negating M's rows is exact); these
// bits are this function's own, not multiply(Q, M)'s. Otherwise out = multiply(Q, M) with
// qr_into's Q, bit for bit. Operands "A" and "M"; out must not overlap them.
// Whether qr_multiply_into takes the reflectors' path for these sizes and options.
bool qr_multiply_is_direct(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p, const options& opts) noexcept;
std::size_t qr_multiply_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p,
                                        const options& opts) noexcept;
status qr_multiply_into(const_matrix_view a, const_matrix_view mm, matrix_view out,
                        std::span<std::byte> workspace, const options& opts) noexcept;

// Completion. Given Q (m x k, k <= m, orthonormal columns), an m x m orthogonal matrix
// whose first k columns are Q's, bit for bit. The other m - k columns are those of
// H_0 ... H_{k-1} [0; I_{m-k}], the reflectors of the QR factorisation of Q above: an
// orthonormal basis of the orthogonal complement of Q's columns (for any Q of full column
// rank; the whole matrix is orthogonal to working accuracy when Q's columns are).
// Operand name in errors: "Q".
std::size_t complete_orthonormal_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t k) noexcept;
status complete_orthonormal_into(const_matrix_view q, matrix_view out,
                                 std::span<std::byte> workspace) noexcept;
matrix complete_orthonormal(const_matrix_view q);
status complete_orthonormal(const_matrix_view q, matrix& out) noexcept;

// Product C = A B (A m x p, B p x n, C m x n): c_ij = a_i0 b_0j + a_i1 b_1j + ...
// accumulated in increasing l, each product rounded and added in turn (no fused
// multiply-add); 0 when p == 0. C must not overlap A or B. Operands "A" and "B" are
// checked for non-finite entries first. multiply_into needs no working storage.
status multiply_into(const_matrix_view a, const_matrix_view b, matrix_view c) noexcept;
matrix multiply(const_matrix_view a, const_matrix_view b);
status multiply(const_matrix_view a, const_matrix_view b, matrix& out) noexcept;

}  // namespace svdkit
