#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "process.h"

namespace {

// AddressSanitizer notes each refused allocation on standard error itself; those lines
// come from the runtime, not from the program.
std::string without_sanitizer_notes(const std::string& err) {
  std::string out;
  for (const std::string& line : svdtest::split_lines(err))
    if (line.find("AddressSanitizer failed to allocate") == std::string::npos) out += line + "\n";
  return out;
}

// Exactly the three-line report on standard error, `out` on standard output, status 1.
void expect_fatal(const std::string& mode, const std::string& message,
                  const std::string& out = "") {
  SCOPED_TRACE(mode);
  // Under AddressSanitizer an impossible malloc must return null, as the C library does,
  // and the blocks that a fatal path leaves unreleased by design are no leak report.
  const auto r = svdtest::run_process({FATAL_PROBE_PATH, mode}, {}, 60.0,
                                      {"ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(without_sanitizer_notes(r.err), "Tarkelon run-time error...\n" + message + "\n...now exiting to system...\n");
}

}  // namespace

TEST(FatalReport, AllocationFailures) {
  expect_fatal("vector-overflow", "allocation failure in vector()");
  expect_fatal("vector-impossible", "allocation failure in vector()");
  expect_fatal("matrix-rows", "allocation failure 1 in matrix()");
  expect_fatal("matrix-elements", "allocation failure 2 in matrix()");
  expect_fatal("convert", "allocation failure in convert_matrix()");
  expect_fatal("convert-columns", "allocation failure in convert_matrix()");
}

TEST(FatalReport, NanInputReachesThePassLimit) {
  expect_fatal("nan", "no convergence in 30 svdcmp iterations");
}

TEST(FatalReport, KeepsWhatWasWrittenToStandardOutputBefore) {
  expect_fatal("output-then-nan", "no convergence in 30 svdcmp iterations", "partial report\n");
}

// With PassLimit.ThirtiethPassStillFinishesAValue (core_tests): a value that needs 30
// passes is finished, one that needs 31 ends the process.
TEST(FatalReport, PassLimitIsExactlyThirty) {
  if (FLT_EVAL_METHOD != 0) GTEST_SKIP() << "pass counts found with strict double arithmetic";
  expect_fatal("passes-31", "no convergence in 30 svdcmp iterations");
}
