// Householder QR, completion to an orthogonal matrix, and the product: checks, the loaded
// and scaled copies, and the results; the reflectors themselves are kernels/classic.hpp's.
#include "svdkit/qr.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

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

// Working storage for the convenience forms; std::bad_alloc propagates to guarded().
struct owned_workspace {
  std::vector<double> d;
  explicit owned_workspace(std::size_t bytes) : d(bytes / sizeof(double)) {}
  std::span<std::byte> span() { return std::as_writable_bytes(std::span<double>(d)); }
};

}  // namespace

std::size_t qr_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n) noexcept {
  std::size_t out = 0;
  if (m < 0 || n < 0 || !size_of(m, n, 2 * std::min(m, n) + n, out)) return SIZE_MAX;
  return out;
}

status qr_into(const_matrix_view a, matrix_view q, matrix_view r, std::span<std::byte> workspace) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    const idx m = rows_of(a), n = cols_of(a), k = std::min(m, n);
    const bool want_q = !is_null(q) || rows_of(q) != 0 || cols_of(q) != 0;
    if (want_q)
      if (status s = check_output("qr_into", "Q", q, m, k); !s) return s;
    if (status s = check_output("qr_into", "R", r, k, n); !s) return s;
    double* w = nullptr;
    if (status s = take_workspace("qr_into", workspace, qr_workspace_bytes(m, n), w); !s) return s;
    if (status s = detail::check_finite(a, "A"); !s) return s;
    double* tau = w + m * n;
    double* sign = tau + k;
    double* acc = sign + k;

    if (status s = load_checked(a, w, "A"); !s) return s;
    const int e = scale_loaded(w, m, n);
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

status qr(const_matrix_view a, qr_result& out) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    const idx m = rows_of(a), n = cols_of(a), k = std::min(m, n);
    owned_workspace ws(qr_workspace_bytes(m, n));
    out.q = matrix(m, k);
    out.r = matrix(k, n);
    return qr_into(a, out.q.view(), out.r.view(), ws.span());
  });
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
