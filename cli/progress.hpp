// A progress line on standard error ("svdkit: decomposing 40%"), redrawn in place with
// '\r' and erased at the end. While a stage lasts longer than a second the line also shows
// its elapsed time ("svdkit: decomposing 0% (3 s)"), redrawn by a ticker thread, so a long
// stage without finer reports still shows that work goes on. Shown only when standard error is a terminal, the caller did
// not ask for quiet, and the work is expected to take about a second or more; never in
// pipes or files. update() may be called from any thread (calls are serialised) and is
// rate-limited to ten redraws a second (the end of a stage is always drawn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace svdkit::cli {

// Size heuristic only: a decomposition costs about m*n*min(m, n) operations plus a fixed
// cost per matrix; a batch `count` times that. True when the estimate reaches about a
// second of work.
bool work_is_long(std::size_t count, std::size_t m, std::size_t n);

class Progress {
 public:
  // enabled: the caller's decision (not quiet, long work); the terminal test is done here.
  explicit Progress(bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool active() const { return active_; }
  // Shows "<stage> <percent>%"; fraction in [0, 1], or negative for a stage without one.
  void update(std::string_view stage, double fraction) noexcept;
  // Erases the line; further updates draw it again.
  void clear() noexcept;

 private:
  void draw_locked(const std::string& line);
  void tick();

  bool active_ = false;
  bool shown_ = false;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string last_;        // stage and percentage, without the elapsed time
  std::string stage_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::chrono::steady_clock::time_point stage_start_{};
  std::thread ticker_;
};

}  // namespace svdkit::cli
