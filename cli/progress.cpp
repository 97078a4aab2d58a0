#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace svdkit::cli {

bool work_is_long(std::size_t count, std::size_t m, std::size_t n) {
  // About 3e8 elementary steps a second for the whole decomposition with U and V.
  const double k = static_cast<double>(std::min(m, n));
  const double work = static_cast<double>(count) * static_cast<double>(m) *
                      static_cast<double>(n) * k;
  return work >= 3e8;
}

Progress::Progress(bool enabled) : active_(enabled && ::isatty(2) == 1) {}

Progress::~Progress() { clear(); }

void Progress::update(std::string_view stage, double fraction) noexcept {
  if (!active_) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = "svdkit: " + std::string(stage);
    if (fraction >= 0.0) {
      const int pct = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
      line += " " + std::to_string(pct) + "%";
    }
    const auto now = std::chrono::steady_clock::now();
    if (line == last_ || (shown_ && line.compare(0, 8 + stage.size(), last_, 0, 8 + stage.size()) == 0 &&
                          now - last_draw_ < std::chrono::milliseconds(100)))
      return;
    // "\r" to the start of the line, "\033[K" erases the rest of the previous text.
    const std::string out = "\r" + line + "\033[K";
    if (::write(2, out.data(), out.size()) < 0) return;
    last_ = std::move(line);
    last_draw_ = now;
    shown_ = true;
  } catch (...) {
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
}

}  // namespace svdkit::cli
