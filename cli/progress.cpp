#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace svdkit::cli {

namespace {

std::string percent(double f) {
  // Whole percent done, rounded down; from ten-thousandths rounded to nearest, so that a
  // fraction such as 0.6, whose product with 100 lies just below 60 where intermediates
  // carry extended precision (x87), still shows 60.
  return std::to_string(std::lround(std::clamp(f, 0.0, 1.0) * 10000.0) / 100) + "%";
}

std::string seconds_text(double s) {
  if (s < 59.5) return std::to_string(std::max(1L, std::lround(s))) + " s";
  return std::to_string(static_cast<long>(std::ceil(s / 60.0))) + " min";
}

double seconds(ProgressModel::time_point a, ProgressModel::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

std::optional<std::string> ProgressModel::report(const ProgressState& state, std::string_view label,
                                                 time_point now) {
  if (state.stage != state_.stage) stage_start_ = now;
  state_ = state;
  label_ = std::string(label);
  return draw(now);
}

std::optional<std::string> ProgressModel::refresh(time_point now) {
  if (state_.stage.empty()) return std::nullopt;
  return draw(now);
}

std::optional<std::string> ProgressModel::draw(time_point now) {
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return std::nullopt;
  std::string line = "svdkit: ";
  if (state_.fraction >= 0) {
    line += label_ + " " + percent(state_.fraction);
    // "decompose" marks a decomposition's start and end: no stage of its own to show.
    if (state_.stage != "decompose") {
      line += " (" + state_.stage;
      if (state_.stage_fraction >= 0) line += " " + percent(state_.stage_fraction);
      line += ")";
    }
    if (state_.remaining >= 0 && state_.fraction < 1.0) line += ", about " + seconds_text(state_.remaining) + " left";
  } else {
    line += label_;
    if (state_.stage_fraction >= 0) line += " " + percent(state_.stage_fraction);
    const double elapsed = seconds(stage_start_, now);
    if (elapsed >= 1.0) line += " (" + std::to_string(static_cast<long>(elapsed)) + " s)";
  }
  if (drawn_ && line == shown_) return std::nullopt;
  shown_ = line;
  drawn_ = true;
  last_draw_ = now;
  return line;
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

void Progress::write_line(const std::string& line) {
  // "\r" to the start of the line, "\033[K" erases the rest of the previous text.
  const std::string out = "\r" + line + "\033[K";
  if (::write(2, out.data(), out.size()) < 0) return;
  shown_ = true;
}

void Progress::update(const ProgressState& state, std::string_view label) noexcept {
  if (!active_) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto line = model_.report(state, label, now);
    if (now - created_ < kDelay)
      model_.erased();  // kept, not drawn: the ticker draws it once the delay is over
    else if (line)
      write_line(*line);
  } catch (...) {
  }
}

void Progress::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (stop_ || std::chrono::steady_clock::now() - created_ < kDelay) continue;
    try {
      if (auto line = model_.refresh(std::chrono::steady_clock::now())) write_line(*line);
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
  model_.erased();
}

}  // namespace svdkit::cli
