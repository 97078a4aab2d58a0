// The tiled QR's plan (tiles, levels, where each node lives), its factorisation and its
// application, each level's tiles or nodes run as independent tasks.
#include "tall_qr.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "householder_qr.hpp"

namespace svdkit::kernels {

namespace {

using index = std::ptrdiff_t;
constexpr index kH = tall_qr_tile, kF = tall_qr_fan_in, kNb = qr_block;
// Levels above the tiles: tiles <= m / kH < 2^63 / 2^10, and each level divides by 8.
constexpr int kMaxLevels = 24;

constexpr std::size_t round8(std::size_t x) { return (x + 7) / 8 * 8; }

// Where everything is, in doubles from the 64-byte aligned start of the factors: the
// tiles' T blocks (kNb x n each), then per level l >= 1 one slot per group: the stacked
// matrix (up to kF n x n), its T block, its M buffer (kF n x n).
struct Plan {
  index m = 0, n = 0, tiles = 0;
  int levels = 0;
  index count[kMaxLevels + 1] = {};
  std::size_t level_base[kMaxLevels + 1] = {};
  std::size_t tile_t_doubles = 0, node_doubles = 0, total = 0;

  Plan(index rows, index cols) : m(rows), n(cols) {
    if (!tall_qr_applies(m, n)) return;
    const auto un = static_cast<std::size_t>(n);
    tiles = m / kH;
    tile_t_doubles = round8(static_cast<std::size_t>(kNb) * un);
    node_doubles = 2 * round8(static_cast<std::size_t>(kF) * un * un) + tile_t_doubles;
    std::size_t at = static_cast<std::size_t>(tiles) * tile_t_doubles;
    count[0] = tiles;
    while (count[levels] > 1) {
      const index groups = (count[levels] + kF - 1) / kF;
      ++levels;
      count[levels] = groups;
      level_base[levels] = at;
      at += static_cast<std::size_t>(groups) * node_doubles;
    }
    total = at;
  }
  index tile_rows(index i) const { return i == tiles - 1 ? m - i * kH : kH; }
  // Items in group g of level l (l >= 1).
  index group_size(int l, index g) const { return std::min(kF, count[l - 1] - g * kF); }
};

struct Node {
  matrix_view qr, t, mbuf;
};

Node node_at(const Plan& p, double* factors, int l, index g) {
  const index rows = p.group_size(l, g) * p.n;
  double* const base = factors + p.level_base[l] + static_cast<std::size_t>(g) * p.node_doubles;
  const std::size_t stacked = round8(static_cast<std::size_t>(kF * p.n * p.n));
  return {row_major(base, rows, p.n), row_major(base + stacked, kNb, p.n),
          row_major(base + stacked + p.tile_t_doubles, rows, p.n)};
}

matrix_view tile_t(const Plan& p, double* factors, index i) {
  return row_major(factors + static_cast<std::size_t>(i) * p.tile_t_doubles, kNb, p.n);
}

template <class T>
basic_matrix_view<T> rows_of(basic_matrix_view<T> v, index i0, index rows) {
  return basic_matrix_view<T>(&v(i0, 0), {rows, v.cols()}, {v.stride(0), v.stride(1)});
}

// Item j of level l's R (upper triangle of the view returned; below it lie reflectors).
const_matrix_view r_of(const Plan& p, const_matrix_view a, double* factors, int l, index j) {
  while (l > 0 && p.group_size(l, j) == 1) j *= kF, --l;  // a group of one passes its item up
  if (l == 0) return rows_of(a, j * kH, p.n);
  return rows_of(const_matrix_view(node_at(p, factors, l, j).qr), 0, p.n);
}

// Item j of level l's M on the way down (its parent node's rows, or m_top at the root).
const_matrix_view m_of(const Plan& p, double* factors, const_matrix_view m_top, int l, index j) {
  for (; l < p.levels; ++l, j /= kF) {
    const index g = j / kF;
    if (p.group_size(l + 1, g) > 1)
      return rows_of(const_matrix_view(node_at(p, factors, l + 1, g).mbuf), (j % kF) * p.n, p.n);
  }
  return m_top;
}

void copy_upper(const_matrix_view from, matrix_view to, index i0) {
  for (index i = 0; i < from.rows(); ++i)
    for (index j = 0; j < from.cols(); ++j) to(i0 + i, j) = j >= i ? from(i, j) : 0.0;
}

// One worker's slice: qr_factor's or qr_apply's workspace, then a tile's copy (2 kH x n).
struct Slices {
  std::size_t qr_bytes = 0, copy_offset = 0, per_worker = 0;
  explicit Slices(index n) {
    qr_bytes = std::max({qr_factor_workspace_size(2 * kH, n, 1), qr_factor_workspace_size(kF * n, n, 1),
                         qr_apply_workspace_size(2 * kH, n, n, 1), qr_apply_workspace_size(kF * n, n, n, 1)});
    copy_offset = (qr_bytes + 63) / 64 * 64;
    per_worker = copy_offset + static_cast<std::size_t>(2 * kH * n) * sizeof(double);
    per_worker = (per_worker + 63) / 64 * 64;
  }
};

std::byte* align64(void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return static_cast<std::byte*>(p) + (64 - address % 64) % 64;
}

struct Context {
  const Plan& plan;
  matrix_view a;  // factor: the input; apply: unused
  const_matrix_view qr;
  double* factors;
  const_matrix_view m_top;
  matrix_view out;
  std::byte* workspace;
  Slices slices;
  run_options serial;
  int level;
};

void* slice(const Context& c, int worker) { return c.workspace + static_cast<std::size_t>(worker) * c.slices.per_worker; }

void factor_tile(void* context, index i, int worker) {
  const auto& c = *static_cast<const Context*>(context);
  const Plan& p = c.plan;
  qr_factor(rows_of(c.a, i * kH, p.tile_rows(i)), tile_t(p, c.factors, i), slice(c, worker), c.slices.qr_bytes,
            c.serial);
}

void factor_node(void* context, index g, int worker) {
  const auto& c = *static_cast<const Context*>(context);
  const Plan& p = c.plan;
  const index size = p.group_size(c.level, g);
  if (size == 1) return;
  const Node node = node_at(p, c.factors, c.level, g);
  for (index k = 0; k < size; ++k) copy_upper(r_of(p, c.a, c.factors, c.level - 1, g * kF + k), node.qr, k * p.n);
  qr_factor(node.qr, node.t, slice(c, worker), c.slices.qr_bytes, c.serial);
}

void apply_node(void* context, index g, int worker) {
  const auto& c = *static_cast<const Context*>(context);
  const Plan& p = c.plan;
  if (p.group_size(c.level, g) == 1) return;
  const Node node = node_at(p, c.factors, c.level, g);
  const const_matrix_view mine = m_of(p, c.factors, c.m_top, c.level, g);
  for (index i = 0; i < node.mbuf.rows(); ++i)
    for (index j = 0; j < p.n; ++j) node.mbuf(i, j) = i < p.n ? mine(i, j) : 0.0;
  qr_apply(false, node.qr, node.t, node.mbuf, slice(c, worker), c.slices.qr_bytes, c.serial);
}

void apply_tile(void* context, index i, int worker) {
  const auto& c = *static_cast<const Context*>(context);
  const Plan& p = c.plan;
  const index rows = p.tile_rows(i), n = p.n;
  // The tile's reflectors first, since out may be the factored matrix itself.
  const matrix_view copy = row_major(reinterpret_cast<double*>(static_cast<std::byte*>(slice(c, worker)) +
                                                               c.slices.copy_offset),
                                     rows, n);
  const const_matrix_view from = rows_of(c.qr, i * kH, rows);
  for (index r = 0; r < rows; ++r)
    for (index j = 0; j < n; ++j) copy(r, j) = from(r, j);
  const const_matrix_view mine = m_of(p, c.factors, c.m_top, 0, i);
  const matrix_view to = rows_of(c.out, i * kH, rows);
  for (index r = 0; r < rows; ++r)
    for (index j = 0; j < n; ++j) to(r, j) = r < n ? mine(r, j) : 0.0;
  qr_apply(false, copy, tile_t(p, c.factors, i), to, slice(c, worker), c.slices.qr_bytes, c.serial);
}

double* checked_factors(const Plan& p, void* factors, std::size_t bytes) {
  if (p.tiles == 0) throw std::invalid_argument("tall_qr: the shape is outside tall_qr_applies");
  if (factors == nullptr || bytes < p.total * sizeof(double) + 64)
    throw std::invalid_argument("tall_qr: factors buffer too small");
  return reinterpret_cast<double*>(align64(factors));
}

std::byte* checked_workspace(const Plan& p, void* workspace, std::size_t bytes, int workers) {
  if (workspace == nullptr || bytes < tall_qr_workspace_size(p.m, p.n, workers))
    throw std::invalid_argument("tall_qr: workspace too small");
  return align64(workspace);
}

}  // namespace

std::size_t tall_qr_factors_size(std::ptrdiff_t m, std::ptrdiff_t n) noexcept {
  const Plan p(m, n);
  return p.tiles == 0 ? 0 : p.total * sizeof(double) + 64;
}

std::size_t tall_qr_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, int workers) noexcept {
  if (!tall_qr_applies(m, n)) return 0;
  return static_cast<std::size_t>(std::max(workers, 1)) * Slices(n).per_worker + 64;
}

void tall_qr_factor(matrix_view a, matrix_view r, void* factors, std::size_t factors_bytes, void* workspace,
                    std::size_t workspace_bytes, const run_options& options) {
  const Plan p(a.rows(), a.cols());
  if (r.rows() != p.n || r.cols() != p.n) throw std::invalid_argument("tall_qr_factor: R must be n x n");
  double* const f = checked_factors(p, factors, factors_bytes);
  Context c{p, a, a, f, {}, {}, checked_workspace(p, workspace, workspace_bytes, options.exec.workers),
            Slices(p.n), run_options{options.path, executor{}}, 0};
  options.exec.run(p.tiles, &factor_tile, &c);
  for (c.level = 1; c.level <= p.levels; ++c.level) options.exec.run(p.count[c.level], &factor_node, &c);
  copy_upper(r_of(p, a, f, p.levels, 0), r, 0);
}

void tall_qr_apply(const_matrix_view a, void* factors, std::size_t factors_bytes, const_matrix_view m_top,
                   matrix_view out, void* workspace, std::size_t workspace_bytes, const run_options& options) {
  const Plan p(a.rows(), a.cols());
  if (m_top.rows() != p.n || m_top.cols() != p.n || out.rows() != p.m || out.cols() != p.n)
    throw std::invalid_argument("tall_qr_apply: M must be n x n and the result m x n");
  double* const f = checked_factors(p, factors, factors_bytes);
  Context c{p, {}, a, f, m_top, out, checked_workspace(p, workspace, workspace_bytes, options.exec.workers),
            Slices(p.n), run_options{options.path, executor{}}, 0};
  for (c.level = p.levels; c.level >= 1; --c.level) options.exec.run(p.count[c.level], &apply_node, &c);
  options.exec.run(p.tiles, &apply_tile, &c);
}

}  // namespace svdkit::kernels
