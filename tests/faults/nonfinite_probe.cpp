// Decomposes one matrix with non-finite entries and reports what happened, for the
// non-finite tests that run it as a child process with a timeout (the reference core ends
// the process on non-convergence, and a hang must fail the test, not stall the suite).
//
//   nonfinite-probe core|api|api-solve M N PLACE VALUE
// PLACE: first | last | row (every entry of row M/2) | all; VALUE: nan | inf | -inf.
// The other entries are fixed finite values. Output on standard output, exit status 0:
//   core:  "returned w=<count of non-finite values> u=<count> v=<count>" when
//          svdcmp_cnv returns (otherwise the core's own fatal report and status 1);
//   api:   "non_finite_input <operand> <row> <col> <message>" from svdkit::svd;
//   api-solve: the same from svdkit::lstsq with the non-finite entries in B (M x N).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cnv.h"
#ifdef NONFINITE_PROBE_API
#include "svdkit/svdkit.hpp"
#endif

namespace {

int count_nonfinite(const std::vector<double>& x) {
  int c = 0;
  for (const double v : x) c += std::isfinite(v) ? 0 : 1;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 64;
  const std::string mode = argv[1], place = argv[4], what = argv[5];
  const int m = std::atoi(argv[2]), n = std::atoi(argv[3]);
  if (m < 1 || n < 1) return 64;
  const double bad = what == "nan"   ? std::numeric_limits<double>::quiet_NaN()
                     : what == "inf" ? HUGE_VAL
                                     : -HUGE_VAL;
  std::vector<double> a(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1.0 + static_cast<double>((i * 7) % 11) / 4.0;
  const auto at = [&](int i, int j) -> double& {
    return a[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)];
  };
  if (place == "first") at(0, 0) = bad;
  else if (place == "last") at(m - 1, n - 1) = bad;
  else if (place == "row") for (int j = 0; j < n; ++j) at(m / 2, j) = bad;
  else if (place == "all") for (double& x : a) x = bad;
  else return 64;

  if (mode == "core") {
    const int rows = m > n ? m : n;
    std::vector<double> u(static_cast<std::size_t>(rows) * static_cast<std::size_t>(n));
    std::vector<double> v(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    std::vector<double> w(static_cast<std::size_t>(n));
    svdkit::core::svdcmp_cnv(n, a.data(), u.data(), m, n, w.data(), v.data());
    std::printf("returned w=%d u=%d v=%d\n", count_nonfinite(w), count_nonfinite(u),
                count_nonfinite(v));
    return 0;
  }
#ifdef NONFINITE_PROBE_API
  try {
    if (mode == "api") {
      svdkit::svd({a.data(), m, n});
    } else if (mode == "api-solve") {
      std::vector<double> good(static_cast<std::size_t>(m) * static_cast<std::size_t>(m));
      for (int i = 0; i < m; ++i) good[static_cast<std::size_t>(i) * static_cast<std::size_t>(m + 1)] = 1.0;
      svdkit::lstsq({good.data(), m, m}, {a.data(), m, n});
    } else {
      return 64;
    }
    std::printf("no error\n");
    return 4;
  } catch (const svdkit::non_finite_input& e) {
    std::printf("non_finite_input %s %td %td %s\n", e.operand().c_str(), e.row(), e.col(), e.what());
    return 0;
  } catch (const std::exception& e) {
    std::printf("other exception: %s\n", e.what());
    return 3;
  }
#else
  return 64;
#endif
}
