// svdcmp and svbksb: the core's entry points on work storage of their own. Each allocates
// its work vector through vector() and ends the process through vlerror when that fails
// or when a value does not converge. They are kept apart from the stages and the
// back-substitution, which never end the process, so that a program built on those alone
// (the library) links none of the fatal paths.
#include "svbksb.h"
#include "svdcmp.h"
#include "svdcmp_stages.h"
#include "vlutil.h"

namespace svdkit::core {

void svdcmp(dmatrix u, int m, int n, dvector w, dmatrix v) {
  dvector superdiag = vector(1, n);
  if (!detail::decompose(u, m, n, w, v, superdiag, 30))
    vlerror("no convergence in 30 svdcmp iterations");
  free_vector(superdiag, 1, n);
}

void svbksb(dmatrix u, dvector w, dmatrix v, int m, int n, dvector b, dvector x) {
  dvector t = vector(1, n);
  detail::backsubstitute(u, w, v, m, n, b, x, t);
  free_vector(t, 1, n);
}

}  // namespace svdkit::core
