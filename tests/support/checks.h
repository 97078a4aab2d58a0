// Dense row-major matrices for tests, and the property measures of LAPACK's test suite:
//   reconstruction  |A - U diag(w) V^T|_1 / (|A|_1 max(m, n) eps)
//   orthogonality   |I - Q^T Q|_1 / (k eps)  over k selected columns of Q
// Both must stay below kPropertyLimit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svdtest {

inline constexpr double kPropertyLimit = 30.0;

struct Mat {
  int rows = 0;
  int cols = 0;
  std::vector<double> a;  // row-major, leading dimension cols
  Mat() = default;
  Mat(int r, int c, double fill = 0.0)
      : rows(r), cols(c), a(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), fill) {}
  double& operator()(int i, int j) { return a[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)]; }
  double operator()(int i, int j) const { return a[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)]; }
  double* data() { return a.data(); }
};

// Deterministic generator, identical on every platform (splitmix64).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next();
  double uniform();                 // [0, 1)
  double uniform(double lo, double hi);
  int below(int n);                 // [0, n)
 private:
  std::uint64_t s_;
};

Mat random_matrix(Rng& rng, int m, int n, double lo = -1.0, double hi = 1.0);
// m x n with prescribed singular values sv (size min(m, n)) and random orthogonal factors.
Mat with_spectrum(Rng& rng, int m, int n, const std::vector<double>& sv);
Mat random_orthogonal(Rng& rng, int n);

// 16 x 16, found by fuzzing: rows of ones (nearly rank one) over rows of subnormal
// entries. Even scaled to the top of the range, the last Householder steps work on
// subnormal data and U, V lose their orthogonality (about 1e14 eps).
Mat ones_over_subnormal();

Mat multiply(const Mat& a, const Mat& b);
Mat transpose(const Mat& a);
double norm1(const Mat& a);  // max column sum

// |A - U diag(w) V^T|_1 / (|A|_1 max(m, n) eps). U is m x k, V is n x k, w has k entries.
double reconstruction_ratio(const Mat& a, const Mat& u, const std::vector<double>& w,
                            const Mat& v);
// |I - Q_S^T Q_S|_1 / (|S| eps) for the columns S of q (all columns when cols is empty).
double orthogonality_ratio(const Mat& q, const std::vector<int>& cols = {});

std::string describe(const Mat& a);  // short text for failure messages

}  // namespace svdtest
