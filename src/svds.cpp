// The randomized truncated SVD (svds.hpp): checks, the operand's two products, and the
// iteration; every product and factorisation is a kernel of kernels/sketch.hpp.
#include "svdkit/svds.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "call_progress.hpp"
#include "internal.hpp"
#include "sketch.hpp"
#include "svdkit/svd.hpp"

namespace svdkit {
namespace {

using idx = std::ptrdiff_t;
namespace K = kernels;

constexpr idx kEstimateVectors = 10;

// The kernels' executor over the library's pool.
struct pool {
  int workers = 1;
};
void pool_for_each(void* self, std::ptrdiff_t count, K::executor::task_fn task, void* context) {
  detail::parallel_for_impl(count, static_cast<pool*>(self)->workers, task, context);
}
K::run_options run_options_of(pool& p) {
  K::run_options o;
  o.exec = K::executor{p.workers, &pool_for_each, &p};
  return o;
}

using detail::add;
using detail::mul;
// Bytes of an r x c matrix of doubles (saturating).
std::size_t cells(idx r, idx c) { return mul(mul(static_cast<std::size_t>(r), static_cast<std::size_t>(c)), 8); }

class operand {
 public:
  virtual ~operand() = default;
  // y (m x p) = A x, x (n x p).
  virtual status times(const_matrix_view x, matrix_view y) = 0;
  // z (n x p) = A^T y by the row-tile rule, y (m x p).
  virtual status ttimes(const_matrix_view y, matrix_view z) = 0;
};

class dense_operand final : public operand {
 public:
  // The products are those of 2^-e A: gemm scales A's entries as it loads them.
  dense_operand(const_matrix_view a, idx l, K::run_options o, int e) : a_(a), o_(o) {
    o_.a_scale = std::ldexp(1.0, -e);
    const int w = o.exec.workers;
    bytes_ = std::max(K::gemm_workspace_size(a.rows(), l, a.cols(), w),
                      K::dense_tiled_tmul_workspace_size(a.cols(), l, w));
    ws_.reset(new std::byte[bytes_]);
  }
  status times(const_matrix_view x, matrix_view y) override {
    K::gemm(K::update::assign, a_, x, y, ws_.get(), bytes_, o_);
    return {};
  }
  status ttimes(const_matrix_view y, matrix_view z) override {
    K::dense_tiled_tmul(a_, y, z, true, ws_.get(), bytes_, o_);
    return {};
  }

 private:
  const_matrix_view a_;
  K::run_options o_;
  std::size_t bytes_ = 0;
  std::unique_ptr<std::byte[]> ws_;
};

// A sparse operand. Both products run as gathers (threads over output rows): the
// structure is transposed once (a counting sort, entries kept in ascending order) so that
// the product the stored layout would scatter gathers instead; where the copy cannot be
// allocated, that product scatters (threads over groups of columns). Both give the dense
// definition's bits.
template <class I>
class sparse_operand final : public operand {
 public:
  // The products are those of 2^-e A (the kernels scale each stored value as they load it).
  sparse_operand(const sparse_view<I>& a, idx l, K::run_options o, int e) : o_(o) {
    csr_ = a.layout == sparse_layout::csr;
    cv_.scale = std::ldexp(1.0, -e);
    cv_.outer = csr_ ? a.rows : a.cols;
    cv_.inner = csr_ ? a.cols : a.rows;
    cv_.ptr = a.indptr;
    cv_.idx = a.indices;
    cv_.val = a.data;
    try {
      transpose();
    } catch (const std::bad_alloc&) {
      tptr_.clear();
      tidx_.clear();
      tval_.clear();
      tptr_.shrink_to_fit();
      tidx_.shrink_to_fit();
      tval_.shrink_to_fit();
      // CSR scatters for A^T Y (tiled), CSC for A X (one chain).
      bytes_ = K::sparse_scatter_workspace_size(cv_, l, csr_ ? K::sketch_row_tile : 0, o.exec.workers);
      ws_.reset(new std::byte[bytes_]);
    }
  }
  status times(const_matrix_view x, matrix_view y) override {
    if (csr_)
      K::sparse_gather(cv_, x, y, 0, o_);
    else if (transposed())
      K::sparse_gather(tv_, x, y, 0, o_);
    else
      K::sparse_scatter(cv_, x, y, 0, ws_.get(), bytes_, o_);
    return {};
  }
  status ttimes(const_matrix_view y, matrix_view z) override {
    if (!csr_)
      K::sparse_gather(cv_, y, z, K::sketch_row_tile, o_);
    else if (transposed())
      K::sparse_gather(tv_, y, z, K::sketch_row_tile, o_);
    else
      K::sparse_scatter(cv_, y, z, K::sketch_row_tile, ws_.get(), bytes_, o_);
    return {};
  }

 private:
  bool transposed() const { return !tptr_.empty(); }
  void transpose() {
    const auto nnz = static_cast<std::size_t>(cv_.ptr[cv_.outer]);
    tptr_.assign(static_cast<std::size_t>(cv_.inner) + 1, I(0));
    tidx_.resize(nnz);
    tval_.resize(nnz);
    for (std::size_t e = 0; e < nnz; ++e) ++tptr_[static_cast<std::size_t>(cv_.idx[e]) + 1];
    for (std::size_t i = 0; i < static_cast<std::size_t>(cv_.inner); ++i) tptr_[i + 1] = static_cast<I>(tptr_[i + 1] + tptr_[i]);
    std::vector<I> next(tptr_.begin(), tptr_.end() - 1);
    for (idx o = 0; o < cv_.outer; ++o)
      for (auto e = static_cast<std::size_t>(cv_.ptr[o]); e < static_cast<std::size_t>(cv_.ptr[o + 1]); ++e) {
        const auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(cv_.idx[e])]++);
        tidx_[at] = static_cast<I>(o);
        tval_[at] = cv_.val[e];
      }
    tv_ = K::compressed_view<I>{cv_.inner, cv_.outer, tptr_.data(), tidx_.data(), tval_.data(), cv_.scale};
  }

  K::compressed_view<I> cv_, tv_;
  bool csr_ = true;
  K::run_options o_;
  std::vector<I> tptr_, tidx_;
  std::vector<double> tval_;
  std::size_t bytes_ = 0;
  std::unique_ptr<std::byte[]> ws_;
};

// A linear operator: its products, whose results are checked (the operator's entries
// cannot be), so that a non-finite product is reported where it appears.
class callback_operand final : public operand {
 public:
  explicit callback_operand(const linear_operator& a) : a_(a) {}
  status times(const_matrix_view x, matrix_view y) override { return checked(a_.matmat(x, y), y, "A X"); }
  status ttimes(const_matrix_view y, matrix_view z) override { return checked(a_.rmatmat(y, z), z, "A^T X"); }

 private:
  static status checked(status s, const_matrix_view out, const char* what) {
    if (!s) return s;
    if (status f = detail::check_finite(out, what); !f) {
      f.message = "linear_operator: " + f.message;
      return f;
    }
    return {};
  }
  const linear_operator& a_;
};

idx kept_columns(idx m, idx n, idx k, idx p) { return std::min({k + p, m, n}); }

status check_request(idx m, idx n, idx k, const svds_options& opts) {
  const idx mn = std::min(m, n);
  if (k < 1 || k > mn)
    return detail::make_error(errc::invalid_argument, "k must be between 1 and min(m, n) = " + std::to_string(mn) +
                                                          " for a " + std::to_string(m) + " x " +
                                                          std::to_string(n) + " matrix, not " + std::to_string(k));
  if (opts.n_oversamples < 0)
    return detail::make_error(errc::invalid_argument,
                              "n_oversamples must not be negative, not " + std::to_string(opts.n_oversamples));
  if (opts.n_power_iter < 0)
    return detail::make_error(errc::invalid_argument,
                              "n_power_iter must not be negative, not " + std::to_string(opts.n_power_iter));
  if (opts.tol && !(*opts.tol > 0.0 && *opts.tol < std::numeric_limits<double>::infinity()))
    return detail::make_error(errc::invalid_argument, "tol must be a positive finite number");
  if (status s = detail::check_options(opts.decomposition); !s) return s;
  if (svds_workspace_bytes(m, n, k, opts) == SIZE_MAX)
    return detail::make_error(errc::invalid_argument, "the working arrays of a " + std::to_string(m) + " x " +
                                                          std::to_string(n) + " problem cannot be addressed");
  return {};
}

// The whole method of svds.hpp over an operand whose products are those of 2^-e A: the
// values and the error estimate are multiplied back by 2^e at the end (U and V are those
// of the scaled matrix, the tolerance test is invariant under the scaling).
status run(operand& a, idx m, idx n, idx k, const svds_options& opts, pool& threads, int scale, svds_result& out) {
  const idx l = kept_columns(m, n, k, opts.n_oversamples);
  const idx big = std::max(m, n);
  const K::run_options ro = run_options_of(threads);
  const int workers = threads.workers;
  std::vector<double> y(static_cast<std::size_t>(m * l)), q(static_cast<std::size_t>(m * l));
  std::vector<double> z(static_cast<std::size_t>(n * l)), qz(static_cast<std::size_t>(n * l));
  std::vector<double> r(static_cast<std::size_t>(l * l));
  const std::size_t tsqr_bytes = K::tsqr_workspace_size(big, l, workers);
  const std::size_t gemm_bytes =
      std::max({K::gemm_workspace_size(m, k, l, workers), K::gemm_workspace_size(n, k, l, workers),
                K::gemm_workspace_size(m, kEstimateVectors, k, workers),
                K::dense_tiled_tmul_workspace_size(k, kEstimateVectors, workers)});
  std::unique_ptr<std::byte[]> ws(new std::byte[std::max(tsqr_bytes, gemm_bytes)]);
  const std::size_t ws_bytes = std::max(tsqr_bytes, gemm_bytes);
  const matrix_view Y(y.data(), m, l), Q(q.data(), m, l), Z(z.data(), n, l), QZ(qz.data(), n, l), R(r.data(), l, l);

  const int limit = std::max(opts.n_power_iter, svds_max_power_iter);
  // Progress: one stage, in products with A or A^T (each followed by its QR) out of those
  // the call will run, or may run with a tolerance (its iteration limit): the range,
  // 2 per power iteration, the last A^T Q and, with a tolerance, one product per check.
  detail::call_progress call(opts.decomposition, detail::progress_plan::single(stage::power_iteration));
  const double iters = opts.n_power_iter;
  const double planned = opts.tol ? 3.0 + 2.0 * iters + 3.0 * (limit - iters) : 2.0 + 2.0 * iters;
  double done = 0.0;
  const auto step = [&]() { return call.report(stage::power_iteration, std::min(1.0, ++done / planned)); };
  if (!call.report(stage::power_iteration, 0.0)) return call.stop_status();
  K::sketch_block(opts.seed, 0, 0, 0, QZ, ro.exec);  // the test matrix, in QZ's storage
  if (status s = a.times(QZ, Y); !s) return s;
  K::tsqr(Y, Q, R, ws.get(), ws_bytes, ro);
  if (!step()) return call.stop_status();
  int it = 0;
  for (; it < opts.n_power_iter; ++it) {
    if (status s = a.ttimes(Q, Z); !s) return s;
    K::tsqr(Z, QZ, R, ws.get(), ws_bytes, ro);
    if (!step()) return call.stop_status();
    if (status s = a.times(QZ, Y); !s) return s;
    K::tsqr(Y, Q, R, ws.get(), ws_bytes, ro);
    if (!step()) return call.stop_status();
  }
  options small = opts.decomposition;
  small.sorted = true;
  small.progress = nullptr;
  matrix u(m, k), v(n, k);
  std::vector<double> sv(static_cast<std::size_t>(k));
  svds_info info;
  for (int check = 0;; ++check) {
    if (status s = a.ttimes(Q, Z); !s) return s;
    K::tsqr(Z, QZ, R, ws.get(), ws_bytes, ro);
    if (!step()) return call.stop_status();
    decomposition d;
    if (status s = svd(R, d, small); !s) return s;
    const const_matrix_view ur = d.u(), vr = d.v();
    const_matrix_view vr_k(vr.data_handle(), {l, k}, {vr.stride(0), vr.stride(1)});
    const_matrix_view ur_k(ur.data_handle(), {l, k}, {ur.stride(0), ur.stride(1)});
    K::gemm(K::update::assign, Q, vr_k, u.view(), ws.get(), ws_bytes, ro);
    K::gemm(K::update::assign, QZ, ur_k, v.view(), ws.get(), ws_bytes, ro);
    for (idx i = 0; i < k; ++i) sv[static_cast<std::size_t>(i)] = d.values()[static_cast<std::size_t>(i)];
    if (!opts.tol) break;
    // The residual's estimate with fresh test vectors (stream 1, ten columns per check).
    matrix w(n, kEstimateVectors), e(m, kEstimateVectors), p(k, kEstimateVectors);
    K::sketch_block(opts.seed, 1, 0, check * kEstimateVectors, w.view(), ro.exec);
    if (status s = a.times(w, e.view()); !s) return s;
    if (!step()) return call.stop_status();
    K::dense_tiled_tmul(v, w, p.view(), true, ws.get(), ws_bytes, ro);
    for (idx i = 0; i < k; ++i)
      for (idx c = 0; c < kEstimateVectors; ++c) p(i, c) = sv[static_cast<std::size_t>(i)] * p(i, c);
    K::gemm(K::update::subtract, u, p, e.view(), ws.get(), ws_bytes, ro);
    double sumsq[kEstimateVectors];
    K::tiled_column_sumsq(e, sumsq, true);
    double worst = 0.0;
    for (const double x : sumsq) worst = std::max(worst, x);
    const double est = 10.0 * std::sqrt(2.0) * std::sqrt(worst);
    info.error_estimate = est;
    info.converged = est <= *opts.tol * sv[0];
    if (info.converged || it >= limit) break;
    // One more power iteration: Q_z is already orth(A^T Q).
    if (status s = a.times(QZ, Y); !s) return s;
    K::tsqr(Y, Q, R, ws.get(), ws_bytes, ro);
    if (!step()) return call.stop_status();
    ++it;
  }
  for (double& x : sv) x = std::ldexp(x, scale);
  if (info.error_estimate) info.error_estimate = std::ldexp(*info.error_estimate, scale);
  if (!call.report(stage::power_iteration, 1.0)) return call.stop_status();
  info.power_iterations = it;
  info.oversamples = l - k;
  info.full_decomposition_advised = 2 * k >= std::min(m, n);
  out.u = std::move(u);
  out.v = std::move(v);
  out.s = std::move(sv);
  out.info = info;
  return {};
}

int workers_for(double work, const svds_options& opts) { return detail::threads_for(work, opts.decomposition.threads); }

// The sparse operand's checks: layout, dimensions, structure, then every stored value
// finite (the first non-finite in row-major order named).
template <class I>
status check_sparse(const sparse_view<I>& a) {
  const bool csr = a.layout == sparse_layout::csr;
  if (a.layout != sparse_layout::csr && a.layout != sparse_layout::csc)
    return detail::make_error(errc::invalid_argument, "sparse layout must be csr or csc");
  if (a.rows < 0 || a.cols < 0)
    return detail::make_error(errc::invalid_argument, "A: negative dimension");
  if (a.indptr == nullptr)
    return detail::make_error(errc::invalid_argument, "A: null index pointer array");
  const idx outer = csr ? a.rows : a.cols, inner = csr ? a.cols : a.rows;
  // Compared in 64 bits: on 32-bit targets an int64 index may exceed what idx holds.
  constexpr auto index_max = static_cast<std::int64_t>(std::numeric_limits<I>::max());
  if (static_cast<std::int64_t>(outer) > index_max || static_cast<std::int64_t>(inner) > index_max)
    return detail::make_error(errc::invalid_argument, "A: dimension does not fit the index type");
  const auto stored = static_cast<std::int64_t>(a.indptr[outer]);
  if (stored < 0) return detail::make_error(errc::invalid_argument, "A: negative number of stored entries");
  if (stored > static_cast<std::int64_t>(PTRDIFF_MAX / 16))
    return detail::make_error(errc::invalid_argument, "A: " + std::to_string(stored) + " stored entries cannot be addressed");
  const auto nnz = static_cast<idx>(stored);
  if (nnz > 0 && (a.indices == nullptr || a.data == nullptr))
    return detail::make_error(errc::invalid_argument, "A: null indices or data with stored entries");
  K::compressed_view<I> cv{outer, inner, a.indptr, a.indices, a.data};
  idx where = -1;
  if (const char* fault = K::sparse_check(cv, &where))
    return detail::make_error(errc::invalid_argument,
                              std::string("A (") + (csr ? "CSR" : "CSC") + "): " + fault +
                                  (where >= 0 ? std::string(" at ") + (csr ? "row " : "column ") + std::to_string(where)
                                              : std::string()));
  idx br = -1, bc = -1;
  double bv = 0.0;
  for (idx o = 0; o < outer; ++o)
    for (idx e = static_cast<idx>(a.indptr[o]); e < static_cast<idx>(a.indptr[o + 1]); ++e) {
      const double x = a.data[e];
      if (std::isfinite(x)) continue;
      const idx i = csr ? o : static_cast<idx>(a.indices[e]), j = csr ? static_cast<idx>(a.indices[e]) : o;
      if (br < 0 || i < br || (i == br && j < bc)) br = i, bc = j, bv = x;
      if (csr) break;
    }
  if (br >= 0) return detail::nonfinite_at("A", br, bc, bv);
  return {};
}

// The operand's scaling 2^-e: svd.hpp's range exponent (step 1), but at least -1023, so
// that 2^-e is a double (one exact multiplication per entry loaded). Where that bound
// applies, max|a_ij| < 2^-565 and the scaled entries lie in [2^-51, 2^458): every one
// normal and lifted exactly.
int range_exponent(int e) { return std::max(e, -1023); }

// The range exponent of the stored values, which is that of the matrix held
// dense: entries not stored are zeros, which the rule ignores.
template <class I>
int sparse_scale_exponent(const sparse_view<I>& a) {
  const idx nnz = a.nnz();
  return nnz == 0 ? 0 : range_exponent(detail::scale_exponent_of(const_matrix_view(a.data, 1, nnz)));
}

template <class I>
status sparse_svds(const sparse_view<I>& a, idx k, svds_result& out, const svds_options& opts) {
  if (status s = check_sparse(a); !s) return s;
  if (status s = check_request(a.rows, a.cols, k, opts); !s) return s;
  const idx nnz = a.nnz();
  const idx l = kept_columns(a.rows, a.cols, k, opts.n_oversamples);
  pool threads{workers_for(static_cast<double>(nnz) * static_cast<double>(l) * 4.0, opts)};
  const int e = sparse_scale_exponent(a);
  sparse_operand<I> op(a, std::max(l, kEstimateVectors), run_options_of(threads), e);
  return run(op, a.rows, a.cols, k, opts, threads, e, out);
}

}  // namespace

std::size_t svds_workspace_bytes(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k,
                                 const svds_options& opts) noexcept {
  if (m < 0 || n < 0 || k < 0 || opts.n_oversamples < 0) return SIZE_MAX;
  if (static_cast<std::size_t>(k) > SIZE_MAX / 4 || static_cast<std::size_t>(opts.n_oversamples) > SIZE_MAX / 4)
    return SIZE_MAX;
  const idx l = kept_columns(m, n, k, opts.n_oversamples);
  const int w = std::max(1, opts.decomposition.threads == 0 ? detail::hardware_threads() : opts.decomposition.threads);
  std::size_t b = add(mul(cells(m, l), 2), mul(cells(n, l), 2));           // Y, Q, Z, Q_z
  b = add(b, add(cells(m, k), cells(n, k)));                                // U, V
  b = add(b, K::tsqr_workspace_size(std::max(m, n), l, w));                 // the tile tree
  b = add(b, add(cells(n, l), K::gemm_workspace_size(std::max(m, n), l, kEstimateVectors, w)));
  b = add(b, mul(cells(l, l), 8));                                          // the small SVD
  return b;  // a sparse operand adds its transposed copy: 16 bytes per stored entry at most
}

status svds(const_matrix_view a, std::ptrdiff_t k, svds_result& out, const svds_options& opts) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = detail::check_matrix(a, "A"); !s) return s;
    if (status s = check_request(a.rows(), a.cols(), k, opts); !s) return s;
    if (status s = detail::check_finite(a, "A"); !s) return s;
    const idx l = kept_columns(a.rows(), a.cols(), k, opts.n_oversamples);
    pool threads{workers_for(static_cast<double>(a.rows()) * static_cast<double>(a.cols()) * static_cast<double>(l), opts)};
    const int e = range_exponent(detail::scale_exponent_of(a));
    dense_operand op(a, std::max(l, kEstimateVectors), run_options_of(threads), e);
    return run(op, a.rows(), a.cols(), k, opts, threads, e, out);
  });
}

status svds(const sparse_view<std::int32_t>& a, std::ptrdiff_t k, svds_result& out, const svds_options& opts) noexcept {
  return detail::guarded([&]() -> status { return sparse_svds(a, k, out, opts); });
}
status svds(const sparse_view<std::int64_t>& a, std::ptrdiff_t k, svds_result& out, const svds_options& opts) noexcept {
  return detail::guarded([&]() -> status { return sparse_svds(a, k, out, opts); });
}

status svds(const linear_operator& a, std::ptrdiff_t k, svds_result& out, const svds_options& opts) noexcept {
  return detail::guarded([&]() -> status {
    if (a.rows < 0 || a.cols < 0) return detail::make_error(errc::invalid_argument, "A: negative dimension");
    if (!a.matmat || !a.rmatmat)
      return detail::make_error(errc::invalid_argument, "linear_operator: matmat and rmatmat are both needed");
    if (status s = check_request(a.rows, a.cols, k, opts); !s) return s;
    const idx l = kept_columns(a.rows, a.cols, k, opts.n_oversamples);
    pool threads{workers_for(static_cast<double>(std::max(a.rows, a.cols)) * static_cast<double>(l * l), opts)};
    callback_operand op(a);
    return run(op, a.rows, a.cols, k, opts, threads, 0, out);
  });
}

}  // namespace svdkit

// ---------------------------------------------------------------------------------------
// The method in pieces (svds.hpp): each a kernel of the in-memory path, checked.

namespace svdkit {
namespace {

status shape_error(const char* who, const std::string& what) {
  return detail::make_error(errc::invalid_argument, std::string(who) + ": " + what);
}

std::string dims(idx r, idx c) { return std::to_string(r) + " x " + std::to_string(c); }

status check_in(const char* who, const_matrix_view a, const char* name) {
  if (status s = detail::check_matrix(a, name); !s) return shape_error(who, s.message);
  return {};
}
status check_out(const char* who, matrix_view a, idx r, idx c, const char* name) {
  if (status s = detail::check_output(a, r, c, name); !s) return shape_error(who, s.message);
  return {};
}

template <class T>
basic_matrix_view<T> row_block(basic_matrix_view<T> v, idx r0, idx rows, idx cols) {
  return basic_matrix_view<T>(rows == 0 || cols == 0 ? v.data_handle() : &v(r0, 0), {rows, cols},
                              {v.stride(0), v.stride(1)});
}

idx pieces_of(idx rows, bool tiled) { return tiled ? K::sketch_tiles(rows) : (rows > 0 ? 1 : 0); }
idx piece_rows(idx rows, bool tiled, idx t) {
  return tiled ? std::min(K::sketch_row_tile, rows - t * K::sketch_row_tile) : rows;
}

}  // namespace

status svds_test_matrix(std::uint64_t seed, std::uint64_t stream, std::ptrdiff_t row0, std::ptrdiff_t col0,
                        matrix_view out) noexcept {
  return detail::guarded([&]() -> status {
    if (row0 < 0 || col0 < 0) return shape_error("svds_test_matrix", "negative offset");
    if (status s = check_out("svds_test_matrix", out, out.rows(), out.cols(), "the output"); !s) return s;
    K::sketch_block(seed, stream, row0, col0, out);
    return {};
  });
}

status svds_measure(const_matrix_view a, svds_magnitudes& out) noexcept {
  return detail::guarded([&]() -> status {
    if (status s = check_in("svds_measure", a, "A"); !s) return s;
    double hi = 0.0, lo = std::numeric_limits<double>::infinity();
    bool finite = true;
    for (idx i = 0; i < a.rows(); ++i)
      for (idx j = 0; j < a.cols(); ++j) {
        const double v = std::fabs(a(i, j));
        finite = finite && v <= DBL_MAX;
        hi = std::max(hi, v);
        if (v != 0.0) lo = std::min(lo, v);
      }
    out.largest = hi;
    out.smallest = lo == std::numeric_limits<double>::infinity() ? 0.0 : lo;
    out.finite = finite;
    return {};
  });
}

int svds_scale_exponent(const svds_magnitudes& g) noexcept {
  if (!(g.largest > 0.0) || !(g.largest <= DBL_MAX)) return 0;
  const double two[2] = {g.largest, g.smallest > 0.0 ? g.smallest : g.largest};
  return range_exponent(detail::scale_exponent_of(const_matrix_view(two, 1, 2)));
}

status svds_product(const_matrix_view a, const_matrix_view x, matrix_view y, bool accumulate, int threads,
                    int scale_exponent) noexcept {
  return detail::guarded([&]() -> status {
    const char* who = "svds_product";
    if (status s = check_in(who, a, "A"); !s) return s;
    if (status s = check_in(who, x, "X"); !s) return s;
    if (x.rows() != a.cols()) return shape_error(who, "A is " + dims(a.rows(), a.cols()) + ", X " + dims(x.rows(), x.cols()));
    if (status s = check_out(who, y, a.rows(), x.cols(), "Y"); !s) return s;
    svds_options so;
    so.decomposition.threads = threads;
    pool p{workers_for(static_cast<double>(a.rows()) * static_cast<double>(a.cols()) * static_cast<double>(x.cols()), so)};
    if (scale_exponent < -1023 || scale_exponent > 1074) return shape_error(who, "scale exponent out of range");
    const std::size_t bytes = K::gemm_workspace_size(a.rows(), x.cols(), a.cols(), p.workers);
    std::unique_ptr<std::byte[]> ws(new std::byte[bytes]);
    K::run_options ro = run_options_of(p);
    ro.a_scale = std::ldexp(1.0, -scale_exponent);
    K::gemm(accumulate ? K::update::add : K::update::assign, a, x, y, ws.get(), bytes, ro);
    return {};
  });
}

namespace {

template <class I>
status sparse_product(const sparse_view<I>& a, const_matrix_view x, matrix_view y, int threads) {
  const char* who = "svds_product";
  if (status s = check_sparse(a); !s) return s;
  if (status s = check_in(who, x, "X"); !s) return s;
  if (x.rows() != a.cols) return shape_error(who, "A is " + dims(a.rows, a.cols) + ", X " + dims(x.rows(), x.cols()));
  if (status s = check_out(who, y, a.rows, x.cols(), "Y"); !s) return s;
  svds_options so;
  so.decomposition.threads = threads;
  pool p{workers_for(static_cast<double>(a.nnz()) * static_cast<double>(x.cols()) * 4.0, so)};
  sparse_operand<I> op(a, x.cols(), run_options_of(p), 0);
  return op.times(x, y);
}

}  // namespace

status svds_product(const sparse_view<std::int32_t>& a, const_matrix_view x, matrix_view y, int threads) noexcept {
  return detail::guarded([&]() -> status { return sparse_product(a, x, y, threads); });
}
status svds_product(const sparse_view<std::int64_t>& a, const_matrix_view x, matrix_view y, int threads) noexcept {
  return detail::guarded([&]() -> status { return sparse_product(a, x, y, threads); });
}

status svds_tile_partials(const_matrix_view a, const_matrix_view y, matrix_view p, int threads,
                          int scale_exponent) noexcept {
  return detail::guarded([&]() -> status {
    const char* who = "svds_tile_partials";
    if (status s = check_in(who, a, "A"); !s) return s;
    if (status s = check_in(who, y, "Y"); !s) return s;
    if (y.rows() != a.rows()) return shape_error(who, "A is " + dims(a.rows(), a.cols()) + ", Y " + dims(y.rows(), y.cols()));
    if (status s = check_out(who, p, K::sketch_tiles(a.rows()) * a.cols(), y.cols(), "P"); !s) return s;
    svds_options so;
    so.decomposition.threads = threads;
    pool pl{workers_for(static_cast<double>(a.rows()) * static_cast<double>(a.cols()) * static_cast<double>(y.cols()), so)};
    if (scale_exponent < -1023 || scale_exponent > 1074) return shape_error(who, "scale exponent out of range");
    const std::size_t bytes = K::gemm_workspace_size(a.cols(), y.cols(), K::sketch_row_tile, pl.workers);
    std::unique_ptr<std::byte[]> ws(new std::byte[bytes]);
    K::run_options ro = run_options_of(pl);
    ro.a_scale = std::ldexp(1.0, -scale_exponent);
    K::dense_tile_partials(a, y, p, ws.get(), bytes, ro);
    return {};
  });
}

status svds_fold(matrix_view z, const_matrix_view p, bool first) noexcept {
  return detail::guarded([&]() -> status {
    const char* who = "svds_fold";
    if (status s = check_in(who, p, "P"); !s) return s;
    const idx n = z.rows();
    if (status s = check_out(who, z, n, p.cols(), "Z"); !s) return s;
    if (n == 0 || p.rows() % n != 0) return shape_error(who, "P's rows must be a multiple of Z's");
    for (idx t = 0; t < p.rows() / n; ++t) K::sketch_fold(z, row_block(p, t * n, n, p.cols()), first && t == 0);
    return {};
  });
}

status svds_tile_factor(matrix_view y, bool tiled, matrix_view tf, matrix_view r, matrix_view sign) noexcept {
  return detail::guarded([&]() -> status {
    const char* who = "svds_tile_factor";
    const idx rows = y.rows(), l = y.cols(), pieces = pieces_of(rows, tiled);
    if (status s = check_out(who, y, rows, l, "Y"); !s) return s;
    if (status s = check_out(who, tf, pieces * svds_tile_block, l, "TF"); !s) return s;
    if (status s = check_out(who, r, pieces * l, l, "R"); !s) return s;
    if (status s = check_out(who, sign, pieces, l, "sign"); !s) return s;
    const std::size_t bytes = K::tsqr_tile_workspace_size(std::min(rows, tiled ? K::sketch_row_tile : rows), l, 1);
    std::unique_ptr<std::byte[]> ws(new std::byte[bytes]);
    std::vector<double> sg(static_cast<std::size_t>(l));
    for (idx t = 0; t < pieces; ++t) {
      const idx r0 = tiled ? t * K::sketch_row_tile : 0, rt = piece_rows(rows, tiled, t), kk = std::min(rt, l);
      const matrix_view tft(&tf(t * svds_tile_block, 0), {svds_tile_block, kk}, {tf.stride(0), tf.stride(1)});
      K::tsqr_tile_factor(row_block(y, r0, rt, l), tft, row_block(r, t * l, l, l), sg.data(), ws.get(), bytes);
      for (idx c = 0; c < l; ++c) sign(t, c) = sg[static_cast<std::size_t>(c)];
    }
    return {};
  });
}

status svds_tile_q(const_matrix_view y, bool tiled, const_matrix_view tf, const_matrix_view sign, const_matrix_view s,
                   matrix_view q) noexcept {
  return detail::guarded([&]() -> status {
    const char* who = "svds_tile_q";
    const idx rows = y.rows(), l = y.cols(), pieces = pieces_of(rows, tiled);
    if (status st = check_in(who, y, "Y"); !st) return st;
    if (tf.rows() != pieces * svds_tile_block || tf.cols() != l || sign.rows() != pieces || sign.cols() != l ||
        s.rows() != pieces * l || s.cols() != l)
      return shape_error(who, "TF, sign or S do not match Y's pieces");
    if (status st = check_out(who, q, rows, l, "Q"); !st) return st;
    const std::size_t bytes = K::tsqr_tile_workspace_size(std::min(rows, tiled ? K::sketch_row_tile : rows), l, 1);
    std::unique_ptr<std::byte[]> ws(new std::byte[bytes]);
    std::vector<double> sg(static_cast<std::size_t>(l));
    for (idx t = 0; t < pieces; ++t) {
      const idx r0 = tiled ? t * K::sketch_row_tile : 0, rt = piece_rows(rows, tiled, t), kk = std::min(rt, l);
      const const_matrix_view tft(&tf(t * svds_tile_block, 0), {svds_tile_block, kk}, {tf.stride(0), tf.stride(1)});
      for (idx c = 0; c < l; ++c) sg[static_cast<std::size_t>(c)] = sign(t, c);
      K::tsqr_tile_q(row_block(y, r0, rt, l), tft, sg.data(), row_block(s, t * l, l, l), row_block(q, r0, rt, l),
                     ws.get(), bytes);
    }
    return {};
  });
}

status svds_orth(matrix_view y, matrix_view q, matrix_view r, int threads) noexcept {
  return detail::guarded([&]() -> status {
    const char* who = "svds_orth";
    const idx m = y.rows(), l = y.cols();
    if (m < l) return shape_error(who, "Y must have at least as many rows as columns");
    if (status s = check_out(who, y, m, l, "Y"); !s) return s;
    if (status s = check_out(who, q, m, l, "Q"); !s) return s;
    if (status s = check_out(who, r, l, l, "R"); !s) return s;
    svds_options so;
    so.decomposition.threads = threads;
    pool p{workers_for(static_cast<double>(m) * static_cast<double>(l * l), so)};
    const std::size_t bytes = K::tsqr_workspace_size(m, l, p.workers);
    std::unique_ptr<std::byte[]> ws(new std::byte[bytes]);
    K::tsqr(y, q, r, ws.get(), bytes, run_options_of(p));
    return {};
  });
}

}  // namespace svdkit
