#pragma once

#include "vlutil.h"

namespace svdkit::core {

// x = v * diag(1/w, 0 where w == 0) * u^T * b, 1-based: u is m x n, w and x have n
// entries, v is n x n, b has m entries. Exactly-zero singular values (either sign) drop
// their component; no other threshold is applied. Only x[1..n] is written.
void svbksb(dmatrix u, dvector w, dmatrix v, int m, int n, dvector b, dvector x);

namespace detail {
// svbksb on a caller-owned work vector t[1..n]: allocates nothing, never ends the process.
void backsubstitute(dmatrix u, dvector w, dmatrix v, int m, int n, dvector b, dvector x,
                    dvector t);
}  // namespace detail

}  // namespace svdkit::core
