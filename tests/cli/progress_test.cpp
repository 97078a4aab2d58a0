// The progress line's rules with made-up times: stages weighed into one fraction, at most
// ten lines a second, an estimate of the time left only once it means something, and a
// fresh estimate when a decomposition starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "progress.hpp"

namespace {

using namespace svdkit::cli;
using namespace std::chrono_literals;
using time_point = ProgressModel::time_point;

// The cases are square, tall, wide and 1 x 1. Every share must be positive because run() below
// divides by it.
TEST(Progress, PlanSharesCoverTheDecomposition) {
  for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{1000, 1000}, {2000, 500}, {500, 2000}, {1, 1}}) {
    for (bool full : {true, false}) {
      const auto plan = decomposition_plan(m, n, full);
      std::vector<std::string> names;
      double sum = 0;
      for (const StageShare& s : plan) {
        names.push_back(s.stage);
        EXPECT_GT(s.share, 0);
        sum += s.share;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12);
      const std::vector<std::string> want =
          full ? std::vector<std::string>{"bidiagonalisation", "accumulation", "diagonalisation"}
               : std::vector<std::string>{"bidiagonalisation", "diagonalisation"};
      EXPECT_EQ(names, want);
    }
  }
}

// Work that advances evenly over `total` seconds through the plan's stages, reported every
// 5 ms: the lines drawn, with their times.
std::vector<std::pair<double, std::string>> run(ProgressModel& model, const std::vector<StageShare>& plan,
                                                double total, double from = 0, double to = 1,
                                                double clock_start = 0) {
  // from and to are fractions of the whole job: total 10 with from 0 and to 0.6 covers 6 s. The
  // times returned count from this call, while clock_start shifts only the clock the model sees,
  // so a second call can carry on from the first.
  std::vector<std::pair<double, std::string>> lines;
  const time_point t0{};
  // The 1e-9 keeps the final step when repeated additions of 0.005 leave t just above the end.
  for (double t = 0; t <= total * (to - from) + 1e-9; t += 0.005) {
    const double overall = from + t / total;
    double done = 0;
    for (const StageShare& s : plan) {
      // Picks the stage that overall falls in. With shares 0.5, 0.3 and 0.2, an overall of 0.65
      // passes the first and is (0.65 - 0.5) / 0.3 = 0.5 of the second. The last stage takes the
      // remainder if rounding leaves the sum short.
      if (overall <= done + s.share || &s == &plan.back()) {
        const double f = std::min(1.0, (overall - done) / s.share);
        const auto now = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(clock_start + t));
        if (auto line = model.report(s.stage, "unused", f, now)) lines.emplace_back(t, *line);
        break;
      }
      done += s.share;
    }
  }
  return lines;
}

TEST(Progress, AtMostTenLinesASecondAndAnEstimateThatHolds) {
  ProgressModel model;
  const auto plan = decomposition_plan(1000, 1000, true);
  model.plan("decomposing", plan);
  const double total = 20;
  const auto lines = run(model, plan, total);
  ASSERT_FALSE(lines.empty());
  // One line at time 0 and then at most one each 0.1 s: 201 for 20 s.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(total * 10) + 1);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].first - lines[i - 1].first, 0.1 - 1e-9);
  bool estimated = false, every_stage[3] = {false, false, false};
  for (const auto& [t, line] : lines) {
    ASSERT_EQ(line.rfind("svdkit: decomposing ", 0), 0u) << line;
    // The opening parenthesis keeps "diagonalisation" from being found inside "bidiagonalisation".
    for (std::size_t s = 0; s < 3; ++s) every_stage[s] |= line.find("(" + plan[s].stage + " ") != std::string::npos;
    const std::size_t about = line.find("about ");
    if (about == std::string::npos) continue;
    // Not before 2 s, and right to a second (even work) once given.
    EXPECT_GE(t, 2.0) << line;
    estimated = true;
    const double left = std::stod(line.substr(about + 6));
    ASSERT_NE(line.find(" s left", about), std::string::npos) << line;
    EXPECT_NEAR(left, total - t, 1.0) << line;
  }
  // Without this the loop would also pass if no estimate were ever drawn.
  EXPECT_TRUE(estimated);
  EXPECT_TRUE(every_stage[0] && every_stage[1] && every_stage[2]);
}

// Had the model kept its first start time, then 5 s into the second run it would see half the work
// done in 11 s and announce 11 s left instead of 5.
TEST(Progress, ARestartEstimatesAfresh) {
  ProgressModel model;
  const auto plan = decomposition_plan(800, 800, false);
  model.plan("decomposing", plan);
  run(model, plan, 10, 0, 0.6);  // 6 s in, then the decomposition starts over
  const auto again = run(model, plan, 10, 0, 1, 6.0);
  for (const auto& [t, line] : again) {
    if (t < 2.0) {
      EXPECT_EQ(line.find("left"), std::string::npos) << t << ": " << line;
    }
    const std::size_t about = line.find("about ");
    if (about != std::string::npos) {
      EXPECT_NEAR(std::stod(line.substr(about + 6)), 10 - t, 1.0) << line;
    }
  }
}

// No plan() is called here, so the label passed to report() is what appears.
TEST(Progress, OtherStagesShowTheirFractionThenElapsedTime) {
  ProgressModel model;
  const time_point t0{};
  EXPECT_EQ(model.report("solve", "solving", 0.25, t0), "svdkit: solving 25%");
  EXPECT_EQ(model.report("solve", "solving", 0.25, t0 + 200ms), std::nullopt);  // unchanged
  EXPECT_EQ(model.report("solve", "solving", 0.5, t0 + 250ms), "svdkit: solving 50%");
  // Only 50 ms after the last line, so nothing is drawn, but the fraction is kept: the refresh()
  // below shows 60%.
  EXPECT_EQ(model.report("solve", "solving", 0.6, t0 + 300ms), std::nullopt);  // too soon
  EXPECT_EQ(model.refresh(t0 + 1500ms), "svdkit: solving 60% (1 s)");
  // A negative fraction means no percentage, and the new stage does not inherit the elapsed time
  // of the old one.
  EXPECT_EQ(model.report("writing", "writing", -1, t0 + 1700ms), "svdkit: writing");
}

}  // namespace
