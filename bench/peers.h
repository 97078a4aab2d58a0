// The decompositions that svdkit-bench times. Every factory takes an m x n row-major input
// and returns a closure that performs one complete decomposition from that input (copying
// it first where the method overwrites its argument), with thin U and V.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

using Run = std::function<void()>;

struct Peer {
  std::string name;
  Run run;
};

// LAPACK through OpenBLAS: dgesvd (QR iteration) and dgesdd (divide and conquer).
bool have_lapack();
Run make_dgesvd(int m, int n, const std::vector<double>& a);
Run make_dgesdd(int m, int n, const std::vector<double>& a);
// dgesdd with jobz = 'N': the singular values only.
Run make_dgesdd_values(int m, int n, const std::vector<double>& a);
// The singular values dgesdd (jobz = 'S') computes, decreasing; empty on failure.
std::vector<double> dgesdd_values_of(int m, int n, const std::vector<double>& a);
// C (m x n) = A (m x k) B (k x n), row-major, through cblas_dgemm.
Run make_dgemm(int m, int n, int k, const std::vector<double>& a, const std::vector<double>& b);
// The QR factorisation of the input (read column-major: the same work as row-major).
Run make_dgeqrf(int m, int n, const std::vector<double>& a);
void set_lapack_threads(int threads);
std::string lapack_config();

// Eigen: JacobiSVD (fixed-size types for 3x3 and 6x6) and BDCSVD.
bool have_eigen();
Run make_eigen_jacobi(int m, int n, const std::vector<double>& a);
Run make_eigen_bdc(int m, int n, const std::vector<double>& a);
void set_eigen_threads(int threads);
std::string eigen_config();

// GSL: gsl_linalg_SV_decomp (one thread; wide inputs are decomposed transposed).
bool have_gsl();
Run make_gsl(int m, int n, const std::vector<double>& a);

}  // namespace bench
