// svd-demo: decomposes a fixed 4 x 6 matrix, prints w, U (column by column) and V (row
// by row), drops singular values below 1e-6 of the largest, solves for b = (0..5) and
// prints x. Exit status 1, as after a fatal error.
#include <cstdio>

#include "cnv.h"

namespace {

// Rows 0..3 are the data; columns 2, 3, 4 are orthogonal with lengths 2, 50 and 30.
// Rows 4 and 5 are never read.
double a[36] = {
    0, 0, 1, -25, 15,  0,  //
    0, 0, 1, -25, -15, 0,  //
    0, 0, 1, 25,  -15, 0,  //
    0, 0, 1, 25,  15,  0,  //
    0, 0, 0, 0,   0,   0,  //
    0, 0, 0, 0,   0,   0,  //
};

}  // namespace

int main() {
  using namespace svdkit::core;
  double u[36];
  double v[36];
  double w[6];
  double b[6];
  double x[6];

  svdcmp_cnv(6, a, u, 4, 6, w, v);
  std::printf("singular value=");
  for (int i = 0; i < 6; ++i) std::printf(" %f ", w[i]);
  std::putchar('\n');
  for (int i = 0; i < 6; ++i)
    std::printf("u[%d]= %f %f %f %f %f %f\n", i, u[i], u[6 + i], u[12 + i], u[18 + i],
                u[24 + i], u[30 + i]);
  for (int i = 0; i < 6; ++i)
    std::printf("v[%d]= %f %f %f %f %f %f\n", i, v[6 * i], v[6 * i + 1], v[6 * i + 2],
                v[6 * i + 3], v[6 * i + 4], v[6 * i + 5]);

  round_off_cnv(w, 6, 1e-6);
  for (int i = 0; i < 6; ++i) b[i] = i;
  svbksb_cnv(6, u, w, v, 4, 6, b, x);
  std::printf("x=   ");
  for (int i = 0; i < 6; ++i) std::printf(" %f", x[i]);
  std::putchar('\n');
  return 1;
}
