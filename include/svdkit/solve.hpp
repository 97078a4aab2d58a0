// Minimum-norm least squares, rank, pseudo-inverse and 2-norm condition number, all from
// the thin decomposition (svd.hpp) with a relative cutoff: singular values
// <= rcond * max(w) count as zero (options::rcond; default eps * max(m, n)).
//
// X = V diag(1/w, 0 where cut) U^T B is formed by the engine's back-substitution, one
// column of B at a time, with the values in the order the decomposition finished them,
// so the bits do not depend on options::sorted. Inputs outside the safe range are scaled
// by powers of two (A as in svd.hpp, each column of B by its own power) and X is scaled
// back exactly; a solution entry that exceeds DBL_MAX becomes ±inf.
//
// Errors and thread safety as in svd.hpp. B must be m x r (r >= 0) and finite.
#pragma once

#include <cstddef>

#include "error.hpp"
#include "matrix.hpp"
#include "options.hpp"
#include "svd.hpp"

namespace svdkit {

// X (n x r) minimising |A X - B|_F, of minimum norm among the minimisers.
matrix lstsq(const_matrix_view a, const_matrix_view b, const options& opts = {});
status lstsq(const_matrix_view a, const_matrix_view b, matrix& x,
             const options& opts = {}) noexcept;
// The same from an existing full decomposition of A (opts.rcond applies; the engine and
// thread options are used for the back-substitution). Bit-identical to lstsq(A, B).
matrix lstsq(const svd_result& s, const_matrix_view b, const options& opts = {});
status lstsq(const svd_result& s, const_matrix_view b, matrix& x,
             const options& opts = {}) noexcept;

// Pseudo-inverse A+ (n x m): lstsq with B = the m x m identity.
matrix pinv(const_matrix_view a, const options& opts = {});
status pinv(const_matrix_view a, matrix& out, const options& opts = {}) noexcept;

// Number of singular values > rcond * max(w); 0 for an empty or zero matrix.
std::ptrdiff_t rank(const_matrix_view a, const options& opts = {});
status rank(const_matrix_view a, std::ptrdiff_t& out, const options& opts = {}) noexcept;
std::ptrdiff_t rank(const svd_result& s, const options& opts = {});

// 2-norm condition number max(w) / min(w) over the k values: +inf when the smallest is 0
// (including the zero matrix), 0 when k == 0. Not affected by rcond.
double cond(const_matrix_view a, const options& opts = {});
status cond(const_matrix_view a, double& out, const options& opts = {}) noexcept;
double cond(const svd_result& s);

// The cutoff rcond * max(w) in the units of A (for plots and reports); may overflow to
// +inf in the same cases as w. 0 when k == 0.
double cutoff(const svd_result& s, const options& opts = {});

// The rcond that opts and the shape m x n give: opts.rcond or eps * max(m, n).
double effective_rcond(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts = {});

}  // namespace svdkit
