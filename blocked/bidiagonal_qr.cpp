// The implicit QR of an upper bidiagonal matrix: the method of Demmel and Kahan (zero
// shift where relative accuracy needs it, the Wilkinson-like shift of the bottom 2 x 2
// otherwise, chasing in the direction of the larger end), with the convergence tests and
// the tolerance of LAPACK's bdsqr. Written from the method: plain + - * / sqrt in a fixed
// order, rotations applied at once (each row of a vector matrix sees the same sequence of
// rotations whatever other rows are present).
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "bidiagonal_detail.hpp"

namespace svdkit::blocked::detail {
namespace {

constexpr double eps = 0x1p-53;         // unit roundoff
constexpr double unfl = 0x1p-1022;      // smallest normal
constexpr double tolmul = 98.70;        // max(10, min(100, eps^(-1/8)))
constexpr double tol = tolmul * eps;    // relative accuracy asked of the values

double sign_of(double a, double b) noexcept { return std::signbit(b) ? -std::abs(a) : std::abs(a); }

// [csl snl; -snl csl] [f g; 0 h] [csr -snr; snr csr] = diag(ssmax, ssmin); |ssmax| >= |ssmin|.
void svd_2x2(double f, double g, double h, double& ssmin, double& ssmax, double& snr, double& csr,
             double& snl, double& csl) noexcept {
  double ft = f, fa = std::abs(f), ht = h, ha = std::abs(h);
  int pmax = 1;
  const bool swap = ha > fa;
  if (swap) {
    pmax = 3;
    std::swap(ft, ht);
    std::swap(fa, ha);
  }
  const double gt = g, ga = std::abs(g);
  double clt, crt, slt, srt;
  if (ga == 0) {
    ssmin = ha;
    ssmax = fa;
    clt = 1;
    crt = 1;
    slt = 0;
    srt = 0;
  } else {
    bool gasmal = true;
    clt = crt = slt = srt = 0;
    if (ga > fa) {
      pmax = 2;
      if (fa / ga < eps) {
        gasmal = false;
        ssmax = ga;
        if (ha > 1)
          ssmin = fa / (ga / ha);
        else
          ssmin = (fa / ga) * ha;
        clt = 1;
        slt = ht / gt;
        srt = 1;
        crt = ft / gt;
      }
    }
    if (gasmal) {
      const double dd = fa - ha;
      double l = dd == fa ? 1.0 : dd / fa;
      const double m = gt / ft;
      double t = 2 - l;
      const double mm = m * m, tt = t * t;
      const double s = std::sqrt(tt + mm);
      const double r = l == 0 ? std::abs(m) : std::sqrt(l * l + mm);
      const double a = 0.5 * (s + r);
      ssmin = ha / a;
      ssmax = fa * a;
      if (mm == 0) {
        if (l == 0)
          t = sign_of(2, ft) * sign_of(1, gt);
        else
          t = gt / sign_of(dd, ft) + m / t;
      } else {
        t = (m / (s + t) + m / (r + l)) * (1 + a);
      }
      l = std::sqrt(t * t + 4);
      crt = 2 / l;
      srt = t / l;
      clt = (crt + srt * m) / a;
      slt = (ht / ft) * srt / a;
    }
  }
  if (swap) {
    csl = srt;
    snl = crt;
    csr = slt;
    snr = clt;
  } else {
    csl = clt;
    snl = slt;
    csr = crt;
    snr = srt;
  }
  double tsign = 1;
  if (pmax == 1) tsign = sign_of(1, csr) * sign_of(1, csl) * sign_of(1, f);
  if (pmax == 2) tsign = sign_of(1, snr) * sign_of(1, csl) * sign_of(1, g);
  if (pmax == 3) tsign = sign_of(1, snr) * sign_of(1, snl) * sign_of(1, h);
  ssmax = sign_of(ssmax, tsign);
  ssmin = sign_of(ssmin, tsign * sign_of(1, f) * sign_of(1, h));
}

}  // namespace

void make_rotation(double f, double g, double& c, double& s, double& r) noexcept {
  if (g == 0) {
    c = 1;
    s = 0;
    r = f;
    return;
  }
  if (f == 0) {
    c = 0;
    s = std::signbit(g) ? -1.0 : 1.0;
    r = std::abs(g);
    return;
  }
  const double m = std::max(std::abs(f), std::abs(g));
  double scale = 1, unscale = 1;
  if (m < 0x1p-500) {
    scale = 0x1p600;
    unscale = 0x1p-600;
  } else if (m > 0x1p500) {
    scale = 0x1p-600;
    unscale = 0x1p600;
  }
  const double fs = f * scale, gs = g * scale;
  const double rs = std::sqrt(fs * fs + gs * gs);
  c = std::abs(fs) / rs;
  s = std::signbit(f) ? -gs / rs : gs / rs;
  r = std::signbit(f) ? -rs * unscale : rs * unscale;
}

void rotate_columns(matrix_view x, std::ptrdiff_t i, std::ptrdiff_t j, double c, double s) noexcept {
  const std::ptrdiff_t rows = x.rows();
  if (rows == 0) return;
  double* xi = &x(0, i);
  double* xj = &x(0, j);
  const std::ptrdiff_t st = x.stride(0);
  if (st == 1) {
    for (std::ptrdiff_t k = 0; k < rows; ++k) {
      const double a = xi[k], b = xj[k];
      xi[k] = c * a + s * b;
      xj[k] = c * b - s * a;
    }
  } else {
    for (std::ptrdiff_t k = 0; k < rows; ++k) {
      const double a = xi[k * st], b = xj[k * st];
      xi[k * st] = c * a + s * b;
      xj[k * st] = c * b - s * a;
    }
  }
}

void singular_values_2x2(double f, double g, double h, double& ssmin, double& ssmax) noexcept {
  const double fa = std::abs(f), ga = std::abs(g), ha = std::abs(h);
  const double fhmn = std::min(fa, ha), fhmx = std::max(fa, ha);
  if (fhmn == 0) {
    ssmin = 0;
    if (fhmx == 0) {
      ssmax = ga;
    } else {
      const double mx = std::max(fhmx, ga), mn = std::min(fhmx, ga);
      const double q = mn / mx;
      ssmax = mx * std::sqrt(1 + q * q);
    }
  } else if (ga < fhmx) {
    const double as = 1 + fhmn / fhmx, at = (fhmx - fhmn) / fhmx;
    const double au0 = ga / fhmx, au = au0 * au0;
    const double c = 2 / (std::sqrt(as * as + au) + std::sqrt(at * at + au));
    ssmin = fhmn * c;
    ssmax = fhmx / c;
  } else {
    const double au = fhmx / ga;
    if (au == 0) {
      ssmin = (fhmn * fhmx) / ga;
      ssmax = ga;
    } else {
      const double as = 1 + fhmn / fhmx, at = (fhmx - fhmn) / fhmx;
      const double p = as * au, q = at * au;
      const double c = 1 / (std::sqrt(1 + p * p) + std::sqrt(1 + q * q));
      ssmin = (fhmn * c) * au;
      ssmin = ssmin + ssmin;
      ssmax = ga / (c + c);
    }
  }
}

bool bidiagonal_qr(std::ptrdiff_t n, double* d, double* e, matrix_view u, matrix_view v,
                   int max_passes) noexcept {
  if (n <= 0) return true;
  bool ok = true;
  if (n > 1) {
    const auto nd = static_cast<double>(n);
    const double maxitr = static_cast<double>(max_passes < 1 ? 1 : max_passes);
    // Estimate of the smallest singular value (relative accuracy threshold).
    double sminoa = std::abs(d[0]);
    if (sminoa != 0) {
      double mu = sminoa;
      for (std::ptrdiff_t i = 1; i < n; ++i) {
        mu = std::abs(d[i]) * (mu / (mu + std::abs(e[i - 1])));
        sminoa = std::min(sminoa, mu);
        if (sminoa == 0) break;
      }
    }
    sminoa = sminoa / std::sqrt(nd);
    const double thresh = std::max(tol * sminoa, maxitr * (nd * (nd * unfl)));
    const double maxit = maxitr * nd * nd;
    double iter = 0;
    std::ptrdiff_t oldll = -1, oldm = -1;
    std::ptrdiff_t m = n - 1;  // 0-based index of the bottom of the active block
    int idir = 0;
    while (m > 0) {
      if (iter > maxit) {
        ok = false;
        break;
      }
      // Find the bottom unreduced block d[ll..m].
      double smax = std::abs(d[m]);
      std::ptrdiff_t ll = -1;
      bool split = false;
      for (std::ptrdiff_t l = m - 1; l >= 0; --l) {
        const double abss = std::abs(d[l]), abse = std::abs(e[l]);
        if (abse <= thresh) {
          e[l] = 0;
          ll = l;
          split = true;
          break;
        }
        smax = std::max(smax, std::max(abss, abse));
      }
      if (split) {
        if (ll == m - 1) {
          m -= 1;
          continue;
        }
        ll += 1;
      } else {
        ll = 0;
      }
      // d[ll..m] unreduced, m - ll >= 1.
      if (ll == m - 1) {
        double sigmn, sigmx, sinr, cosr, sinl, cosl;
        svd_2x2(d[m - 1], e[m - 1], d[m], sigmn, sigmx, sinr, cosr, sinl, cosl);
        d[m - 1] = sigmx;
        e[m - 1] = 0;
        d[m] = sigmn;
        rotate_columns(v, m - 1, m, cosr, sinr);
        rotate_columns(u, m - 1, m, cosl, sinl);
        m -= 2;
        continue;
      }
      if (ll > oldm || m < oldll) idir = std::abs(d[ll]) >= std::abs(d[m]) ? 1 : 2;
      // Convergence tests.
      double sminl = 0;
      bool deflated = false;
      if (idir == 1) {
        if (std::abs(e[m - 1]) <= tol * std::abs(d[m])) {
          e[m - 1] = 0;
          continue;
        }
        double mu = std::abs(d[ll]);
        sminl = mu;
        for (std::ptrdiff_t l = ll; l < m; ++l) {
          if (std::abs(e[l]) <= tol * mu) {
            e[l] = 0;
            deflated = true;
            break;
          }
          mu = std::abs(d[l + 1]) * (mu / (mu + std::abs(e[l])));
          sminl = std::min(sminl, mu);
        }
      } else {
        if (std::abs(e[ll]) <= tol * std::abs(d[ll])) {
          e[ll] = 0;
          continue;
        }
        double mu = std::abs(d[m]);
        sminl = mu;
        for (std::ptrdiff_t l = m - 1; l >= ll; --l) {
          if (std::abs(e[l]) <= tol * mu) {
            e[l] = 0;
            deflated = true;
            break;
          }
          mu = std::abs(d[l]) * (mu / (mu + std::abs(e[l])));
          sminl = std::min(sminl, mu);
        }
      }
      if (deflated) continue;
      oldll = ll;
      oldm = m;
      // The shift.
      double shift = 0;
      if (!(nd * tol * (sminl / smax) <= std::max(eps, 0.01 * tol))) {
        double sll, r;
        if (idir == 1) {
          sll = std::abs(d[ll]);
          singular_values_2x2(d[m - 1], e[m - 1], d[m], shift, r);
        } else {
          sll = std::abs(d[m]);
          singular_values_2x2(d[ll], e[ll], d[ll + 1], shift, r);
        }
        if (sll > 0) {
          const double q = shift / sll;
          if (q * q < eps) shift = 0;
        }
      }
      iter += static_cast<double>(m - ll);
      if (shift == 0) {
        if (idir == 1) {
          double cs = 1, oldcs = 1, sn = 0, oldsn = 0, r;
          for (std::ptrdiff_t i = ll; i < m; ++i) {
            make_rotation(d[i] * cs, e[i], cs, sn, r);
            if (i > ll) e[i - 1] = oldsn * r;
            make_rotation(oldcs * r, d[i + 1] * sn, oldcs, oldsn, d[i]);
            rotate_columns(v, i, i + 1, cs, sn);
            rotate_columns(u, i, i + 1, oldcs, oldsn);
          }
          const double h = d[m] * cs;
          d[m] = h * oldcs;
          e[m - 1] = h * oldsn;
          if (std::abs(e[m - 1]) <= thresh) e[m - 1] = 0;
        } else {
          double cs = 1, oldcs = 1, sn = 0, oldsn = 0, r;
          for (std::ptrdiff_t i = m; i > ll; --i) {
            make_rotation(d[i] * cs, e[i - 1], cs, sn, r);
            if (i < m) e[i] = oldsn * r;
            make_rotation(oldcs * r, d[i - 1] * sn, oldcs, oldsn, d[i]);
            rotate_columns(v, i - 1, i, oldcs, -oldsn);
            rotate_columns(u, i - 1, i, cs, -sn);
          }
          const double h = d[ll] * cs;
          d[ll] = h * oldcs;
          e[ll] = h * oldsn;
          if (std::abs(e[ll]) <= thresh) e[ll] = 0;
        }
      } else {
        if (idir == 1) {
          double f = (std::abs(d[ll]) - shift) * (sign_of(1, d[ll]) + shift / d[ll]);
          double g = e[ll];
          double cosr, sinr, cosl, sinl, r;
          for (std::ptrdiff_t i = ll; i < m; ++i) {
            make_rotation(f, g, cosr, sinr, r);
            if (i > ll) e[i - 1] = r;
            f = cosr * d[i] + sinr * e[i];
            e[i] = cosr * e[i] - sinr * d[i];
            g = sinr * d[i + 1];
            d[i + 1] = cosr * d[i + 1];
            make_rotation(f, g, cosl, sinl, r);
            d[i] = r;
            f = cosl * e[i] + sinl * d[i + 1];
            d[i + 1] = cosl * d[i + 1] - sinl * e[i];
            if (i < m - 1) {
              g = sinl * e[i + 1];
              e[i + 1] = cosl * e[i + 1];
            }
            rotate_columns(v, i, i + 1, cosr, sinr);
            rotate_columns(u, i, i + 1, cosl, sinl);
          }
          e[m - 1] = f;
          if (std::abs(e[m - 1]) <= thresh) e[m - 1] = 0;
        } else {
          double f = (std::abs(d[m]) - shift) * (sign_of(1, d[m]) + shift / d[m]);
          double g = e[m - 1];
          double cosr, sinr, cosl, sinl, r;
          for (std::ptrdiff_t i = m; i > ll; --i) {
            make_rotation(f, g, cosr, sinr, r);
            if (i < m) e[i] = r;
            f = cosr * d[i] + sinr * e[i - 1];
            e[i - 1] = cosr * e[i - 1] - sinr * d[i];
            g = sinr * d[i - 1];
            d[i - 1] = cosr * d[i - 1];
            make_rotation(f, g, cosl, sinl, r);
            d[i] = r;
            f = cosl * e[i - 1] + sinl * d[i - 1];
            d[i - 1] = cosl * d[i - 1] - sinl * e[i - 1];
            if (i > ll + 1) {
              g = sinl * e[i - 2];
              e[i - 2] = cosl * e[i - 2];
            }
            rotate_columns(u, i - 1, i, cosr, -sinr);
            rotate_columns(v, i - 1, i, cosl, -sinl);
          }
          e[ll] = f;
          if (std::abs(e[ll]) <= thresh) e[ll] = 0;
        }
      }
    }
  }
  // Signs: values >= 0 (negate the column of v).
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (std::signbit(d[i])) {
      d[i] = -d[i];
      for (std::ptrdiff_t r = 0; r < v.rows(); ++r) v(r, i) = -v(r, i);
    }
  }
  // Sort decreasing (selection sort, as bdsqr: the smallest to the end each step).
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    std::ptrdiff_t isub = 0;
    double smin = d[0];
    for (std::ptrdiff_t j = 1; j <= n - i; ++j) {
      if (d[j] <= smin) {
        isub = j;
        smin = d[j];
      }
    }
    const std::ptrdiff_t last = n - i;
    if (isub != last) {
      d[isub] = d[last];
      d[last] = smin;
      for (std::ptrdiff_t r = 0; r < v.rows(); ++r) std::swap(v(r, isub), v(r, last));
      for (std::ptrdiff_t r = 0; r < u.rows(); ++r) std::swap(u(r, isub), u(r, last));
    }
  }
  return ok;
}

}  // namespace svdkit::blocked::detail
