// Findings of the fuzz targets in code outside the reliability suites, each kept as the
// smallest reproducer once mended. A newly found one is added with the DISABLED_ prefix
// until its owner mends it.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "engine.h"

namespace eng = svdkit::engine;

// fuzz_engine_core, input "\x00\x04\x1d" (m = 0, n = 4, 30 passes): with no rows the
// engine is given a null matrix pointer, and the full job computes an address 32 bytes
// past it (engine/stages.inc, "applying non-zero offset 32 to null pointer" under clang's
// UndefinedBehaviorSanitizer, as in the fuzz build; GCC's does not report null offsets, so
// in the GCC sanitizer build this test passes either way). The contract allows any m >= 0; nothing of a is read for
// m = 0, so a null pointer must be acceptable there. Expected: status ok, w all zero and
// V the identity, as the reference core gives for m = 0.
TEST(OpenFindings, EngineZeroRowsWithNullMatrix) {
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

