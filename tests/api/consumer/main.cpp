// Uses the installed library: a decomposition, a solve and an error report.
#include <svdkit/svdkit.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

// Exercises the library through its public header and turns the outcome into an exit status, 0
// when all checks hold. A is diagonal in its first two rows, so x = (3/3, 8/4) = (1, 2); b's third
// entry lies outside A's range and leaves x unchanged.
int main() {
  const std::vector<double> a = {3, 0, 0, 4, 0, 0};  // 3 x 2, singular values 4 and 3
  const svdkit::decomposition s = svdkit::svd({a.data(), 3, 2});
  const std::vector<double> b = {3, 8, 1};
  const svdkit::matrix x = svdkit::lstsq({a.data(), 3, 2}, {b.data(), 3, 1});
  const std::vector<double> bad = {1, NAN};
  bool reported = false;
  try {
    svdkit::svd({bad.data(), 1, 2});
  } catch (const svdkit::non_finite_input& e) {
    reported = e.row() == 0 && e.col() == 1;
  }
  std::printf("svdkit %s: w = %g %g, x = %g %g\n", svdkit::version(), s.values()[0], s.values()[1], x(0, 0),
              x(1, 0));
  const bool ok = s.values()[0] == 4 && s.values()[1] == 3 && std::fabs(x(0, 0) - 1) < 1e-15 &&
                  std::fabs(x(1, 0) - 2) < 1e-15 && reported;
  return ok ? 0 : 1;
}
