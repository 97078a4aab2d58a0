#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "pythag.h"

using svdkit::core::pythag;

TEST(Pythag, ExactCases) {
  struct Case { double a, b, expect; };
  const Case cases[] = {
      {0.0, 0.0, 0.0},   {-0.0, 0.0, 0.0},  {3, 4, 5},         {-3, 4, 5},
      {4, -3, 5},        {-4, -3, 5},       {7.25, 0, 7.25},   {0, -1e-310, 1e-310},
      {-DBL_MAX, 0, DBL_MAX}, {0, 0x1p-1074, 0x1p-1074},
  };
  for (const Case& c : cases) {
    const double r = pythag(c.a, c.b);
    EXPECT_EQ(r, c.expect) << c.a << ", " << c.b;
    EXPECT_FALSE(std::signbit(r)) << c.a << ", " << c.b;
  }
}

TEST(Pythag, TieFactorsOutTheSecondArgument) {
  // Exact on plain double arithmetic; within one rounding where intermediates are wider.
  for (double x : {1.0, -2.5, 1e-300, 3e300}) {
    const double want = std::fabs(x) * std::sqrt(2.0);
    EXPECT_LE(std::fabs(pythag(x, -x) - want), DBL_EPSILON * want) << x;
  }
}

TEST(Pythag, NoOverflowOrUnderflowInTheSquares) {
  EXPECT_NEAR(pythag(1e200, 1e200) / 1e200, std::sqrt(2.0), 4 * DBL_EPSILON);
  EXPECT_NEAR(pythag(1e-200, 1e-200) / 1e-200, std::sqrt(2.0), 4 * DBL_EPSILON);
  EXPECT_NEAR(pythag(3e300, 4e300) / 5e300, 1.0, 4 * DBL_EPSILON);
}

TEST(Pythag, ShiftArgumentGivesAtLeastOne) {
  for (double t : {0.0, -0.0, 1e-300, -1e-16, 0.5, -1.0, 1e8, -1e300, DBL_MAX})
    EXPECT_GE(pythag(t, 1.0), 1.0) << t;
}
