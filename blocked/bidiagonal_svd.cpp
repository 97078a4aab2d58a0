// Divide and conquer SVD of an upper bidiagonal matrix (see bidiagonal_svd.hpp), after the
// method of Gu and Eisenstat as LAPACK's dbdsdc/dlasd* arranges it; written from the method.
//
// A node is an n x m upper bidiagonal (m = n + sqre, sqre 0 or 1: the top is square, left
// children have one more column than rows) on rows lo..lo+n-1, columns lo..lo+m-1 of B.
// After a node is solved its values sit in sv[lo..lo+n) in a fixed order (not sorted; the
// top is sorted at the end), its left vectors in columns lo..lo+n-1 of U, its right vectors
// in columns lo..lo+m-1 of V, the null vector (sqre = 1) last. Values only: rows first and
// last of the node's V are kept in fl (row 0) and fl + (N + 1) (row 1) at columns lo..lo+m-1.
//
// A merge (node of n rows split at k = n / 2; alpha = d[lo+k], beta = e[lo+k]):
//  1. scale by 2^-ex, ex the exponent of max(|alpha|, |beta|, the halves' values);
//  2. z = alpha * (row k of V, left half's columns), beta * (row k+1, right half's); with
//     sqre = 1 the two null columns are rotated into one (make_rotation, rotate_columns);
//  3. sort the values ascending (ties by position), tol = 8 eps max(...); |z_0| <= tol
//     becomes tol; z_j <= tol deflates; a value within tol of the last kept one is rotated
//     into it (z of the earlier one to 0) and deflates; the first kept value at most tol/2
//     becomes tol/2;
//  4. the secular roots, z recomputed, the merged vectors (secular_kernels.inc);
//  5. U, V = the halves' columns (gathered, in groups: upper-only, both, lower-only) times
//     UM, VM by kernels::gemm, one product per block of rows over the groups that are
//     nonzero there; values only, rows first and last of V the same way (the same chains).
#include "bidiagonal_svd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "bidiagonal_detail.hpp"
#include "secular.hpp"

namespace svdkit::blocked {
namespace {

using detail::make_rotation;
using detail::merge_ctx;
using detail::rotate_columns;
using std::ptrdiff_t;
using std::size_t;

constexpr double eps = 0x1p-53;
constexpr ptrdiff_t leaf = bidiagonal_leaf_size;
constexpr size_t align = 64;

size_t round_up(size_t b) { return (b + align - 1) / align * align; }
size_t doubles(ptrdiff_t count) { return round_up(static_cast<size_t>(count < 0 ? 0 : count) * sizeof(double)); }
size_t indices(ptrdiff_t count) { return round_up(static_cast<size_t>(count < 0 ? 0 : count) * sizeof(ptrdiff_t)); }

// Bump allocator over the caller's workspace.
struct arena {
  unsigned char* p;
  size_t left;
  void* take(size_t bytes) {
    void* r = p;
    p += bytes;
    left -= bytes;
    return r;
  }
  double* d(ptrdiff_t count) { return static_cast<double*>(take(doubles(count))); }
  ptrdiff_t* i(ptrdiff_t count) { return static_cast<ptrdiff_t*>(take(indices(count))); }
};

arena make_arena(void* workspace, size_t bytes) {
  auto* p = static_cast<unsigned char*>(workspace);
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  const size_t pad = (align - addr % align) % align;
  if (bytes < pad) return {p, 0};
  return {p + pad, bytes - pad};
}

struct node {
  ptrdiff_t lo, n, sqre, depth;
};

// The tree: node t's children follow in pre-order. Returns the count.
ptrdiff_t count_nodes(ptrdiff_t n) {
  if (n <= leaf) return 1;
  const ptrdiff_t k = n / 2;
  return 1 + count_nodes(k) + count_nodes(n - k - 1);
}
void build_tree(ptrdiff_t lo, ptrdiff_t n, ptrdiff_t sqre, ptrdiff_t depth, node* out, ptrdiff_t& count) {
  out[count++] = node{lo, n, sqre, depth};
  if (n <= leaf) return;
  const ptrdiff_t k = n / 2;
  build_tree(lo, k, 1, depth + 1, out, count);
  build_tree(lo + k + 1, n - k - 1, sqre, depth + 1, out, count);
}

constexpr int max_depth = 64;

// Per-level facts: the count of internal nodes and the largest.
struct levels {
  ptrdiff_t count[max_depth] = {};
  ptrdiff_t nmax[max_depth] = {};
  ptrdiff_t depth = 0;
};
void scan_levels(ptrdiff_t n, ptrdiff_t depth, levels& lv) {
  if (n <= leaf) return;
  lv.count[depth] += 1;
  lv.nmax[depth] = std::max(lv.nmax[depth], n);
  lv.depth = std::max(lv.depth, depth + 1);
  const ptrdiff_t k = n / 2;
  scan_levels(k, depth + 1, lv);
  scan_levels(n - k - 1, depth + 1, lv);
}

// Whether a level's nodes run side by side (each on one worker) or one after the other
// (each with all the workers). Either gives the same bits.
bool level_in_parallel(ptrdiff_t count, ptrdiff_t nmax, int workers) {
  return workers > 1 && count > 1 && (count >= 2 * workers || nmax < 384);
}

// Bytes of one merge of a node of n rows.
size_t merge_bytes(ptrdiff_t n, bool vectors, int workers) {
  const ptrdiff_t m = n + 1;
  size_t b = 7 * indices(n) + 7 * doubles(n) + doubles(m * m);  // lists, arrays, dm
  b += doubles(2 * n * workers);                                  // per-worker scratch
  if (vectors) {
    b += 2 * doubles(n * n);  // VM, UM (G_V, then G_U, over dm)
  } else {
    b += 2 * doubles(2 * m);  // R, G_R
  }
  // Every product has at most m rows, m columns and m terms, in either orientation (the
  // size grows with each extent).
  b += round_up(kernels::gemm_workspace_size(m, m, m, workers));
  return b;
}

size_t levels_bytes(ptrdiff_t n, bool vectors, int workers) {
  levels lv;
  scan_levels(n, 0, lv);
  size_t best = 0;
  for (ptrdiff_t d = 0; d < lv.depth; ++d) {
    const bool par = level_in_parallel(lv.count[d], lv.nmax[d], workers);
    const size_t b = par ? static_cast<size_t>(lv.count[d]) * merge_bytes(lv.nmax[d], vectors, 1)
                         : merge_bytes(lv.nmax[d], vectors, workers);
    best = std::max(best, b);
  }
  return best;
}

size_t total_bytes(ptrdiff_t n, bool vectors, int workers) {
  if (n <= 0) return 0;
  size_t b = align;                         // alignment pad
  b += round_up(static_cast<size_t>(count_nodes(n)) * sizeof(node));
  b += 3 * doubles(n + 1);                  // d, e copies, sv
  b += indices(n);                          // node lists, the final permutation
  if (!vectors) b += doubles(2 * (n + 1));  // fl rows
  size_t lb = levels_bytes(n, vectors, workers);
  if (vectors) lb = std::max(lb, doubles(n * n));  // final column permutation
  b += lb;
  return b;
}

// ---------------------------------------------------------------------------------------
// Leaves.

// Solves the leaf (lo, n, sqre): in vectors mode into U (n x n) and V (m x m) views of the
// node's blocks; values only into the two rows r (2 x m) of V's first and last rows.
bool solve_leaf(const node& nd, const double* d, const double* e, double* dw, double* ew, double* sv,
                matrix_view u, matrix_view v, matrix_view r, bool vectors, int max_passes) {
  const ptrdiff_t n = nd.n, m = n + nd.sqre, lo = nd.lo;
  for (ptrdiff_t i = 0; i < n; ++i) dw[i] = d[lo + i];
  for (ptrdiff_t i = 0; i + 1 < m; ++i) ew[i] = e[lo + i];
  matrix_view vv;
  if (vectors) {
    for (ptrdiff_t i = 0; i < n; ++i)
      for (ptrdiff_t j = 0; j < n; ++j) u(i, j) = i == j ? 1.0 : 0.0;
    for (ptrdiff_t i = 0; i < m; ++i)
      for (ptrdiff_t j = 0; j < m; ++j) v(i, j) = i == j ? 1.0 : 0.0;
    vv = v;
  } else {
    for (ptrdiff_t j = 0; j < m; ++j) {
      r(0, j) = j == 0 ? 1.0 : 0.0;
      r(1, j) = j == m - 1 ? 1.0 : 0.0;
    }
    vv = r;
  }
  if (nd.sqre == 1) {
    // Rotate column n into columns n-1, ..., 0 (from the right) until it is zero.
    double f = ew[n - 1];
    for (ptrdiff_t j = n - 1; j >= 0; --j) {
      double c, s, rr;
      make_rotation(dw[j], f, c, s, rr);
      dw[j] = rr;
      rotate_columns(vv, j, n, c, s);
      if (j > 0) {
        f = -s * ew[j - 1];
        ew[j - 1] = c * ew[j - 1];
      }
    }
  }
  matrix_view vsq(&vv(0, 0), {vv.rows(), n}, {vv.stride(0), vv.stride(1)});
  const bool ok = detail::bidiagonal_qr(n, dw, ew, vectors ? u : matrix_view{}, vsq, max_passes);
  for (ptrdiff_t i = 0; i < n; ++i) sv[lo + i] = dw[i];
  return ok;
}

// ---------------------------------------------------------------------------------------
// Merges.

constexpr ptrdiff_t max_chunks = 1024;

ptrdiff_t chunk_size(ptrdiff_t K) {
  ptrdiff_t c = 8;
  while ((K + c - 1) / c > max_chunks) c *= 2;
  return c;
}


matrix_view block(matrix_view x, ptrdiff_t r0, ptrdiff_t c0, ptrdiff_t rows, ptrdiff_t cols) {
  return matrix_view(&x(r0, c0), {rows, cols}, {x.stride(0), x.stride(1)});
}

// f(a, b, worker) over [0, count) in chunks of grain, as tasks of exec (serially when the
// work is small). For copies and independent columns: the bits do not depend on the split.
template <class F>
void parallel_for(const kernels::executor& exec, ptrdiff_t count, ptrdiff_t grain, const F& f) {
  struct ctx_t {
    const F* f;
    ptrdiff_t count, grain;
  } ctx{&f, count, grain};
  const ptrdiff_t tasks = (count + grain - 1) / grain;
  exec.run(
      tasks,
      [](void* p, ptrdiff_t t, int worker) {
        const auto& c = *static_cast<const ctx_t*>(p);
        const ptrdiff_t a = t * c.grain;
        (*c.f)(a, std::min(c.count, a + c.grain), worker);
      },
      &ctx);
}

// C = A B by kernels::gemm, in the orientation whose output rows are contiguous (gemm's
// register tiles store straight into such a C): C^T = B^T A^T has the same chains, since
// fma(a, b, s) = fma(b, a, s).
void product(const_matrix_view a, const_matrix_view b, matrix_view c, void* ws, size_t bytes,
             const kernels::run_options& run) {
  if (c.stride(1) != 1 && c.stride(0) == 1)
    kernels::gemm(kernels::update::assign, kernels::transposed(b), kernels::transposed(a), kernels::transposed(c), ws,
                  bytes, run);
  else
    kernels::gemm(kernels::update::assign, a, b, c, ws, bytes, run);
}

struct sort_key {
  const double* v;
  bool operator()(ptrdiff_t a, ptrdiff_t b) const { return v[a] < v[b] || (v[a] == v[b] && a < b); }
};

// Merges node nd whose children are solved. Vectors: u (n x n), v (m x m) are the node's
// blocks. Values only: fl is the 2-row buffer (row stride ld) of first/last rows.
bool merge_node(const node& nd, const double* d, const double* e, double* sv, matrix_view u,
                matrix_view v, double* fl, ptrdiff_t ld, bool vectors, arena ws,
                const kernels::run_options& run, bool* placed = nullptr) {
  const ptrdiff_t n = nd.n, sqre = nd.sqre, m = n + sqre, lo = nd.lo;
  const ptrdiff_t k = n / 2;
  const double alpha = d[lo + k];
  const double beta = e[lo + k];  // k + 1 < m for every internal node

  ptrdiff_t* col = ws.i(n);
  ptrdiff_t* idx = ws.i(n);
  ptrdiff_t* kt = ws.i(n);
  ptrdiff_t* dft = ws.i(n);
  ptrdiff_t* typ = ws.i(n);
  ptrdiff_t* posv = ws.i(n);
  ptrdiff_t* posu = ws.i(n);
  const int workers = run.exec.workers < 1 ? 1 : run.exec.workers;
  double* scratch = ws.d(2 * n * workers);
  double* dv = ws.d(n);
  double* dvs = ws.d(n);
  double* z = ws.d(n);
  double* dsig = ws.d(n);
  double* zs = ws.d(n);
  double* sig = ws.d(n);
  double* zh = ws.d(n);
  double* dm = ws.d(m * m);
  double* vm = nullptr;
  double *um = nullptr, *gv = nullptr, *r = nullptr, *gr = nullptr;
  if (vectors) {
    vm = ws.d(n * n);
    um = ws.d(n * n);
    gv = dm;  // free once the vectors of the merged problem are formed
  } else {
    r = ws.d(2 * m);
    gr = ws.d(2 * m);
  }
  void* gemm_ws = ws.p;
  const size_t gemm_bytes = ws.left;

  // The matrix whose columns the deflation rotates: V (vectors) or its two rows.
  matrix_view rv = vectors ? v : row_major(r, 2, m);
  if (!vectors) {
    for (ptrdiff_t j = 0; j < m; ++j) {
      r[j] = j <= k ? fl[lo + j] : 0.0;
      r[m + j] = j <= k ? 0.0 : fl[ld + lo + j];
    }
  }
  // Row k of the node's V (left child's last row) and row k + 1 (right child's first).
  auto vrow_k = [&](ptrdiff_t j) { return vectors ? v(k, j) : fl[ld + lo + j]; };
  auto vrow_k1 = [&](ptrdiff_t j) { return vectors ? v(k + 1, j) : fl[lo + j]; };

  // Columns in the order of the merged problem: 0 the null column, then the values.
  col[0] = k;
  dv[0] = 0;
  for (ptrdiff_t i = 0; i < k; ++i) {
    col[1 + i] = i;
    dv[1 + i] = sv[lo + i];
  }
  for (ptrdiff_t j = k + 1; j < n; ++j) {
    col[j] = j;
    dv[j] = sv[lo + j];
  }
  // Which rows of the node's vectors a column may be nonzero in: 1 the upper block (V rows
  // 0..k, U rows 0..k-1), 2 the lower block (rows k+1..), 3 both.
  typ[0] = sqre == 1 ? 3 : 1;
  for (ptrdiff_t t = 1; t < n; ++t) typ[t] = t <= k ? 1 : 2;
  double orgnrm = std::max(std::abs(alpha), std::abs(beta));
  for (ptrdiff_t t = 1; t < n; ++t) orgnrm = std::max(orgnrm, dv[t]);
  int ex = 0;
  std::frexp(orgnrm, &ex);
  ex = std::clamp(ex, -1020, 1020);
  const double scale = std::ldexp(1.0, -ex), unscale = std::ldexp(1.0, ex);
  const double as = alpha * scale, bs = beta * scale;
  for (ptrdiff_t t = 0; t < n; ++t) dvs[t] = dv[t] * scale;
  for (ptrdiff_t t = 1; t < n; ++t) z[t] = (t <= k ? as * vrow_k(col[t]) : bs * vrow_k1(col[t]));
  {
    const double za = as * vrow_k(k);
    if (sqre == 1) {
      const double zb = bs * vrow_k1(m - 1);
      double c, s, rr;
      make_rotation(za, zb, c, s, rr);
      rotate_columns(rv, k, m - 1, c, s);
      z[0] = rr;
    } else {
      z[0] = za;
    }
  }
  if (vectors) u(k, k) = 1;

  // Sort the values ascending (ties by position) and deflate.
  for (ptrdiff_t t = 1; t < n; ++t) idx[t] = t;
  std::sort(idx + 1, idx + n, sort_key{dv});
  double dmax = 0;
  for (ptrdiff_t t = 1; t < n; ++t) dmax = std::max(dmax, dvs[t]);
  const double tol = 8 * eps * std::max(dmax, std::max(std::abs(as), std::abs(bs)));
  ptrdiff_t K = 1, nd_count = 0;
  kt[0] = 0;
  if (orgnrm == 0) {
    for (ptrdiff_t q = 1; q < n; ++q) dft[nd_count++] = idx[q];
  } else {
    if (std::abs(z[0]) <= tol) z[0] = tol;
    for (ptrdiff_t q = 1; q < n; ++q) {
      const ptrdiff_t t = idx[q];
      if (std::abs(z[t]) <= tol) {
        dft[nd_count++] = t;
        continue;
      }
      if (K > 1) {
        const ptrdiff_t pz = kt[K - 1];
        if (std::abs(dvs[t] - dvs[pz]) <= tol) {
          double c, s, rr;
          make_rotation(z[t], z[pz], c, s, rr);
          if (vectors) rotate_columns(u, col[pz], col[t], c, -s);
          rotate_columns(rv, col[pz], col[t], c, -s);
          z[t] = rr;
          z[pz] = 0;
          typ[t] |= typ[pz];
          kt[K - 1] = t;
          dft[nd_count++] = pz;
          continue;
        }
      }
      kt[K++] = t;
    }
  }
  // Rows of VM (and UM) in groups: upper-only columns, both, lower-only (each in the order
  // of the merged problem); UM's row of the merged problem's first column (e_k) last.
  ptrdiff_t nv1 = 0, nv3 = 0, nu1 = 0, nu3 = 0;
  for (ptrdiff_t j = 0; j < K; ++j) {
    const ptrdiff_t ty = typ[kt[j]];
    nv1 += ty == 1;
    nv3 += ty == 3;
    if (j > 0) {
      nu1 += ty == 1;
      nu3 += ty == 3;
    }
  }
  {
    ptrdiff_t a1 = 0, a3 = nv1, a2 = nv1 + nv3, b1 = 0, b3 = nu1, b2 = nu1 + nu3;
    for (ptrdiff_t j = 0; j < K; ++j) {
      const ptrdiff_t ty = typ[kt[j]];
      posv[j] = ty == 1 ? a1++ : (ty == 3 ? a3++ : a2++);
      if (j > 0) posu[j] = ty == 1 ? b1++ : (ty == 3 ? b3++ : b2++);
    }
    posu[0] = K - 1;
  }
  bool ok = true;
  merge_ctx ctx;
  if (orgnrm == 0) {
    // Every value is zero: the merged problem is zero; its vectors are the identity.
    sig[0] = 0;
    dm[0] = 1;
    if (vectors) {
      vm[0] = 1;
      um[0] = 1;
    }
  } else {
    for (ptrdiff_t j = 0; j < K; ++j) {
      dsig[j] = dvs[kt[j]];
      zs[j] = z[kt[j]];
    }
    if (K > 1 && dsig[1] <= tol / 2) dsig[1] = tol / 2;
    ctx.K = K;
    ctx.dsig = dsig;
    ctx.zs = zs;
    ctx.sig = sig;
    ctx.dm = dm;
    ctx.um = um;
    ctx.vm = vm;
    ctx.zh = zh;
    ctx.vectors = vectors;
    ctx.chunk = chunk_size(K);
    ctx.posv = posv;
    ctx.posu = posu;
    ctx.scratch = scratch;
    const ptrdiff_t chunks = (K + ctx.chunk - 1) / ctx.chunk;
    const detail::secular_tasks tasks = detail::secular_tasks_for(run.path);
    run.exec.run(chunks, tasks.roots, &ctx);
    for (ptrdiff_t t = 0; t < chunks; ++t) ok = ok && ctx.ok[t];
    run.exec.run(chunks, tasks.zhat, &ctx);
    run.exec.run(chunks, tasks.vectors, &ctx);
  }

  // The node's values: roots descending, then the deflated ones.
  for (ptrdiff_t i = 0; i < K; ++i) sv[lo + K - 1 - i] = sig[i] * unscale;
  for (ptrdiff_t q = 0; q < nd_count; ++q) sv[lo + K + q] = dv[dft[q]];
  // At the top (placed given) the columns may go straight to their sorted places: pos[q]
  // is the final column of output q (the order bidiagonal_svd sorts the values into), and
  // the roots fall into runs of consecutive final columns, one set of products per run.
  // Runs of few columns cost more in calls than the permutation afterwards saves: at most
  // max_runs of them.
  constexpr ptrdiff_t max_runs = 24;
  ptrdiff_t* pos = typ;  // free now
  ptrdiff_t runs = 0;
  if (placed != nullptr) {
    *placed = false;
    if (vectors) {
      for (ptrdiff_t q = 0; q < n; ++q) idx[q] = q;
      std::sort(idx, idx + n, [&](ptrdiff_t a, ptrdiff_t b) {
        return sv[lo + a] > sv[lo + b] || (sv[lo + a] == sv[lo + b] && a < b);
      });
      for (ptrdiff_t f = 0; f < n; ++f) pos[idx[f]] = f;
      runs = K > 0 ? 1 : 0;
      for (ptrdiff_t q = 1; q < K; ++q) runs += pos[q] != pos[q - 1] + 1;
      if (runs <= max_runs) *placed = true;
    }
  }
  const bool to_place = placed != nullptr && *placed;

  // Gather the columns: kept ones (at their VM / UM rows), deflated ones, the null column.
  // Products by blocks of rows: the upper rows over the upper-only and both groups, the
  // lower rows over the both and lower-only groups (the other columns are zero there).
  // Roots descending into columns 0..K-1: column K-1-i gets root i.
  if (vectors) {
    // V first, then U, each gathered into the same block (dm's, free now: G_V is m x m,
    // G_U n x n). The products of either factor read only its own gathered copy.
    const matrix_view gU = column_major(gv, n, n), gV = column_major(gv, m, m);
    const ptrdiff_t grain = n >= 256 ? 64 : n;
    const ptrdiff_t vu = k + 1, vl = m - k - 1;  // V's upper and lower rows
    const ptrdiff_t uu = k, ul = n - k - 1;      // U's (row k apart)
    // VM and UM are stored row-major with output column c holding root K-1-c.
    auto rev = [&](const double* x, ptrdiff_t r0, ptrdiff_t rows) {
      return const_matrix_view(x + r0 * K, {rows, K}, {K, 1});
    };
    // Output columns [c0, c1) of the node into columns f0.. of v (of_v) or u.
    auto products = [&](bool of_v, ptrdiff_t c0, ptrdiff_t c1, ptrdiff_t f0) {
      const ptrdiff_t w = c1 - c0;
      auto bsub = [&](const double* x, ptrdiff_t r0, ptrdiff_t rows) {
        return const_matrix_view(rev(x, r0, rows).data_handle() + c0, {rows, w}, {K, 1});
      };
      if (of_v) {
        product(const_matrix_view(gv, {vu, nv1 + nv3}, {1, m}), bsub(vm, 0, nv1 + nv3), block(v, 0, f0, vu, w),
                gemm_ws, gemm_bytes, run);
        product(const_matrix_view(gv + vu + nv1 * m, {vl, K - nv1}, {1, m}), bsub(vm, nv1, K - nv1),
                block(v, vu, f0, vl, w), gemm_ws, gemm_bytes, run);
        return;
      }
      product(const_matrix_view(gv, {uu, nu1 + nu3}, {1, n}), bsub(um, 0, nu1 + nu3), block(u, 0, f0, uu, w),
              gemm_ws, gemm_bytes, run);
      product(const_matrix_view(gv + (k + 1) + nu1 * n, {ul, K - 1 - nu1}, {1, n}), bsub(um, nu1, K - 1 - nu1),
              block(u, k + 1, f0, ul, w), gemm_ws, gemm_bytes, run);
      for (ptrdiff_t c = c0; c < c1; ++c) u(k, f0 + c - c0) = um[(K - 1) * K + c];
    };
    auto all_products = [&](bool of_v) {
      if (to_place) {
        for (ptrdiff_t c0 = 0; c0 < K;) {
          ptrdiff_t c1 = c0 + 1;
          while (c1 < K && pos[c1] == pos[c1 - 1] + 1) ++c1;
          products(of_v, c0, c1, pos[c0]);
          c0 = c1;
        }
      } else {
        products(of_v, 0, K, 0);
      }
    };
    // Gather the columns: kept ones (at their VM / UM rows), deflated ones, the null column.
    // Products by blocks of rows: the upper rows over the upper-only and both groups, the
    // lower rows over the both and lower-only groups (the other columns are zero there).
    // Roots descending into columns 0..K-1: column K-1-i gets root i.
    parallel_for(run.exec, n, grain, [&](ptrdiff_t a, ptrdiff_t b, int) {
      for (ptrdiff_t j = a; j < b; ++j) {
        const ptrdiff_t cj = j < K ? col[kt[j]] : col[dft[j - K]];
        const ptrdiff_t to = j < K ? posv[j] : j;
        for (ptrdiff_t i = 0; i < m; ++i) gV(i, to) = v(i, cj);
      }
    });
    if (sqre == 1)
      for (ptrdiff_t i = 0; i < m; ++i) gV(i, m - 1) = v(i, m - 1);
    all_products(true);
    parallel_for(run.exec, n - K, grain, [&](ptrdiff_t a, ptrdiff_t b, int) {
      for (ptrdiff_t q = K + a; q < K + b; ++q) {
        const ptrdiff_t f = to_place ? pos[q] : q;
        for (ptrdiff_t i = 0; i < m; ++i) v(i, f) = gV(i, q);
      }
    });
    if (sqre == 1)
      for (ptrdiff_t i = 0; i < m; ++i) v(i, m - 1) = gV(i, m - 1);
    parallel_for(run.exec, n, grain, [&](ptrdiff_t a, ptrdiff_t b, int) {
      for (ptrdiff_t j = a; j < b; ++j) {
        if (j < K) {
          if (j > 0)
            for (ptrdiff_t i = 0; i < n; ++i) gU(i, posu[j]) = u(i, col[kt[j]]);
        } else {
          const ptrdiff_t cq = col[dft[j - K]];
          for (ptrdiff_t i = 0; i < n; ++i) gU(i, j) = u(i, cq);
        }
      }
    });
    all_products(false);
    parallel_for(run.exec, n - K, grain, [&](ptrdiff_t a, ptrdiff_t b, int) {
      for (ptrdiff_t q = K + a; q < K + b; ++q) {
        const ptrdiff_t f = to_place ? pos[q] : q;
        for (ptrdiff_t i = 0; i < n; ++i) u(i, f) = gU(i, q);
      }
    });
  } else {
    const matrix_view gR = row_major(gr, 2, m);
    for (ptrdiff_t j = 0; j < K; ++j) {
      gR(0, posv[j]) = r[col[kt[j]]];
      gR(1, posv[j]) = r[m + col[kt[j]]];
    }
    for (ptrdiff_t q = 0; q < nd_count; ++q) {
      gR(0, K + q) = r[col[dft[q]]];
      gR(1, K + q) = r[m + col[dft[q]]];
    }
    if (sqre == 1) {
      gR(0, m - 1) = r[m - 1];
      gR(1, m - 1) = r[m + m - 1];
    }
    auto rev = [&](ptrdiff_t r0, ptrdiff_t rows) {
      return const_matrix_view(dm + r0 + (K - 1) * K, {rows, K}, {1, -K});
    };
    product(const_matrix_view(gr, {1, nv1 + nv3}, {m, 1}), rev(0, nv1 + nv3), matrix_view(fl + lo, {1, K}, {ld, 1}),
            gemm_ws, gemm_bytes, run);
    product(const_matrix_view(gr + m + nv1, {1, K - nv1}, {m, 1}), rev(nv1, K - nv1),
            matrix_view(fl + ld + lo, {1, K}, {ld, 1}), gemm_ws, gemm_bytes, run);
    for (ptrdiff_t q = K; q < m; ++q) {
      fl[lo + q] = gR(0, q);
      fl[ld + lo + q] = gR(1, q);
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------------------

struct run_ctx {
  const node* nodes = nullptr;
  const ptrdiff_t* list = nullptr;  // node indices of this batch
  const double* d = nullptr;
  const double* e = nullptr;
  double* dw = nullptr;
  double* ew = nullptr;
  double* sv = nullptr;
  matrix_view u, v;
  double* fl = nullptr;
  ptrdiff_t ld = 0;
  bool vectors = false;
  int max_passes = 0;
  unsigned char* region = nullptr;
  size_t region_bytes = 0;
  kernels::isa path = kernels::isa::automatic;
  std::atomic<bool>* okp = nullptr;
};


void leaf_task(void* p, ptrdiff_t t, int) {
  auto& c = *static_cast<run_ctx*>(p);
  const node& nd = c.nodes[c.list[t]];
  const ptrdiff_t m = nd.n + nd.sqre;
  matrix_view ub, vb, rb;
  if (c.vectors) {
    ub = block(c.u, nd.lo, nd.lo, nd.n, nd.n);
    vb = block(c.v, nd.lo, nd.lo, m, m);
  } else {
    rb = matrix_view(c.fl + nd.lo, {2, m}, {c.ld, 1});
  }
  if (!solve_leaf(nd, c.d, c.e, c.dw + nd.lo, c.ew + nd.lo, c.sv, ub, vb, rb, c.vectors, c.max_passes))
    c.okp->store(false, std::memory_order_relaxed);
}

void merge_task(void* p, ptrdiff_t t, int) {
  auto& c = *static_cast<run_ctx*>(p);
  const node& nd = c.nodes[c.list[t]];
  const ptrdiff_t m = nd.n + nd.sqre;
  matrix_view ub, vb;
  if (c.vectors) {
    ub = block(c.u, nd.lo, nd.lo, nd.n, nd.n);
    vb = block(c.v, nd.lo, nd.lo, m, m);
  }
  arena a{c.region + static_cast<size_t>(t) * c.region_bytes, c.region_bytes};
  kernels::run_options serial;
  serial.path = c.path;
  if (!merge_node(nd, c.d, c.e, c.sv, ub, vb, c.fl, c.ld, c.vectors, a, serial))
    c.okp->store(false, std::memory_order_relaxed);
}

bool check_output_view(const matrix_view& x, ptrdiff_t n) {
  return x.rows() == n && x.cols() == n && x.data_handle() != nullptr;
}

}  // namespace

std::size_t bidiagonal_svd_workspace_size(std::ptrdiff_t n, bool vectors, int workers) noexcept {
  return total_bytes(n, vectors, workers < 1 ? 1 : workers);
}

bool bidiagonal_svd(std::ptrdiff_t n, const double* d, const double* e, double* s, matrix_view u,
                    matrix_view v, int max_passes, void* workspace, std::size_t workspace_bytes,
                    const kernels::run_options& run, bool (*merged)(void*, double), void* context) {
  if (n < 0) throw std::invalid_argument("bidiagonal_svd: negative order");
  const bool vectors = !(u.empty() && v.empty());
  if (vectors && (!check_output_view(u, n) || !check_output_view(v, n)))
    throw std::invalid_argument("bidiagonal_svd: u and v must both be n x n, or both empty");
  if (n == 0) return true;
  const int workers = run.exec.workers < 1 ? 1 : run.exec.workers;
  const size_t need = total_bytes(n, vectors, workers);
  if (workspace == nullptr || workspace_bytes < need)
    throw std::invalid_argument("bidiagonal_svd: workspace too small");
  arena ws = make_arena(workspace, workspace_bytes);

  const ptrdiff_t count = count_nodes(n);
  node* nodes = static_cast<node*>(ws.take(round_up(static_cast<size_t>(count) * sizeof(node))));
  ptrdiff_t built = 0;
  build_tree(0, n, 0, 0, nodes, built);
  double* dw = ws.d(n + 1);
  double* ew = ws.d(n + 1);
  double* sv = ws.d(n + 1);
  ptrdiff_t* perm = ws.i(n);
  double* fl = nullptr;
  const ptrdiff_t ld = n + 1;
  if (!vectors) fl = ws.d(2 * (n + 1));
  unsigned char* region = ws.p;
  const size_t region_total = ws.left;

  if (vectors) {
    parallel_for(run.exec, n, n >= 256 ? 128 : n, [&](ptrdiff_t a, ptrdiff_t b, int) {
      for (ptrdiff_t j = a; j < b; ++j)
        for (ptrdiff_t i = 0; i < n; ++i) {
          u(i, j) = 0;
          v(i, j) = 0;
        }
    });
  }
  std::atomic<bool> ok{true};
  bool placed = false;  // the top merge put the vectors in their sorted places
  run_ctx c;
  c.nodes = nodes;
  c.d = d;
  c.e = e;
  c.dw = dw;
  c.ew = ew;
  c.sv = sv;
  c.u = u;
  c.v = v;
  c.fl = fl;
  c.ld = ld;
  c.vectors = vectors;
  c.max_passes = max_passes;
  c.path = run.path;
  c.okp = &ok;

  // The fraction reported: each node's rows cubed, of the whole tree's.
  const auto weight = [](const node& nd) {
    const double r = static_cast<double>(nd.n);
    return r * r * r;
  };
  double all = 0.0, done = 0.0;
  for (ptrdiff_t t = 0; t < count; ++t) all += weight(nodes[t]);
  const auto report = [&](double w) {
    done += w;
    return merged == nullptr || merged(context, std::min(1.0, done / all));
  };
  // The leaves, all at once. perm is the batch list.
  {
    double w = 0.0;
    ptrdiff_t nl = 0;
    for (ptrdiff_t t = 0; t < count; ++t)
      if (nodes[t].n <= leaf) perm[nl++] = t;
    c.list = perm;
    run.exec.run(nl, leaf_task, &c);
    for (ptrdiff_t q = 0; q < nl; ++q) w += weight(nodes[perm[q]]);
    if (!report(w)) return false;
  }
  // The internal nodes, deepest level first.
  levels lv;
  scan_levels(n, 0, lv);
  for (ptrdiff_t depth = lv.depth - 1; depth >= 0; --depth) {
    ptrdiff_t nl = 0;
    for (ptrdiff_t t = 0; t < count; ++t)
      if (nodes[t].depth == depth && nodes[t].n > leaf) perm[nl++] = t;
    if (nl == 0) continue;
    c.list = perm;
    if (level_in_parallel(lv.count[depth], lv.nmax[depth], workers)) {
      c.region = region;
      c.region_bytes = merge_bytes(lv.nmax[depth], vectors, 1);
      run.exec.run(nl, merge_task, &c);
      double w = 0.0;
      for (ptrdiff_t q = 0; q < nl; ++q) w += weight(nodes[perm[q]]);
      if (!report(w)) return false;
    } else {
      for (ptrdiff_t q = 0; q < nl; ++q) {
        const node& nd = nodes[perm[q]];
        const ptrdiff_t m = nd.n + nd.sqre;
        matrix_view ub, vb;
        if (vectors) {
          ub = block(u, nd.lo, nd.lo, nd.n, nd.n);
          vb = block(v, nd.lo, nd.lo, m, m);
        }
        if (!merge_node(nd, d, e, sv, ub, vb, fl, ld, vectors, arena{region, region_total}, run,
                        depth == 0 ? &placed : nullptr))
          ok.store(false);
        if (!report(weight(nd))) return false;
      }
    }
  }

  // Sort decreasing (ties by position) and permute the vectors' columns alike.
  for (ptrdiff_t i = 0; i < n; ++i) perm[i] = i;
  std::sort(perm, perm + n, [sv](ptrdiff_t a, ptrdiff_t b) { return sv[a] > sv[b] || (sv[a] == sv[b] && a < b); });
  for (ptrdiff_t i = 0; i < n; ++i) s[i] = sv[perm[i]];
  if (vectors && n > leaf && !placed) {
    double* g = reinterpret_cast<double*>(region);
    for (matrix_view x : {u, v}) {
      for (ptrdiff_t j = 0; j < n; ++j)
        for (ptrdiff_t i = 0; i < n; ++i) g[j * n + i] = x(i, perm[j]);
      for (ptrdiff_t j = 0; j < n; ++j)
        for (ptrdiff_t i = 0; i < n; ++i) x(i, j) = g[j * n + i];
    }
  }
  return ok.load();
}

std::size_t bidiagonal_qr_workspace_size(std::ptrdiff_t n, bool) noexcept {
  return n <= 0 ? 0 : 2 * static_cast<size_t>(n) * sizeof(double) + sizeof(double);
}

bool bidiagonal_qr_svd(std::ptrdiff_t n, const double* d, const double* e, double* s, matrix_view u,
                       matrix_view v, int max_passes, void* workspace, std::size_t workspace_bytes) {
  if (n < 0) throw std::invalid_argument("bidiagonal_qr_svd: negative order");
  const bool vectors = !(u.empty() && v.empty());
  if (vectors && (!check_output_view(u, n) || !check_output_view(v, n)))
    throw std::invalid_argument("bidiagonal_qr_svd: u and v must both be n x n, or both empty");
  if (n == 0) return true;
  if (workspace == nullptr || workspace_bytes < bidiagonal_qr_workspace_size(n, vectors))
    throw std::invalid_argument("bidiagonal_qr_svd: workspace too small");
  auto* base = static_cast<unsigned char*>(workspace);
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  double* ew = reinterpret_cast<double*>(base + (sizeof(double) - addr % sizeof(double)) % sizeof(double));
  for (ptrdiff_t i = 0; i < n; ++i) s[i] = d[i];
  for (ptrdiff_t i = 0; i + 1 < n; ++i) ew[i] = e[i];
  if (vectors)
    for (ptrdiff_t i = 0; i < n; ++i)
      for (ptrdiff_t j = 0; j < n; ++j) {
        u(i, j) = i == j ? 1.0 : 0.0;
        v(i, j) = i == j ? 1.0 : 0.0;
      }
  return detail::bidiagonal_qr(n, s, ew, vectors ? u : matrix_view{}, vectors ? v : matrix_view{}, max_passes);
}

}  // namespace svdkit::blocked
