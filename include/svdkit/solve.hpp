// Minimum-norm least squares, rank, pseudo-inverse and 2-norm condition number: thin
// conveniences over the decomposition (svd.hpp), with a relative cutoff: singular values
// <= rcond * max(w) count as zero (options::rcond; default eps * max(m, n)).
//
// X = V diag(1/w, 0 where cut) U^T B is formed by the engine's back-substitution, one
// column of B at a time, with the values in the order the decomposition finished them,
// so the bits do not depend on options::sorted, and lstsq(A, B) is bit-identical to
// svd(A).solve(B). Inputs outside the safe range are scaled by powers of two (A as in
// svd.hpp, each column of B by its own power) and X is scaled back exactly; a solution
// entry that exceeds DBL_MAX becomes +-inf. The columns of a large B are spread over
// options::threads threads (fewer when the system refuses more; the bits never change).
//
// Errors and thread safety as in svd.hpp. B must be m x r (r >= 0), finite, any strides.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"
#include "svd.hpp"

namespace svdkit {

// X (n x r) minimising |A X - B|_F, of minimum norm among the minimisers.
status lstsq(const_matrix_view a, const_matrix_view b, matrix& x, const options& opts = {}) noexcept;
inline matrix lstsq(const_matrix_view a, const_matrix_view b, const options& opts = {}) {
  return detail::or_throw<matrix>([&](matrix& x) { return lstsq(a, b, x, opts); });
}

// The minimum-norm solution with what NumPy's lstsq returns beside it.
struct lstsq_result {
  matrix x;                       // n x r, bit-identical to lstsq(A, B)
  // |b_j - A x_j|^2 for each column j when rank == n < m (NumPy's rule), else empty: each
  // entry of A x summed over l in increasing order (products rounded, then added), b_ij
  // subtracted last, then the squares of a column summed over its rows in increasing
  // order.
  std::vector<double> residuals;
  std::ptrdiff_t rank = 0;        // as rank(A, opts)
  std::vector<double> values;     // the k singular values (decreasing unless !sorted)
};
status lstsq(const_matrix_view a, const_matrix_view b, lstsq_result& out, const options& opts = {}) noexcept;

// The sums of squares of d's columns, each over its rows in increasing order (every square
// rounded, then added): out has d.cols() entries. These are the least-squares residuals
// |b_j - A x_j|^2 when [R C; 0 D] is the triangular factor of the QR factorisation of
// [A | B] and A has full column rank: Q^T preserves norms, and R X = C leaves exactly D's
// column j of b_j's residual. Out-of-core solvers (svdkit.dask) take them from D, so that
// A, read once for the factorisation, need not be read again. Errors: non_finite_input
// ("D"), invalid_argument (out's size).
status column_sums_of_squares(const_matrix_view d, std::span<double> out) noexcept;

// Pseudo-inverse A+ (n x m): lstsq with B = the m x m identity.
status pinv(const_matrix_view a, matrix& out, const options& opts = {}) noexcept;
inline matrix pinv(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<matrix>([&](matrix& x) { return pinv(a, x, opts); });
}

// Number of singular values > rcond * max(w); 0 for an empty or zero matrix.
status rank(const_matrix_view a, std::ptrdiff_t& out, const options& opts = {}) noexcept;
inline std::ptrdiff_t rank(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<std::ptrdiff_t>([&](std::ptrdiff_t& r) { return rank(a, r, opts); });
}

// 2-norm condition number max(w) / min(w) over the k values: +inf when the smallest is 0
// (including the zero matrix), 0 when k == 0. Not affected by rcond. cond_inverse:
// min(w) / max(w) (NumPy's cond with p = -2): 0 when the smallest is 0, +inf for the zero
// matrix (as NumPy), 0 when k == 0.
status cond(const_matrix_view a, double& out, const options& opts = {}) noexcept;
inline double cond(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<double>([&](double& c) { return cond(a, c, opts); });
}
status cond_inverse(const_matrix_view a, double& out, const options& opts = {}) noexcept;
inline double cond_inverse(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<double>([&](double& c) { return cond_inverse(a, c, opts); });
}

// The rcond that opts and the shape m x n give: opts.rcond, else 0 when opts.atol is set,
// else eps * max(m, n).
double effective_rcond(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts = {}) noexcept;

}  // namespace svdkit
