// Batches: each matrix through the single-matrix path with one engine thread, matrices
// spread over the threads.
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "internal.hpp"
#include "svdkit/batch.hpp"
#include "svdkit/solve.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {
namespace {

status check_batch(const_batch_view a, const char* name) {
  const std::string who = name;
  if (a.count < 0)
    return detail::make_error(errc::invalid_argument, who + ": negative count " + std::to_string(a.count));
  if (status s = detail::check_shape(const_matrix_view{a.data, a.rows, a.cols, a.ld}, name); !s)
    return s;
  std::ptrdiff_t span = 0;
  if (a.count > 1 && a.rows > 0 && a.cols > 0 &&
      (__builtin_mul_overflow(a.rows, a.ld, &span) || a.stride < span))
    return detail::make_error(errc::invalid_argument,
                              who + ": stride " + std::to_string(a.stride) +
                                  " is less than rows x leading dimension");
  std::ptrdiff_t total = 0;
  if (__builtin_mul_overflow(a.count, std::max(a.stride, span), &total))
    return detail::make_error(errc::invalid_argument, who + ": the batch cannot be addressed");
  return {};
}

options per_matrix(const options& opts) {
  options o = opts;
  o.threads = 1;
  o.progress = nullptr;
  return o;
}

int batch_threads(const options& opts) {
  return opts.threads > 0 ? opts.threads : detail::hardware_threads();
}

// The failed matrices' statuses, collected from the workers.
class failure_list {
 public:
  // Never throws: it runs in the workers, where an exception would end the process. When
  // memory is too short to record the failure, the whole call reports out_of_memory.
  void add(status s, std::ptrdiff_t i) noexcept {
    s.index = i;
    try {
      s.message = "matrix " + std::to_string(i) + ": " + s.message;
    } catch (...) {
      out_of_memory_ = true;
      return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
      list_.push_back(std::move(s));
    } catch (...) {
      out_of_memory_ = true;
    }
  }
  // Sorted into `out`; an allocation failure of any matrix fails the whole call.
  status finish(std::vector<status>& out) {
    if (out_of_memory_) return detail::make_error(errc::out_of_memory, "out of memory");
    for (const status& s : list_)
      if (s.code == errc::out_of_memory) return s;
    std::sort(list_.begin(), list_.end(),
              [](const status& x, const status& y) { return x.index < y.index; });
    out = std::move(list_);
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<status> list_;
  std::atomic<bool> out_of_memory_{false};
};

// Decomposes every matrix of a into the caller's arrays (w: count x k; u: count x m x k and
// v: count x n x k, or both null; exponent: count ints or null). Shapes checked already.
status svd_batch_run(const_batch_view a, double* w_all, double* u_all, double* v_all,
                     int* exponent, std::vector<status>& failures, const options& opts) {
  const bool full = u_all != nullptr;
  const std::ptrdiff_t m = a.rows, n = a.cols, k = std::min(a.rows, a.cols);
  const options one = per_matrix(opts);
  detail::progress_meter progress(opts, "batch", a.count);
  failure_list failed;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int threads = batch_threads(opts);
  // Working storage per thread, reused from matrix to matrix.
  std::vector<detail::tall_svd> scratch(static_cast<std::size_t>(
      std::min<std::ptrdiff_t>(threads, std::max<std::ptrdiff_t>(a.count, 1))));
  detail::parallel_for(a.count, threads, [&](std::ptrdiff_t i, int worker) {
    const auto w = std::span<double>(w_all + i * k, static_cast<std::size_t>(k));
    const matrix_view u = full ? matrix_view{u_all + i * m * k, m, k} : matrix_view{};
    const matrix_view v = full ? matrix_view{v_all + i * n * k, n, k} : matrix_view{};
    int e = 0;
    status s = detail::guarded([&] {
      return detail::svd_into(a[i], w, u, v, full, one, scratch[static_cast<std::size_t>(worker)],
                              &e, nullptr, nullptr, nullptr, nullptr);
    });
    if (exponent) exponent[i] = s ? e : 0;
    if (!s) {
      std::fill(w.begin(), w.end(), nan);
      if (full) {
        std::fill_n(u.data, m * k, nan);
        std::fill_n(v.data, n * k, nan);
      }
      failed.add(std::move(s), i);
    }
    progress.done_one();
  });
  return failed.finish(failures);
}

status svd_batch_impl(const_batch_view a, batch_svd_result& out, bool full, const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  batch_svd_result r;
  r.count = a.count;
  r.m = a.rows;
  r.n = a.cols;
  r.k = std::min(a.rows, a.cols);
  const auto count = static_cast<std::size_t>(a.count);
  r.w.resize(count * static_cast<std::size_t>(r.k));
  if (full) {
    r.u.resize(count * static_cast<std::size_t>(r.m * r.k));
    r.v.resize(count * static_cast<std::size_t>(r.n * r.k));
  }
  r.scale_exponent.resize(count);
  if (status s = svd_batch_run(a, r.w.data(), full ? r.u.data() : nullptr,
                               full ? r.v.data() : nullptr, r.scale_exponent.data(), r.failures, opts);
      !s)
    return s;
  out = std::move(r);
  return {};
}

status svd_batch_into_impl(const_batch_view a, std::span<double> w, std::span<double> u,
                           std::span<double> v, std::span<int> exponent,
                           std::vector<status>& failures, const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  const auto count = static_cast<std::size_t>(a.count);
  const auto k = static_cast<std::size_t>(std::min(a.rows, a.cols));
  const bool full = !u.empty() || !v.empty();
  const auto size_error = [](const char* what, std::size_t got, std::size_t want) {
    return detail::make_error(errc::invalid_argument, std::string("svd_batch_into: ") + what + " has " +
                                                          std::to_string(got) + " entries, expected " +
                                                          std::to_string(want));
  };
  if (w.size() != count * k) return size_error("w", w.size(), count * k);
  if (full && u.size() != count * static_cast<std::size_t>(a.rows) * k)
    return size_error("u", u.size(), count * static_cast<std::size_t>(a.rows) * k);
  if (full && v.size() != count * static_cast<std::size_t>(a.cols) * k)
    return size_error("v", v.size(), count * static_cast<std::size_t>(a.cols) * k);
  if (!exponent.empty() && exponent.size() != count)
    return size_error("scale_exponent", exponent.size(), count);
  // Non-null pointers even for empty spans mark the full job.
  double dummy = 0.0;
  return svd_batch_run(a, w.data(), full ? (u.empty() ? &dummy : u.data()) : nullptr,
                       full ? (v.empty() ? &dummy : v.data()) : nullptr,
                       exponent.empty() ? nullptr : exponent.data(), failures, opts);
}

status lstsq_batch_impl(const_batch_view a, const_batch_view b, batch_solve_result& out,
                        const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = check_batch(b, "B"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  if (b.count != a.count || b.rows != a.rows)
    return detail::make_error(errc::invalid_argument,
                              "B must hold " + std::to_string(a.count) + " matrices of " +
                                  std::to_string(a.rows) + " rows");
  batch_solve_result r;
  r.count = a.count;
  r.n = a.cols;
  r.r = b.cols;
  const auto count = static_cast<std::size_t>(a.count);
  r.x.assign(count * static_cast<std::size_t>(r.n * r.r), 0.0);
  const options one = per_matrix(opts);
  detail::progress_meter progress(opts, "batch", a.count);
  failure_list failed;
  detail::parallel_for(a.count, batch_threads(opts), [&](std::ptrdiff_t i, int) {
    matrix x;
    status s = lstsq(a[i], b[i], x, one);
    double* dst = r.x.data() + i * r.n * r.r;
    if (s) {
      std::copy(x.values().begin(), x.values().end(), dst);
    } else {
      std::fill_n(dst, r.n * r.r, std::numeric_limits<double>::quiet_NaN());
      failed.add(std::move(s), i);
    }
    progress.done_one();
  });
  if (status s = failed.finish(r.failures); !s) return s;
  out = std::move(r);
  return {};
}

const status* find_failure(const std::vector<status>& failures, std::ptrdiff_t i) noexcept {
  const auto it = std::lower_bound(failures.begin(), failures.end(), i,
                                   [](const status& s, std::ptrdiff_t j) { return s.index < j; });
  return it != failures.end() && it->index == i ? &*it : nullptr;
}

}  // namespace

const status* batch_svd_result::first_error() const noexcept {
  return failures.empty() ? nullptr : &failures.front();
}
const status* batch_svd_result::error_of(std::ptrdiff_t i) const noexcept {
  return find_failure(failures, i);
}
const status* batch_solve_result::first_error() const noexcept {
  return failures.empty() ? nullptr : &failures.front();
}
const status* batch_solve_result::error_of(std::ptrdiff_t i) const noexcept {
  return find_failure(failures, i);
}

batch_svd_result svd_batch(const_batch_view a, const options& opts) {
  batch_svd_result r;
  throw_if_error(svd_batch_impl(a, r, true, opts));
  return r;
}

status svd_batch(const_batch_view a, batch_svd_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return svd_batch_impl(a, out, true, opts); });
}

batch_svd_result svd_values_batch(const_batch_view a, const options& opts) {
  batch_svd_result r;
  throw_if_error(svd_batch_impl(a, r, false, opts));
  return r;
}

status svd_values_batch(const_batch_view a, batch_svd_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return svd_batch_impl(a, out, false, opts); });
}

status svd_batch_into(const_batch_view a, std::span<double> w, std::span<double> u,
                      std::span<double> v, std::span<int> scale_exponent,
                      std::vector<status>& failures, const options& opts) noexcept {
  return detail::guarded(
      [&] { return svd_batch_into_impl(a, w, u, v, scale_exponent, failures, opts); });
}

batch_solve_result lstsq_batch(const_batch_view a, const_batch_view b, const options& opts) {
  batch_solve_result r;
  throw_if_error(lstsq_batch_impl(a, b, r, opts));
  return r;
}

status lstsq_batch(const_batch_view a, const_batch_view b, batch_solve_result& out,
                   const options& opts) noexcept {
  return detail::guarded([&] { return lstsq_batch_impl(a, b, out, opts); });
}

}  // namespace svdkit
