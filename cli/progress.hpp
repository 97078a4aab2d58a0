// A progress line on standard error, redrawn in place with '\r' and erased at the end:
//
//   svdkit: decomposing 23% (accumulation 40%), about 12 s left
//
// For one decomposition the stages the library reports (bidiagonalisation, accumulation,
// diagonalisation) are weighed by their share of the work (a flop model of the shape,
// decomposition_plan) into one fraction; the time left is estimated from the rate since
// the work (re)started, once at least 5 % is done and 2 s have passed. Other work shows
// its own fraction ("svdkit: solving 40%") and, after a second, the time it has taken.
//
// Shown only when standard error is a terminal, the caller did not ask for quiet and the
// work is expected to take about a second or more; never in pipes or files. update() may
// be called from any thread (calls are serialised); the line is drawn at most ten times a
// second, and a ticker thread redraws the last state twice a second so that the elapsed
// time moves while a stage reports nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace svdkit::cli {

// Size heuristic only: a decomposition costs about m*n*min(m, n) operations plus a fixed
// cost per matrix; a batch `count` times that. True when the estimate reaches about a
// second of work.
bool work_is_long(std::size_t count, std::size_t m, std::size_t n);

struct StageShare {
  std::string stage;  // as the library names it
  double share;       // of the decomposition's work; the shares of a plan add up to 1
};

// The stages of one m x n decomposition with their shares of its work; `full` with U and V
// (an accumulation stage), else values only.
std::vector<StageShare> decomposition_plan(std::size_t m, std::size_t n, bool full);

// What the line says, from the reports and the time they arrive; no terminal. Separate
// from Progress so that its rules can be checked with made-up times.
class ProgressModel {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // The planned stages; `label` names the whole ("decomposing").
  void plan(std::string label, std::vector<StageShare> stages);
  // The line for a report, or nothing when it is not to be drawn now: at most one line per
  // 100 ms, and never the line already shown. label names an unplanned stage.
  std::optional<std::string> report(std::string_view stage, std::string_view label,
                                    double fraction, time_point now);
  // The last state's line again (its times move), under the same limit.
  std::optional<std::string> refresh(time_point now);
  // After the line was erased: the next report is drawn whatever the limit.
  void erased() {
    shown_.clear();
    drawn_ = false;
  }

 private:
  std::optional<std::string> draw(time_point now);

  std::string label_;
  std::vector<StageShare> plan_;
  // The current report.
  std::string stage_, stage_label_;
  double fraction_ = -1;
  int planned_ = -1;  // index in plan_, or -1
  time_point stage_start_{};
  // Progress of the planned work: where the rate is measured from.
  double overall_ = 0, base_ = 0;
  time_point base_time_{};
  bool started_ = false;
  // Drawing.
  std::string shown_;
  bool drawn_ = false;
  time_point last_draw_{};
};

class Progress {
 public:
  // enabled: the caller's decision (not quiet, long work); the terminal test is done here.
  explicit Progress(bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool active() const { return active_; }
  void plan(std::string label, std::vector<StageShare> stages);
  // fraction in [0, 1], or negative for a stage without one; label names the stage on the
  // line when it is not one of the plan's.
  void update(std::string_view stage, std::string_view label, double fraction) noexcept;
  void update(std::string_view label, double fraction) noexcept { update(label, label, fraction); }
  // Erases the line; further updates draw it again.
  void clear() noexcept;

 private:
  void write_line(const std::string& line);
  void tick();

  bool active_ = false;
  bool shown_ = false;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  ProgressModel model_;
  std::thread ticker_;
};

}  // namespace svdkit::cli
