// The unblocked Golub-Kahan reduction (bidiagonalise.hpp, n < bidiag_crossover): each
// reflector is applied to the whole trailing matrix before the next is formed, so no
// update is deferred. Threads split the columns of the left update and the rows of the
// right update; every chain below runs inside one task, in the order of the contract.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "bidiag_paths.hpp"
#include "bidiagonalise.hpp"
#include "svdkit/matrix.hpp"

namespace svdkit::blocked::detail {

namespace {

using index = std::ptrdiff_t;
// A task covers at least this many entries of A.
constexpr index kMinTaskEntries = 1 << 17;

double power_of_two_below(double x, int* exponent) {
  int e = 0;
  if (std::isfinite(x)) std::frexp(x, &e);
  if (e < -1021) e = -1021;
  *exponent = e;
  return std::ldexp(1.0, -e);
}

// The reflector of (alpha, x[0], x[s], ..., x[(r-1) s]) by the QR kernel's recipe: beta,
// tau; x becomes v's tail.
void reflector(double alpha, double* x, index r, index s, double* beta, double* tau) {
  double tmax = 0.0;
  for (index k = 0; k < r; ++k) {
    const double ax = std::fabs(x[k * s]);
    if (!(ax <= tmax)) tmax = ax;
  }
  if (tmax == 0.0) {
    *beta = alpha;
    *tau = 0.0;
    return;
  }
  int e = 0;
  const double down = power_of_two_below(tmax, &e);
  double ss = 0.0;
  for (index k = 0; k < r; ++k) {
    const double y = x[k * s] * down;
    ss = std::fma(y, y, ss);
  }
  const double xnorm = std::ldexp(std::sqrt(ss), e);
  int e2 = 0;
  const double hmax = std::fabs(alpha) > xnorm ? std::fabs(alpha) : xnorm;
  const double down2 = power_of_two_below(hmax, &e2);
  const double as = alpha * down2, xs = xnorm * down2;
  const double h = std::ldexp(std::sqrt(std::fma(as, as, xs * xs)), e2);
  const double b = alpha >= 0.0 ? -h : h;
  const double dv = alpha - b;
  for (index k = 0; k < r; ++k) x[k * s] = x[k * s] / dv;
  *beta = b;
  *tau = (b - alpha) / b;
}

// [lo, hi) in count pieces of whole multiples of 8 from lo (the last takes the rest).
struct split {
  index lo, hi, count;
  index begin(index t) const { return lo + (((hi - lo + 7) / 8) * t / count) * 8; }
  index end(index t) const { return t + 1 == count ? hi : begin(t + 1); }
};
split make_split(index lo, index hi, index other, int workers) {
  index count = std::min<index>(workers, std::max<index>(1, (hi - lo) * other / kMinTaskEntries));
  count = std::max<index>(1, std::min<index>(count, (hi - lo + 7) / 8));
  return {lo, hi, count};
}

// H_j applied to the columns of a piece of j+1..n-1, rows j..m-1 (v_j = 1, v_g = A(g, j)).
struct left_update {
  double* a;
  index rs, cs, m, j;
  double tau;
  double* w;  // n: the columns' sums, then their factors
  split cols;
};
void left_task(void* context, index t, int /*worker*/) {
  const left_update& k = *static_cast<const left_update*>(context);
  const index c0 = k.cols.begin(t), c1 = k.cols.end(t);
  double* const rj = k.a + k.j * k.rs;
  for (index c = c0; c < c1; ++c) k.w[c] = rj[c * k.cs];
  for (index g = k.j + 1; g < k.m; ++g) {
    const double* const row = k.a + g * k.rs;
    const double vg = row[k.j * k.cs];
    for (index c = c0; c < c1; ++c) k.w[c] = std::fma(vg, row[c * k.cs], k.w[c]);
  }
  for (index c = c0; c < c1; ++c) {
    k.w[c] = -(k.tau * k.w[c]);
    rj[c * k.cs] += k.w[c];
  }
  for (index g = k.j + 1; g < k.m; ++g) {
    double* const row = k.a + g * k.rs;
    const double vg = row[k.j * k.cs];
    for (index c = c0; c < c1; ++c) row[c * k.cs] = std::fma(k.w[c], vg, row[c * k.cs]);
  }
}

// G_j applied to the rows of a piece of j+1..m-1, columns j+1..n-1 (u_{j+1} = 1,
// u_c = A(j, c)).
struct right_update {
  double* a;
  index rs, cs, n, j;
  double tau;
  split rows;
};
void right_task(void* context, index t, int /*worker*/) {
  const right_update& k = *static_cast<const right_update*>(context);
  const double* const u = k.a + k.j * k.rs;
  for (index g = k.rows.begin(t); g < k.rows.end(t); ++g) {
    double* const row = k.a + g * k.rs;
    double s = row[(k.j + 1) * k.cs];
    for (index c = k.j + 2; c < k.n; ++c) s = std::fma(u[c * k.cs], row[c * k.cs], s);
    const double h = -(k.tau * s);
    row[(k.j + 1) * k.cs] += h;
    for (index c = k.j + 2; c < k.n; ++c) row[c * k.cs] = std::fma(h, u[c * k.cs], row[c * k.cs]);
  }
}

}  // namespace

bool reduce_unblocked(matrix_view a, double* d, double* e, double* tauq, double* taup, double* w,
                      const kernels::run_options& run, const reduce_hook& hook) {
  const index m = a.rows(), n = a.cols();
  const index rs = a.stride(0), cs = a.stride(1);
  double* const base = a.data_handle();
  const auto A = [base, rs, cs](index g, index c) -> double& { return base[g * rs + c * cs]; };
  const int workers = run.exec.workers;
  for (index j = 0; j < n; ++j) {
    double beta = 0.0, tau = 0.0;
    reflector(A(j, j), j + 1 < m ? &A(j + 1, j) : nullptr, m - j - 1, rs, &beta, &tau);
    d[j] = beta;
    tauq[j] = tau;
    if (j + 1 < n && tau != 0.0) {
      left_update k{base, rs, cs, m, j, tau, w, make_split(j + 1, n, m - j, workers)};
      run.exec.run(k.cols.count, &left_task, &k);
    }
    A(j, j) = beta;
    if (j + 1 == n) {
      taup[j] = 0.0;
    } else {
      reflector(A(j, j + 1), j + 2 < n ? &A(j, j + 2) : nullptr, n - j - 2, cs, &beta, &tau);
      e[j] = beta;
      taup[j] = tau;
      if (j + 1 < m && tau != 0.0) {
        right_update k{base, rs, cs, n, j, tau, make_split(j + 1, m, n - j - 1, workers)};
        run.exec.run(k.rows.count, &right_task, &k);
      }
      A(j, j + 1) = beta;
    }
    if (hook.panel_done != nullptr && ((j + 1) % bidiag_block == 0 || j + 1 == n)) {
      // Work left after step j: (n - j')^2 (3 (m - j') - (n - j')), j' = j + 1.
      const double left = static_cast<double>(n - j - 1), rows = static_cast<double>(m - j - 1);
      const double all = static_cast<double>(n) * static_cast<double>(n) * (3.0 * static_cast<double>(m) - static_cast<double>(n));
      if (!hook.panel_done(hook.context, 1.0 - left * left * (3.0 * rows - left) / all)) return false;
    }
  }
  return true;
}

}  // namespace svdkit::blocked::detail
