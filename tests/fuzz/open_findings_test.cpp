// Open findings of the fuzz targets in code outside the reliability suites, each as the
// smallest reproducer. They are DISABLED_ so that the suite stays green until the owner
// mends them; run them with --gtest_also_run_disabled_tests (under the sanitizer build
// for the undefined-behaviour ones). When one is mended, drop the prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "engine.h"
#include "svdcmp_stages.h"

namespace eng = svdkit::engine;

// fuzz_engine_core, input "\x00\x04\x1d" (m = 0, n = 4, 30 passes): with no rows the
// engine is given a null matrix pointer, and the full job computes an address 32 bytes
// past it (engine/stages.inc, "applying non-zero offset 32 to null pointer" under clang's
// UndefinedBehaviorSanitizer, as in the fuzz build; GCC's does not report null offsets, so
// in the GCC sanitizer build this test passes either way). The contract allows any m >= 0; nothing of a is read for
// m = 0, so a null pointer must be acceptable there. Expected: status ok, w all zero and
// V the identity, as the reference core gives for m = 0.
TEST(OpenFindings, DISABLED_EngineZeroRowsWithNullMatrix) {
  const int m = 0, n = 4;
  std::vector<unsigned char> work(eng::svd_workspace_size(m, n, eng::Job::full));
  std::vector<double> w(n, -1.0), v(n * n, -1.0);
  ASSERT_EQ(eng::svd(nullptr, n, m, n, w.data(), v.data(), n, eng::Job::full, 30, work.data(),
                     work.size()),
            eng::Status::ok);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(w[static_cast<std::size_t>(i)], 0.0);
    for (int j = 0; j < n; ++j) EXPECT_EQ(v[static_cast<std::size_t>(i * n + j)], i == j ? 1.0 : 0.0);
  }
}

// fuzz_engine_core, 7 x 1 with a NaN: the core gives w = -NaN (0xfff8000000000000), the
// engine +NaN (0x7ff8000000000000); U and V agree. The engine promises the core's bits
// for every input, NaN included.
TEST(OpenFindings, DISABLED_EngineNanSignDiffersFromCore) {
  const int m = 7, n = 1;
  std::vector<double> a(m, 0.0);
  a[0] = 6.14293298947794e-183;
  a[1] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> ru = a, rv(1), rw(1), rs(1);
  std::vector<double*> rows(m);
  for (int i = 0; i < m; ++i) rows[static_cast<std::size_t>(i)] = ru.data() + i;
  double* vrow = rv.data();
  ASSERT_TRUE(svdkit::core::detail::decompose(svdkit::core::dmatrix{rows.data(), 1, 1}, m, n,
                                              svdkit::core::dvector{rw.data(), 1},
                                              svdkit::core::dmatrix{&vrow, 1, 1},
                                              svdkit::core::dvector{rs.data(), 1}, 30));
  std::vector<unsigned char> work(eng::svd_workspace_size(m, n, eng::Job::full));
  std::vector<double> eu = a, ev(1), ew(1);
  ASSERT_EQ(eng::svd(eu.data(), n, m, n, ew.data(), ev.data(), n, eng::Job::full, 30,
                     work.data(), work.size()),
            eng::Status::ok);
  EXPECT_EQ(std::signbit(ew[0]), std::signbit(rw[0]));
  EXPECT_EQ(0, std::memcmp(eu.data(), ru.data(), sizeof(double) * m));
}
