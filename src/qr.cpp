// Householder QR, completion to an orthogonal matrix, and the product: checks, the loaded
// and scaled copies, and the results; the reflectors themselves are kernels/classic.hpp's
// (classic) and kernels/householder_qr.hpp's (blocked).
#include "svdkit/qr.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "householder_qr.hpp"
#include "tall_qr.hpp"
#include "internal.hpp"

namespace svdkit {
namespace {

using idx = std::ptrdiff_t;

// Accessors of the caller's views, in one place.
inline idx rows_of(const_matrix_view v) { return v.rows(); }
inline idx cols_of(const_matrix_view v) { return v.cols(); }
inline bool is_null(matrix_view v) { return v.data_handle() == nullptr; }

// The input copied into w (m x n, contiguous) and checked there, so that what is factored
// is what was checked whatever another thread writes to the input meanwhile. `name` is
// the operand's name in errors.
status load_checked(const_matrix_view a, double* w, const char* name) {
  const idx m = rows_of(a), n = cols_of(a);
  for (idx i = 0; i < m; ++i)
    for (idx c = 0; c < n; ++c) w[i * n + c] = a(i, c);
  return detail::check_finite(const_matrix_view{w, m, n}, name);
}

// The loaded copy scaled by 2^-e in place, e from the library's range rule; entries that
// scaling makes subnormal are taken as zero, as in the decomposition. Returns e.
int scale_loaded(double* w, idx m, idx n) {
  const int e = detail::scale_exponent_of(const_matrix_view{w, m, n});
  if (e != 0)
    for (idx i = 0; i < m * n; ++i) {
      const double x = std::ldexp(w[i], -e);
      w[i] = std::fabs(x) < DBL_MIN ? 0.0 : x;
    }
  return e;
}

// a * b + c in size_t, false on overflow.
bool size_of(idx a, idx b, idx c, std::size_t& out) {
  std::size_t p = 0;
  if (a < 0 || b < 0 || c < 0) return false;
  if (__builtin_mul_overflow(static_cast<std::size_t>(a), static_cast<std::size_t>(b), &p)) return false;
  if (__builtin_add_overflow(p, static_cast<std::size_t>(c), &p)) return false;
  if (__builtin_mul_overflow(p, sizeof(double), &out)) return false;
  return true;
}

std::string shape(idx r, idx c) { return std::to_string(r) + " x " + std::to_string(c); }

status check_output(const char* who, const char* name, matrix_view v, idx r, idx c) {
  if (rows_of(v) != r || cols_of(v) != c)
    return detail::make_error(errc::invalid_argument, std::string(who) + ": " + name + " is " +
                                                          shape(rows_of(v), cols_of(v)) + ", expected " +
                                                          shape(r, c));
  return detail::check_output(v, r, c, name);
}

// The workspace as doubles, or an error naming the call.
status take_workspace(const char* who, std::span<std::byte> ws, std::size_t need, double*& out) {
  if (ws.size() < need)
    return detail::make_error(errc::invalid_argument, std::string(who) + ": workspace of " +
                                                          std::to_string(ws.size()) + " bytes, " +
                                                          std::to_string(need) + " needed");
  if (need > 0 && reinterpret_cast<std::uintptr_t>(ws.data()) % alignof(double) != 0)
    return detail::make_error(errc::invalid_argument,
                              std::string(who) + ": workspace not aligned for double");
  out = reinterpret_cast<double*>(ws.data());
  return {};
}

// The lowest and one past the highest address a view reaches, whatever the signs of
// its strides.
std::pair<const double*, const double*> address_range(const_matrix_view x) {
  idx lo = 0, hi = 0;
  for (std::size_t r = 0; r < 2; ++r) {
    const idx reach = x.stride(r) * (x.extent(r) - 1);
    (reach < 0 ? lo : hi) += reach;
  }
  return {x.data_handle() + lo, x.data_handle() + hi + 1};
}

// Whether the memory spans of two views meet (conservative: their address ranges).
bool overlap(const_matrix_view x, const_matrix_view y) {
  if (x.empty() || y.empty()) return false;
  const auto [x0, x1] = address_range(x);
  const auto [y0, y1] = address_range(y);
  return std::less<const double*>()(x0, y1) && std::less<const double*>()(y0, x1);
}

// a + b in size_t, false on overflow.
bool add_size(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

status check_qr_options(const options& opts) {
  if (opts.algorithm != algorithm::classic && opts.algorithm != algorithm::blocked)
    return detail::make_error(errc::invalid_argument, "qr: algorithm must be classic or blocked");
  if (opts.threads < 0)
    return detail::make_error(errc::invalid_argument,
                              "qr: threads must not be negative, not " + std::to_string(opts.threads));
  return {};
}

// Threads of a blocked QR: the library's rule on its multiply-adds (about m n^2 for R and
// as many for Q), so that qr_workspace_bytes and qr_into agree for the same options.
int blocked_threads(idx m, idx n, const options& opts) {
  const double k = static_cast<double>(std::min(m, n));
  return detail::threads_for(2.0 * static_cast<double>(m) * static_cast<double>(n) * k, opts.threads);
}

// The blocked QR's working storage, in bytes from the start of the workspace: the copy
// of A (m x n), T (qr_block x k), then the kernels' workspace (any alignment), sized for
// the larger of the factorisation and Q's formation. SIZE_MAX when it overflows.
// For kernels::tall_qr_applies(m, n), the tiled QR instead: the copy, the tiled QR's factors,
// the n x n identity (Q is Q [I; 0]) and R's signs (n), then the kernels' workspace.
struct blocked_layout {
  bool tall = false;
  std::size_t t_offset = 0, kernel_offset = 0, kernel_bytes = 0, bytes = SIZE_MAX;
  std::size_t factors_bytes = 0, identity_offset = 0;
};

blocked_layout blocked_storage(idx m, idx n, int workers) {
  blocked_layout l;
  const idx k = std::min(m, n);
  std::size_t copy = 0, t = 0;
  if (!size_of(m, n, 0, copy)) return l;
  if (kernels::tall_qr_applies(m, n)) {  // beside the copy, the rest is a fraction of m n (n <= 128)
    l.tall = true;
    l.t_offset = (copy + 63) / 64 * 64;
    l.factors_bytes = kernels::tall_qr_factors_size(m, n);
    l.identity_offset = l.t_offset + (l.factors_bytes + 63) / 64 * 64;
    l.kernel_offset = l.identity_offset + static_cast<std::size_t>(n * n + n) * sizeof(double);
    l.kernel_bytes = kernels::tall_qr_workspace_size(m, n, workers);
    l.bytes = l.kernel_offset + l.kernel_bytes;
    return l;
  }
  if (!size_of(kernels::qr_block, k, 0, t)) return l;
  l.t_offset = copy;
  if (!add_size(copy, t, l.kernel_offset)) return l;
  l.kernel_bytes = std::max(kernels::qr_factor_workspace_size(m, n, workers),
                            kernels::qr_thin_q_workspace_size(m, n, workers));
  std::size_t total = 0;
  if (l.kernel_bytes == SIZE_MAX || !add_size(l.kernel_offset, l.kernel_bytes, total)) return l;
  l.bytes = total;
  return l;
}

// The kernels' tasks on the library's pool: each task runs on one of its threads, worker
// being the thread's slot in [0, workers).
struct pool_executor {
  int workers;
  static void for_each(void* self, std::ptrdiff_t count, kernels::executor::task_fn task, void* context) {
    detail::parallel_for_impl(count, static_cast<pool_executor*>(self)->workers, task, context);
  }
  kernels::executor get() { return kernels::executor{workers, &for_each, this}; }
};

// A = Q R by the blocked kernels on the loaded, scaled copy w (m x n, contiguous). Rows of
// R with a negative diagonal entry change sign, and Q's columns with them.
void blocked_qr(double* w, idx m, idx n, int e, matrix_view q, matrix_view r, bool want_q,
                std::byte* ws, const blocked_layout& l, int workers) {
  const idx k = std::min(m, n);
  const matrix_view wv(w, m, n);
  pool_executor pool{workers};
  const kernels::run_options run{kernels::isa::automatic, pool.get()};
  if (l.tall) {  // k = n; R straight into r, then the signs and the scaling
    kernels::tall_qr_factor(wv, r, ws + l.t_offset, l.factors_bytes, ws + l.kernel_offset, l.kernel_bytes, run);
    double* const identity = reinterpret_cast<double*>(ws + l.identity_offset);
    double* const sign = identity + n * n;
    const matrix_view id(identity, n, n);
    for (idx i = 0; i < n; ++i) {
      const bool negate = r(i, i) < 0.0;
      sign[i] = negate ? -1.0 : 1.0;
      for (idx c = 0; c < n; ++c) id(i, c) = c == i ? 1.0 : 0.0;
      for (idx c = i; c < n; ++c) {
        const double x = negate ? -r(i, c) : r(i, c);
        r(i, c) = e != 0 ? std::ldexp(x, e) : x;
      }
    }
    if (!want_q) return;
    kernels::tall_qr_apply(wv, ws + l.t_offset, l.factors_bytes, id, q, ws + l.kernel_offset, l.kernel_bytes, run);
    for (idx c = 0; c < n; ++c)
      if (sign[c] < 0.0)
        for (idx i = 0; i < m; ++i) q(i, c) = -q(i, c);
    return;
  }
  const matrix_view t(reinterpret_cast<double*>(ws + l.t_offset), kernels::qr_block, k);
  kernels::qr_factor(wv, t, ws + l.kernel_offset, l.kernel_bytes, run);
  for (idx i = 0; i < k; ++i) {
    const bool negate = w[i * n + i] < 0.0;
    for (idx c = 0; c < i; ++c) r(i, c) = 0.0;
    for (idx c = i; c < n; ++c) {
      const double x = negate ? -w[i * n + c] : w[i * n + c];
      r(i, c) = e != 0 ? std::ldexp(x, e) : x;
    }
  }
  if (!want_q) return;
  kernels::qr_thin_q(wv, t, q, ws + l.kernel_offset, l.kernel_bytes, run);
  for (idx c = 0; c < k; ++c)
    if (w[c * n + c] < 0.0)
      for (idx i = 0; i < m; ++i) q(i, c) = -q(i, c);
}

// Working storage for the convenience forms; std::bad_alloc propagates to guarded().
struct owned_workspace {
  std::vector<double> d;
  explicit owned_workspace(std::size_t bytes) : d(bytes / sizeof(double) + (bytes % sizeof(double) != 0)) {}
  std::span<std::byte> span() { return std::as_writable_bytes(std::span<double>(d)); }
};

}  // namespace

std::size_t qr_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n) noexcept {
  std::size_t out = 0;
  if (m < 0 || n < 0 || !size_of(m, n, 2 * std::min(m, n) + n, out)) return SIZE_MAX;
  return out;
}

std::size_t qr_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts) noexcept {
  if (opts.algorithm != algorithm::blocked) return qr_workspace_bytes(m, n);
  if (m < 0 || n < 0 || opts.threads < 0) return SIZE_MAX;
  return blocked_storage(m, n, blocked_threads(m, n, opts)).bytes;
}

status qr_into(const_matrix_view a, matrix_view q, matrix_view r, std::span<std::byte> workspace,
               const options& opts) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = check_qr_options(opts); !s) return s;
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    const idx m = rows_of(a), n = cols_of(a), k = std::min(m, n);
    const bool want_q = !is_null(q) || rows_of(q) != 0 || cols_of(q) != 0;
    if (want_q)
      if (status s = check_output("qr_into", "Q", q, m, k); !s) return s;
    if (status s = check_output("qr_into", "R", r, k, n); !s) return s;
    const bool blocked = opts.algorithm == algorithm::blocked;
    const int workers = blocked ? blocked_threads(m, n, opts) : 1;
    const blocked_layout layout = blocked ? blocked_storage(m, n, workers) : blocked_layout{};
    double* w = nullptr;
    if (status s = take_workspace("qr_into", workspace, blocked ? layout.bytes : qr_workspace_bytes(m, n), w); !s)
      return s;
    if (status s = detail::check_finite(a, "A"); !s) return s;

    if (status s = load_checked(a, w, "A"); !s) return s;
    const int e = scale_loaded(w, m, n);
    if (blocked) {
      blocked_qr(w, m, n, e, q, r, want_q, workspace.data(), layout, workers);
      return {};
    }
    double* tau = w + m * n;
    double* sign = tau + k;
    double* acc = sign + k;
    detail::householder_factor(w, m, n, tau, acc);
    for (idx i = 0; i < k; ++i) {
      // Rows of R with a negative diagonal entry change sign, and Q's columns with them.
      sign[i] = w[i * n + i] < 0.0 ? -1.0 : 1.0;
      for (idx c = 0; c < n; ++c) {
        double x = c < i ? 0.0 : w[i * n + c];
        if (sign[i] < 0.0) x = -x;
        r(i, c) = e != 0 ? std::ldexp(x, e) : x;
      }
    }
    if (!want_q) return {};
    detail::householder_form_q(w, m, n, k, tau, acc);
    for (idx i = 0; i < m; ++i)
      for (idx c = 0; c < k; ++c) q(i, c) = sign[c] < 0.0 ? -w[i * n + c] : w[i * n + c];
    return {};
  });
}

namespace {
bool direct_product(idx m, idx n, idx p, const options& opts) {
  return opts.algorithm == algorithm::blocked && kernels::tall_qr_applies(m, n) && p == n;
}
}  // namespace

bool qr_multiply_is_direct(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p, const options& opts) noexcept {
  return direct_product(m, n, p, opts);
}

std::size_t qr_multiply_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t p,
                                        const options& opts) noexcept {
  if (m < 0 || n < 0 || p < 0 || opts.threads < 0) return SIZE_MAX;
  const idx k = std::min(m, n);
  // Q and R (m x k, k x n) beside qr_into's workspace; on the direct path R only (n x n).
  std::size_t qr_bytes = 0, extra = 0, total = 0;
  qr_bytes = qr_workspace_bytes(m, n, opts);
  if (qr_bytes == SIZE_MAX) return SIZE_MAX;
  if (direct_product(m, n, p, opts)) {
    if (!size_of(n, n, 0, extra)) return SIZE_MAX;
  } else if (!size_of(m + n, k, 0, extra)) {
    return SIZE_MAX;
  }
  if (!add_size((qr_bytes + 63) / 64 * 64, extra, total)) return SIZE_MAX;
  return total + 64;
}

status qr_multiply_into(const_matrix_view a, const_matrix_view mm, matrix_view out,
                        std::span<std::byte> workspace, const options& opts) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = check_qr_options(opts); !s) return s;
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    if (status s = detail::check_matrix(mm, "M"); !s) return s;
    const idx m = rows_of(a), n = cols_of(a), k = std::min(m, n), p = cols_of(mm);
    if (rows_of(mm) != k)
      return detail::make_error(errc::invalid_argument, "qr_multiply: A is " + shape(m, n) + " and M is " +
                                                            shape(rows_of(mm), p) + "; M must have min(m, n) rows");
    if (status s = check_output("qr_multiply", "out", out, m, p); !s) return s;
    if (overlap(out, a) || overlap(out, mm))
      return detail::make_error(errc::invalid_argument, "qr_multiply: out overlaps A or M");
    const std::size_t need = qr_multiply_workspace_bytes(m, n, p, opts);
    if (need == SIZE_MAX || workspace.size() < need)
      return detail::make_error(errc::invalid_argument, "qr_multiply: the workspace is too small");
    if (status s = detail::check_finite(mm, "M"); !s) return s;
    const auto address = reinterpret_cast<std::uintptr_t>(workspace.data());
    std::byte* const base = workspace.data() + (64 - address % 64) % 64;
    const std::size_t qr_bytes = (qr_workspace_bytes(m, n, opts) + 63) / 64 * 64;
    double* const extra = reinterpret_cast<double*>(base + qr_bytes);
    const std::span<std::byte> qr_ws(base, qr_bytes);
    if (!direct_product(m, n, p, opts)) {
      const matrix_view q(extra, m, k), r(extra + m * k, k, n);
      if (status s = qr_into(a, q, r, qr_ws, opts); !s) return s;
      return multiply_into(q, mm, out);
    }
    // The tiled QR of A's loaded, scaled copy (scaling leaves Q as it is), then
    // Q_t [S M; 0] straight into out.
    if (status s = detail::check_finite(a, "A"); !s) return s;
    const int workers = blocked_threads(m, n, opts);
    const blocked_layout l = blocked_storage(m, n, workers);
    double* const w = reinterpret_cast<double*>(base);
    if (status s = load_checked(a, w, "A"); !s) return s;
    scale_loaded(w, m, n);
    const matrix_view wv(w, m, n), r(extra, n, n);
    pool_executor pool{workers};
    const kernels::run_options run{kernels::isa::automatic, pool.get()};
    std::byte* const ws = base;
    kernels::tall_qr_factor(wv, r, ws + l.t_offset, l.factors_bytes, ws + l.kernel_offset, l.kernel_bytes, run);
    for (idx i = 0; i < n; ++i) {
      const bool negate = r(i, i) < 0.0;
      for (idx c = 0; c < n; ++c) r(i, c) = negate ? -mm(i, c) : mm(i, c);
    }
    kernels::tall_qr_apply(wv, ws + l.t_offset, l.factors_bytes, r, out, ws + l.kernel_offset, l.kernel_bytes, run);
    return {};
  });
}

status qr_into(const_matrix_view a, matrix_view q, matrix_view r, std::span<std::byte> workspace) noexcept {
  return qr_into(a, q, r, workspace, options{});
}

status qr(const_matrix_view a, qr_result& out, const options& opts) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = check_qr_options(opts); !s) return s;
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    const idx m = rows_of(a), n = cols_of(a), k = std::min(m, n);
    const std::size_t bytes = qr_workspace_bytes(m, n, opts);
    if (bytes == SIZE_MAX) return detail::make_error(errc::out_of_memory, "qr: working storage of " +
                                                                         shape(m, n) + " exceeds the address space");
    owned_workspace ws(bytes);
    out.q = matrix(m, k);
    out.r = matrix(k, n);
    return qr_into(a, out.q.view(), out.r.view(), ws.span(), opts);
  });
}

status qr(const_matrix_view a, qr_result& out) noexcept { return qr(a, out, options{}); }

qr_result qr(const_matrix_view a, const options& opts) {
  return detail::or_throw<qr_result>([&](qr_result& out) { return qr(a, out, opts); });
}

qr_result qr(const_matrix_view a) {
  return detail::or_throw<qr_result>([&](qr_result& out) { return qr(a, out); });
}

std::size_t complete_orthonormal_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t k) noexcept {
  // Q's copy and its reflectors (m x k), the trailing columns (m x (m - k)), tau (k) and
  // the accumulator (max(k, m - k) <= m).
  std::size_t out = 0;
  if (m < 0 || k < 0 || k > m || !size_of(m, m + 1, k, out)) return SIZE_MAX;
  return out;
}

status complete_orthonormal_into(const_matrix_view q, matrix_view out, std::span<std::byte> workspace) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(q, "Q"); !s) return s;
    const idx m = rows_of(q), k = cols_of(q), p = m - k;
    if (k > m)
      return detail::make_error(errc::invalid_argument,
                                "complete_orthonormal: Q is " + shape(m, k) +
                                    ", more columns than rows cannot be orthonormal");
    if (status s = check_output("complete_orthonormal", "the output", out, m, m); !s) return s;
    double* w = nullptr;
    if (status s = take_workspace("complete_orthonormal", workspace,
                                  complete_orthonormal_workspace_bytes(m, k), w);
        !s)
      return s;
    if (status s = detail::check_finite(q, "Q"); !s) return s;
    double* x = w + m * k;
    double* tau = x + m * p;
    double* acc = tau + k;

    // Q is read once, into the copy that is checked; the output's first k columns and the
    // reflectors (which do not depend on the scale) come from it.
    if (status s = load_checked(q, w, "Q"); !s) return s;
    for (idx i = 0; i < m; ++i)
      for (idx c = 0; c < k; ++c) out(i, c) = w[i * k + c];
    scale_loaded(w, m, k);
    detail::householder_factor(w, m, k, tau, acc);
    // X = H_0 ... H_{k-1} [0; I_p], applied backwards.
    for (idx i = 0; i < m * p; ++i) x[i] = 0.0;
    for (idx c = 0; c < p; ++c) x[(k + c) * p + c] = 1.0;
    for (idx j = k - 1; j >= 0; --j) detail::householder_apply(w + j, k, tau[j], j, m, x, p, 0, p, acc);
    for (idx i = 0; i < m; ++i)
      for (idx c = 0; c < p; ++c) out(i, k + c) = x[i * p + c];
    return {};
  });
}

status complete_orthonormal(const_matrix_view q, matrix& out) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(q, "Q"); !s) return s;
    const idx m = rows_of(q), k = cols_of(q);
    if (k > m)  // reported by the call below; no workspace to size
      return complete_orthonormal_into(q, matrix_view{}, {});
    owned_workspace ws(complete_orthonormal_workspace_bytes(m, k));
    out = matrix(m, m);
    return complete_orthonormal_into(q, out.view(), ws.span());
  });
}

matrix complete_orthonormal(const_matrix_view q) {
  return detail::or_throw<matrix>([&](matrix& out) { return complete_orthonormal(q, out); });
}

status multiply_into(const_matrix_view a, const_matrix_view b, matrix_view c) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    if (status s = detail::check_matrix(b, "B"); !s) return s;
    const idx m = rows_of(a), p = cols_of(a), n = cols_of(b);
    if (rows_of(b) != p)
      return detail::make_error(errc::invalid_argument, "multiply: A is " + shape(m, p) + " and B is " +
                                                            shape(rows_of(b), n) +
                                                            "; A's columns must match B's rows");
    if (status s = check_output("multiply", "C", c, m, n); !s) return s;
    if (overlap(c, a) || overlap(c, b))
      return detail::make_error(errc::invalid_argument, "multiply: C overlaps A or B");
    if (status s = detail::check_finite(a, "A"); !s) return s;
    if (status s = detail::check_finite(b, "B"); !s) return s;
    // Tiles of columns accumulated in a local array; every entry's sum runs over l in
    // increasing order whatever the tile.
    constexpr idx kTile = 256;
    double acc[kTile];
    for (idx i = 0; i < m; ++i)
      for (idx j0 = 0; j0 < n; j0 += kTile) {
        const idx w = std::min(kTile, n - j0);
        if (p == 0) {
          for (idx j = 0; j < w; ++j) acc[j] = 0.0;
        } else {
          const double a0 = a(i, 0);
          for (idx j = 0; j < w; ++j) acc[j] = a0 * b(0, j0 + j);
          for (idx l = 1; l < p; ++l) {
            const double al = a(i, l);
            for (idx j = 0; j < w; ++j) acc[j] += al * b(l, j0 + j);
          }
        }
        for (idx j = 0; j < w; ++j) c(i, j0 + j) = acc[j];
      }
    // A and B are read many times and not copied. A non-finite operand makes every entry
    // it reaches non-finite (a NaN or infinity in a product or sum never becomes finite
    // again), so an entry of C that is finite was formed from finite values. A non-finite
    // entry may be an honest overflow, or a value written to A or B after the check: such
    // an entry is formed again with every operand checked as it is read.
    for (idx i = 0; i < m; ++i)
      for (idx j = 0; j < n; ++j) {
        if (std::isfinite(c(i, j))) continue;
        double sum = 0.0;
        for (idx l = 0; l < p; ++l) {
          const double x = a(i, l), y = b(l, j);
          if (!std::isfinite(x)) return detail::nonfinite_at("A", i, l, x);
          if (!std::isfinite(y)) return detail::nonfinite_at("B", l, j, y);
          sum = l == 0 ? x * y : sum + x * y;
        }
        c(i, j) = sum;
      }
    return {};
  });
}

status multiply(const_matrix_view a, const_matrix_view b, matrix& out) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    if (status s = detail::check_matrix(b, "B"); !s) return s;
    const idx rows = rows_of(a), cols = rows_of(b) == cols_of(a) ? cols_of(b) : 0;
    out = matrix(rows, cols);
    return multiply_into(a, b, out.view());
  });
}

matrix multiply(const_matrix_view a, const_matrix_view b) {
  return detail::or_throw<matrix>([&](matrix& out) { return multiply(a, b, out); });
}

}  // namespace svdkit
