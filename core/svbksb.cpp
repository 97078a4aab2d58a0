#include "svbksb.h"

namespace svdkit::core {

void detail::backsubstitute(dmatrix u, dvector w, dmatrix v, int m, int n, dvector b,
                            dvector x, dvector t) {
  // t = diag(1/w) u^T b: all of b is read before any of x is written.
  for (int j = 1; j <= n; ++j) {
    double s = 0.0;
    if (w[j] != 0.0) {
      for (int i = 1; i <= m; ++i) s += u[i][j] * b[i];
      s = s / w[j];
    }
    t[j] = s;
  }
  // x = v t
  for (int j = 1; j <= n; ++j) {
    double s = 0.0;
    for (int jj = 1; jj <= n; ++jj) s += v[j][jj] * t[jj];
    x[j] = s;
  }
}

}  // namespace svdkit::core
