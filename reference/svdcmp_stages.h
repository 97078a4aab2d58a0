// The four stages of svdcmp, callable one by one so that their intermediate states can be
// checked. svdcmp runs them in this order on one work vector superdiag[1..n]; n >= 1.
#pragma once

#include "vlutil.h"

namespace svdkit::core::detail {

// Householder bidiagonalisation A = P B Q^T; returns norm_bound.
double bidiagonalise(dmatrix u, int m, int n, dvector w, dvector superdiag);
// v = Q from the right reflectors stored in u. Must run before accumulate_left.
void accumulate_right(dmatrix u, int n, dvector superdiag, dmatrix v);
// u = the leading columns of P, in place, from the left reflectors stored in u.
void accumulate_left(dmatrix u, int m, int n, dvector w);
// QR sweeps until superdiag is negligible; w becomes non-negative. Returns false, at
// once and with u, w, v, superdiag as they stand, when a value is still not finished on
// pass max_passes.
bool diagonalise(dmatrix u, int m, int n, dvector w, dmatrix v, dvector superdiag,
                 double norm_bound, int max_passes);

// The four stages in order on caller-owned storage (superdiag: n entries); allocates
// nothing and never ends the process. svdcmp is this with max_passes = 30, its own
// superdiag, and the fatal report on false. Raising max_passes leaves every result that
// converges within 30 passes unchanged.
bool decompose(dmatrix u, int m, int n, dvector w, dmatrix v, dvector superdiag,
               int max_passes);

}  // namespace svdkit::core::detail
