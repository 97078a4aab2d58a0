// One call's progress: the flop model of its stages, the estimate of the time left, and
// the request to stop.
#include "call_progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace svdkit::detail {

progress_plan progress_plan::single(stage s) {
  progress_plan p;
  p.stages[0] = {s, 1.0};
  p.count = 1;
  return p;
}

progress_plan progress_plan::decomposition(std::ptrdiff_t m, std::ptrdiff_t n, bool factors, backend engine,
                                           std::ptrdiff_t r, algorithm alg) {
  // Operation counts of the Householder method on the tall orientation (M x k, M >= k),
  // weighed by what an operation of each stage costs in the engine: bidiagonalisation
  // 4Mk^2 - 4k^3/3, half of it matrix-vector products bound by memory (weight 4);
  // accumulating U (thin) and V about 4Mk^2; the QR sweeps of the diagonalisation, a few
  // per value, each rotating U's and V's rows, about 6k^2(M + k) in vectorised passes
  // (weight 1/2), and O(k^2) without the factors; a solve 2rk(M + k), one column at a
  // time (weight 2).
  const double k = static_cast<double>(std::min(m, n)), M = static_cast<double>(std::max(m, n));
  const double bidiag = std::max(4 * (4 * M * k * k - 4 * k * k * k / 3), 1.0);
  const double accum = factors ? 4 * M * k * k : 0.0;
  const double diag = factors ? 3 * k * k * (M + k) : 30 * k * k;
  const double solve = 4 * static_cast<double>(r) * k * (M + k);
  const double total = bidiag + accum + diag + solve;
  progress_plan p;
  const auto push = [&p](stage s, double share) { p.stages[static_cast<std::size_t>(p.count++)] = {s, share}; };
  if (alg == algorithm::blocked) {
    // The blocked algorithm: reduction (QR first on tall input) by products at the
    // speed of the matrix product but for the reduction's matrix-vector half (weight 2),
    // the bidiagonal's SVD (a small share, O(k^3) with the factors), the
    // back-transformations by products (about 4Mk^2 + 4k^3 multiply-adds, weight 1/2).
    const double reduce = 2 * (4 * M * k * k - 4 * k * k * k / 3);
    const double back = factors ? 0.5 * (4 * M * k * k + 4 * k * k * k) : 0.0;
    const double bd = factors ? k * k * k : 30 * k * k;
    const double all = reduce + back + bd + solve;
    push(stage::bidiagonalisation, reduce / all);
    push(stage::diagonalisation, bd / all);
    if (factors) push(stage::accumulation, back / all);
    if (r > 0) push(stage::solve, solve / all);
    return p;
  }
  if (engine == backend::reference) {
    // The reference stages report nothing of their own.
    push(stage::decompose, (bidiag + accum + diag) / total);
  } else {
    push(stage::bidiagonalisation, bidiag / total);
    if (factors) push(stage::accumulation, accum / total);
    push(stage::diagonalisation, diag / total);
  }
  if (r > 0) push(stage::solve, solve / total);
  return p;
}

call_progress::call_progress(const options& opts, const progress_plan& plan)
    : callback_(opts.progress ? &opts.progress : nullptr), plan_(plan), start_(std::chrono::steady_clock::now()) {}

double call_progress::overall(int at, double fraction) const noexcept {
  if (at == plan_.count - 1 && fraction >= 1.0) return 1.0;  // not the shares' rounded sum
  double done = 0.0;
  for (int i = 0; i < at; ++i) done += plan_.stages[static_cast<std::size_t>(i)].share;
  return std::min(1.0, done + plan_.stages[static_cast<std::size_t>(at)].share * fraction);
}

double call_progress::remaining(int at, double fraction, double now) const noexcept {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double done = overall(at, fraction);
  const double in_stage = now - stage_start_, since = now - base_time_;
  if (done - base_ < 0.02 || since < 0.2) return nan;
  // The stages to come at the rate of the call so far; the running one at its own rate
  // once it has one (a stage's cost per unit of the model differs from the others').
  double later = 0.0;
  for (int i = at + 1; i < plan_.count; ++i) later += plan_.stages[static_cast<std::size_t>(i)].share;
  const double per_share = since / (done - base_);
  const double share = plan_.stages[static_cast<std::size_t>(at)].share;
  const double current = fraction >= 0.02 && in_stage >= 0.1 ? in_stage * (1.0 - fraction) / fraction
                                                             : share * (1.0 - fraction) * per_share;
  return std::max(0.0, current + later * per_share);
}

bool call_progress::report(stage s, double fraction) noexcept {
  if (callback_ == nullptr) return true;
  return report_at(s, fraction, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

bool call_progress::report_at(stage s, double fraction, double now) noexcept {
  if (callback_ == nullptr) return true;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stop_.load(std::memory_order_relaxed)) return false;
  fraction = std::clamp(fraction, 0.0, 1.0);
  int at = -1;
  for (int i = 0; i < plan_.count; ++i)
    if (plan_.stages[static_cast<std::size_t>(i)].s == s) at = i;
  progress_report r;
  r.stage = s;
  r.stage_fraction = fraction;
  r.elapsed_seconds = now;
  if (at >= 0) {
    if (at != current_) {
      // An earlier stage again: the decomposition started over (the retry), and the rate
      // is measured from here.
      if (at < current_) {
        base_ = overall(at, fraction);
        base_time_ = now;
      }
      current_ = at;
      stage_start_ = now;
    }
    r.fraction = overall(at, fraction);
    r.remaining_seconds = remaining(at, fraction, now);
  } else {
    // A stage outside the plan ("decompose" around the fast engine's own stages): where
    // the call stands is what the plan's stages last said.
    r.fraction = current_ < 0 ? 0.0 : overall(current_, 0.0);
  }
  try {
    if (!(*callback_)(r)) stop_.store(true, std::memory_order_release);
  } catch (...) {
    threw_ = true;
    stop_.store(true, std::memory_order_release);
  }
  return !stop_.load(std::memory_order_relaxed);
}

bool call_progress::cancelled() const noexcept {
  return callback_ != nullptr && stop_.load(std::memory_order_acquire);
}

status call_progress::stop_status() const {
  if (threw_) return make_error(errc::invalid_argument, "options::progress threw (it must not throw)");
  return make_error(errc::cancelled, "cancelled: options::progress asked the call to stop");
}

bool progress_meter::done_one() noexcept {
  if (progress_ == nullptr) return true;
  const std::ptrdiff_t done = done_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::ptrdiff_t percent = done * 100 / count_;
  std::ptrdiff_t last = percent_.load(std::memory_order_relaxed);
  while (percent > last)
    if (percent_.compare_exchange_weak(last, percent, std::memory_order_relaxed)) {
      // The report says what is done when it is made, so that reports made by different
      // threads still increase.
      try {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::ptrdiff_t now = done_.load(std::memory_order_relaxed);
        if (now > reported_) {
          reported_ = now;
          progress_->report(stage_, static_cast<double>(now) / static_cast<double>(count_));
        }
      } catch (...) {
      }
      break;
    }
  return !progress_->cancelled();
}

}  // namespace svdkit::detail
