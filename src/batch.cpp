// Batches: each matrix through the single-matrix path with one engine thread, matrices
// spread over the threads, each thread with one workspace for all its matrices.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "internal.hpp"
#include "svdkit/batch.hpp"
#include "svdkit/qr.hpp"
#include "svdkit/solve.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {
namespace {

// The four batch calls check their views and options, then hand the matrices to
// detail::parallel_for, where each worker decomposes one matrix at a time in its own slice of a
// single allocation. A matrix that fails gets NaN outputs and an entry in failure_list while the
// others carry on; running out of memory fails the whole call instead. Once the loop has returned,
// finish() sorts the entries by index, and error_of() relies on that order for its binary search.
// Results gather in a local object that replaces the caller's on success, except in
// svd_batch_into, which writes straight into the caller's views.
status check_batch(const_batch_view a, const char* name) {
  const std::string who = name;
  if (a.count() < 0)
    return detail::make_error(errc::invalid_argument, who + ": negative count " + std::to_string(a.count()));
  // Matrix 0's shape and strides; a batch of no matrices needs no data.
  static const double none = 0.0;
  // check_matrix refuses a null pointer when rows and cols are positive, so an empty batch of 3 x
  // 2 matrices passes the address of none instead. The check compares the pointer and reads no
  // element.
  const double* data = a.count() == 0 && a.data_handle() == nullptr ? &none : a.data_handle();
  if (status s = detail::check_matrix({data, {a.rows(), a.cols()}, {a.stride(1), a.stride(2)}}, name); !s)
    return s;
  std::ptrdiff_t reach = 0;
  const std::ptrdiff_t s0 = a.stride(0) < 0 ? -a.stride(0) : a.stride(0);
  if (a.count() > 1 && (a.stride(0) == PTRDIFF_MIN || __builtin_mul_overflow(s0, a.count() - 1, &reach) ||
                        static_cast<unsigned long long>(reach) > PTRDIFF_MAX / sizeof(double)))
    return detail::make_error(errc::invalid_argument, who + ": the batch cannot be addressed");
  return {};
}

// An output batch: count x rows x cols, and no two entries at one place. The matrices must
// lie apart (the matrix stride beyond the reach of one matrix, or the matrices interleaved
// within the other axes' steps is not accepted) unless count <= 1.
status check_batch_output(batch_view x, std::ptrdiff_t count, std::ptrdiff_t rows,
                          std::ptrdiff_t cols, const char* name) {
  const std::string who = name;
  if (x.count() != count || x.rows() != rows || x.cols() != cols)
    return detail::make_error(errc::invalid_argument,
                              who + " must hold " + std::to_string(count) + " matrices of " +
                                  std::to_string(rows) + " x " + std::to_string(cols));
  // An output without entries may have null data, and with count 0 there is no x[0] for the checks
  // below.
  if (count == 0 || rows == 0 || cols == 0) return {};
  if (status s = check_batch(x, name); !s) return s;
  // Overlap inside one matrix is found here first, with a message that names the two strides; the
  // loop below then brings in the matrix axis.
  if (status s = detail::check_output(x[0], rows, cols, name); !s) return s;
  if (count == 1) return {};
  // The three axes by increasing stride: each must step over the whole reach of the
  // smaller ones.
  struct axis {
    std::ptrdiff_t extent, stride;
  };
  axis ax[3] = {{count, x.stride(0)}, {rows, x.stride(1)}, {cols, x.stride(2)}};
  // Only the distance between entries matters for overlap, so an axis that runs backwards counts
  // like one that runs forwards.
  for (axis& a : ax) a.stride = a.stride < 0 ? -a.stride : a.stride;
  std::sort(std::begin(ax), std::end(ax), [](const axis& p, const axis& q) { return p.stride < q.stride; });
  std::ptrdiff_t reach = 0;
  // Four packed 3 x 2 matrices have strides 1, 2, 6: the reach grows 1, 5, 23 and each stride
  // exceeds the reach before it. A matrix stride of 5 is refused, since 5 <= 5. Matrix stride 1
  // with column stride 4 and row stride 8 passes too: the reach is 3, then 7.
  for (const axis& a : ax) {
    // An axis of extent 1 never steps, so its stride may be anything, even 0.
    if (a.extent <= 1) continue;
    if (a.stride <= reach)
      return detail::make_error(errc::invalid_argument,
                                who + ": the strides make entries of the output overlap");
    reach += a.stride * (a.extent - 1);
  }
  return {};
}

// Sizes of what a batch allocates: x * y, or std::bad_alloc (out_of_memory) when it
// cannot be addressed. A broadcast input (matrix stride 0) of any count is valid, so the
// results' sizes are checked here, not by check_batch.
std::size_t checked_product(std::size_t x, std::size_t y) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(x, y, &r) || r > static_cast<std::size_t>(PTRDIFF_MAX)) throw std::bad_alloc();
  return r;
}
std::size_t result_elements(std::ptrdiff_t count, std::ptrdiff_t rows, std::ptrdiff_t cols) {
  const std::size_t r = checked_product(checked_product(static_cast<std::size_t>(count),
                                                        static_cast<std::size_t>(rows)),
                                        static_cast<std::size_t>(cols));
  checked_product(r, sizeof(double));
  return r;
}

options per_matrix(const options& opts) {
  options o = opts;
  o.threads = 1;
  // Left set, it would make decompose report its own stages from the workers, mixed with the
  // batch's count of finished matrices.
  o.progress = nullptr;
  return o;
}

// Matrices are independent: the batch's whole work decides, by the library's one rule.
// Its unit is the time of one m n k multiply-add of a large decomposition; a small matrix
// costs about 3000 more for the call itself (svdkit-bench: 10^6 6 x 6 matrices in 2.7 s
// on one thread, 1000 x 1000 in 0.78 s), so that a batch of 6 x 6 matrices is shared from
// about 800 matrices on.
constexpr double kCallWork = 3000;
int batch_threads(const_batch_view a, const options& opts) {
  const double k = static_cast<double>(std::min(a.rows(), a.cols()));
  const double each = static_cast<double>(a.rows()) * static_cast<double>(a.cols()) * k + kCallWork;
  return detail::threads_for(static_cast<double>(a.count()) * each, opts.threads);
}

// The failed matrices' statuses, collected from the workers.
class failure_list {
 public:
  // Never throws: it runs in the workers, where an exception would end the process. When
  // memory is too short to record the failure, the whole call reports out_of_memory. The
  // message is the matrix's own; its position is s.index (callers word it their way).
  void add(status s, std::ptrdiff_t i) noexcept {
    s.index = i;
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
  // Atomic because add() can set it without holding the mutex, when several workers fail at once.
  std::atomic<bool> out_of_memory_{false};
};

// One workspace per worker, allocated before the workers start.
class worker_workspaces {
 public:
  worker_workspaces(std::ptrdiff_t count, int threads, std::size_t bytes)
      : bytes_(bytes),
        workers_(static_cast<std::size_t>(std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(threads, count)))),
        data_(new std::byte[checked_product(bytes, workers_)]) {}
  std::span<std::byte> operator[](int worker) const noexcept {
    return {data_.get() + static_cast<std::size_t>(worker) * bytes_, bytes_};
  }
  int workers() const noexcept { return static_cast<int>(workers_); }

 private:
  std::size_t bytes_;
  // Must stay declared before data_: members are initialised in this order, and the allocation's
  // size uses workers_.
  std::size_t workers_;
  std::unique_ptr<std::byte[]> data_;
};

void fill_nan(matrix_view x) {
  for (std::ptrdiff_t r = 0; r < x.rows(); ++r)
    for (std::ptrdiff_t c = 0; c < x.cols(); ++c) x(r, c) = std::numeric_limits<double>::quiet_NaN();
}

// The first k columns of x.
matrix_view leading(matrix_view x, std::ptrdiff_t k) {
  return {x.data_handle(), {x.rows(), k}, {x.stride(0), x.stride(1)}};
}

// Decomposes every matrix of a into the outputs (checked already).
status svd_batch_run(const_batch_view a, job j, matrix_view w, batch_view u, batch_view v,
                     svd_info* info, std::vector<status>& failures, const options& opts) {
  const std::ptrdiff_t k = std::min(a.rows(), a.cols());
  const bool full = j != job::values;
  const options one = per_matrix(opts);
  detail::call_progress call(opts, detail::progress_plan::single(stage::batch));
  detail::progress_meter progress(&call, stage::batch, a.count());
  failure_list failed;
  const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), one);
  // svd_workspace_bytes: the decomposition's, or the completion's within the same bytes.
  const worker_workspaces ws(a.count(), batch_threads(a, opts),
                             std::max(L.total, svd_workspace_bytes(a.rows(), a.cols(), j, one)));
  detail::parallel_for(a.count(), ws.workers(), [&](std::ptrdiff_t i, int worker) {
    if (progress.stopped()) return;
    detail::tall_problem t;
    status s = detail::guarded([&]() -> status {
      const job jd = full ? job::thin : job::values;
      if (status e = detail::decompose(a[i], jd, one, L, ws[worker], t); !e) return e;
      detail::order_values(t, one.sorted);
      detail::write_results(t, w.data_handle() + i * w.stride(0), w.stride(1),
                            full ? leading(u[i], k) : matrix_view{}, full ? leading(v[i], k) : matrix_view{},
                            nullptr);
      if (j != job::complete) return {};
      // The decomposition's arrays have been read out: its workspace serves the completion.
      const std::span<std::byte> area = ws[worker];
      const auto base = reinterpret_cast<std::uintptr_t>(area.data());
      const std::size_t skip = (alignof(double) - base % alignof(double)) % alignof(double);
      for (const matrix_view x : {u[i], v[i]})
        if (x.cols() > k)
          if (status e = complete_orthonormal_into(leading(x, k), x, area.subspan(skip)); !e) return e;
      return {};
    });
    if (s) {
      if (info != nullptr) info[i] = t.info;
    } else {
      fill_nan(matrix_view{w.data_handle() + i * w.stride(0), {1, k}, {0, w.stride(1)}});
      if (full) {
        fill_nan(u[i]);
        fill_nan(v[i]);
      }
      if (info != nullptr) info[i] = svd_info{};
      failed.add(std::move(s), i);
    }
    progress.done_one();
  });
  if (progress.stopped()) return call.stop_status();
  return failed.finish(failures);
}

status svd_batch_impl(const_batch_view a, batch_svd_result& out, job j, const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  batch_svd_result r;
  r.count = a.count();
  r.m = a.rows();
  r.n = a.cols();
  r.k = std::min(a.rows(), a.cols());
  r.job = j;
  const auto count = static_cast<std::size_t>(a.count());
  r.w.resize(result_elements(r.count, 1, r.k));
  r.u.resize(result_elements(r.count, r.m, r.u_cols()));
  r.v.resize(result_elements(r.count, r.n, r.v_cols()));
  r.info.resize(count);
  if (status s = svd_batch_run(a, j, matrix_view{r.w.data(), r.count, r.k},
                               batch_view{r.u.data(), r.count, r.m, r.u_cols()},
                               batch_view{r.v.data(), r.count, r.n, r.v_cols()},
                               r.info.data(), r.failures, opts);
      !s)
    return s;
  out = std::move(r);
  return {};
}

status svd_batch_into_impl(const_batch_view a, job j, matrix_view w, batch_view u, batch_view v,
                           std::span<svd_info> info, std::vector<status>& failures,
                           const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  const std::ptrdiff_t count = a.count(), k = std::min(a.rows(), a.cols());
  if (status s = detail::check_output(w, count, k, "svd_batch_into: w"); !s) return s;
  if (j != job::values) {
    const bool complete = j == job::complete;
    if (status s = check_batch_output(u, count, a.rows(), complete ? a.rows() : k, "svd_batch_into: U"); !s)
      return s;
    if (status s = check_batch_output(v, count, a.cols(), complete ? a.cols() : k, "svd_batch_into: V"); !s)
      return s;
  }
  if (!info.empty() && static_cast<std::ptrdiff_t>(info.size()) != count)
    return detail::make_error(errc::invalid_argument,
                              "svd_batch_into: info has " + std::to_string(info.size()) +
                                  " entries, expected " + std::to_string(count));
  return svd_batch_run(a, j, w, u, v, info.empty() ? nullptr : info.data(), failures, opts);
}

status lstsq_batch_impl(const_batch_view a, const_batch_view b, batch_solve_result& out,
                        const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = check_batch(b, "B"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  if (b.count() != a.count() || b.rows() != a.rows())
    return detail::make_error(errc::invalid_argument,
                              "B must hold " + std::to_string(a.count()) + " matrices of " +
                                  std::to_string(a.rows()) + " rows");
  batch_solve_result r;
  r.count = a.count();
  r.n = a.cols();
  r.r = b.cols();
  r.k = std::min(a.rows(), a.cols());
  r.x.resize(result_elements(r.count, r.n, r.r));
  r.rank.assign(result_elements(r.count, 1, 1), -1);
  r.values.resize(result_elements(r.count, r.k, 1));
  const options one = per_matrix(opts);
  const double rcond = effective_rcond(a.rows(), a.cols(), opts);
  const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), one);
  const std::size_t decompose_bytes = L.total;
  const worker_workspaces ws(a.count(), batch_threads(a, opts),
                             decompose_bytes + detail::solve_scratch_bytes(a.rows(), a.cols()) + 64);
  detail::call_progress call(opts, detail::progress_plan::single(stage::batch));
  detail::progress_meter progress(&call, stage::batch, a.count());
  failure_list failed;
  detail::parallel_for(a.count(), ws.workers(), [&](std::ptrdiff_t i, int worker) {
    if (progress.stopped()) return;
    const matrix_view xi{r.x.data() + i * r.n * r.r, r.n, r.r};
    const std::span<std::byte> area = ws[worker];
    // The decomposition's workspace, then the solve's scratch (aligned for doubles).
    const std::size_t solve_at = (decompose_bytes + 63) / 64 * 64;
    detail::tall_problem t;
    status s = detail::guarded([&]() -> status {
      if (status e = detail::decompose(a[i], job::thin, one, L, area.first(decompose_bytes), t); !e) return e;
      if (status e = detail::check_finite(b[i], "B"); !e) return e;
      if (status e = detail::solve(detail::factors_of(t), b[i], xi, rcond, opts.atol.value_or(0.0), one.engine, 1,
                                   nullptr, area.subspan(solve_at));
          !e)
        return e;
      // lstsq_result's rank and values (solved first: the solve runs in the decomposition's order).
      r.rank[static_cast<std::size_t>(i)] =
          detail::rank_of(t.w, t.tn, rcond, opts.atol.value_or(0.0), t.info.scale_exponent);
      detail::order_values(t, one.sorted);
      detail::write_results(t, r.values.data() + i * r.k, 1, matrix_view{}, matrix_view{}, nullptr);
      return status{};
    });
    if (!s) {
      fill_nan(xi);
      fill_nan(matrix_view{r.values.data() + i * r.k, 1, r.k});
      failed.add(std::move(s), i);
    }
    progress.done_one();
  });
  if (progress.stopped()) return call.stop_status();
  if (status s = failed.finish(r.failures); !s) return s;
  out = std::move(r);
  return {};
}

status pinv_batch_impl(const_batch_view a, batch_solve_result& out, const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  const matrix eye = detail::identity(a.rows());
  return lstsq_batch_impl(a, const_batch_view(eye.view(), a.count(), 0), out, opts);
}

status rank_batch_impl(const_batch_view a, batch_rank_result& out, const options& opts) {
  if (status s = check_batch(a, "A"); !s) return s;
  if (status s = detail::check_options(opts); !s) return s;
  batch_rank_result r;
  r.count = a.count();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  r.rank.assign(result_elements(r.count, 1, 1), -1);
  r.cond.assign(r.rank.size(), nan);
  r.cond_inverse.assign(r.rank.size(), nan);
  const options one = per_matrix(opts);
  const double rcond = effective_rcond(a.rows(), a.cols(), opts), atol = opts.atol.value_or(0.0);
  detail::call_progress call(opts, detail::progress_plan::single(stage::batch));
  detail::progress_meter progress(&call, stage::batch, a.count());
  failure_list failed;
  const detail::workspace_layout L = detail::layout_of(a.rows(), a.cols(), one);
  const worker_workspaces ws(a.count(), batch_threads(a, opts), L.total);
  detail::parallel_for(a.count(), ws.workers(), [&](std::ptrdiff_t i, int worker) {
    if (progress.stopped()) return;
    detail::tall_problem t;
    status s = detail::guarded([&] { return detail::decompose(a[i], job::values, one, L, ws[worker], t); });
    if (s) {
      const auto at = static_cast<std::size_t>(i);
      r.rank[at] = detail::rank_of(t.w, t.tn, rcond, atol, t.info.scale_exponent);
      r.cond[at] = detail::cond_of(t.w, t.tn, false);
      r.cond_inverse[at] = detail::cond_of(t.w, t.tn, true);
    } else {
      failed.add(std::move(s), i);
    }
    progress.done_one();
  });
  if (progress.stopped()) return call.stop_status();
  if (status s = failed.finish(r.failures); !s) return s;
  out = std::move(r);
  return {};
}

// Needs the list sorted by index. With failures at 2, 5 and 9, asking for 5 finds it, while 6
// stops at 9 and gives null. The pointer refers into the vector and lasts only as long as that
// element.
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
const status* batch_rank_result::first_error() const noexcept {
  return failures.empty() ? nullptr : &failures.front();
}
const status* batch_rank_result::error_of(std::ptrdiff_t i) const noexcept {
  return find_failure(failures, i);
}
const status* batch_solve_result::first_error() const noexcept {
  return failures.empty() ? nullptr : &failures.front();
}
const status* batch_solve_result::error_of(std::ptrdiff_t i) const noexcept {
  return find_failure(failures, i);
}

status svd_batch(const_batch_view a, batch_svd_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return svd_batch_impl(a, out, job::thin, opts); });
}

status svd_batch(const_batch_view a, batch_svd_result& out, job j, const options& opts) noexcept {
  return detail::guarded([&] { return svd_batch_impl(a, out, j, opts); });
}

status svd_values_batch(const_batch_view a, batch_svd_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return svd_batch_impl(a, out, job::values, opts); });
}

status svd_batch_into(const_batch_view a, job j, matrix_view w, batch_view u, batch_view v,
                      std::span<svd_info> info, std::vector<status>& failures,
                      const options& opts) noexcept {
  return detail::guarded([&] { return svd_batch_into_impl(a, j, w, u, v, info, failures, opts); });
}

status lstsq_batch(const_batch_view a, const_batch_view b, batch_solve_result& out,
                   const options& opts) noexcept {
  return detail::guarded([&] { return lstsq_batch_impl(a, b, out, opts); });
}

status pinv_batch(const_batch_view a, batch_solve_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return pinv_batch_impl(a, out, opts); });
}

status rank_batch(const_batch_view a, batch_rank_result& out, const options& opts) noexcept {
  return detail::guarded([&] { return rank_batch_impl(a, out, opts); });
}

}  // namespace svdkit
