// The randomized SVD's kernels: generator, dense tiled products, the tile-tree QR, and the
// dispatch of the sparse products to their instruction-set path.
#include "sketch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "sketch_paths.hpp"

namespace svdkit::kernels {

namespace {

using index = std::ptrdiff_t;
constexpr index kT = sketch_row_tile;

template <class T>
basic_matrix_view<T> rows_of(basic_matrix_view<T> v, index i0, index rows) {
  return basic_matrix_view<T>(rows == 0 || v.cols() == 0 ? v.data_handle() : &v(i0, 0), {rows, v.cols()},
                              {v.stride(0), v.stride(1)});
}

constexpr std::size_t round8(std::size_t x) { return (x + 7) / 8 * 8; }
std::size_t doubles(index x) { return round8(static_cast<std::size_t>(std::max<index>(x, 0))); }

// Carves consecutive 64-byte aligned arrays of doubles from a workspace.
class carver {
 public:
  carver(void* ws, std::size_t bytes, std::size_t need, const char* who) {
    if (bytes < need || (need > 0 && ws == nullptr)) throw std::invalid_argument(std::string(who) + ": workspace too small");
    const auto address = reinterpret_cast<std::uintptr_t>(ws);
    at_ = reinterpret_cast<double*>(address + (64 - address % 64) % 64);
    end_ = reinterpret_cast<std::byte*>(ws) + bytes;
  }
  double* take(std::size_t n) {
    double* p = at_;
    at_ += round8(n);
    return p;
  }
  void* rest() const { return at_; }
  std::size_t rest_bytes() const {
    const auto* r = reinterpret_cast<const std::byte*>(at_);
    return r < end_ ? static_cast<std::size_t>(end_ - r) : 0;
  }

 private:
  double* at_;
  std::byte* end_;
};

struct block_task {
  std::uint64_t seed, stream;
  index row0, col0;
  matrix_view out;
};

}  // namespace

void sketch_block(std::uint64_t seed, std::uint64_t stream, std::ptrdiff_t row0, std::ptrdiff_t col0,
                  matrix_view out, const executor& exec) {
  block_task task{seed, stream, row0, col0, out};
  constexpr index kRows = 1024;
  exec.run((out.rows() + kRows - 1) / kRows,
           [](void* c, std::ptrdiff_t t, int) {
             const auto& k = *static_cast<const block_task*>(c);
             const index r1 = std::min(k.out.rows(), (t + 1) * kRows);
             for (index r = t * kRows; r < r1; ++r)
               for (index j = 0; j < k.out.cols(); ++j)
                 k.out(r, j) = sketch_entry(k.seed, k.stream, static_cast<std::uint64_t>(k.row0 + r),
                                            static_cast<std::uint64_t>(k.col0 + j));
           },
           &task);
}

void sketch_fold(matrix_view z, const_matrix_view p, bool first) {
  if (z.rows() != p.rows() || z.cols() != p.cols()) throw std::invalid_argument("sketch_fold: extents differ");
  for (index i = 0; i < z.rows(); ++i)
    for (index j = 0; j < z.cols(); ++j) z(i, j) = first ? p(i, j) : z(i, j) + p(i, j);
}

std::size_t dense_tiled_tmul_workspace_size(std::ptrdiff_t n, std::ptrdiff_t l, int workers) noexcept {
  return 64 + doubles(n * l) * sizeof(double) + gemm_workspace_size(n, l, kT, workers);
}

void dense_tiled_tmul(const_matrix_view a, const_matrix_view y, matrix_view z, bool first, void* workspace,
                      std::size_t workspace_bytes, const run_options& options) {
  const index m = a.rows(), n = a.cols(), l = y.cols();
  if (y.rows() != m || z.rows() != n || z.cols() != l)
    throw std::invalid_argument("dense_tiled_tmul: extents do not match");
  carver cv(workspace, workspace_bytes, dense_tiled_tmul_workspace_size(n, l, options.exec.workers),
            "dense_tiled_tmul");
  const matrix_view p(cv.take(static_cast<std::size_t>(n * l)), n, l);
  const index tiles = sketch_tiles(m);
  if (tiles == 0 && first)
    for (index i = 0; i < n; ++i)
      for (index j = 0; j < l; ++j) z(i, j) = 0.0;
  for (index t = 0; t < tiles; ++t) {
    const index r0 = t * kT, rows = std::min(kT, m - r0);
    const bool head = first && t == 0;
    gemm(update::assign, transposed(rows_of(a, r0, rows)), rows_of(y, r0, rows), head ? z : p, cv.rest(),
         cv.rest_bytes(), options);
    if (!head) sketch_fold(z, p, false);
  }
}

void dense_tile_partials(const_matrix_view a, const_matrix_view y, matrix_view p, void* workspace,
                         std::size_t workspace_bytes, const run_options& options) {
  const index m = a.rows(), n = a.cols(), l = y.cols(), tiles = sketch_tiles(m);
  if (y.rows() != m || p.rows() != tiles * n || p.cols() != l)
    throw std::invalid_argument("dense_tile_partials: extents do not match");
  for (index t = 0; t < tiles; ++t) {
    const index r0 = t * kT, rows = std::min(kT, m - r0);
    gemm(update::assign, transposed(rows_of(a, r0, rows)), rows_of(y, r0, rows), rows_of(p, t * n, n), workspace,
         workspace_bytes, options);
  }
}

template <class I>
const char* sparse_check(const compressed_view<I>& a, std::ptrdiff_t* where) noexcept {
  *where = -1;
  if (a.outer < 0 || a.inner < 0) return "negative dimension";
  if (a.ptr == nullptr) return "no index pointer array";
  if (a.ptr[0] != 0) return "the index pointer array does not start at 0";
  // Compared in 64 bits: on 32-bit targets an int64 index may exceed what index holds.
  const auto inner = static_cast<std::int64_t>(a.inner);
  for (index o = 0; o < a.outer; ++o) {
    *where = o;
    const I e0 = a.ptr[o], e1 = a.ptr[o + 1];
    if (e1 < e0) return "the index pointer array decreases";
    for (I e = e0; e < e1; ++e) {
      const I i = a.idx[e];
      if (i < 0 || static_cast<std::int64_t>(i) >= inner) return "an index is out of range";
      if (e > e0 && a.idx[e - 1] >= i) return "indices are not strictly increasing (unsorted or duplicate)";
    }
  }
  *where = -1;
  return nullptr;
}
template const char* sparse_check(const compressed_view<std::int32_t>&, std::ptrdiff_t*) noexcept;
template const char* sparse_check(const compressed_view<std::int64_t>&, std::ptrdiff_t*) noexcept;

namespace {
bool use_avx2(const run_options& o) {
#if defined(SVDKIT_KERNELS_X86_64)
  return isa_selected(o.path) != isa::portable;
#else
  (void)o;
  return false;
#endif
}
}  // namespace

template <class I>
void sparse_gather(const compressed_view<I>& a, const_matrix_view x, matrix_view z, std::ptrdiff_t tile,
                   const run_options& options) {
  if (x.rows() != a.inner || z.rows() != a.outer || z.cols() != x.cols())
    throw std::invalid_argument("sparse_gather: extents do not match");
#if defined(SVDKIT_KERNELS_X86_64)
  if (use_avx2(options)) return detail::sketch_avx2::gather(a, x, z, tile, options.exec);
#endif
  (void)use_avx2;
  detail::sketch_portable::gather(a, x, z, tile, options.exec);
}
template void sparse_gather(const compressed_view<std::int32_t>&, const_matrix_view, matrix_view, std::ptrdiff_t,
                            const run_options&);
template void sparse_gather(const compressed_view<std::int64_t>&, const_matrix_view, matrix_view, std::ptrdiff_t,
                            const run_options&);

template <class I>
std::size_t sparse_scatter_workspace_size(const compressed_view<I>& a, std::ptrdiff_t l, std::ptrdiff_t tile,
                                          int workers) noexcept {
  const index t = tile > 0 ? tile : std::max<index>(a.outer, 1);
  const bool one = (a.outer + t - 1) / t <= 1;
  const auto w = static_cast<std::size_t>(std::max(workers, 1));
  return 64 + 4 * static_cast<std::size_t>(a.inner) * w * sizeof(std::ptrdiff_t) +
         (one ? 0 : doubles(a.inner * l) * sizeof(double));
}
template std::size_t sparse_scatter_workspace_size(const compressed_view<std::int32_t>&, std::ptrdiff_t,
                                                   std::ptrdiff_t, int) noexcept;
template std::size_t sparse_scatter_workspace_size(const compressed_view<std::int64_t>&, std::ptrdiff_t,
                                                   std::ptrdiff_t, int) noexcept;

template <class I>
void sparse_scatter(const compressed_view<I>& a, const_matrix_view x, matrix_view z, std::ptrdiff_t tile,
                    void* workspace, std::size_t workspace_bytes, const run_options& options) {
  if (x.rows() != a.outer || z.rows() != a.inner || z.cols() != x.cols())
    throw std::invalid_argument("sparse_scatter: extents do not match");
  const index l = z.cols();
  carver cv(workspace, workspace_bytes, sparse_scatter_workspace_size(a, l, tile, options.exec.workers),
            "sparse_scatter");
  const auto w = static_cast<std::size_t>(std::max(options.exec.workers, 1));
  auto* state = reinterpret_cast<std::ptrdiff_t*>(cv.take(4 * static_cast<std::size_t>(a.inner) * w));
  double* partials = cv.take(static_cast<std::size_t>(a.inner * l));
#if defined(SVDKIT_KERNELS_X86_64)
  if (use_avx2(options)) return detail::sketch_avx2::scatter(a, x, z, tile, state, partials, options.exec);
#endif
  detail::sketch_portable::scatter(a, x, z, tile, state, partials, options.exec);
}
template void sparse_scatter(const compressed_view<std::int32_t>&, const_matrix_view, matrix_view, std::ptrdiff_t,
                             void*, std::size_t, const run_options&);
template void sparse_scatter(const compressed_view<std::int64_t>&, const_matrix_view, matrix_view, std::ptrdiff_t,
                             void*, std::size_t, const run_options&);

std::size_t tsqr_tile_workspace_size(std::ptrdiff_t r, std::ptrdiff_t l, int workers) noexcept {
  return std::max(qr_factor_workspace_size(r, l, workers), qr_apply_workspace_size(r, l, l, workers));
}

void tsqr_tile_factor(matrix_view y, matrix_view tf, matrix_view r_out, double* sign, void* workspace,
                      std::size_t workspace_bytes, const run_options& options) {
  const index r = y.rows(), l = y.cols(), k = std::min(r, l);
  if (tf.rows() != qr_block || tf.cols() != k || r_out.rows() != l || r_out.cols() != l)
    throw std::invalid_argument("tsqr_tile_factor: extents do not match");
  qr_factor(y, tf, workspace, workspace_bytes, options);
  for (index i = 0; i < l; ++i) {
    sign[i] = i < k && y(i, i) < 0.0 ? -1.0 : 1.0;
    for (index j = 0; j < l; ++j) {
      const double v = i < k && j >= i ? y(i, j) : 0.0;
      r_out(i, j) = sign[i] < 0.0 ? -v : v;
    }
  }
}

void tsqr_tile_q(const_matrix_view y, const_matrix_view tf, const double* sign, const_matrix_view s, matrix_view q,
                 void* workspace, std::size_t workspace_bytes, const run_options& options) {
  const index r = y.rows(), l = y.cols(), k = std::min(r, l);
  if (s.rows() != l || s.cols() != l || q.rows() != r || q.cols() != l)
    throw std::invalid_argument("tsqr_tile_q: extents do not match");
  for (index i = 0; i < r; ++i)
    for (index j = 0; j < l; ++j) q(i, j) = i < k ? (sign[i] < 0.0 ? -s(i, j) : s(i, j)) : 0.0;
  qr_apply(false, y, tf, q, workspace, workspace_bytes, options);
}

namespace {
struct tsqr_layout {
  index tiles, stack;
  std::size_t tf, rs, sign, qs, eye, stf, ssign, scratch_each, scratch, bytes;
};
tsqr_layout tsqr_plan(index m, index l, int workers) {
  tsqr_layout L{};
  L.tiles = sketch_tiles(m);
  L.stack = L.tiles * l;
  L.tf = doubles(L.tiles * qr_block * l);
  L.rs = doubles(L.stack * l);
  L.sign = doubles(L.tiles * l);
  L.qs = doubles(L.stack * l);
  L.eye = doubles(l * l);
  L.stf = doubles(qr_block * l);
  L.ssign = doubles(l);
  const auto w = static_cast<std::size_t>(std::max(workers, 1));
  L.scratch_each = round8(tsqr_tile_workspace_size(std::min(m, kT), l, 1) / sizeof(double) + 16);
  L.scratch = std::max(L.scratch_each * w,
                       round8(std::max(tsqr_tile_workspace_size(std::min(m, kT), l, workers),
                                       tsqr_tile_workspace_size(L.stack, l, workers)) /
                                  sizeof(double) +
                              16));
  L.bytes = 64 + (L.tf + L.rs + L.sign + L.qs + L.eye + L.stf + L.ssign + L.scratch) * sizeof(double);
  return L;
}

struct tsqr_task {
  matrix_view y, q;
  double *tf, *rs, *sign, *qs, *scratch;
  index l, m;
  std::size_t scratch_each;
  bool down;  // false: factor the tiles; true: form their rows of Q
};

void tsqr_tile(void* c, std::ptrdiff_t t, int worker) {
  const auto& k = *static_cast<const tsqr_task*>(c);
  const index l = k.l, r0 = t * kT, rows = std::min(kT, k.m - r0), kk = std::min(rows, l);
  const matrix_view yt = rows_of(k.y, r0, rows);
  const matrix_view tf(k.tf + t * qr_block * l, {qr_block, kk}, {l, 1});
  double* ws = k.scratch + static_cast<std::size_t>(worker) * k.scratch_each;
  const std::size_t wsb = k.scratch_each * sizeof(double);
  if (!k.down) {
    tsqr_tile_factor(yt, tf, matrix_view(k.rs + t * l * l, l, l), k.sign + t * l, ws, wsb);
  } else {
    tsqr_tile_q(yt, tf, k.sign + t * l, const_matrix_view(k.qs + t * l * l, l, l), rows_of(k.q, r0, rows), ws, wsb);
  }
}
}  // namespace

std::size_t tsqr_workspace_size(std::ptrdiff_t m, std::ptrdiff_t l, int workers) noexcept {
  return tsqr_plan(m, l, workers).bytes;
}

void tsqr(matrix_view y, matrix_view q, matrix_view r, void* workspace, std::size_t workspace_bytes,
          const run_options& options) {
  const index m = y.rows(), l = y.cols();
  if (m < l || q.rows() != m || q.cols() != l || r.rows() != l || r.cols() != l)
    throw std::invalid_argument("tsqr: extents do not match (m >= l needed)");
  const tsqr_layout L = tsqr_plan(m, l, options.exec.workers);
  carver cv(workspace, workspace_bytes, L.bytes, "tsqr");
  double* tf = cv.take(L.tf);
  double* rs = cv.take(L.rs);
  double* sign = cv.take(L.sign);
  double* qs = cv.take(L.qs);
  double* eye = cv.take(L.eye);
  double* stf = cv.take(L.stf);
  double* ssign = cv.take(L.ssign);
  double* scratch = cv.take(L.scratch);
  const std::size_t scratch_bytes = L.scratch * sizeof(double);
  tsqr_task task{y, q, tf, rs, sign, qs, scratch, l, m, L.scratch_each, false};
  // One tile: its own product threads; several: a tile per worker. The bits are the same.
  const bool inner = L.tiles == 1;
  if (inner)
    tsqr_tile_factor(y, matrix_view(tf, {qr_block, l}, {l, 1}), matrix_view(rs, l, l), sign, scratch,
                     scratch_bytes, options);
  else
    options.exec.run(L.tiles, &tsqr_tile, &task);
  const matrix_view stack(rs, L.stack, l);
  const matrix_view stack_tf(stf, qr_block, l);
  tsqr_tile_factor(stack, stack_tf, r, ssign, scratch, scratch_bytes, options);
  for (index i = 0; i < l; ++i)
    for (index j = 0; j < l; ++j) eye[i * l + j] = i == j ? 1.0 : 0.0;
  tsqr_tile_q(stack, stack_tf, ssign, const_matrix_view(eye, l, l), matrix_view(qs, L.stack, l), scratch,
              scratch_bytes, options);
  task.down = true;
  if (inner)
    tsqr_tile_q(y, const_matrix_view(tf, {qr_block, l}, {l, 1}), sign, const_matrix_view(qs, l, l), q, scratch,
                scratch_bytes, options);
  else
    options.exec.run(L.tiles, &tsqr_tile, &task);
}

void tiled_column_sumsq(const_matrix_view e, double* out, bool first) {
  const index m = e.rows(), l = e.cols(), tiles = sketch_tiles(m);
  if (tiles == 0 && first)
    for (index c = 0; c < l; ++c) out[c] = 0.0;
  for (index t = 0; t < tiles; ++t) {
    const index r0 = t * kT, r1 = std::min(m, r0 + kT);
    for (index c = 0; c < l; ++c) {
      double s = 0.0;
      for (index i = r0; i < r1; ++i) s = std::fma(e(i, c), e(i, c), s);
      out[c] = first && t == 0 ? s : out[c] + s;
    }
  }
}

}  // namespace svdkit::kernels
