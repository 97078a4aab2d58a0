// Input checks, range scaling and the decomposition of the tall problem by either engine.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "internal.hpp"
#include "svdcmp_stages.h"

namespace svdkit::detail {

status make_error(errc code, std::string message) {
  status s;
  s.code = code;
  s.message = std::move(message);
  return s;
}

status check_shape(const_matrix_view a, const char* name) {
  const std::string who = name;
  if (a.rows < 0 || a.cols < 0)
    return make_error(errc::invalid_argument, who + ": negative dimension " +
                                                  std::to_string(a.rows) + " x " +
                                                  std::to_string(a.cols));
  if (a.rows > INT_MAX || a.cols > INT_MAX)
    return make_error(errc::invalid_argument,
                      who + ": dimension " + std::to_string(std::max(a.rows, a.cols)) +
                          " exceeds the largest supported (" + std::to_string(INT_MAX) + ")");
  if (a.rows > 0 && a.ld < a.cols)
    return make_error(errc::invalid_argument, who + ": leading dimension " +
                                                  std::to_string(a.ld) + " is less than " +
                                                  std::to_string(a.cols) + " columns");
  if (a.data == nullptr && a.rows > 0 && a.cols > 0)
    return make_error(errc::invalid_argument, who + ": null data for a non-empty matrix");
  std::ptrdiff_t elems = 0;
  if (__builtin_mul_overflow(a.rows, a.cols, &elems) ||
      static_cast<unsigned long long>(elems) > PTRDIFF_MAX / sizeof(double))
    return make_error(errc::invalid_argument, who + ": " + std::to_string(a.rows) + " x " +
                                                  std::to_string(a.cols) +
                                                  " elements cannot be addressed");
  return {};
}

status check_options(const options& opts) {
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
  return {};
}

status check_finite(const_matrix_view a, const char* name) {
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
    const double* row = a.data + i * a.ld;
    for (std::ptrdiff_t j = 0; j < a.cols; ++j) {
      if (std::isfinite(row[j])) continue;
      const double x = row[j];
      const char* kind = std::isnan(x) ? "nan" : (x > 0 ? "inf" : "-inf");
      status s = make_error(errc::non_finite_input,
                            std::string("non-finite value (") + kind + ") in " + name +
                                " at row " + std::to_string(i) + ", column " + std::to_string(j));
      s.operand = name;
      s.row = i;
      s.col = j;
      s.value = x;
      return s;
    }
  }
  return {};
}

int top_exponent_of(const_matrix_view a) {
  double amax = 0.0;
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
    const double* row = a.data + i * a.ld;
    for (std::ptrdiff_t j = 0; j < a.cols; ++j) amax = std::max(amax, std::fabs(row[j]));
  }
  return amax == 0.0 ? INT_MIN : std::ilogb(amax);
}

// ilogb of the smallest non-zero |a_ij|, INT_MAX when there is none.
int bottom_exponent_of(const_matrix_view a) {
  int bottom = INT_MAX;
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
    const double* row = a.data + i * a.ld;
    for (std::ptrdiff_t j = 0; j < a.cols; ++j)
      if (row[j] != 0.0) bottom = std::min(bottom, std::ilogb(row[j]));
  }
  return bottom;
}

int scale_exponent_of(const_matrix_view a) {
  const int top = top_exponent_of(a);
  if (top == INT_MIN) return 0;
  // Entries far below the safe range (subnormal ones in particular) make the Householder
  // steps that reach them work on subnormal intermediates, which lose precision and the
  // factors their orthogonality; scaling the whole matrix up to the top of the range
  // lifts them. Every other in-range matrix is left exactly as it is.
  const int bottom = bottom_exponent_of(a);
  if (top >= -kSafeExponent && top <= kSafeExponent && bottom >= -kSafeExponent) return 0;
  return top - (kSafeExponent - 1);
}

namespace {

// The tall problem's matrix scaled by 2^-exponent into buf (tm x tn, contiguous). Scaled
// entries below `floor` are set to zero. The floor is DBL_MIN on a scaled matrix, whose
// largest entry is at the top of the safe range: entries that would be subnormal lie more
// than 2^1480 below it, far beneath anything double precision can resolve, and as
// subnormal data they would make the reflectors that reach them lose their orthogonality.
void load_tall(const_matrix_view a, bool transposed, int exponent, double floor, work_vector& buf) {
  const std::ptrdiff_t tn = transposed ? a.rows : a.cols;
  for (std::ptrdiff_t i = 0; i < a.rows; ++i) {
    const double* row = a.data + i * a.ld;
    for (std::ptrdiff_t j = 0; j < a.cols; ++j) {
      double x = row[j];
      if (exponent != 0) x = std::ldexp(x, -exponent);
      if (std::fabs(x) < floor) x = std::copysign(0.0, x);
      if (transposed)
        buf[static_cast<std::size_t>(j * tn + i)] = x;
      else
        buf[static_cast<std::size_t>(i * tn + j)] = x;
    }
  }
}

// One run of the chosen engine on d.u (tm x tn) with the pass limit; true when converged.
// Scratch storage (row handles, work vectors) is reused from d.
bool run_engine(const options& opts, bool full, tall_svd& d, int max_passes) {
  const auto tm = static_cast<int>(d.tm);
  const auto tn = static_cast<int>(d.tn);
  const auto ntn = static_cast<std::size_t>(tn);
  if (opts.engine == backend::reference) {
    // The reference stages over row handles into u and v; v is needed by the stages
    // even when only the values are wanted.
    d.v.resize(ntn * ntn);
    d.rows.resize(static_cast<std::size_t>(tm) + ntn);
    for (int i = 0; i < tm; ++i) d.rows[static_cast<std::size_t>(i)] = d.u.data() + static_cast<std::ptrdiff_t>(i) * tn;
    for (int i = 0; i < tn; ++i)
      d.rows[static_cast<std::size_t>(tm + i)] = d.v.data() + static_cast<std::ptrdiff_t>(i) * tn;
    d.work.resize(ntn);
    return core::detail::decompose(core::dmatrix{d.rows.data(), 1, 1}, tm, tn,
                                   core::dvector{d.w.data(), 1},
                                   core::dmatrix{d.rows.data() + tm, 1, 1},
                                   core::dvector{d.work.data(), 1}, max_passes);
  }
  const engine::Job job = full ? engine::Job::full : engine::Job::values_only;
  engine::Params params;
  params.threads = opts.threads;
  const std::size_t bytes = engine::svd_workspace_size(tm, tn, job, params);
  d.work.resize((bytes + sizeof(double) - 1) / sizeof(double));
  const engine::Status st =
      engine::svd(d.u.data(), tn, tm, tn, d.w.data(), full ? d.v.data() : nullptr, tn, job,
                  max_passes, d.work.data(), d.work.size() * sizeof(double), params);
  return st == engine::Status::ok;
}

}  // namespace

namespace {

template <class V>
bool all_finite(const V& x) {
  return std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
}

// One-sided Jacobi on A scaled by 2^-exponent (entries below floor taken as zero); V is
// computed even for values only, then dropped. Marks the result repaired; false when the
// sweeps do not converge.
bool run_jacobi(const_matrix_view a, bool full, double floor, tall_svd& out) {
  load_tall(a, out.transposed, out.exponent, floor, out.u);
  out.v.resize(static_cast<std::size_t>(out.tn * out.tn));
  const bool converged = jacobi_svd(out.u, out.tm, out.tn, out.w, out.v, out.work);
  if (!full) out.v.clear();
  out.repaired = true;
  return converged;
}

// One decomposition of A scaled by 2^-exponent (entries below floor after scaling taken
// as zero): the run with max_passes, and from the
// original input once more with retry_passes when that does not converge; should that
// not converge either, one-sided Jacobi from the same copy.
status run_scaled(const_matrix_view a, bool full, const options& opts, double floor, tall_svd& out) {
  load_tall(a, out.transposed, out.exponent, floor, out.u);
  bool ok = run_engine(opts, full, out, opts.max_passes);
  out.retried = false;
  if (!ok && opts.retry_passes > opts.max_passes) {
    load_tall(a, out.transposed, out.exponent, floor, out.u);
    out.retried = true;
    ok = run_engine(opts, full, out, opts.retry_passes);
  }
  if (ok) return {};
  if (out.retried) {
    // The QR sweeps still have not finished a value after retry_passes (cycling, seen
    // with x87 extended precision on repeated values): one-sided Jacobi rotations from
    // the same copy, which converge whatever the spectrum.
    if (run_jacobi(a, full, floor, out)) return {};
  }
  const int limit = out.retried ? opts.retry_passes : opts.max_passes;
  return make_error(errc::no_convergence,
                    "no convergence: a singular value of the " + std::to_string(a.rows) + " x " +
                        std::to_string(a.cols) + " matrix was not finished within " +
                        std::to_string(limit) + " QR passes" +
                        (out.retried ? " (first run limited to " + std::to_string(opts.max_passes) + ")"
                                     : std::string()));
}

}  // namespace

status decompose(const_matrix_view a, bool full, const options& opts, tall_svd& out) {
  if (status s = check_shape(a, "A"); !s) return s;
  if (status s = check_options(opts); !s) return s;
  if (status s = check_finite(a, "A"); !s) return s;
  if (opts.progress) opts.progress("decompose", 0.0);

  // Storage already held by out is reused (batches decompose many matrices through one).
  out.m = a.rows;
  out.n = a.cols;
  out.transposed = a.rows < a.cols;
  out.tm = std::max(a.rows, a.cols);
  out.tn = std::min(a.rows, a.cols);
  out.exponent = 0;
  out.retried = false;
  out.rescaled = false;
  out.repaired = false;
  const auto ntn = static_cast<std::size_t>(out.tn);
  out.w.resize(ntn);
  out.v.resize(full ? ntn * ntn : 0);
  out.u.resize(static_cast<std::size_t>(out.tm) * ntn);
  if (out.tn > 0) {
    const int top = top_exponent_of(a);
    const int at_top = top == INT_MIN ? 0 : top - (kSafeExponent - 1);  // INT_MIN: A = 0
    out.exponent = scale_exponent_of(a);
    if (status s = run_scaled(a, full, opts, out.exponent != 0 ? DBL_MIN : 0.0, out); !s) return s;
    // Breakdown: Householder steps on subnormal intermediates (a column or row whose
    // remaining entries are all subnormal, from rounding noise cascading down to that
    // level or from products of small entries underflowing) lose their precision, and
    // the factors their orthogonality or finiteness.
    const auto finite = [&] { return all_finite(out.w) && (!full || (all_finite(out.u) && all_finite(out.v))); };
    // Every result gets the cheap check; the precise (and dearer) one only where
    // breakdown is possible. A reflector built from subnormal data in a column makes A
    // have a singular value at most that column's norm, so the smallest computed value
    // is at noise level, below sqrt(eps) times the largest. In a row it needs products of
    // entries underflowing, which an unscaled matrix (entries in [2^-459, 2^460)) cannot
    // produce but a scaled one can, or a cancellation cascade, which again leaves values
    // at noise level.
    // A result whose computed measure exceeds the limit goes through the steps below;
    // numerical_failure is reported only for a proven excess.
    const auto orthonormal_factors = [&](bool proven) {
      if (!full) return true;
      if (!unit_columns(out.u, out.tm, out.tn, out.work) || !unit_columns(out.v, out.tn, out.tn, out.work))
        return false;
      const auto [lo, hi] = std::minmax_element(out.w.begin(), out.w.end());
      if (out.exponent == 0 && !(*lo <= std::sqrt(DBL_EPSILON) * *hi)) return true;
      return orthonormal(out.u, out.tm, out.tn, proven, out.work) &&
             orthonormal(out.v, out.tn, out.tn, proven, out.work);
    };
    const auto healthy = [&] { return finite() && orthonormal_factors(false); };
    bool ok = healthy();
    // 1. Scaling A up to the top of the safe range lifts every intermediate by the same
    //    power of two. Healthy results are returned unchanged.
    if (!ok && top != INT_MIN && at_top != out.exponent) {
      out.exponent = at_top;
      out.rescaled = true;
      if (status s = run_scaled(a, full, opts, DBL_MIN, out); !s) return s;
      ok = healthy();
    }
    // 2. Products of entries far below the largest can still underflow. Entries below the
    //    safe range at the top of it lie more than 2^917 below the largest, where they
    //    change no result beyond rounding; taken as zero, every product of two entries
    //    stays normal.
    if (!ok && top != INT_MIN && bottom_exponent_of(a) < top - 2 * kSafeExponent + 1) {
      out.exponent = at_top;
      out.repaired = true;
      if (status s = run_scaled(a, full, opts, std::ldexp(1.0, -kSafeExponent), out); !s) return s;
      ok = healthy();
    }
    // 3. What is left (rounding noise cascading below the normal range even at the top
    //    of it, seen with x87 extended precision on a 100 x 100 matrix of ones; a row of
    //    the working matrix cancelling down to subnormal data, whose reflector then mixes
    //    V's columns) is beyond the Householder steps: the copy of step 2 is decomposed by
    //    one-sided Jacobi rotations instead, which stay orthogonal whatever their data.
    if (!ok) {
      out.exponent = at_top;
      const bool converged = run_jacobi(a, full, std::ldexp(1.0, -kSafeExponent), out);
      if (!converged || !finite() || !orthonormal_factors(true))
        return make_error(errc::numerical_failure,
                          "numerical breakdown: no finite, orthonormal factors of the " +
                              std::to_string(a.rows) + " x " + std::to_string(a.cols) +
                              " matrix, even by Jacobi rotations");
    }
  }
  if (opts.progress) opts.progress("decompose", 1.0);
  return {};
}

namespace {
thread_local tall_svd cached_scratch;
thread_local bool cached_scratch_busy = false;

std::size_t bytes_held(const tall_svd& d) {
  return (d.u.capacity() + d.v.capacity() + d.work.capacity() + d.w.capacity()) * sizeof(double) +
         d.rows.capacity() * sizeof(double*) + d.order.capacity() * sizeof(std::ptrdiff_t);
}
}  // namespace

scratch_lease::scratch_lease() : d_(&own_), cached_(!cached_scratch_busy) {
  if (cached_) {
    cached_scratch_busy = true;
    d_ = &cached_scratch;
  }
}

scratch_lease::~scratch_lease() {
  if (!cached_) return;
  if (bytes_held(cached_scratch) > kCacheBytes) cached_scratch = tall_svd{};
  cached_scratch_busy = false;
}

int hardware_threads() noexcept { return engine::hardware_threads(); }

int parallel_for_impl(std::ptrdiff_t count, int threads,
                      void (*call)(void*, std::ptrdiff_t, int), void* ctx) {
  if (count <= 0) return 0;
  const auto workers = static_cast<std::ptrdiff_t>(std::max(1, threads));
  const std::ptrdiff_t used = std::min(workers, count);
  // Contiguous chunks, claimed in turn: few atomic operations, and neighbouring results
  // (which share cache lines) mostly written by one thread. 16 chunks per thread keep the
  // load balanced when items differ in cost.
  const std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(1, count / (used * 16));
  std::atomic<std::ptrdiff_t> next{0};
  const auto work = [&](int worker) {
    for (std::ptrdiff_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk)) {
      const std::ptrdiff_t end = std::min(count, begin + chunk);
      for (std::ptrdiff_t i = begin; i < end; ++i) call(ctx, i, worker);
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(used - 1));
    for (std::ptrdiff_t t = 1; t < used; ++t) pool.emplace_back(work, static_cast<int>(t));
  } catch (...) {
    // Fewer threads: the ones running (at least this one) take the remaining work.
  }
  work(0);
  for (auto& th : pool) th.join();
  return static_cast<int>(pool.size()) + 1;
}

}  // namespace svdkit::detail
