#include "svdcmp_stages.h"

#include <cfloat>
#include <cmath>

#include "pythag.h"

namespace svdkit::core {
namespace {

// Operands of the larger-of-two and smaller-of-two helpers; written on every call and
// never read back elsewhere. Thread-local so that concurrent calls do not race.
thread_local double maxarg1;
thread_local double maxarg2;
thread_local int iminarg1;
thread_local int iminarg2;

double fmax2(double a, double b) {
  maxarg1 = a;
  maxarg2 = b;
  return maxarg1 > maxarg2 ? maxarg1 : maxarg2;
}

// x rounded to double even where expressions are evaluated in a wider format.
double round_to_double(double x) {
#if FLT_EVAL_METHOD != 0
  volatile double stored = x;
  return stored;
#else
  return x;
#endif
}

int imin2(int a, int b) {
  iminarg1 = a;
  iminarg2 = b;
  return iminarg1 < iminarg2 ? iminarg1 : iminarg2;
}

}  // namespace

namespace detail {

// Householder reduction to upper bidiagonal form B = P^T A Q.
// On exit w holds the diagonal, superdiag[i] the element (i-1, i) with superdiag[1] = +0,
// column i of u (rows i..m) the left reflector of column i and row i of u (columns
// i+1..n) the right reflector of row i. Each reflector is I + y y^T / (y1 * delta) with
// delta its diagonal value; delta == 0 marks an identity step. Returns
// max_i |w[i]| + |superdiag[i]|, the scale of every negligibility test.
double bidiagonalise(dmatrix u, int m, int n, dvector w, dvector superdiag) {
  double row_scale = 0.0;   // sigma' of the previous row step
  double row_alpha = 0.0;   // alpha' of the previous row step
  double norm_bound = 0.0;
  for (int i = 1; i <= n; ++i) {
    const int l = i + 1;
    superdiag[i] = row_scale * row_alpha;

    // 1. Column step: annihilate u[i+1..m][i].
    if (i > m) {
      w[i] = 0.0;
    } else {
      double scale = 0.0;
      for (int r = i; r <= m; ++r) scale += std::fabs(u[r][i]);
      if (scale == 0.0) {
        w[i] = 0.0;
      } else {
        double q = 0.0;
        for (int r = i; r <= m; ++r) {
          u[r][i] = u[r][i] / scale;
          q += u[r][i] * u[r][i];
        }
        const double p = u[i][i];
        const double alpha = p < 0.0 ? std::sqrt(q) : -std::sqrt(q);
        const double beta = p * alpha - q;
        u[i][i] = p - alpha;
        for (int c = l; c <= n; ++c) {
          double d = 0.0;
          for (int r = i; r <= m; ++r) d += u[r][i] * u[r][c];
          const double t = d / beta;
          for (int r = i; r <= m; ++r) u[r][c] = u[r][c] + t * u[r][i];
        }
        for (int r = i; r <= m; ++r) u[r][i] = u[r][i] * scale;
        w[i] = scale * alpha;
      }
    }

    // 2. Row step: annihilate u[i][i+2..n].
    row_scale = 0.0;
    row_alpha = 0.0;
    if (i <= m && i != n) {
      for (int c = l; c <= n; ++c) row_scale += std::fabs(u[i][c]);
      if (row_scale != 0.0) {
        double q = 0.0;
        for (int c = l; c <= n; ++c) {
          u[i][c] = u[i][c] / row_scale;
          q += u[i][c] * u[i][c];
        }
        const double p = u[i][l];
        row_alpha = p < 0.0 ? std::sqrt(q) : -std::sqrt(q);
        const double beta = p * row_alpha - q;
        u[i][l] = p - row_alpha;
        for (int c = l; c <= n; ++c) superdiag[c] = u[i][c] / beta;
        for (int r = l; r <= m; ++r) {
          double d = 0.0;
          for (int c = l; c <= n; ++c) d += u[r][c] * u[i][c];
          for (int c = l; c <= n; ++c) u[r][c] = u[r][c] + d * superdiag[c];
        }
        for (int c = l; c <= n; ++c) u[i][c] = u[i][c] * row_scale;
      }
    }

    // 3. Scale of the negligibility tests.
    norm_bound = fmax2(norm_bound, std::fabs(w[i]) + std::fabs(superdiag[i]));
  }
  return norm_bound;
}

// v = Q, the product of the right reflectors, built from the last one backwards.
void accumulate_right(dmatrix u, int n, dvector superdiag, dmatrix v) {
  for (int i = n; i >= 1; --i) {
    if (i < n) {
      const int l = i + 1;
      const double delta = superdiag[l];
      if (delta != 0.0) {
        // The trailing block T becomes (I + y y^T / (y1 delta)) T. The factor is split
        // as y_k / y1 (held in column i) times d / delta per column: both stay below a
        // small multiple of the row length even where delta is subnormal, when 1/delta
        // or y_k / (y1 delta) would overflow, and y1 * delta itself overflows or
        // underflows for entries of extreme magnitude. This grouping is fixed: it differs
        // from y_k / (y1 delta) times d in the last bits, and the fast engine and every
        // pinned result reproduce it.
        for (int j = l; j <= n; ++j) v[j][i] = u[i][j] / u[i][l];
        for (int j = l; j <= n; ++j) {
          double d = 0.0;
          for (int k = l; k <= n; ++k) d += u[i][k] * v[k][j];
          const double t = d / delta;
          for (int k = l; k <= n; ++k) v[k][j] = v[k][j] + t * v[k][i];
        }
      }
      for (int j = l; j <= n; ++j) {
        v[i][j] = 0.0;
        v[j][i] = 0.0;
      }
    }
    v[i][i] = 1.0;
  }
}

// u = first n columns of P, the product of the left reflectors, built in place.
void accumulate_left(dmatrix u, int m, int n, dvector w) {
  for (int i = imin2(m, n); i >= 1; --i) {
    const int l = i + 1;
    const double delta = w[i];
    for (int j = l; j <= n; ++j) u[i][j] = 0.0;
    if (delta != 0.0) {
      // Columns j > i become (I + y y^T / (y1 delta)) applied to them, column i becomes
      // y / delta + e_i. The factor is split as d / y1 times y_k / delta, and every
      // scaling divides by delta: 1/delta overflows for subnormal delta, y1 * delta
      // overflows or underflows for extreme entries, while the quotients stay below a
      // small multiple of the column length. This grouping is fixed: it differs from
      // ((d / y1) * (1/delta)) * y_k in the last bits, and the fast engine and every
      // pinned result reproduce it.
      for (int j = l; j <= n; ++j) {
        double d = 0.0;
        for (int k = l; k <= m; ++k) d += u[k][i] * u[k][j];
        const double t = d / u[i][i];
        for (int k = i; k <= m; ++k) u[k][j] = u[k][j] + t * (u[k][i] / delta);
      }
      for (int k = i; k <= m; ++k) u[k][i] = u[k][i] / delta;
    } else {
      for (int k = i; k <= m; ++k) u[k][i] = 0.0;
    }
    u[i][i] = u[i][i] + 1.0;
  }
}

namespace {
// Columns x and y of a (rows 1..rows) become (x c + y s, y c - x s).
void rotate(dmatrix a, int rows, int x, int y, double c, double s) {
  for (int r = 1; r <= rows; ++r) {
    const double e1 = a[r][x];
    const double e2 = a[r][y];
    a[r][x] = e1 * c + e2 * s;
    a[r][y] = e2 * c - e1 * s;
  }
}
}  // namespace

// Implicit-shift QR on the bidiagonal form, finishing one value at a time from the
// bottom; rotations from the right go into v, from the left into u.
bool diagonalise(dmatrix u, int m, int n, dvector w, dmatrix v, dvector superdiag,
                 double norm_bound, int max_passes) {
  // x is negligible when adding it to norm_bound leaves norm_bound unchanged in double.
  // The sum is rounded to double before the comparison: kept in an extended-precision
  // register (x87) it would equal norm_bound only for |x| below 2^-64 norm_bound, which
  // the sweeps need not reach, and the pass limit would end values that have converged.
  const auto negligible = [norm_bound](double x) {
    return round_to_double(std::fabs(x) + norm_bound) == norm_bound;
  };
  for (int k = n; k >= 1; --k) {
    for (int pass = 1; pass <= max_passes; ++pass) {
      // 1. Search upwards for a negligible superdiagonal or diagonal element. At p = 1
      //    superdiag[1] is +0, so the search ends there whatever norm_bound is.
      int p = k;
      bool cancel = false;
      for (; p >= 1; --p) {
        if (p == 1 || negligible(superdiag[p])) break;
        if (negligible(w[p - 1])) {
          cancel = true;
          break;
        }
      }
      // 2. w[p-1] is negligible: chase superdiag[p] out of row p-1 from the left.
      if (cancel) {
        const int q = p - 1;
        double c = 0.0;
        double s = 1.0;
        for (int i = p; i <= k; ++i) {
          const double t = s * superdiag[i];
          superdiag[i] = c * superdiag[i];
          if (negligible(t)) break;
          const double g = w[i];
          const double r = pythag(t, g);
          w[i] = r;
          c = g / r;
          s = -t / r;
          rotate(u, m, q, i, c, s);
        }
      }
      // 3. Converged: make the value non-negative.
      if (p == k) {
        if (w[k] < 0.0) {
          w[k] = -w[k];
          for (int r = 1; r <= n; ++r) v[r][k] = -v[r][k];
        }
        break;
      }
      // 4. Pass limit: nothing is changed on the way out.
      if (pass == max_passes) return false;
      // 5. Shift from the trailing 2 x 2 block.
      double x = w[p];
      double y = w[k - 1];
      double z = w[k];
      double e = superdiag[k - 1];
      double h = superdiag[k];
      double t = ((y - z) * (y + z) + (e - h) * (e + h)) / (2.0 * h * y);
      double r = pythag(t, 1.0);
      const double sigma = t >= 0.0 ? r : -r;
      t = ((x - z) * (x + z) + h * (y / (t + sigma) - h)) / x;
      // 6. QR sweep over p..k, chasing the bulge down.
      double c = 1.0;
      double s = 1.0;
      double d = x;
      for (int j = p; j <= k - 1; ++j) {
        const int i = j + 1;
        e = superdiag[i];
        y = w[i];
        h = s * e;
        e = c * e;
        r = pythag(t, h);
        superdiag[j] = r;
        c = t / r;
        s = h / r;
        t = d * c + e * s;
        e = e * c - d * s;
        h = y * s;
        y = y * c;
        rotate(v, n, j, i, c, s);
        r = pythag(t, h);
        w[j] = r;
        if (r != 0.0) {
          c = t / r;
          s = h / r;
        }
        t = c * e + s * y;
        d = c * y - s * e;
        rotate(u, m, j, i, c, s);
      }
      // 7. End of the sweep.
      superdiag[p] = 0.0;
      superdiag[k] = t;
      w[k] = d;
    }
  }
  return true;
}

bool decompose(dmatrix u, int m, int n, dvector w, dmatrix v, dvector superdiag,
               int max_passes) {
  if (n <= 0) return true;
  const double norm_bound = bidiagonalise(u, m, n, w, superdiag);
  accumulate_right(u, n, superdiag, v);
  accumulate_left(u, m, n, w);
  return diagonalise(u, m, n, w, v, superdiag, norm_bound, max_passes);
}

}  // namespace detail
}  // namespace svdkit::core
