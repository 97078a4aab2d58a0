// Divide and conquer SVD of an upper bidiagonal matrix (see bidiagonal_svd.hpp), after the
// method of Gu and Eisenstat as LAPACK's dbdsdc/dlasd* arranges it; written from the method.
//
// A node is an n x m upper bidiagonal (m = n + sqre, sqre 0 or 1: the top is square, left
// children have one more column than rows) on rows lo..lo+n-1, columns lo..lo+m-1 of B.
// After a node is solved its values sit in sv[lo..lo+n) in a fixed order (not sorted; the
// top is sorted at the end), its left vectors in columns lo..lo+n-1 of U, its right vectors
// in columns lo..lo+m-1 of V, the null vector (sqre = 1) last. Values only: rows first and
// last of the node's V are kept in fl (row 0) and fl + (N + 1) (row 1) at columns lo..lo+m-1.
#include "bidiagonal_svd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "bidiagonal_detail.hpp"

namespace svdkit::blocked {
namespace {

using detail::make_rotation;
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
  size_t b = 4 * indices(n) + 7 * doubles(n) + doubles(n * n);  // lists, arrays, VM
  if (vectors) {
    b += doubles(n * n) + doubles(n * n) + doubles(m * m);  // UM, G_U, G_V
    b += round_up(std::max(kernels::gemm_workspace_size(n, n, n, workers),
                           kernels::gemm_workspace_size(m, n, n, workers)));
  } else {
    b += 2 * doubles(2 * m);  // R, G_R
    b += round_up(kernels::gemm_workspace_size(2, n, n, workers));
  }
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
  b += doubles(n);                          // final sort keys / spare
  b += indices(n);                          // final permutation
  if (!vectors) b += doubles(2 * (n + 1));  // fl rows
  size_t lb = levels_bytes(n, vectors, workers);
  if (vectors) lb = std::max(lb, doubles(n * n));  // final column permutation
  b += lb;
  return b;
}

// Euclidean norm, summed in index order, scaled by a power of two out of extreme ranges.
double norm2(const double* x, ptrdiff_t count) {
  double mx = 0;
  for (ptrdiff_t j = 0; j < count; ++j) mx = std::max(mx, std::abs(x[j]));
  if (mx == 0) return 0;
  double scale = 1, unscale = 1;
  if (mx > 0x1p400) {
    scale = 0x1p-500;
    unscale = 0x1p500;
  } else if (mx < 0x1p-400) {
    scale = 0x1p500;
    unscale = 0x1p-500;
  }
  double s = 0;
  for (ptrdiff_t j = 0; j < count; ++j) {
    const double y = x[j] * scale;
    s = s + y * y;
  }
  return std::sqrt(s) * unscale;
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
// The secular equation 1 + sum_j z_j^2 / (d_j^2 - sigma^2) = 0, d ascending, d_0 = 0, the
// root i in (d_i, d_{i+1}) (the last in (d_{K-1}, sqrt(d_{K-1}^2 + |z|^2))). Writes sigma
// and diff[j] = d_j - sigma. False when the iteration does not settle.
bool secular_root(ptrdiff_t i, ptrdiff_t K, const double* dsig, const double* z, double& sigma,
                  double* diff) {
  const bool last = i == K - 1;
  ptrdiff_t b = i;
  double lo, hi, mu;
  auto delta = [&](ptrdiff_t j, ptrdiff_t origin) {
    return (dsig[j] - dsig[origin]) * (dsig[j] + dsig[origin]);
  };
  if (!last) {
    const double mid = delta(i + 1, i) / 2;
    double fm = 1;
    {
      double psi = 0, phi = 0;
      for (ptrdiff_t j = 0; j <= i; ++j) psi = psi + z[j] * z[j] / (delta(j, i) - mid);
      for (ptrdiff_t j = K - 1; j > i; --j) phi = phi + z[j] * z[j] / (delta(j, i) - mid);
      fm = 1 + psi + phi;
    }
    if (fm >= 0) {
      b = i;
      lo = 0;
      hi = mid;
      mu = mid;
      if (fm == 0) lo = mid;
    } else {
      b = i + 1;
      lo = -mid;
      hi = 0;
      mu = -mid;
    }
  } else {
    double zz = 0;
    for (ptrdiff_t j = 0; j < K; ++j) zz = zz + z[j] * z[j];
    b = i;
    lo = 0;
    hi = zz;
    mu = zz;
  }
  // diff holds delta_j (origin b) during the iteration.
  for (ptrdiff_t j = 0; j < K; ++j) diff[j] = delta(j, b);
  const double dl = diff[i];                       // left pole (0 when b == i)
  const double dr = last ? 0.0 : diff[i + 1];      // right pole
  bool ok = false;
  double width_check = hi - lo;
  for (int it = 0; it < 200; ++it) {
    if (lo == hi) {
      mu = lo;
      ok = true;
      break;
    }
    double psi = 0, dpsi = 0, phi = 0, dphi = 0;
    for (ptrdiff_t j = 0; j <= i; ++j) {
      const double t = diff[j] - mu;
      const double w = z[j] / t;
      psi = psi + z[j] * w;
      dpsi = dpsi + w * w;
    }
    for (ptrdiff_t j = K - 1; j > i; --j) {
      const double t = diff[j] - mu;
      const double w = z[j] / t;
      phi = phi + z[j] * w;
      dphi = dphi + w * w;
    }
    const double f = 1 + psi + phi;
    const double err = 8 * (phi - psi + 1) + std::abs(mu) * (dpsi + dphi);
    if (std::abs(f) <= eps * err) {
      ok = true;
      break;
    }
    if (f < 0)
      lo = std::max(lo, mu);
    else
      hi = std::min(hi, mu);
    if (!(hi - lo > 2 * eps * std::max(std::abs(lo), std::abs(hi)))) {
      ok = true;
      break;
    }
    // Two-pole rational model of psi and phi, matched in value and slope at mu.
    const double d1 = dl - mu, d2 = dr - mu;
    double next;
    bool have = false;
    if (last) {
      const double q = dpsi * d1 * d1;
      const double c = 1 + (psi - dpsi * d1);
      if (c > 0) {
        next = mu + (d1 + q / c);
        have = true;
      }
    } else {
      const double q = dpsi * d1 * d1, s = dphi * d2 * d2;
      const double c = 1 + (psi - dpsi * d1) + (phi - dphi * d2);
      const double bb = c * (d1 + d2) + q + s;
      const double cc = d1 * d2 * f;
      double eta = 0;
      if (c == 0) {
        if (bb != 0) {
          eta = cc / bb;
          have = true;
        }
      } else {
        const double disc = bb * bb - 4 * c * cc;
        if (disc >= 0) {
          const double sq = std::sqrt(disc);
          const double big = bb >= 0 ? bb + sq : bb - sq;
          if (big != 0) {
            const double e1 = 2 * cc / big, e2 = big / (2 * c);
            if (e1 > d1 && e1 < d2) {
              eta = e1;
              have = true;
            } else if (e2 > d1 && e2 < d2) {
              eta = e2;
              have = true;
            }
          }
        }
      }
      next = mu + eta;
    }
    if (!have || !(next > lo && next < hi)) next = lo + (hi - lo) / 2;
    if (it % 4 == 3) {
      if (hi - lo > width_check / 2) next = lo + (hi - lo) / 2;
      width_check = hi - lo;
    }
    if (next == mu) {
      ok = true;
      break;
    }
    mu = next;
  }
  const double db = dsig[b];
  sigma = std::sqrt(db * db + mu);
  for (ptrdiff_t j = 0; j < K; ++j) diff[j] = (diff[j] - mu) / (dsig[j] + sigma);
  return ok;
}

// ---------------------------------------------------------------------------------------
// Merges.

struct merge_ctx {
  // problem
  ptrdiff_t K = 0;
  const double* dsig = nullptr;
  const double* zs = nullptr;
  double* sig = nullptr;
  double* dm = nullptr;   // K x K, column i: d_j - sigma_i, then v_i
  double* um = nullptr;   // K x K, column i: u_i (vectors only)
  double* zh = nullptr;
  bool vectors = false;
  bool ok[1024] = {};
  ptrdiff_t chunk = 16;
};

constexpr ptrdiff_t max_chunks = 1024;

ptrdiff_t chunk_size(ptrdiff_t K) {
  ptrdiff_t c = 8;
  while ((K + c - 1) / c > max_chunks) c *= 2;
  return c;
}

void roots_task(void* p, ptrdiff_t t, int) {
  auto& c = *static_cast<merge_ctx*>(p);
  bool ok = true;
  const ptrdiff_t i0 = t * c.chunk, i1 = std::min(c.K, i0 + c.chunk);
  for (ptrdiff_t i = i0; i < i1; ++i) ok = secular_root(i, c.K, c.dsig, c.zs, c.sig[i], c.dm + i * c.K) && ok;
  c.ok[t] = ok;
}

void zhat_task(void* p, ptrdiff_t t, int) {
  auto& c = *static_cast<merge_ctx*>(p);
  const ptrdiff_t K = c.K;
  const double* ds = c.dsig;
  const ptrdiff_t j0 = t * c.chunk, j1 = std::min(K, j0 + c.chunk);
  for (ptrdiff_t j = j0; j < j1; ++j) {
    const double dj = ds[j];
    double prod = c.dm[(K - 1) * K + j] * (dj + c.sig[K - 1]);
    for (ptrdiff_t i = 0; i < j; ++i)
      prod = prod * (c.dm[i * K + j] * (dj + c.sig[i]) / ((ds[i] - dj) * (ds[i] + dj)));
    for (ptrdiff_t i = j; i < K - 1; ++i)
      prod = prod * (c.dm[i * K + j] * (dj + c.sig[i]) / ((ds[i + 1] - dj) * (ds[i + 1] + dj)));
    const double a = std::sqrt(std::abs(prod));
    c.zh[j] = std::signbit(c.zs[j]) ? -a : a;
  }
}

void vectors_task(void* p, ptrdiff_t t, int) {
  auto& c = *static_cast<merge_ctx*>(p);
  const ptrdiff_t K = c.K;
  const ptrdiff_t i0 = t * c.chunk, i1 = std::min(K, i0 + c.chunk);
  for (ptrdiff_t i = i0; i < i1; ++i) {
    double* v = c.dm + i * K;
    const double si = c.sig[i];
    for (ptrdiff_t j = 0; j < K; ++j) v[j] = c.zh[j] / v[j] / (c.dsig[j] + si);
    if (c.vectors) {
      double* u = c.um + i * K;
      u[0] = -1;
      for (ptrdiff_t j = 1; j < K; ++j) u[j] = c.dsig[j] * v[j];
      const double nu = norm2(u, K);
      for (ptrdiff_t j = 0; j < K; ++j) u[j] = u[j] / nu;
    }
    const double nv = norm2(v, K);
    for (ptrdiff_t j = 0; j < K; ++j) v[j] = v[j] / nv;
  }
}

struct sort_key {
  const double* v;
  bool operator()(ptrdiff_t a, ptrdiff_t b) const { return v[a] < v[b] || (v[a] == v[b] && a < b); }
};

// Merges node nd whose children are solved. Vectors: u (n x n), v (m x m) are the node's
// blocks. Values only: fl is the 2-row buffer (row stride ld) of first/last rows.
bool merge_node(const node& nd, const double* d, const double* e, double* sv, matrix_view u,
                matrix_view v, double* fl, ptrdiff_t ld, bool vectors, arena ws,
                const kernels::run_options& run) {
  const ptrdiff_t n = nd.n, sqre = nd.sqre, m = n + sqre, lo = nd.lo;
  const ptrdiff_t k = n / 2;
  const double alpha = d[lo + k];
  const double beta = e[lo + k];  // k + 1 < m for every internal node

  ptrdiff_t* col = ws.i(n);
  ptrdiff_t* idx = ws.i(n);
  ptrdiff_t* kt = ws.i(n);
  ptrdiff_t* dft = ws.i(n);
  double* dv = ws.d(n);
  double* dvs = ws.d(n);
  double* z = ws.d(n);
  double* dsig = ws.d(n);
  double* zs = ws.d(n);
  double* sig = ws.d(n);
  double* zh = ws.d(n);
  double* dm = ws.d(n * n);
  double *um = nullptr, *gu = nullptr, *gv = nullptr, *r = nullptr, *gr = nullptr;
  if (vectors) {
    um = ws.d(n * n);
    gu = ws.d(n * n);
    gv = ws.d(m * m);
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
          kt[K - 1] = t;
          dft[nd_count++] = pz;
          continue;
        }
      }
      kt[K++] = t;
    }
  }
  bool ok = true;
  merge_ctx ctx;
  if (orgnrm == 0) {
    // Every value is zero: the merged problem is zero; its vectors are the identity.
    sig[0] = 0;
    dm[0] = 1;
    if (vectors) um[0] = 1;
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
    ctx.zh = zh;
    ctx.vectors = vectors;
    ctx.chunk = chunk_size(K);
    const ptrdiff_t chunks = (K + ctx.chunk - 1) / ctx.chunk;
    run.exec.run(chunks, roots_task, &ctx);
    for (ptrdiff_t t = 0; t < chunks; ++t) ok = ok && ctx.ok[t];
    run.exec.run(chunks, zhat_task, &ctx);
    run.exec.run(chunks, vectors_task, &ctx);
  }

  // Gather the columns: kept ones (merged-problem order), deflated ones, the null column.
  if (vectors) {
    const matrix_view gU = column_major(gu, n, n), gV = column_major(gv, m, m);
    for (ptrdiff_t j = 0; j < K; ++j)
      for (ptrdiff_t i = 0; i < n; ++i) gU(i, j) = u(i, col[kt[j]]);
    for (ptrdiff_t q = 0; q < nd_count; ++q)
      for (ptrdiff_t i = 0; i < n; ++i) gU(i, K + q) = u(i, col[dft[q]]);
    for (ptrdiff_t j = 0; j < K; ++j)
      for (ptrdiff_t i = 0; i < m; ++i) gV(i, j) = v(i, col[kt[j]]);
    for (ptrdiff_t q = 0; q < nd_count; ++q)
      for (ptrdiff_t i = 0; i < m; ++i) gV(i, K + q) = v(i, col[dft[q]]);
    if (sqre == 1)
      for (ptrdiff_t i = 0; i < m; ++i) gV(i, m - 1) = v(i, m - 1);
    // Roots descending into columns 0..K-1: column K-1-i gets root i.
    const matrix_view uo(&u(0, K - 1), {n, K}, {u.stride(0), -u.stride(1)});
    const matrix_view vo(&v(0, K - 1), {m, K}, {v.stride(0), -v.stride(1)});
    kernels::gemm(kernels::update::assign, const_matrix_view(gu, {n, K}, {1, n}),
                  const_matrix_view(um, {K, K}, {1, K}), uo, gemm_ws, gemm_bytes, run);
    kernels::gemm(kernels::update::assign, const_matrix_view(gv, {m, K}, {1, m}),
                  const_matrix_view(dm, {K, K}, {1, K}), vo, gemm_ws, gemm_bytes, run);
    for (ptrdiff_t q = K; q < n; ++q) {
      for (ptrdiff_t i = 0; i < n; ++i) u(i, q) = gU(i, q);
      for (ptrdiff_t i = 0; i < m; ++i) v(i, q) = gV(i, q);
    }
    if (sqre == 1)
      for (ptrdiff_t i = 0; i < m; ++i) v(i, m - 1) = gV(i, m - 1);
  } else {
    const matrix_view gR = row_major(gr, 2, m);
    for (ptrdiff_t j = 0; j < K; ++j) {
      gR(0, j) = r[col[kt[j]]];
      gR(1, j) = r[m + col[kt[j]]];
    }
    for (ptrdiff_t q = 0; q < nd_count; ++q) {
      gR(0, K + q) = r[col[dft[q]]];
      gR(1, K + q) = r[m + col[dft[q]]];
    }
    if (sqre == 1) {
      gR(0, m - 1) = r[m - 1];
      gR(1, m - 1) = r[m + m - 1];
    }
    const matrix_view fo(fl + lo + K - 1, {2, K}, {ld, -1});
    kernels::gemm(kernels::update::assign, const_matrix_view(gr, {2, K}, {m, 1}),
                  const_matrix_view(dm, {K, K}, {1, K}), fo, gemm_ws, gemm_bytes, run);
    for (ptrdiff_t q = K; q < m; ++q) {
      fl[lo + q] = gR(0, q);
      fl[ld + lo + q] = gR(1, q);
    }
  }
  for (ptrdiff_t i = 0; i < K; ++i) sv[lo + K - 1 - i] = sig[i] * unscale;
  for (ptrdiff_t q = 0; q < nd_count; ++q) sv[lo + K + q] = dv[dft[q]];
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

matrix_view block(matrix_view x, ptrdiff_t r0, ptrdiff_t c0, ptrdiff_t rows, ptrdiff_t cols) {
  return matrix_view(&x(r0, c0), {rows, cols}, {x.stride(0), x.stride(1)});
}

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
                    const kernels::run_options& run) {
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
  double* keys = ws.d(n);
  ptrdiff_t* perm = ws.i(n);
  double* fl = nullptr;
  const ptrdiff_t ld = n + 1;
  if (!vectors) fl = ws.d(2 * (n + 1));
  unsigned char* region = ws.p;
  const size_t region_total = ws.left;
  (void)keys;

  if (vectors) {
    for (ptrdiff_t i = 0; i < n; ++i)
      for (ptrdiff_t j = 0; j < n; ++j) {
        u(i, j) = 0;
        v(i, j) = 0;
      }
  }
  std::atomic<bool> ok{true};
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

  // The leaves, all at once. perm is the batch list.
  {
    ptrdiff_t nl = 0;
    for (ptrdiff_t t = 0; t < count; ++t)
      if (nodes[t].n <= leaf) perm[nl++] = t;
    c.list = perm;
    run.exec.run(nl, leaf_task, &c);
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
    } else {
      for (ptrdiff_t q = 0; q < nl; ++q) {
        const node& nd = nodes[perm[q]];
        const ptrdiff_t m = nd.n + nd.sqre;
        matrix_view ub, vb;
        if (vectors) {
          ub = block(u, nd.lo, nd.lo, nd.n, nd.n);
          vb = block(v, nd.lo, nd.lo, m, m);
        }
        if (!merge_node(nd, d, e, sv, ub, vb, fl, ld, vectors, arena{region, region_total}, run))
          ok.store(false);
      }
    }
  }

  // Sort decreasing (ties by position) and permute the vectors' columns alike.
  for (ptrdiff_t i = 0; i < n; ++i) perm[i] = i;
  std::sort(perm, perm + n, [sv](ptrdiff_t a, ptrdiff_t b) { return sv[a] > sv[b] || (sv[a] == sv[b] && a < b); });
  for (ptrdiff_t i = 0; i < n; ++i) s[i] = sv[perm[i]];
  if (vectors && n > leaf) {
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
