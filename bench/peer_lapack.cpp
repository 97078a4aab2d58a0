// LAPACK peers. The row-major m x n input is, read column-major, the n x m matrix A^T;
// its thin SVD A^T = V S U^T gives the same values, with the roles of U and V exchanged.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "peers.h"

#if defined(SVDKIT_BENCH_LAPACK)
extern "C" {
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info);
void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work,
             const int* lwork, int* iwork, int* info);
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
// CBLAS's enums are ints in the ABI: CblasRowMajor = 101, CblasNoTrans = 111.
void cblas_dgemm(int order, int transa, int transb, int m, int n, int k, double alpha, const double* a,
                 int lda, const double* b, int ldb, double beta, double* c, int ldc);
void openblas_set_num_threads(int);
char* openblas_get_config(void);
}
#endif

namespace bench {

#if defined(SVDKIT_BENCH_LAPACK)
bool have_lapack() { return true; }

// The setting holds for the whole process, so a caller that raises it for one measurement has to
// put it back afterwards.
void set_lapack_threads(int threads) { openblas_set_num_threads(threads); }
std::string lapack_config() { return openblas_get_config(); }

Run make_dgesvd(int m, int n, const std::vector<double>& a) {
  // For a 4 x 6 input, rows = 6, cols = 4 and k = 4, so u is 6 x 4 and vt is 4 x 4.
  const int rows = n, cols = m, k = std::min(m, n);  // column-major A^T
  std::vector<double> work_a(a.size()), s(static_cast<std::size_t>(k));
  std::vector<double> u(static_cast<std::size_t>(rows) * k), vt(static_cast<std::size_t>(k) * cols);
  // An lwork of -1 makes the call below a size query: it decomposes nothing and writes the best
  // work length, as a double, into query.
  int lwork = -1, info = 0;
  double query = 0;
  const int ldu = rows, ldvt = k;
  dgesvd_("S", "S", &rows, &cols, work_a.data(), &rows, s.data(), u.data(), &ldu, vt.data(),
          &ldvt, &query, &lwork, &info);
  std::vector<double> work(static_cast<std::size_t>(query));
  lwork = static_cast<int>(query);
  // The vectors are captured by value, so every copy of the closure has its own buffers. Their
  // data() pointers are therefore taken inside the body; pointers taken outside would refer to the
  // factory's locals, which are gone by then.
  return [=]() mutable {
    // dgesvd destroys its input matrix, so it must be refilled before every run.
    std::copy(a.begin(), a.end(), work_a.begin());
    int inf = 0;
    dgesvd_("S", "S", &rows, &cols, work_a.data(), &rows, s.data(), u.data(), &ldu, vt.data(),
            &ldvt, work.data(), &lwork, &inf);
    // A negative value means a bad argument, a positive one that the iteration did not converge;
    // either ends the run with an exception.
    if (inf != 0) throw std::runtime_error("dgesvd failed");
  };
}

// dgesdd (jobz = 'S') of the n x m column-major A^T with its workspace queried once;
// run() decomposes a fresh copy of the input into s, u and vt.
struct Dgesdd {
  int rows, cols, k, ldu, ldvt, lwork = -1;
  std::vector<double> a, work_a, s, u, vt, work;
  std::vector<int> iwork;
  Dgesdd(int m, int n, const std::vector<double>& input)
      : rows(n), cols(m), k(std::min(m, n)), ldu(n), ldvt(std::min(m, n)), a(input), work_a(input.size()),
        s(static_cast<std::size_t>(k)), u(static_cast<std::size_t>(rows) * k), vt(static_cast<std::size_t>(k) * cols),
        iwork(8 * static_cast<std::size_t>(k)) {
    int info = 0;
    double query = 0;
    dgesdd_("S", &rows, &cols, work_a.data(), &rows, s.data(), u.data(), &ldu, vt.data(), &ldvt, &query, &lwork,
            iwork.data(), &info);
    work.resize(static_cast<std::size_t>(query));
    lwork = static_cast<int>(query);
  }
  int run() {
    std::copy(a.begin(), a.end(), work_a.begin());
    int info = 0;
    dgesdd_("S", &rows, &cols, work_a.data(), &rows, s.data(), u.data(), &ldu, vt.data(), &ldvt, work.data(),
            &lwork, iwork.data(), &info);
    return info;
  }
};

Run make_dgesdd(int m, int n, const std::vector<double>& a) {
  auto call = std::make_shared<Dgesdd>(m, n, a);
  return [call]() {
    if (call->run() != 0) throw std::runtime_error("dgesdd failed");
  };
}
Run make_dgesdd_values(int m, int n, const std::vector<double>& a) {
  const int rows = n, cols = m, k = std::min(m, n);
  std::vector<double> work_a(a.size()), s(static_cast<std::size_t>(k));
  std::vector<int> iwork(8 * static_cast<std::size_t>(k));
  int lwork = -1, info = 0;
  double query = 0, none = 0;
  const int one = 1;
  dgesdd_("N", &rows, &cols, work_a.data(), &rows, s.data(), &none, &one, &none, &one, &query, &lwork,
          iwork.data(), &info);
  std::vector<double> work(static_cast<std::size_t>(query));
  lwork = static_cast<int>(query);
  return [=]() mutable {
    std::copy(a.begin(), a.end(), work_a.begin());
    int inf = 0;
    double u = 0, vt = 0;
    dgesdd_("N", &rows, &cols, work_a.data(), &rows, s.data(), &u, &one, &vt, &one, work.data(), &lwork,
            iwork.data(), &inf);
    if (inf != 0) throw std::runtime_error("dgesdd failed");
  };
}

std::vector<double> dgesdd_values_of(int m, int n, const std::vector<double>& a) {
  Dgesdd call(m, n, a);
  return call.run() == 0 ? call.s : std::vector<double>{};
}
Run make_dgemm(int m, int n, int k, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> c(static_cast<std::size_t>(m) * n);
  return [=]() mutable { cblas_dgemm(101, 111, 111, m, n, k, 1.0, a.data(), k, b.data(), n, 0.0, c.data(), n); };
}

Run make_dgeqrf(int m, int n, const std::vector<double>& a) {
  std::vector<double> work_a(a.size()), tau(static_cast<std::size_t>(std::min(m, n)));
  int lwork = -1, info = 0;
  double query = 0;
  dgeqrf_(&m, &n, work_a.data(), &m, tau.data(), &query, &lwork, &info);
  std::vector<double> work(static_cast<std::size_t>(query));
  lwork = static_cast<int>(query);
  return [=]() mutable {
    std::copy(a.begin(), a.end(), work_a.begin());
    int inf = 0;
    dgeqrf_(&m, &n, work_a.data(), &m, tau.data(), work.data(), &lwork, &inf);
    if (inf != 0) throw std::runtime_error("dgeqrf failed");
  };
}
#else
bool have_lapack() { return false; }
void set_lapack_threads(int) {}
std::string lapack_config() { return "not built"; }
Run make_dgesvd(int, int, const std::vector<double>&) { return {}; }
Run make_dgesdd(int, int, const std::vector<double>&) { return {}; }
Run make_dgesdd_values(int, int, const std::vector<double>&) { return {}; }
std::vector<double> dgesdd_values_of(int, int, const std::vector<double>&) { return {}; }
Run make_dgemm(int, int, int, const std::vector<double>&, const std::vector<double>&) { return {}; }
Run make_dgeqrf(int, int, const std::vector<double>&) { return {}; }
#endif

}  // namespace bench
