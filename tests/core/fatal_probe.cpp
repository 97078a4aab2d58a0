// Drives one fatal path of the core, chosen by argv[1]; every path ends in vlerror and
// must never return here.
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "cnv.h"
#include "pass_limit_fixtures.h"
#include "vlutil.h"

using namespace svdkit::core;

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  const char* mode = argv[1];
  // A byte count that cannot be represented, and (on 64-bit) one no machine can give.
  const long overflow = LONG_MAX - 1;
  const long impossible = sizeof(long) >= 8 ? (1L << (sizeof(long) * 8 - 4)) : (LONG_MAX / 4);
  if (!std::strcmp(mode, "vector-overflow")) vector(1, overflow);
  if (!std::strcmp(mode, "vector-impossible")) vector(1, impossible);
  if (!std::strcmp(mode, "matrix-rows")) matrix(1, overflow, 1, 2);
  if (!std::strcmp(mode, "matrix-elements")) matrix(1, 2, 1, impossible);
  double x = 0.0;
  if (!std::strcmp(mode, "convert")) convert_matrix(&x, 1, overflow, 1, 1);
  if (!std::strcmp(mode, "convert-columns")) convert_matrix(&x, 1, 1, 1, -1);  // K = -1
  // Standard output is a pipe here, so the line sits in the stdio buffer when the report
  // ends the process; it must still arrive.
  const bool report_first = !std::strcmp(mode, "output-then-nan");
  if (report_first) std::printf("partial report\n");
  if (report_first || !std::strcmp(mode, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> a(9, nan), u(9), v(9), w(3);
    svdcmp_cnv(3, a.data(), u.data(), 3, 3, w.data(), v.data());
  }
  if (!std::strcmp(mode, "passes-31")) {
    std::vector<double> a = svdtest::needs_31_passes(), u(4), v(4), w(2);
    svdcmp_cnv(2, a.data(), u.data(), 2, 2, w.data(), v.data());
  }
  return 4;  // a fatal path returned: the test reports it
}
