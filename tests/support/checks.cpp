/*
 * Generates reproducible test matrices and scores decompositions of them in units of rounding
 * error. with_spectrum multiplies chosen singular values between two random orthogonal factors,
 * which gives a matrix whose answer is known beforehand. The random builders advance the caller's
 * generator, so adding or reordering draws changes what later calls produce from the same seed.
 * The two ratio functions only read their arguments and divide the error by size times
 * DBL_EPSILON.
 */
#include "checks.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace svdtest {

// The state advances by an odd step modulo 2^64, so it takes all 2^64 values before repeating.
// Only the local copy z is mixed; writing it back to the state would change the sequence.
std::uint64_t Rng::next() {
  std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
// never 1.
double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
double Rng::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
// n must be positive. The remainder is taken unsigned, before the cast, so it cannot be negative.
int Rng::below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

Mat random_matrix(Rng& rng, int m, int n, double lo, double hi) {
  Mat a(m, n);
  for (double& x : a.a) x = rng.uniform(lo, hi);
  return a;
}

// Gram-Schmidt (twice) on a random matrix: orthogonal to working precision.
Mat random_orthogonal(Rng& rng, int n) {
  Mat q = random_matrix(rng, n, n);
  for (int j = 0; j < n; ++j) {
    // The second pass removes the components along earlier columns that rounding leaves behind
    // when cancellation in the first pass is heavy.
    for (int pass = 0; pass < 2; ++pass)
      for (int k = 0; k < j; ++k) {
        double d = 0.0;
        for (int i = 0; i < n; ++i) d += q(i, k) * q(i, j);
        for (int i = 0; i < n; ++i) q(i, j) -= d * q(i, k);
      }
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += q(i, j) * q(i, j);
    s = std::sqrt(s);
    for (int i = 0; i < n; ++i) q(i, j) /= s;
  }
  return q;
}

Mat with_spectrum(Rng& rng, int m, int n, const std::vector<double>& sv) {
  // Drawing u before v in separate statements fixes the order in which the generator is used. sv
  // needs at least min(m, n) entries; a 3 x 2 matrix uses two columns of u.
  const Mat u = random_orthogonal(rng, m);
  const Mat v = random_orthogonal(rng, n);
  Mat a(m, n);
  const int k = std::min(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int l = 0; l < k; ++l) s += u(i, l) * sv[static_cast<std::size_t>(l)] * v(j, l);
      a(i, j) = s;
    }
  return a;
}

Mat multiply(const Mat& a, const Mat& b) {
  Mat c(a.rows, b.cols);
  for (int i = 0; i < a.rows; ++i)
    for (int l = 0; l < a.cols; ++l) {
      const double x = a(i, l);
      for (int j = 0; j < b.cols; ++j) c(i, j) += x * b(l, j);
    }
  return c;
}

Mat ones_over_subnormal() {
  // Later assignments override earlier ones, so their order matters: row 6 is filled with ones
  // before its entry in column 1 is replaced.
  Mat b(16, 16, 5.299808824e-315);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 16; ++j) b(i, j) = 1.0;
  b(6, 1) = 1.2609137053588612e-285;
  for (int j = 0; j < 6; ++j) b(7, j) = 1.0;
  b(7, 6) = 0.0;
  b(9, 0) = 1.385244152150953e-309;
  for (int j = 3; j < 16; ++j) b(14, j) = 0.0;
  for (int j = 0; j < 16; ++j) b(15, j) = 0.0;
  return b;
}

Mat transpose(const Mat& a) {
  Mat t(a.cols, a.rows);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) t(j, i) = a(i, j);
  return t;
}

double norm1(const Mat& a) {
  double best = 0.0;
  for (int j = 0; j < a.cols; ++j) {
    double s = 0.0;
    for (int i = 0; i < a.rows; ++i) s += std::fabs(a(i, j));
    best = std::max(best, s);
  }
  return best;
}

double reconstruction_ratio(const Mat& a, const Mat& u, const std::vector<double>& w,
                            const Mat& v) {
  const int m = a.rows;
  const int n = a.cols;
  const int k = static_cast<int>(w.size());
  Mat r(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int l = 0; l < k; ++l) s += u(i, l) * w[static_cast<std::size_t>(l)] * v(j, l);
      r(i, j) = a(i, j) - s;
    }
  const double an = norm1(a);
  const double rn = norm1(r);
  // An exact reconstruction scores 0, also for a zero matrix.
  if (rn == 0.0) return 0.0;
  if (!(rn == rn)) return INFINITY;
  // For a 4 x 3 matrix this is 4 eps, so a relative residual of 40 eps scores 10.
  const double scale = std::max(m, n) * DBL_EPSILON;
  // LAPACK's form, ordered so that tiny |A| does not underflow the denominator.
  return an > 0.0 ? (rn / an) / scale : rn / (DBL_MIN * scale);
}

double orthogonality_ratio(const Mat& q, const std::vector<int>& cols) {
  std::vector<int> s = cols;
  if (s.empty())
    for (int j = 0; j < q.cols; ++j) s.push_back(j);
  const int k = static_cast<int>(s.size());
  if (k == 0) return 0.0;
  double worst = 0.0;
  for (int b = 0; b < k; ++b) {
    double colsum = 0.0;
    for (int a = 0; a < k; ++a) {
      double d = 0.0;
      for (int i = 0; i < q.rows; ++i) d += q(i, s[static_cast<std::size_t>(a)]) * q(i, s[static_cast<std::size_t>(b)]);
      colsum += std::fabs((a == b ? 1.0 : 0.0) - d);
    }
    // Tested before std::max, which would keep the old worst value when colsum is NaN.
    if (!(colsum == colsum)) return INFINITY;
    worst = std::max(worst, colsum);
  }
  return worst / (k * DBL_EPSILON);
}

// Prints the full shape but at most the leading 8 x 8 entries; 17 significant digits let each
// finite double be read back exactly.
std::string describe(const Mat& a) {
  std::string s = std::to_string(a.rows) + "x" + std::to_string(a.cols) + " [";
  char buf[32];
  for (int i = 0; i < a.rows && i < 8; ++i) {
    s += i ? "; " : "";
    for (int j = 0; j < a.cols && j < 8; ++j) {
      std::snprintf(buf, sizeof buf, "%s%.17g", j ? " " : "", a(i, j));
      s += buf;
    }
  }
  return s + "]";
}

}  // namespace svdtest
