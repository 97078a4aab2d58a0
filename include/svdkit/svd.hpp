// Thin singular value decomposition A = U diag(w) V^T of an m x n matrix (any strides).
//
// k = min(m, n) values; U is m x k and V is n x k with orthonormal columns; w >= 0.
// m x 0 and 0 x n give empty results (k = 0), not errors.
//
// Data path: check the input (dimensions; every entry finite, found before any other work)
// -> load the working copy (read through the view's strides, transposed for m < n so that
// the engine decomposes the n x m problem, scaled) -> decompose -> one health check ->
// Jacobi rotations when it fails -> order -> scale the values back.
//
// The decomposition, step by step (the one fallback path of the library):
//  1. Scaling. When max|a_ij| lies outside [2^-459, 2^460), or a non-zero entry lies below
//     2^-459, the copy is multiplied by 2^-e, e chosen so that its largest entry lies in
//     [2^458, 2^459), the top of that range; entries that would become subnormal there are
//     set to zero (svd_info::zeroed_entries): they lie more than 2^1480 below the largest,
//     far beneath anything double precision resolves, and as subnormal data they would
//     cost the factors their orthogonality. Every other matrix is decomposed as given, and
//     its results are exactly the engine's. In the range every square, product and
//     difference of squares the decomposition forms stays finite and normal; scaling by a
//     power of two is exact and the decomposition commutes with it bit for bit, so U and V
//     are those of the scaled problem and w is multiplied back by 2^e exactly — except
//     that a value that underflows on the way back loses bits or becomes 0, and one above
//     DBL_MAX (possible only with entries near DBL_MAX) becomes +inf. Solves, rank,
//     condition number and cutoff use the values in scaled form, which are always finite.
//  2. QR decomposition (the engine, or the reference core) with options::max_passes per
//     value. Should a value not finish, the copy is loaded again and decomposed with
//     options::retry_passes (method::qr_retried) when that is more than max_passes (else
//     straight to step 4); retry_passes = 0: no_convergence.
//  3. One health check. Householder steps on subnormal intermediates (rounding noise
//     cascading down through the normal range, as in a large matrix of ones, or products
//     of tiny entries underflowing) lose their precision, and the factors their
//     orthogonality or finiteness. Such a breakdown leaves a value at noise level (a
//     reflector built from data of norm d leaves a value <= d), and products can underflow
//     only in a scaled copy, so the check is: every value finite, and where the copy was
//     scaled or the smallest value is <= sqrt(eps) times the largest, U and V finite and
//     orthonormal to the accuracy of a correct decomposition, |Q^T Q - I|_1 <= 30 k eps
//     (from the Gram matrix up to k = 16, O((m + n) k^2); above, by two fixed probes,
//     O((m + n) k), which catch gross losses only).
//  4. Jacobi. A result that fails the check, or a decomposition that does not finish
//     within retry_passes, is replaced by one-sided Jacobi rotations on the same copy,
//     which stay orthogonal whatever their data (method::jacobi; values then in that
//     method's order before sorting; U's columns of values at noise level made orthonormal
//     to the rest, each starting from itself).
//  5. Error. Jacobi rotations that do not converge in 60 sweeps, or non-finite values or
//     factors after them, or factors whose excess over the limit survives with every
//     rounding error allowed for, are reported as numerical_failure.
// Results that pass the check are returned untouched (but for the blocked algorithm's
// sign convention, options.hpp, applied after step 2 or 4 by negating columns: exact).
//
// Under algorithm::blocked step 2 is the blocked algorithm (QR first for m >= 3/2 n, the
// blocked bidiagonal reduction, divide and conquer on the bidiagonal with implicit-QR
// leaves, the back-transformations by block reflectors), with max_passes (then
// retry_passes) as the leaves' pass limit; method::qr or qr_retried name it, method::jacobi
// the fallback. The scaling range of step 1 serves it unchanged: its reflectors form
// their norms scaled by powers of two, its products multiply entries of A by quantities
// of magnitude at most about 2 (reflectors, the taus, orthogonal factors), and the
// bidiagonal's SVD scales each of its merges and leaves by powers of two itself, so in the
// range every intermediate stays finite and normal as for classic.
//
// Values only: svd_values gives exactly the values of svd, for every input (on plain
// double arithmetic, where the engine's two jobs give the same bits). It runs the engine's
// values-only job and forms the factors only where the check of step 3 looks at them — a
// scaled copy (decomposed in full from the start), or a smallest value <= sqrt(eps) times
// the largest (rank-deficient and ill-conditioned matrices: the values-only run, then the
// full one). Measured against svd() on one thread: random square matrices 0.41x (200 x
// 200) and 0.40x (500 x 500); rank n/2, 1.3x (200 x 200) and 2.3x (500 x 500), since a
// full decomposition of such a matrix is itself cheaper (its rotations deflate early).
// Always decomposing in full would cost 1x everywhere; the common well-conditioned case
// decides the choice.
//
// Thread safety: any number of threads may call any function at the same time.
// Memory: the owning functions keep each calling thread's workspace between calls (sized
// as svd_workspace_bytes) to avoid allocating it again; more than 64 MiB is released at
// the end of the call (problems of at most 8 x 8 need none: theirs is on the stack).
// svd_into allocates nothing.
// Errors: error.hpp; each throwing function is the status-returning one's throwing form.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"

namespace svdkit {

// What a decomposition computes.
enum class job {
  values,    // the singular values
  thin,      // values and the thin factors U (m x k) and V (n x k)
  complete,  // values and the complete factors U (m x m) and V (n x n): the thin ones,
             // completed by complete_orthonormal (qr.hpp) to orthogonal matrices
  // The names of 0.1 (job::full was the thin decomposition).
  values_only [[deprecated("job::values")]] = values,
  full [[deprecated("job::thin: the thin factors; job::complete for square ones")]] = thin,
};

// How a decomposition was obtained (steps 2 and 4 above).
enum class method {
  qr,          // the QR sweeps within options::max_passes (blocked: the algorithm, its
               // leaves' QR within max_passes)
  qr_retried,  // the QR sweeps needed options::retry_passes (blocked: its leaves did)
  jacobi,      // one-sided Jacobi rotations after the health check or the retry failed
};

struct svd_info {
  svdkit::method method = method::qr;
  // The decomposition was of 2^-scale_exponent * A (0: unscaled; step 1).
  int scale_exponent = 0;
  // Non-zero entries of A that the scaled copy holds as zero (step 1).
  std::ptrdiff_t zeroed_entries = 0;
};

// The result of svd() or svd_values(): values, factors and what solves need, owned.
// A default-constructed decomposition is that of a 0 x 0 matrix. A decomposition passed
// to svd(a, out) again keeps its storage when it is large enough (no allocation for
// repeated calls of one shape); a call that fails leaves it unchanged.
class decomposition {
 public:
  decomposition() = default;

  std::ptrdiff_t m() const noexcept { return m_; }
  std::ptrdiff_t n() const noexcept { return n_; }
  std::ptrdiff_t k() const noexcept { return k_; }
  // The k singular values (decreasing unless options::sorted was false), scaled back.
  std::span<const double> values() const noexcept { return {data_.data(), static_cast<std::size_t>(k_)}; }
  // False for svd_values: u() and v() are then empty (m x 0 and n x 0).
  bool has_vectors() const noexcept { return job_ != svdkit::job::values; }
  // What was computed.
  svdkit::job job() const noexcept { return job_; }
  // U (m x k) and V (n x k), or m x m and n x n for job::complete, row-major; column
  // i < k belongs to values()[i].
  const_matrix_view u() const noexcept { return {data_.data() + 3 * k_, m_, u_cols()}; }
  const_matrix_view v() const noexcept { return {data_.data() + 3 * k_ + m_ * u_cols(), n_, v_cols()}; }
  const svd_info& info() const noexcept { return info_; }

  // The relative cutoff of solve, pinv, rank and cutoff: options::rcond of the call that
  // made the decomposition, or eps * max(m, n) (0 with atol). The overloads taking options
  // use theirs.
  double rcond() const noexcept { return rcond_; }
  // The absolute cutoff: options::atol of that call, or 0.
  double atol() const noexcept { return atol_; }
  // Number of values > max(atol(), rcond() * max(w)), counted on the values in scaled form.
  std::ptrdiff_t rank() const noexcept;
  std::ptrdiff_t rank(const options& opts) const noexcept;
  // max(w) / min(w): +inf when the smallest is 0, 0 when k == 0. Not affected by rcond.
  double cond() const noexcept;
  // min(w) / max(w) (NumPy's cond with p = -2): 0 when the smallest is 0, +inf for the
  // zero matrix (as NumPy), 0 when k == 0.
  double cond_inverse() const noexcept;
  // max(atol(), rcond() * max(w)) in the units of A (for plots and reports); may overflow
  // to +inf in the same cases as w; 0 when k == 0 and atol() == 0.
  double cutoff() const noexcept;
  double cutoff(const options& opts) const noexcept;

  // X (n x r) minimising |A X - B|_F, of minimum norm, bit-identical to lstsq(A, B, o)
  // with o the options of the call that made this decomposition (solve.hpp), or the given
  // ones (their rcond, engine and threads). Needs has_vectors().
  matrix solve(const_matrix_view b) const;
  matrix solve(const_matrix_view b, const options& opts) const;
  status solve(const_matrix_view b, matrix& x) const noexcept;
  status solve(const_matrix_view b, matrix& x, const options& opts) const noexcept;
  // A+ (n x m): solve with B = the m x m identity.
  matrix pinv() const;
  matrix pinv(const options& opts) const;
  status pinv(matrix& out) const noexcept;
  status pinv(matrix& out, const options& opts) const noexcept;

 private:
  friend struct decomposition_access;
  options stored_options() const;
  std::ptrdiff_t rank_at(double rcond, double atol) const noexcept;
  double cutoff_at(double rcond, double atol) const noexcept;
  std::ptrdiff_t u_cols() const noexcept {
    return job_ == svdkit::job::values ? 0 : job_ == svdkit::job::complete ? m_ : k_;
  }
  std::ptrdiff_t v_cols() const noexcept {
    return job_ == svdkit::job::values ? 0 : job_ == svdkit::job::complete ? n_ : k_;
  }
  std::ptrdiff_t m_ = 0;
  std::ptrdiff_t n_ = 0;
  std::ptrdiff_t k_ = 0;
  svdkit::job job_ = svdkit::job::values;
  // One block, reused by the next call that decomposes into this object: the values (k);
  // the values before scaling back (k); the order (k, as exact integers: entry i is the
  // position of value i in the order the decomposition finished them, in which solves run
  // so that their bits do not depend on sorting); U and V, row-major.
  std::vector<double> data_;
  svd_info info_;
  double rcond_ = 0.0;
  double atol_ = 0.0;
  backend engine_ = backend::fast;
  int threads_ = 0;
};

// The thin decomposition (job::thin): invalid_argument, non_finite_input, no_convergence,
// numerical_failure, out_of_memory (std::bad_alloc).
status svd(const_matrix_view a, decomposition& out, const options& opts = {}) noexcept;
inline decomposition svd(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<decomposition>([&](decomposition& d) { return svd(a, d, opts); });
}
// The decomposition that j asks for: job::values is svd_values, job::thin svd above, and
// job::complete adds the columns that make U and V square. The first k columns, the
// values and everything solves give are the thin decomposition's, bit for bit.
status svd(const_matrix_view a, decomposition& out, job j, const options& opts = {}) noexcept;
inline decomposition svd(const_matrix_view a, job j, const options& opts = {}) {
  return detail::or_throw<decomposition>([&](decomposition& d) { return svd(a, d, j, opts); });
}

// Singular values only, bit-identical to svd(a, opts).values() (see Values only above);
// has_vectors() is false.
status svd_values(const_matrix_view a, decomposition& out, const options& opts = {}) noexcept;
inline decomposition svd_values(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<decomposition>([&](decomposition& d) { return svd_values(a, d, opts); });
}

// Bytes of workspace svd_into needs for an m x n matrix with this job and options (the
// thread count and engine matter; the other options do not). A values-only job needs as
// much as a thin one, since the health check may need the factors; a complete one more,
// for the completion. 0 for negative sizes.
std::size_t svd_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, job j,
                                const options& opts = {});

// The decomposition into caller storage; allocates nothing (on one thread: the engine's
// helper threads are the only allocation of a larger problem with options::threads != 1).
// w has k entries; u (m x k) and v (n x k) are output views of any non-overlapping
// strides, or m x m and n x n for the complete factors, or both 0 x 0 for values only;
// workspace holds at least svd_workspace_bytes(m, n, job, opts) bytes, any alignment. Outputs are unspecified on
// failure; info, when not null, receives how the decomposition was obtained.
status svd_into(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v,
                std::span<std::byte> workspace, const options& opts = {},
                svd_info* info = nullptr) noexcept;

}  // namespace svdkit
