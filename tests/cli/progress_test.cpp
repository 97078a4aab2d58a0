// The progress line's rules with made-up times: the library's fraction and estimate as
// they come, at most ten lines a second, and the tool's own stages with their fraction
// and then their elapsed time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "progress.hpp"

namespace {

using namespace svdkit::cli;
using namespace std::chrono_literals;
using time_point = ProgressModel::time_point;

TEST(Progress, TheLibrarysFractionAndEstimateAtMostTenTimesASecond) {
  ProgressModel model;
  const time_point t0{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(model.report({"decompose", 0.0, 0.0, nan}, "decomposing", t0), "svdkit: decomposing 0%");
  EXPECT_EQ(model.report({"bidiagonalisation", 0.1, 0.05, nan}, "decomposing", t0 + 100ms),
            "svdkit: decomposing 5% (bidiagonalisation 10%)");
  EXPECT_EQ(model.report({"bidiagonalisation", 0.2, 0.1, 9.4}, "decomposing", t0 + 150ms), std::nullopt);
  EXPECT_EQ(model.report({"bidiagonalisation", 0.2, 0.1, 9.4}, "decomposing", t0 + 200ms),
            "svdkit: decomposing 10% (bidiagonalisation 20%), about 9 s left");
  EXPECT_EQ(model.report({"accumulation", 0.5, 0.6, 125.0}, "decomposing", t0 + 350ms),
            "svdkit: decomposing 60% (accumulation 50%), about 3 min left");
  // The refresh repeats the last state, within the same limit.
  EXPECT_EQ(model.refresh(t0 + 400ms), std::nullopt);
  EXPECT_EQ(model.report({"diagonalisation", 1.0, 1.0, 0.0}, "decomposing", t0 + 500ms),
            "svdkit: decomposing 100% (diagonalisation 100%)");
}

TEST(Progress, TheToolsOwnStagesShowTheirFractionThenElapsedTime) {
  ProgressModel model;
  const time_point t0{};
  EXPECT_EQ(model.report({"computing ranks", 0.25}, "computing ranks", t0), "svdkit: computing ranks 25%");
  EXPECT_EQ(model.report({"computing ranks", 0.25}, "computing ranks", t0 + 200ms), std::nullopt);  // unchanged
  EXPECT_EQ(model.report({"computing ranks", 0.5}, "computing ranks", t0 + 250ms), "svdkit: computing ranks 50%");
  EXPECT_EQ(model.report({"computing ranks", 0.6}, "computing ranks", t0 + 300ms), std::nullopt);  // too soon
  EXPECT_EQ(model.refresh(t0 + 1500ms), "svdkit: computing ranks 60% (1 s)");
  EXPECT_EQ(model.report({"writing", -1}, "writing", t0 + 1700ms), "svdkit: writing");
}

}  // namespace
