#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace svdkit::cli {

bool work_is_long(std::size_t count, std::size_t m, std::size_t n) {
  // About 3e8 elementary steps a second for the whole decomposition with U and V, m*n*k
  // steps for an m x n matrix plus about a thousand of fixed cost per matrix of a batch.
  const double k = static_cast<double>(std::min(m, n));
  const double work = static_cast<double>(count) *
                      (static_cast<double>(m) * static_cast<double>(n) * k + 1000.0);
  return work >= 3e8;
}

Progress::Progress(bool enabled) : active_(enabled && ::isatty(2) == 1) {
  if (active_) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
  if (active_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  }
  clear();
}

void Progress::draw_locked(const std::string& line) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - stage_start_).count();
  // "\r" to the start of the line, "\033[K" erases the rest of the previous text.
  std::string out = "\r" + line;
  if (secs >= 1) out += " (" + std::to_string(secs) + " s)";
  out += "\033[K";
  if (::write(2, out.data(), out.size()) < 0) return;
  last_draw_ = std::chrono::steady_clock::now();
  shown_ = true;
}

void Progress::update(std::string_view stage, double fraction) noexcept {
  if (!active_) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (stage != stage_) {
      stage_ = std::string(stage);
      stage_start_ = now;
    } else if (shown_ && fraction < 1.0 && now - last_draw_ < std::chrono::milliseconds(100)) {
      return;  // at most ten redraws a second within a stage; the end is always shown
    }
    std::string line = "svdkit: " + stage_;
    if (fraction >= 0.0)
      line += " " + std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0)) + "%";
    if (line == last_ && shown_) return;
    last_ = std::move(line);
    draw_locked(last_);
  } catch (...) {
  }
}

void Progress::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(500));
    if (stop_ || !shown_) continue;
    try {
      draw_locked(last_);  // refreshes the elapsed time
    } catch (...) {
    }
  }
}

void Progress::clear() noexcept {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!shown_) return;
  static const char erase[] = "\r\033[K";
  if (::write(2, erase, sizeof erase - 1) < 0) return;
  shown_ = false;
  last_.clear();
  stage_.clear();
}

}  // namespace svdkit::cli
