#include "cnv.h"

#include "svbksb.h"
#include "svdcmp.h"
#include "vlutil.h"

namespace svdkit::core {

void svdcmp_cnv(int ld, double* a_in, double* u, int m, int n, double* w, double* v) {
  const int rows = m >= n ? m : n;
  dmatrix av = convert_matrix(a_in, 1, m, 1, ld);
  dmatrix uv = convert_matrix(u, 1, rows, 1, ld);
  dmatrix vv = convert_matrix(v, 1, n, 1, ld);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) uv[i][j] = av[i][j];
  if (m < n)
    for (int i = m + 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) uv[i][j] = 0.0;
  svdcmp(uv, rows, n, shift1(w), vv);
  free_convert_matrix(av, 1, m, 1, ld);
  free_convert_matrix(uv, 1, rows, 1, ld);
  free_convert_matrix(vv, 1, n, 1, ld);
}

void svbksb_cnv(int ld, double* u, double* w, double* v, int m, int n, double* b, double* x) {
  const int rows = m >= n ? m : n;
  dmatrix uv = convert_matrix(u, 1, rows, 1, ld);
  dmatrix vv = convert_matrix(v, 1, n, 1, ld);
  svbksb(uv, shift1(w), vv, rows, n, shift1(b), shift1(x));
  free_convert_matrix(uv, 1, rows, 1, ld);
  free_convert_matrix(vv, 1, n, 1, ld);
}

void round_off_cnv(double* w, int n, double tol) {
  if (n <= 0) return;
  double largest = 0.0;
  for (int i = 0; i < n; ++i)
    if (w[i] > largest) largest = w[i];
  const double threshold = tol * largest;
  for (int i = 0; i < n; ++i)
    if (w[i] < threshold) w[i] = 0.0;
}

}  // namespace svdkit::core
