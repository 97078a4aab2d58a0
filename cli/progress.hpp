// A progress line on standard error, redrawn in place with '\r' and erased at the end:
//
//   svdkit: decomposing 23% (accumulation 40%), about 12 s left
//
// The fraction of the whole work and the time left are the library's estimates
// (svdkit::progress_report); the line shows them as they come. Work that the library does
// not report ("writing") shows its own fraction, if any, and after a second the time it
// has taken.
//
// Shown only when standard error is a terminal and the caller did not ask for quiet, from
// half a second into the work; never in pipes or files. update() may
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

// One report of the library's (svdkit::progress_report) as the line shows it.
struct ProgressState {
  std::string stage;       // the library's stage name
  double stage_fraction;   // of the stage; < 0: none to show
  double fraction = -1;    // of the whole work, the library's estimate; < 0: none
  double remaining = -1;   // seconds left, the library's estimate; < 0 or NaN: none
};

// What the line says, from the reports and the time they arrive; no terminal. Separate
// from Progress so that its rules can be checked with made-up times.
class ProgressModel {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // `label` names the whole work ("decomposing"): it leads the line when the report has an
  // overall fraction; otherwise `label` names the stage itself ("writing").
  std::optional<std::string> report(const ProgressState& state, std::string_view label, time_point now);
  // The last state's line again (its times move), under the same limit.
  std::optional<std::string> refresh(time_point now);
  // After the line was erased: the next report is drawn whatever the limit.
  void erased() {
    shown_.clear();
    drawn_ = false;
  }

 private:
  std::optional<std::string> draw(time_point now);
  ProgressState state_{};
  std::string label_;
  time_point stage_start_{};
  // Drawing.
  std::string shown_;
  bool drawn_ = false;
  time_point last_draw_{};
};

class Progress {
 public:
  // enabled: the caller's decision (not quiet); the terminal test is done here. The line
  // appears once the work has run for kDelay, so that short runs show nothing.
  explicit Progress(bool enabled);
  static constexpr std::chrono::milliseconds kDelay{500};
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool active() const { return active_; }
  // A report (see ProgressModel::report); the second form a stage of the tool's own, with
  // its fraction or a negative one.
  void update(const ProgressState& state, std::string_view label) noexcept;
  void update(std::string_view label, double fraction) noexcept {
    update(ProgressState{std::string(label), fraction}, label);
  }
  // Erases the line; further updates draw it again.
  void clear() noexcept;

 private:
  void write_line(const std::string& line);
  void tick();

  bool active_ = false;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  bool shown_ = false;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  ProgressModel model_;
  std::thread ticker_;
};

}  // namespace svdkit::cli
