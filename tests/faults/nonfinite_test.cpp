// NaN and ±Inf input, each case in a child process with a timeout so that a hang fails.
//
// Reference core (svdcmp_cnv): the negligibility test |x| + bound == bound is never true
// once NaN is in play, so a value is never finished and the core ends the process through
// its pass limit with the three-line report and status 1. The one exception is a single
// column (n == 1): there is no superdiagonal, the only value is finished at once without
// any test, and the core returns with w and all of U non-finite (V = 1 stays finite).
//
// Library API: svdkit::svd reports non_finite_input for the first non-finite entry in
// row-major order, with its row and column, before any work; lstsq does the same for B.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

struct Shape {
  int m, n;
};
const Shape kShapes[] = {{1, 1}, {4, 1}, {1, 4}, {2, 2}, {3, 3}, {5, 3}, {3, 5}};
const char* const kPlaces[] = {"first", "last", "row", "all"};
const char* const kValues[] = {"nan", "inf", "-inf"};

const char* const kFatal =
    "Tarkelon run-time error...\nno convergence in 30 svdcmp iterations\n...now exiting to system...\n";

// Row and column of the first non-finite entry in row-major order.
std::pair<int, int> first_bad(const std::string& place, Shape s) {
  if (place == "last") return {s.m - 1, s.n - 1};
  if (place == "row") return {s.m / 2, 0};
  return {0, 0};
}

svdtest::ProcessResult probe(const std::string& mode, Shape s, const std::string& place,
                             const std::string& value) {
  return svdtest::run_process({NONFINITE_PROBE_PATH, mode, std::to_string(s.m),
                               std::to_string(s.n), place, value},
                              {}, 30.0);
}

TEST(NonFinite, CoreEndsThroughThePassLimitExceptForOneColumn) {
  for (const Shape s : kShapes)
    for (const char* place : kPlaces)
      for (const char* value : kValues) {
        SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + " " + place + " " + value);
        const auto r = probe("core", s, place, value);
        ASSERT_FALSE(r.timed_out) << "hang";
        EXPECT_EQ(r.signal, 0);
        if (s.n == 1) {
          EXPECT_EQ(r.exit_status, 0);
          EXPECT_EQ(r.out, "returned w=1 u=" + std::to_string(s.m) + " v=0\n");
          EXPECT_EQ(r.err, "");
        } else {
          EXPECT_EQ(r.exit_status, 1);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, kFatal);
        }
      }
}

#ifdef NONFINITE_PROBE_API
TEST(NonFinite, ApiReportsTheFirstEntryBeforeAnyWork) {
  for (const char* mode : {"api", "api-solve"})
    for (const Shape s : kShapes)
      for (const char* place : kPlaces)
        for (const char* value : kValues) {
          SCOPED_TRACE(std::string(mode) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) +
                       " " + place + " " + value);
          const auto r = probe(mode, s, place, value);
          ASSERT_FALSE(r.timed_out) << "hang";
          ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
          const auto [row, col] = first_bad(place, s);
          const std::string operand = std::string(mode) == "api" ? "A" : "B";
          const std::string pos = std::to_string(row) + " " + std::to_string(col);
          EXPECT_EQ(r.out.rfind("non_finite_input " + operand + " " + pos + " ", 0), 0u) << r.out;
          EXPECT_NE(r.out.find(std::string("(") + value + ")"), std::string::npos) << r.out;
          EXPECT_NE(r.out.find("row " + std::to_string(row) + ", column " + std::to_string(col)),
                    std::string::npos)
              << r.out;
        }
}
#endif

}  // namespace
