// Eigen peers: JacobiSVD (fixed-size types for 3x3 and 6x6, where it is at its best) and
// BDCSVD, thin U and V.
#include "peers.h"

#if defined(SVDKIT_BENCH_EIGEN)
#include <Eigen/Core>
#include <Eigen/SVD>
#endif

namespace bench {

#if defined(SVDKIT_BENCH_EIGEN)
namespace {
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The size is part of the type, so Eigen stores these matrices inside the objects instead of on
// the heap, and closure copies carry them along.
template <int N>
Run fixed_jacobi(const std::vector<double>& a) {
  using M = Eigen::Matrix<double, N, N>;
  // M is column-major by default, so this assignment reorders the row-major input: a[1] stays the
  // entry in row 0, column 1.
  const M input = Eigen::Map<const Eigen::Matrix<double, N, N, Eigen::RowMajor>>(a.data());
  Eigen::JacobiSVD<M> svd;
  return [=]() mutable {
    // Thin factors need a dynamic column count in JacobiSVD; for a square matrix the full factors
    // have the same size anyway.
    svd.compute(input, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::internal::ignore_unused_variable(svd.singularValues()(0));
  };
}
}  // namespace

bool have_eigen() { return true; }
void set_eigen_threads(int threads) { Eigen::setNbThreads(threads); }
std::string eigen_config() {
  // The thread figure is the setting at the time of the call, so set the count first.
  return "Eigen " + std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) +
         "." + std::to_string(EIGEN_MINOR_VERSION) + ", SIMD: " + Eigen::SimdInstructionSetsInUse() +
         ", threads available: " + std::to_string(Eigen::nbThreads());
}

Run make_eigen_jacobi(int m, int n, const std::vector<double>& a) {
  // Only these two exact shapes take the fixed-size path; 4 x 6, for example, uses the dynamic
  // type below.
  if (m == 3 && n == 3) return fixed_jacobi<3>(a);
  if (m == 6 && n == 6) return fixed_jacobi<6>(a);
  const Eigen::MatrixXd input = Eigen::Map<const RowMat>(a.data(), m, n);
  // Giving the sizes and options here allocates the factors outside the timed call; compute must
  // repeat the same options to reuse them.
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m, n, Eigen::ComputeThinU | Eigen::ComputeThinV);
  return [=]() mutable { svd.compute(input, Eigen::ComputeThinU | Eigen::ComputeThinV); };
}

Run make_eigen_bdc(int m, int n, const std::vector<double>& a) {
  const Eigen::MatrixXd input = Eigen::Map<const RowMat>(a.data(), m, n);
  Eigen::BDCSVD<Eigen::MatrixXd> svd(m, n, Eigen::ComputeThinU | Eigen::ComputeThinV);
  return [=]() mutable { svd.compute(input, Eigen::ComputeThinU | Eigen::ComputeThinV); };
}
#else
// Without Eigen the factories return an empty Run, which throws std::bad_function_call when
// called, so test have_eigen first.
bool have_eigen() { return false; }
void set_eigen_threads(int) {}
std::string eigen_config() { return "not built"; }
Run make_eigen_jacobi(int, int, const std::vector<double>&) { return {}; }
Run make_eigen_bdc(int, int, const std::vector<double>&) { return {}; }
#endif

}  // namespace bench
