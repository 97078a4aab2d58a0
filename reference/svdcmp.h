#pragma once

#include "vlutil.h"

namespace svdkit::core {

// Singular value decomposition A = U diag(w) V^T of the m x n matrix held in u, in place
// and 1-based: on return u holds U (m x n), w[1..n] the singular values and v (n x n) the
// right factor V itself, not its transpose.
//
// Contract:
//  - every w[i] >= 0; the values are NOT sorted, they stay where the diagonalisation
//    finishes them, with column i of u and of v belonging to w[i];
//  - V is orthogonal; for m >= n the columns of U are orthonormal; for m < n at least
//    n - m values are zero or negligible and their columns of U zero or negligible;
//  - whatever w and v hold on entry has no effect on the result;
//  - only rows 1..m, columns 1..n of u and rows/columns 1..n of v are touched;
//  - every operation, its order and its grouping is fixed, so results are reproducible
//    to the last bit on plain IEEE double arithmetic without fused multiply-add (the
//    accumulations divide by a reflector's first element and by its diagonal value
//    separately, never by their product or through a reciprocal; see there);
//  - a value that has not converged after 30 passes ends the process through vlerror
//    ("no convergence in 30 svdcmp iterations"), as does a failed allocation of the
//    work vector. NaN or infinite input cannot converge and ends that way.
void svdcmp(dmatrix u, int m, int n, dvector w, dmatrix v);

}  // namespace svdkit::core
