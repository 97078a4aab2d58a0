// Timing of the blocked algorithm's bidiagonal SVD (blocked/bidiagonal_svd.hpp), vectors and
// values only, 1 and 2 threads, against LAPACK's dbdsdc when linked (SVDKIT_BENCH_LAPACK).
// Run by hand: svdkit-bidiagonal-bench [n ...]   (default 500 1000 2000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bidiagonal_svd.hpp"
#include "executor.hpp"

#ifdef SVDKIT_BENCH_LAPACK
extern "C" void dbdsdc_(const char* uplo, const char* compq, const int* n, double* d, double* e, double* u,
                        const int* ldu, double* vt, const int* ldvt, double* q, int* iq, double* work,
                        int* iwork, int* info);
#endif

namespace {

double unit(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<double>(static_cast<std::int64_t>(z >> 11) - (std::int64_t{1} << 52)) * 0x1p-52;
}

template <class F>
double best_ms(F&& f, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {500, 1000, 2000};
  for (long n : sizes) {
    std::uint64_t seed = 12345;
    std::vector<double> d(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n));
    // Like the bidiagonal of a Gaussian random matrix (Golub-Kahan: chi-distributed entries,
    // d_i ~ sqrt(n - i), e_i ~ sqrt(n - i - 1)), whose vectors are spread out; with
    // SVDKIT_BENCH_UNIFORM=1 uniform entries in (-1, 1) instead (localised vectors, heavy
    // deflation).
    const bool uniform = std::getenv("SVDKIT_BENCH_UNIFORM") != nullptr;
    for (long i = 0; i < n; ++i) {
      d[static_cast<std::size_t>(i)] = uniform ? unit(seed) : std::sqrt(static_cast<double>(n - i)) * (1 + 0.1 * unit(seed));
      e[static_cast<std::size_t>(i)] = uniform ? unit(seed) : std::sqrt(static_cast<double>(n - i - 1) + 0.5) * (1 + 0.1 * unit(seed));
    }
    std::vector<double> s(static_cast<std::size_t>(n)), u(static_cast<std::size_t>(n * n)), v(static_cast<std::size_t>(n * n));
    const int reps = n <= 1000 ? 5 : 3;
    for (int threads : {1, 2}) {
      svdkit::kernels::thread_executor te(threads);
      svdkit::kernels::run_options run;
      run.exec = te.get();
      for (bool vectors : {true, false}) {
        std::vector<unsigned char> ws(svdkit::blocked::bidiagonal_svd_workspace_size(n, vectors, threads));
        const double ms = best_ms(
            [&] {
              svdkit::blocked::bidiagonal_svd(n, d.data(), e.data(), s.data(),
                                              vectors ? svdkit::column_major(u.data(), n, n) : svdkit::matrix_view{},
                                              vectors ? svdkit::column_major(v.data(), n, n) : svdkit::matrix_view{}, 6,
                                              ws.data(), ws.size(), run);
            },
            reps);
        std::printf("bidiagonal_svd n=%5ld %-12s threads=%d  %9.2f ms\n", n, vectors ? "vectors" : "values-only",
                    threads, ms);
      }
    }
#ifdef SVDKIT_BENCH_LAPACK
    for (bool vectors : {true, false}) {
      const int ni = static_cast<int>(n), ld = ni;
      std::vector<double> dd, ee, work(static_cast<std::size_t>(3 * n * n + 4 * n + 16)), q(1);
      std::vector<int> iq(1), iwork(static_cast<std::size_t>(8 * n));
      int info = 0;
      const double ms = best_ms(
          [&] {
            dd = d;
            ee = e;
            dbdsdc_("U", vectors ? "I" : "N", &ni, dd.data(), ee.data(), u.data(), &ld, v.data(), &ld, q.data(),
                    iq.data(), work.data(), iwork.data(), &info);
          },
          reps);
      std::printf("LAPACK dbdsdc  n=%5ld %-12s (its BLAS's threads)  %9.2f ms\n", n, vectors ? "vectors" : "values-only", ms);
    }
#endif
  }
  return 0;
}
