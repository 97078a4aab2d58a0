// Input checks, the workspace layout, range scaling and the decomposition of the tall
// problem by either engine of the classic algorithm or by the blocked algorithm: the one
// fallback path of svd.hpp.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "engine.h"
#include "internal.hpp"
#include "svd.hpp"
#include "svdcmp_stages.h"

namespace svdkit::detail {

status make_error(errc code, std::string message) {
  status s;
  s.code = code;
  s.message = std::move(message);
  return s;
}

namespace {

std::string shape_text(std::ptrdiff_t r, std::ptrdiff_t c) {
  return std::to_string(r) + " x " + std::to_string(c);
}

// |s| * (extent - 1), the reach of one axis; false on overflow.
bool reach(std::ptrdiff_t extent, std::ptrdiff_t stride, std::ptrdiff_t& out) {
  if (extent <= 1) {
    out = 0;
    return true;
  }
  const std::ptrdiff_t s = stride < 0 ? -stride : stride;
  return stride != PTRDIFF_MIN && !__builtin_mul_overflow(s, extent - 1, &out);
}

}  // namespace

status check_matrix(const_matrix_view a, const char* name) {
  const std::string who = name;
  const std::ptrdiff_t r = a.rows(), c = a.cols();
  if (r < 0 || c < 0)
    return make_error(errc::invalid_argument, who + ": negative dimension " + shape_text(r, c));
  if (r > INT_MAX || c > INT_MAX)
    return make_error(errc::invalid_argument,
                      who + ": dimension " + std::to_string(std::max(r, c)) +
                          " exceeds the largest supported (" + std::to_string(INT_MAX) + ")");
  if (a.data_handle() == nullptr && r > 0 && c > 0)
    return make_error(errc::invalid_argument, who + ": null data for a non-empty matrix");
  // Every element's offset, and the working copy of r x c doubles, must be addressable.
  std::ptrdiff_t elems = 0, r0 = 0, r1 = 0, span = 0;
  if (__builtin_mul_overflow(r, c, &elems) ||
      static_cast<unsigned long long>(elems) > PTRDIFF_MAX / sizeof(double) ||
      (r > 0 && c > 0 &&
       (!reach(r, a.stride(0), r0) || !reach(c, a.stride(1), r1) ||
        __builtin_add_overflow(r0, r1, &span) ||
        static_cast<unsigned long long>(span) > PTRDIFF_MAX / sizeof(double))))
    return make_error(errc::invalid_argument,
                      who + ": " + shape_text(r, c) + " elements cannot be addressed");
  return {};
}

status check_output(matrix_view x, std::ptrdiff_t rows, std::ptrdiff_t cols, const char* name) {
  const std::string who = name;
  if (x.rows() != rows || x.cols() != cols)
    return make_error(errc::invalid_argument, who + " must be " + shape_text(rows, cols) +
                                                  ", not " + shape_text(x.rows(), x.cols()));
  if (status s = check_matrix(x, name); !s) return s;
  if (x.empty()) return {};
  // Distinct offsets for distinct (i, j): the axis of the smaller stride must fit between
  // two steps of the other (an axis of extent 1 never steps).
  std::ptrdiff_t reach0 = 0, reach1 = 0;
  reach(x.rows(), x.stride(0), reach0);
  reach(x.cols(), x.stride(1), reach1);
  const std::ptrdiff_t s0 = x.stride(0) < 0 ? -x.stride(0) : x.stride(0);
  const std::ptrdiff_t s1 = x.stride(1) < 0 ? -x.stride(1) : x.stride(1);
  bool distinct = true;
  if (x.rows() > 1 && x.cols() > 1)
    distinct = s0 != 0 && s1 != 0 && (s1 <= s0 ? reach1 < s0 : reach0 < s1);
  else if (x.rows() > 1)
    distinct = s0 != 0;
  else if (x.cols() > 1)
    distinct = s1 != 0;
  if (!distinct)
    return make_error(errc::invalid_argument,
                      who + ": strides " + std::to_string(x.stride(0)) + ", " +
                          std::to_string(x.stride(1)) + " make entries of the output overlap");
  return {};
}

status check_options(const options& opts) {
  if (opts.algorithm != algorithm::classic && opts.algorithm != algorithm::blocked)
    return make_error(errc::invalid_argument, "algorithm must be classic or blocked");
  if (opts.max_passes < 1)
    return make_error(errc::invalid_argument,
                      "max_passes must be at least 1, not " + std::to_string(opts.max_passes));
  if (opts.retry_passes < 0)
    return make_error(errc::invalid_argument, "retry_passes must not be negative, not " +
                                                  std::to_string(opts.retry_passes));
  if (opts.threads < 0)
    return make_error(errc::invalid_argument,
                      "threads must not be negative, not " + std::to_string(opts.threads));
  if (opts.rcond && !(*opts.rcond >= 0.0))
    return make_error(errc::invalid_argument, "rcond must be a non-negative number");
  if (opts.atol && !(*opts.atol >= 0.0))
    return make_error(errc::invalid_argument, "atol must be a non-negative number");
  return {};
}

status nonfinite_at(const char* name, std::ptrdiff_t row, std::ptrdiff_t col, double x) {
  const char* kind = std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf");
  status s = make_error(errc::non_finite_input, std::string("non-finite value (") + kind + ") in " +
                                                    name + " at row " + std::to_string(row) +
                                                    ", column " + std::to_string(col));
  s.operand = name;
  s.row = row;
  s.col = col;
  s.value = x;
  return s;
}

status check_finite(const_matrix_view a, const char* name) {
  for (std::ptrdiff_t i = 0; i < a.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < a.cols(); ++j) {
      const double x = a(i, j);
      if (!std::isfinite(x)) return nonfinite_at(name, i, j, x);
    }
  return {};
}

namespace {

constexpr std::size_t kAlign = 64;
std::size_t aligned(std::size_t bytes) {
  return bytes > SIZE_MAX - kAlign ? SIZE_MAX : (bytes + kAlign - 1) / kAlign * kAlign;
}

engine::Params engine_params(const options& opts) {
  engine::Params p;
  p.threads = opts.threads;
  return p;
}

// Magnitudes of a, in one pass in memory order (the axis of the smaller stride inner).
struct magnitudes {
  bool finite = true;
  double largest = 0.0;    // max |a_ij|
  double smallest = 0.0;   // min |a_ij| over the non-zero entries; 0 when there is none
};
magnitudes measure(const_matrix_view a) {
  magnitudes g;
  double lo = INFINITY, hi = 0.0;
  bool finite = true;
  const bool rows_inner = std::abs(a.stride(0)) < std::abs(a.stride(1));
  const std::ptrdiff_t outer = rows_inner ? a.cols() : a.rows();
  const std::ptrdiff_t inner = rows_inner ? a.rows() : a.cols();
  const std::ptrdiff_t so = rows_inner ? a.stride(1) : a.stride(0);
  const std::ptrdiff_t si = rows_inner ? a.stride(0) : a.stride(1);
  for (std::ptrdiff_t o = 0; o < outer; ++o) {
    const double* p = a.data_handle() + o * so;
    for (std::ptrdiff_t i = 0; i < inner; ++i) {
      const double x = std::fabs(p[i * si]);
      finite = finite && x <= DBL_MAX;
      hi = std::max(hi, x);
      if (x != 0.0) lo = std::min(lo, x);
    }
  }
  g.finite = finite;
  g.largest = hi;
  g.smallest = lo == INFINITY ? 0.0 : lo;
  return g;
}

// 0 when every non-zero |a_ij| lies in [2^-459, 2^460) (or a is zero), else the exponent
// e that puts max|a_ij| * 2^-e into [2^(kSafeExponent-1), 2^kSafeExponent), the top of
// the range. Entries far below the safe range (subnormal ones in particular) make the
// Householder steps that reach them work on subnormal intermediates, which lose precision
// and the factors their orthogonality; scaling the whole matrix up to the top of the
// range lifts them.
int scale_exponent_of(const magnitudes& g) {
  if (g.largest == 0.0) return 0;
  const int top = std::ilogb(g.largest);
  const int bottom = std::ilogb(g.smallest);
  if (top >= -kSafeExponent && top <= kSafeExponent && bottom >= -kSafeExponent) return 0;
  return top - (kSafeExponent - 1);
}

}  // namespace

int scale_exponent_of(const_matrix_view a) { return scale_exponent_of(measure(a)); }

namespace {

// A read into the working copy t.u as T (transposed when m < n), unscaled. Everything
// after this reads the copy, never A: what is checked is what is decomposed, even if
// another thread writes to A meanwhile.
void copy_in(const_matrix_view a, const tall_problem& t) {
  const std::ptrdiff_t tn = t.tn;
  double* u = t.u;
  if (t.transposed)
    for (std::ptrdiff_t i = 0; i < a.rows(); ++i)
      for (std::ptrdiff_t j = 0; j < a.cols(); ++j) u[j * tn + i] = a(i, j);
  else
    for (std::ptrdiff_t i = 0; i < a.rows(); ++i)
      for (std::ptrdiff_t j = 0; j < a.cols(); ++j) u[i * tn + j] = a(i, j);
}

// The first non-finite entry of the copy, named by its position in A in row-major order.
status nonfinite_in_copy(const tall_problem& t, const char* name) {
  for (std::ptrdiff_t i = 0; i < t.m; ++i)
    for (std::ptrdiff_t j = 0; j < t.n; ++j) {
      const double x = t.u[t.transposed ? j * t.tn + i : i * t.tn + j];
      if (!std::isfinite(x)) return nonfinite_at(name, i, j, x);
    }
  return {};
}

// The copy scaled by 2^-exponent in place; entries that would become subnormal are set to
// zero (svd.hpp, step 1). Returns how many non-zero entries were.
std::ptrdiff_t scale_copy(const tall_problem& t, int exponent) {
  std::ptrdiff_t zeroed = 0;
  if (exponent == 0) return zeroed;
  const std::ptrdiff_t count = t.tm * t.tn;
  for (std::ptrdiff_t e = 0; e < count; ++e) {
    const double x = t.u[e];
    const double y = std::ldexp(x, -exponent);
    t.u[e] = std::fabs(y) < DBL_MIN ? std::copysign(0.0, y) : y;
    if (t.u[e] == 0.0 && x != 0.0) ++zeroed;
  }
  return zeroed;
}

// Loads the working copy of A and checks it: finite, and on the first load (`first`) the
// exponent of the range scaling chosen from it. A reload (the retry, values-only to full,
// Jacobi) must give a copy of the same range: the copy is then scaled as the first was. A
// reload whose range differs can come only from a write to A during the call, reported
// rather than decomposed with a scale that no longer fits it.
status load(const_matrix_view a, tall_problem& t, int& exponent, bool first) {
  copy_in(a, t);
  const magnitudes g = measure(const_matrix_view{t.u, t.tm, t.tn});
  if (!g.finite) return nonfinite_in_copy(t, "A");
  const int e = scale_exponent_of(g);
  if (first)
    exponent = e;
  else if (e != exponent)
    return make_error(errc::invalid_argument,
                      "A changed while it was being decomposed (another thread wrote to it)");
  t.info.scale_exponent = exponent;
  t.info.zeroed_entries = scale_copy(t, exponent);
  return {};
}

// The engine's stages, on the calling thread, to the call's progress.
stage stage_of(engine::Stage s) {
  switch (s) {
    case engine::Stage::bidiagonalisation: return stage::bidiagonalisation;
    case engine::Stage::accumulation: return stage::accumulation;
    case engine::Stage::diagonalisation: return stage::diagonalisation;
  }
  return stage::decompose;
}
// False once the caller asked the call to stop: the engine then returns cancelled.
bool relay_progress(void* context, engine::Stage s, double fraction) noexcept {
  return static_cast<call_progress*>(context)->report(stage_of(s), fraction);
}

// The library's pool as the kernels' executor: the tasks of each call on up to `workers`
// threads of one team (parallel_for's worker ids are the executor's).
struct pool_executor {
  int workers;
  static void for_each(void* self, std::ptrdiff_t count, kernels::executor::task_fn task, void* context) {
    parallel_for_impl(count, static_cast<pool_executor*>(self)->workers, task, context);
  }
};

// The blocked algorithm's executor: one team of the pool for the whole call, whose
// reduction hands out thousands of small steps (the worker ids are the team's slots).
struct lease_executor {
  engine::team_lease lease;
  static void for_each(void* self, std::ptrdiff_t count, kernels::executor::task_fn task, void* context) {
    static_cast<lease_executor*>(self)->lease.run(count, task, context);
  }
};

std::atomic<kernels::isa> blocked_isa{kernels::isa::automatic};

// The blocked algorithm's stages as the call's: the QR and the reduction are one
// bidiagonalisation stage (weighed by their multiply-adds: the QR 2Mk^2 - 2k^3/3, the
// reduction of R 8k^3/3), the back-transformations the accumulation.
struct blocked_relay {
  call_progress* progress;
  double qr_share;
};
bool relay_blocked(void* context, int s, double fraction) noexcept {
  const auto& r = *static_cast<const blocked_relay*>(context);
  switch (s) {
    case blocked::stage_qr:
      return r.progress->report(stage::bidiagonalisation, r.qr_share * fraction);
    case blocked::stage_bidiagonalisation:
      return r.progress->report(stage::bidiagonalisation, r.qr_share + (1.0 - r.qr_share) * fraction);
    case blocked::stage_diagonalisation:
      return r.progress->report(stage::diagonalisation, fraction);
    default:
      return r.progress->report(stage::accumulation, fraction);
  }
}

// One run of the blocked algorithm on t.u (U into t.u, V into t.v, values into t.w); true
// when the bidiagonal SVD converged within max_passes (a cancelled run counts as not
// converged, as the engine's).
bool run_blocked(const options& opts, bool full, tall_problem& t, int max_passes, call_progress* progress) {
  const int workers = blocked_workers(t.tm, t.tn, opts);
  lease_executor pool{engine::team_lease{workers}};
  kernels::run_options run;
  run.path = blocked_isa.load(std::memory_order_relaxed);
  run.exec = kernels::executor{workers, &lease_executor::for_each, &pool};
  const double k = static_cast<double>(t.tn), M = static_cast<double>(t.tm);
  blocked_relay relay{progress, blocked::qr_first(t.tm, t.tn)
                                    ? (2 * M * k * k - 2 * k * k * k / 3) / (2 * M * k * k - 2 * k * k * k / 3 + 8 * k * k * k / 3)
                                    : 0.0};
  blocked::svd_progress hook;
  if (progress != nullptr && progress->active()) {
    hook.report = relay_blocked;
    hook.context = &relay;
  }
  const matrix_view a = row_major(t.u, t.tm, t.tn);
  const matrix_view v = full ? row_major(t.v, t.tn, t.tn) : matrix_view{};
  return blocked::svd(a, t.w, full ? a : matrix_view{}, v, max_passes, t.scratch, t.scratch_bytes, run, hook) ==
         blocked::outcome::ok;
}

// One run of the chosen engine on t.u with the pass limit; true when converged (a
// cancelled run counts as not converged: the caller looks at the progress's stop
// request before anything else, so that a stop never leads to a retry). A helper
// thread the system refuses to start makes the engine throw before it has changed
// anything; the run is then made on the calling thread alone, with the same bits.
bool run_engine(const options& opts, bool full, tall_problem& t, int max_passes, call_progress* progress) {
  if (opts.algorithm == algorithm::blocked) return run_blocked(opts, full, t, max_passes, progress);
  const auto tm = static_cast<int>(t.tm);
  const auto tn = static_cast<int>(t.tn);
  if (opts.engine == backend::reference) {
    // The reference stages over row handles into u and v; v is needed by the stages even
    // when only the values are wanted.
    auto** rows = reinterpret_cast<double**>(t.scratch);
    auto* superdiag = reinterpret_cast<double*>(t.scratch + aligned(sizeof(double*) * static_cast<std::size_t>(tm + tn)));
    for (int i = 0; i < tm; ++i) rows[i] = t.u + static_cast<std::ptrdiff_t>(i) * tn;
    for (int i = 0; i < tn; ++i) rows[tm + i] = t.v + static_cast<std::ptrdiff_t>(i) * tn;
    return core::detail::decompose(core::dmatrix{rows, 1, 1}, tm, tn, core::dvector{t.w, 1},
                                   core::dmatrix{rows + tm, 1, 1}, core::dvector{superdiag, 1},
                                   max_passes);
  }
  const engine::Job job = full ? engine::Job::full : engine::Job::values_only;
  engine::Params params = engine_params(opts);
  if (progress != nullptr && progress->active()) {
    params.progress.report = relay_progress;
    params.progress.context = progress;
  }
  const auto attempt = [&] {
    return engine::svd(t.u, tn, tm, tn, t.w, full ? t.v : nullptr, tn, job, max_passes, t.scratch,
                       t.scratch_bytes, params) == engine::Status::ok;
  };
  try {
    return attempt();
  } catch (const std::system_error&) {
    if (params.threads == 1) throw;
  }
  params.threads = 1;
  return attempt();
}

template <class It>
bool all_finite(It first, It last) {
  return std::all_of(first, last, [](double v) { return std::isfinite(v); });
}

// Step 2 of svd.hpp: the QR decomposition of the copy with max_passes, again with
// retry_passes when it does not finish and retry_passes > max_passes (runs are
// deterministic: a retry with no more passes would end as the first run did). `ok` says
// whether a run finished; `limit` is the last limit tried. An error only from the reload.
status run_qr(const_matrix_view a, bool full, const options& opts, tall_problem& t, int& exponent,
              int& limit, bool& ok, call_progress* progress) {
  limit = opts.max_passes;
  t.info.method = method::qr;
  ok = run_engine(opts, full, t, limit, progress);
  if (progress != nullptr && progress->cancelled()) return progress->stop_status();
  if (ok || opts.retry_passes <= opts.max_passes) return {};
  if (status s = load(a, t, exponent, false); !s) return s;
  limit = opts.retry_passes;
  t.info.method = method::qr_retried;
  ok = run_engine(opts, full, t, limit, progress);
  if (progress != nullptr && progress->cancelled()) return progress->stop_status();
  return {};
}

// Step 3: the health check. Breakdown leaves a value at noise level, and products
// underflow only in a scaled copy; elsewhere the factors are not looked at (so a
// values-only job can decide it from the values alone).
bool needs_factors(const tall_problem& t) {
  const auto [lo, hi] = std::minmax_element(t.w, t.w + t.tn);
  return t.info.scale_exponent != 0 || *lo <= std::sqrt(DBL_EPSILON) * *hi;
}
bool healthy_factors(const tall_problem& t, bool proven) {
  const std::size_t u = static_cast<std::size_t>(t.tm * t.tn), v = static_cast<std::size_t>(t.tn * t.tn);
  auto* scratch = reinterpret_cast<double*>(t.scratch);
  return all_finite(t.u, t.u + u) && all_finite(t.v, t.v + v) &&
         orthonormal(t.u, t.tm, t.tn, proven, scratch) && orthonormal(t.v, t.tn, t.tn, proven, scratch);
}

// The sign convention of the blocked algorithm: in each column of A's U (U of T, or V of T
// when T = A^T) the entry of largest magnitude, the first of them on ties, is positive;
// negating a column of U and the matching column of V (exact) keeps A = U W V^T.
void normalise_signs(tall_problem& t) {
  const std::ptrdiff_t k = t.tn;
  const double* ua = t.transposed ? t.v : t.u;
  const std::ptrdiff_t rows = t.transposed ? t.tn : t.tm;
  // One pass down the rows (U is row-major), each column's running maximum and its first
  // entry of that magnitude in the scratch (2k doubles; the orthonormality check's scratch
  // is larger, and nothing else is in it now): the same entries as a column-by-column scan.
  double* const best = reinterpret_cast<double*>(t.scratch);
  double* const at = best + k;
  for (std::ptrdiff_t c = 0; c < k; ++c) best[c] = at[c] = 0.0;
  for (std::ptrdiff_t i = 0; i < rows; ++i) {
    const double* const row = ua + i * k;
    for (std::ptrdiff_t c = 0; c < k; ++c)
      if (std::fabs(row[c]) > best[c]) {
        best[c] = std::fabs(row[c]);
        at[c] = row[c];
      }
  }
  for (std::ptrdiff_t c = 0; c < k; ++c) best[c] = at[c] < 0.0 ? -1.0 : 1.0;
  bool any = false;
  for (std::ptrdiff_t c = 0; c < k; ++c) any = any || best[c] < 0.0;
  if (!any) return;
  for (std::ptrdiff_t i = 0; i < t.tm; ++i)
    for (std::ptrdiff_t c = 0; c < k; ++c) t.u[i * k + c] = best[c] < 0.0 ? -t.u[i * k + c] : t.u[i * k + c];
  for (std::ptrdiff_t i = 0; i < t.tn; ++i)
    for (std::ptrdiff_t c = 0; c < k; ++c) t.v[i * k + c] = best[c] < 0.0 ? -t.v[i * k + c] : t.v[i * k + c];
}

}  // namespace

int blocked_workers(std::ptrdiff_t tm, std::ptrdiff_t tn, const options& opts) noexcept {
  const double k = static_cast<double>(tn);
  return threads_for(4.0 * static_cast<double>(tm) * k * k, opts.threads);
}

void set_blocked_isa(kernels::isa path) noexcept { blocked_isa.store(path, std::memory_order_relaxed); }

workspace_layout layout_of(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts) {
  workspace_layout L;
  if (m < 0 || n < 0) return L;
  const auto tm = static_cast<std::size_t>(std::max(m, n));
  const auto tn = static_cast<std::size_t>(std::min(m, n));
  const std::size_t d = sizeof(double), x = sizeof(std::ptrdiff_t);
  std::size_t at = 0;
  const auto take = [&](std::size_t bytes) {
    const std::size_t here = at;
    at = add(at, aligned(bytes));
    return here;
  };
  L.u = take(mul(mul(tm, tn), d));
  L.v = take(mul(mul(tn, tn), d));
  L.w = take(mul(tn, d));
  L.order = take(mul(tn, x));
  L.sort = take(mul(tn, x));
  // The scratch region serves each step in turn: the call's algorithm (the classic
  // engine's, or the blocked algorithm's with vectors, which holds the values-only job's),
  // the reference stages' row handles and superdiagonal, Jacobi's copies and index lists,
  // the orthonormality checks. An algorithm's workspace is reserved only under it: the
  // blocked path never runs the engine.
  std::size_t s = 0;
  if (opts.algorithm == algorithm::classic && tm <= INT_MAX && tn <= INT_MAX && tn > 0) {
    const auto im = static_cast<int>(tm), in = static_cast<int>(tn);
    // The full job's workspace holds the values-only job's (which never uses more threads).
    s = engine::svd_workspace_size(im, in, engine::Job::full, engine_params(opts));
  }
  if (opts.algorithm == algorithm::blocked && tm <= INT_MAX && tn > 0)
    s = std::max(s, blocked::svd_workspace_size(static_cast<std::ptrdiff_t>(tm), static_cast<std::ptrdiff_t>(tn),
                                                true, blocked_workers(static_cast<std::ptrdiff_t>(tm),
                                                                      static_cast<std::ptrdiff_t>(tn), opts)));
  s = std::max(s, add(aligned(mul(add(tm, tn), sizeof(double*))), mul(tn, d)));
  s = std::max(s, add(mul(jacobi_scratch(static_cast<std::ptrdiff_t>(tm), static_cast<std::ptrdiff_t>(tn)), d),
                      aligned(mul(mul(2, tn), x))));
  s = std::max(s, mul(orthonormal_scratch(static_cast<std::ptrdiff_t>(tn)), d));
  L.scratch = take(s);
  L.scratch_bytes = aligned(s);
  L.total = add(at, kAlign);  // slack to align the start
  return L;
}

namespace {
// 2^e for the range test of decompose_small.
constexpr double power_of_two(int e) {
  double x = 1.0;
  for (; e > 0; --e) x *= 2.0;
  for (; e < 0; ++e) x /= 2.0;
  return x;
}
}  // namespace

bool decompose_small(const_matrix_view a, job j, const options& opts, small_storage& st,
                     tall_problem& t) {
  const std::ptrdiff_t m = a.rows(), n = a.cols();
  if (m > kSmallSide || n > kSmallSide || m == 0 || n == 0 || opts.algorithm != algorithm::classic ||
      opts.engine != backend::fast || opts.progress)
    return false;
  static_assert(kSmallSide <= engine::kSmallSize, "the engine's small entry takes these sizes");
  const bool transposed = m < n;
  const std::ptrdiff_t tm = transposed ? n : m, tn = transposed ? m : n;
  // copy_in(a, t), then measure() on the copy: the largest and smallest non-zero
  // magnitude of finite entries do not depend on the order in which they are taken, so
  // two independent running extremes (half the chain of dependent comparisons) give the
  // same.
  const double* p = a.data_handle();
  const std::ptrdiff_t s0 = a.stride(0), s1 = a.stride(1);
  if (transposed)
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t c = 0; c < n; ++c) st.u[c * tn + i] = p[i * s0 + c * s1];
  else
    for (std::ptrdiff_t i = 0; i < m; ++i)
      for (std::ptrdiff_t c = 0; c < n; ++c) st.u[i * tn + c] = p[i * s0 + c * s1];
  const std::ptrdiff_t count = m * n;
  double hi0 = 0.0, hi1 = 0.0, lo0 = INFINITY, lo1 = INFINITY;
  bool finite = true;
  const auto take = [&finite](double x, double& hi, double& lo) {
    const double ax = std::fabs(x);
    finite = finite && ax <= DBL_MAX;
    hi = std::max(hi, ax);
    lo = std::min(lo, ax != 0.0 ? ax : INFINITY);
  };
  std::ptrdiff_t e = 0;
  for (; e + 2 <= count; e += 2) {
    take(st.u[e], hi0, lo0);
    take(st.u[e + 1], hi1, lo1);
  }
  if (e < count) take(st.u[e], hi0, lo0);
  const double hi = std::max(hi0, hi1), lo = std::min(lo0, lo1);
  if (!finite) return false;
  // scale_exponent_of() is 0 exactly when a is zero or every non-zero |a_ij| lies in
  // [2^-kSafeExponent, 2^(kSafeExponent+1)) (lo <= hi bounds hi from below).
  constexpr double kTop = power_of_two(kSafeExponent + 1), kBottom = power_of_two(-kSafeExponent);
  if (hi != 0.0 && !(hi < kTop && lo >= kBottom)) return false;

  t = tall_problem{};
  t.m = m;
  t.n = n;
  t.transposed = transposed;
  t.tm = tm;
  t.tn = tn;
  t.u = st.u;
  t.v = st.v;
  t.w = st.w;
  t.order = st.order;
  t.sort = st.sort;
  t.scratch = reinterpret_cast<std::byte*>(st.scratch);
  t.scratch_bytes = sizeof st.scratch;
  const bool full = j != job::values;
  const auto itm = static_cast<int>(tm), itn = static_cast<int>(tn);
  if (engine::svd_small(t.u, itn, itm, itn, t.w, full ? t.v : nullptr, itn,
                        full ? engine::Job::full : engine::Job::values_only,
                        opts.max_passes) != engine::Status::ok)
    return false;
  const bool finite_values = all_finite(t.w, t.w + tn);
  // A values-only job whose check needs the factors is decomposed again in full there.
  if (!full && finite_values && needs_factors(t)) return false;
  t.has_vectors = full;
  return finite_values && (!needs_factors(t) || healthy_factors(t, false));
}

status decompose(const_matrix_view a, job j, const options& opts, const workspace_layout& L,
                 std::span<std::byte> workspace, tall_problem& t, call_progress* progress) {
  const auto report = [progress](double fraction) {
    return progress == nullptr || progress->report(stage::decompose, fraction);
  };
  if (status s = check_options(opts); !s) return s;

  t = tall_problem{};
  t.m = a.rows();
  t.n = a.cols();
  t.transposed = a.rows() < a.cols();
  t.tm = std::max(a.rows(), a.cols());
  t.tn = std::min(a.rows(), a.cols());
  auto base = reinterpret_cast<std::uintptr_t>(workspace.data());
  std::byte* start = workspace.data() + ((kAlign - base % kAlign) % kAlign);
  t.u = reinterpret_cast<double*>(start + L.u);
  t.v = reinterpret_cast<double*>(start + L.v);
  t.w = reinterpret_cast<double*>(start + L.w);
  t.order = reinterpret_cast<std::ptrdiff_t*>(start + L.order);
  t.sort = reinterpret_cast<std::ptrdiff_t*>(start + L.sort);
  t.scratch = start + L.scratch;
  t.scratch_bytes = L.scratch_bytes;

  // 1. The copy, checked, and its scaling.
  int exponent = 0;
  if (t.tn > 0)
    if (status s = load(a, t, exponent, true); !s) return s;
  if (!report(0.0)) return progress->stop_status();
  if (t.tn > 0) {
    // A scaled copy always has its factors checked: decompose in full from the start.
    bool full = j != job::values || exponent != 0;
    // 2. QR, with the retry.
    int limit = 0;
    bool ok = false;
    if (status s = run_qr(a, full, opts, t, exponent, limit, ok, progress); !s) return s;
    if (ok && !full && all_finite(t.w, t.w + t.tn) && needs_factors(t)) {
      // The check needs the factors the values-only job did not form: the full job gives
      // the same values, by the same passes.
      full = true;
      if (status s = load(a, t, exponent, false); !s) return s;
      if (status s = run_qr(a, full, opts, t, exponent, limit, ok, progress); !s) return s;
    }
    if (!ok && opts.retry_passes == 0)
      return make_error(errc::no_convergence,
                        "no convergence: a singular value of the " + shape_text(a.rows(), a.cols()) +
                            " matrix was not finished within " + std::to_string(limit) + " QR passes");
    // 3. The health check.
    t.has_vectors = full;
    if (ok && all_finite(t.w, t.w + t.tn) && (!needs_factors(t) || healthy_factors(t, false))) {
      if (opts.algorithm == algorithm::blocked && t.has_vectors) normalise_signs(t);
      return report(1.0) ? status{} : progress->stop_status();
    }
    // 4. Jacobi rotations on the same copy (they form V, and so U, for either job).
    if (status s = load(a, t, exponent, false); !s) return s;
    auto* scratch = reinterpret_cast<double*>(t.scratch);
    auto* index = reinterpret_cast<std::ptrdiff_t*>(
        t.scratch + static_cast<std::size_t>(jacobi_scratch(t.tm, t.tn)) * sizeof(double));
    t.info.method = method::jacobi;
    t.has_vectors = true;
    const bool converged = jacobi_svd(t.u, t.tm, t.tn, t.w, t.v, scratch, index);
    // 5. The error: only a proven excess counts.
    if (!converged || !all_finite(t.w, t.w + t.tn) || !healthy_factors(t, true))
      return make_error(errc::numerical_failure,
                        "numerical breakdown: no finite, orthonormal factors of the " +
                            shape_text(a.rows(), a.cols()) + " matrix, even by Jacobi rotations");
    if (opts.algorithm == algorithm::blocked) normalise_signs(t);
  }
  return report(1.0) ? status{} : progress->stop_status();
}

void order_values(tall_problem& t, bool sorted) {
  const std::ptrdiff_t k = t.tn;
  std::ptrdiff_t* order = t.order;
  for (std::ptrdiff_t i = 0; i < k; ++i) order[i] = i;
  if (!sorted) return;
  const double* w = t.w;
  const auto before = [w](std::ptrdiff_t x, std::ptrdiff_t y) { return w[x] > w[y]; };
  // Stable: insertion sort on runs of 16, then bottom-up merges through t.sort (no
  // allocation, unlike std::stable_sort).
  constexpr std::ptrdiff_t kRun = 16;
  for (std::ptrdiff_t lo = 0; lo < k; lo += kRun) {
    const std::ptrdiff_t hi = std::min(k, lo + kRun);
    for (std::ptrdiff_t i = lo + 1; i < hi; ++i) {
      const std::ptrdiff_t x = order[i];
      std::ptrdiff_t p = i;
      for (; p > lo && before(x, order[p - 1]); --p) order[p] = order[p - 1];
      order[p] = x;
    }
  }
  std::ptrdiff_t* from = order;
  std::ptrdiff_t* to = t.sort;
  for (std::ptrdiff_t width = kRun; width < k; width *= 2) {
    for (std::ptrdiff_t lo = 0; lo < k; lo += 2 * width) {
      const std::ptrdiff_t mid = std::min(k, lo + width), hi = std::min(k, lo + 2 * width);
      std::ptrdiff_t p = lo, q = mid, o = lo;
      while (p < mid && q < hi) to[o++] = before(from[q], from[p]) ? from[q++] : from[p++];
      while (p < mid) to[o++] = from[p++];
      while (q < hi) to[o++] = from[q++];
    }
    std::swap(from, to);
  }
  if (from != order) std::copy(from, from + k, order);
}

namespace {

// dst(:, i) = src(:, order[i]) for rows x k; src row-major with leading dimension k.
void gather_columns(const double* src, std::ptrdiff_t rows, std::ptrdiff_t k,
                    const std::ptrdiff_t* order, matrix_view dst) {
  if (dst.stride(1) == 1) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
      const double* s = src + r * k;
      double* d = dst.data_handle() + r * dst.stride(0);
      for (std::ptrdiff_t i = 0; i < k; ++i) d[i] = s[order[i]];
    }
    return;
  }
  for (std::ptrdiff_t r = 0; r < rows; ++r)
    for (std::ptrdiff_t i = 0; i < k; ++i) dst(r, i) = src[r * k + order[i]];
}

}  // namespace

void write_results(const tall_problem& t, double* w, std::ptrdiff_t w_stride, matrix_view u,
                   matrix_view v, double* scaled_w) {
  const std::ptrdiff_t k = t.tn;
  const int e = t.info.scale_exponent;
  for (std::ptrdiff_t i = 0; i < k; ++i) {
    const double x = t.w[t.order[i]];
    w[i * w_stride] = e == 0 ? x : std::ldexp(x, e);
    if (scaled_w != nullptr) scaled_w[i] = x;
  }
  if (u.empty() && v.empty()) return;
  // T = A: U = U_T, V = V_T. T = A^T: A = V_T W U_T^T, so U = V_T and V = U_T.
  if (!u.empty()) gather_columns(t.transposed ? t.v : t.u, t.m, k, t.order, u);
  if (!v.empty()) gather_columns(t.transposed ? t.u : t.v, t.n, k, t.order, v);
}

tall_factors factors_of(const tall_problem& t) {
  tall_factors f;
  f.m = t.m;
  f.n = t.n;
  f.k = t.tn;
  f.transposed = t.transposed;
  f.u = t.u;
  f.ldu = t.tn;
  f.v = t.v;
  f.ldv = t.tn;
  f.w = t.w;
  f.exponent = t.info.scale_exponent;
  return f;
}


}  // namespace svdkit::detail
