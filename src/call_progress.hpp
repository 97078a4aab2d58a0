// One call's progress: its plan of stages, the reports that options::progress receives,
// and whether the caller asked it to stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "svdkit/error.hpp"
#include "svdkit/options.hpp"
#include "svdkit/progress.hpp"

namespace svdkit::detail {

// The stages of a call with their shares of its work (they add up to 1).
struct progress_plan {
  struct entry {
    stage s;
    double share;
  };
  std::array<entry, 6> stages{};
  int count = 0;

  // One m x n decomposition (with the thin factors when `factors`) on the given engine
  // (classic) or by the blocked algorithm, then a solve of r right-hand sides when r > 0; a
  // batch as one stage.
  static progress_plan decomposition(std::ptrdiff_t m, std::ptrdiff_t n, bool factors, backend engine,
                                     std::ptrdiff_t r = 0, algorithm alg = algorithm::classic);
  static progress_plan single(stage s);
};

class call_progress {
 public:
  // Inactive (every report is a no-op returning true) when opts has no progress callback.
  call_progress(const options& opts, const progress_plan& plan);
  call_progress(const call_progress&) = delete;
  call_progress& operator=(const call_progress&) = delete;

  bool active() const noexcept { return callback_ != nullptr; }
  // Reports stage s at `fraction` of it; false once the caller has asked the call to
  // stop. Serialised: may be called from any thread. Never throws; a callback that throws
  // counts as a request to stop, and threw() says so.
  bool report(stage s, double fraction) noexcept;
  // report() at `now` seconds after the call began (the tests' made-up clock).
  bool report_at(stage s, double fraction, double now) noexcept;
  bool cancelled() const noexcept;
  // The status the call ends with after a stop: cancelled, or invalid_argument when the
  // callback threw.
  status stop_status() const;

 private:
  double overall(int at, double fraction) const noexcept;
  double remaining(int at, double fraction, double now) const noexcept;

  const progress_callback* callback_ = nullptr;
  progress_plan plan_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point start_;
  int current_ = -1;           // index in the plan of the stage last reported
  double stage_start_ = 0.0;   // seconds since start_ at which it began
  double base_ = 0.0;          // the fraction of the call from which the rate is measured
  double base_time_ = 0.0;
  std::atomic<bool> stop_{false};  // read without the lock by cancelled()
  bool threw_ = false;
};

// Reports the progress of `count` equal steps as stage s, at most once per percent and in
// increasing order; stops taking part once the call is to stop. done_one() may be called
// from any thread; it takes a lock only when the percentage changes (a batch of small
// matrices costs one atomic addition each).
class progress_meter {
 public:
  progress_meter(call_progress* progress, stage s, std::ptrdiff_t count)
      : progress_(progress != nullptr && progress->active() ? progress : nullptr), stage_(s), count_(count) {}
  // False once the call is to stop.
  bool done_one() noexcept;
  bool stopped() const noexcept { return progress_ != nullptr && progress_->cancelled(); }

 private:
  call_progress* progress_;
  stage stage_;
  std::ptrdiff_t count_;
  std::atomic<std::ptrdiff_t> done_{0};
  std::atomic<std::ptrdiff_t> percent_{-1};  // the last percentage claimed for a report
  std::mutex mutex_;
  std::ptrdiff_t reported_ = -1;  // steps of the last report made (under mutex_)
};

}  // namespace svdkit::detail
