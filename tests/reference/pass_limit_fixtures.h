// Two 2 x 2 matrices on either side of the pass limit, found by a search over small
// integer matrices scaled by 2^-539. At that scale the squares and products in the shift
// underflow, the shift loses its effect and the sweeps converge only linearly, so the
// number of passes for a value grows well beyond the usual two or three. With strict
// double arithmetic (FLT_EVAL_METHOD == 0) the first needs exactly 30 passes for one
// value, the second exactly 31; x87's wider intermediate range changes the count.
#pragma once

#include <cmath>
#include <vector>

namespace svdtest {

inline std::vector<double> pass_limit_matrix(std::initializer_list<double> integers) {
  std::vector<double> a(integers);
  for (double& x : a) x = std::ldexp(x, -539);
  return a;
}

// Row-major, 2 x 2.
inline std::vector<double> needs_30_passes() { return pass_limit_matrix({2, 0, 2, -3}); }
inline std::vector<double> needs_31_passes() { return pass_limit_matrix({1, 1, 3, 1}); }

}  // namespace svdtest
