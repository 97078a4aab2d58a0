// Thin singular value decomposition A = U diag(w) V^T of a row-major m x n matrix.
//
// k = min(m, n) values; U is m x k and V is n x k with orthonormal columns; w >= 0.
// m x 0 and 0 x n give empty results (k = 0), not errors.
//
// Data path: check the input (dimensions; every entry finite, found before any other work)
// -> copy -> scale by a power of two into the safe range -> decompose (for m < n the
// transpose, n x m, with the roles of U and V swapped afterwards) -> order -> scale the
// values back.
//
// Range scaling: when max|a_ij| lies outside [2^-459, 2^460), or a non-zero entry lies
// below 2^-459, the copy is multiplied by 2^-e, e chosen so that its largest entry lies in
// [2^458, 2^459), the top of that range; otherwise it is not scaled at all, and results
// are exactly those of the engine. In the
// range, every square, product and difference of squares the decomposition forms stays
// finite and normal. Scaling by a power of two is exact, and the decomposition commutes
// with it bit for bit, so U and V are those of the scaled problem and w is multiplied back
// by 2^e exactly — except that entries of the copy that would become subnormal are set to
// zero (they lie more than 2^1480 below the largest entry, where as subnormal data they
// would cost the factors their orthogonality), a value that underflows on the way back
// loses bits or becomes 0, and a value above DBL_MAX (possible only with entries near
// DBL_MAX) becomes +inf. The scaled values, always finite, are kept in
// svd_result::scaled_w and are what solves, rank and condition number use.
//
// Breakdown: Householder steps on subnormal intermediates (a column or row whose remaining
// entries are all subnormal: rounding noise cascading down to that level, as in a large
// matrix of ones, or products of tiny entries underflowing) lose their precision, and the
// factors their orthogonality or finiteness. Every full result is therefore checked: all
// values finite and every column of U and V of squared norm within sqrt(eps) of 1
// (O(mk + nk)); and for scaled matrices and where the smallest value is below sqrt(eps)
// times the largest (breakdown leaves values at noise level), U and V orthonormal to the
// accuracy of a correct decomposition, |Q^T Q - I|_1 <= 30 k eps (exactly up to k = 16,
// O(mk^2 + nk^2); by two fixed probes above, O(mk + nk), which catch gross losses only).
// A result that fails is
//  1. recomputed from the input scaled to the top of the range as above, which lifts every
//     intermediate by the same power of two (svd_result::rescaled);
//  2. if it still fails, recomputed at the top of the range with every entry below the
//     safe range taken as zero: such entries lie more than 2^917 below the largest, where
//     they change no result beyond rounding, and every product of two entries is then
//     normal (svd_result::repaired);
//  3. if it still fails (rounding noise cascading below the normal range even at the top
//     of it; a row of the working matrix cancelling down to subnormal data), the copy of
//     step 2 is decomposed by one-sided Jacobi rotations instead, which stay orthogonal
//     whatever their data (svd_result::repaired; values then in the order of that
//     method, before sorting; U's columns of values at noise level are made orthonormal
//     to the rest, each starting from itself).
// Results that pass a check are returned untouched. Non-finite values or factors after
// step 3, or factors whose excess over the limit survives it even with every rounding
// error allowed for, are reported as numerical_failure. A
// values-only decomposition has no factors to check and is never repeated, so for such
// inputs its values can differ from a full decomposition's.
//
// Thread safety: any number of threads may call any function at the same time.
// Memory: each calling thread keeps its working storage (about (m + n) * min(m, n)
// doubles) between calls to avoid allocating it again; storage above 64 MiB is released
// at the end of the call.
// Allocation failure: std::bad_alloc from the throwing functions, errc::out_of_memory from
// the status-returning ones; nothing leaks either way.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"

namespace svdkit {

struct svd_result {
  std::ptrdiff_t m = 0;  // shape of A
  std::ptrdiff_t n = 0;
  std::vector<double> w;  // k singular values (decreasing unless options::sorted is false)
  matrix u;               // m x k; 0 x 0 for a values-only decomposition
  matrix v;               // n x k; 0 x 0 for a values-only decomposition

  // The decomposition was of 2^-scale_exponent * A: w[i] == ldexp(scaled_w[i],
  // scale_exponent) up to the range effects above. scale_exponent == 0 when unscaled.
  int scale_exponent = 0;
  std::vector<double> scaled_w;
  // order[i]: position of value i in the order the decomposition finished them (the
  // identity when options::sorted is false). Solves run in that order, so their bits do
  // not depend on sorting.
  std::vector<std::ptrdiff_t> order;
  // true when the (last) run hit options::max_passes and the retry limit was needed.
  bool retried = false;
  // true when the first decomposition broke down and was repeated at the top of the range.
  bool rescaled = false;
  // true when entries far below the largest had to be taken as zero, or the matrix was
  // decomposed by Jacobi rotations (see Breakdown above, and options::retry_passes).
  bool repaired = false;

  std::ptrdiff_t k() const noexcept { return static_cast<std::ptrdiff_t>(w.size()); }
};

// Full thin decomposition. Throws invalid_argument, non_finite_input, no_convergence,
// numerical_failure, std::bad_alloc.
svd_result svd(const_matrix_view a, const options& opts = {});
status svd(const_matrix_view a, svd_result& out, const options& opts = {}) noexcept;

// Singular values only (the engine's values-only job: the same bits of w, less work);
// u and v of the result are 0 x 0.
svd_result svd_values(const_matrix_view a, const options& opts = {});
status svd_values(const_matrix_view a, svd_result& out, const options& opts = {}) noexcept;

// Low level: the decomposition written into caller-owned storage. w has k entries; u is
// m x k and v is n x k (any leading dimension >= k), or both empty views (data == nullptr)
// for values only. On failure the outputs are unspecified. scale_exponent, when not null,
// receives the exponent described above (w holds the values already scaled back).
status svd_into(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v,
                const options& opts = {}, int* scale_exponent = nullptr) noexcept;

}  // namespace svdkit
