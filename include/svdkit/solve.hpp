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
// (including the zero matrix), 0 when k == 0. Not affected by rcond.
status cond(const_matrix_view a, double& out, const options& opts = {}) noexcept;
inline double cond(const_matrix_view a, const options& opts = {}) {
  return detail::or_throw<double>([&](double& c) { return cond(a, c, opts); });
}

// The rcond that opts and the shape m x n give: opts.rcond, else 0 when opts.atol is set,
// else eps * max(m, n).
double effective_rcond(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts = {}) noexcept;

}  // namespace svdkit
