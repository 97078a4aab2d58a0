// svdkit-bench: time per decomposition (thin U and V) of the fast engine, the reference
// core and the installed peers, side by side on one machine, with one and two threads,
// and the ratio of each to the engine; then the library API and a batch of 6 x 6 problems.
//
// Threads: the engine's count is an upper bound (small problems run on one thread, as
// by default); OpenBLAS and Eigen get the count through their own setters; the reference
// and GSL are single-threaded and appear in the one-thread blocks only.
//
// The blocked algorithm's kernels: the matrix product in GFlop/s beside OpenBLAS's dgemm,
// and the blocked QR beside LAPACK's dgeqrf, on the same thread counts. The blocked
// algorithm through the API beside dgesdd (with U and V, and values only), with the time
// of each of its stages.
//
// Usage: svdkit-bench [--quick] [--no-reference] [--no-peers] [--batch N] [--only SECTION] [--shape MxN]...
//   --quick         shorter timing windows and no reference runs above 500 x 500
//   --no-reference  leave out the reference core (slow on large matrices)
//   --no-peers      leave out the peer libraries (the engine's own figures only)
//   --batch N       number of 6 x 6 problems in the batch measurement (default 1000000)
//   --only SECTION  one section: shapes, api, values (singular values only, shapes of at
//                   least 100^3 multiply-adds), progress (the progress hook's cost), batch,
//                   gemm (the kernels' matrix product), qr (the kernels' blocked QR) or
//                   blocked (the blocked algorithm against dgesdd, and its stages' times)
//                   or accuracy (blocked, classic and dgesdd on graded matrices against
//                   long-double Jacobi)
//   --shape MxN     the shapes to compare (repeatable; default a fixed list from 3 x 3 to
//                   2000 x 500 and 500 x 2000)
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "engine.h"
#include "gemm.hpp"
#include "householder_qr.hpp"
#include "peers.h"
#include "svd.hpp"
#include "svdcmp_stages.h"
#include "vlutil.h"
#if defined(SVDKIT_BENCH_API)
#include "svdkit/svdkit.hpp"
#endif

namespace {

namespace eng = svdkit::engine;
using bench::Run;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool g_quick = false;
bool g_peers = true;

// Times several methods side by side: rounds of one window per method, so that a change
// in the machine's load during the measurement affects all of them alike. A window lasts
// at least `window` seconds (one call for slow methods); the figure is the median over
// the rounds of the mean time of one call in a window.
std::vector<double> time_side_by_side(const std::vector<Run>& runs) {
  const double window = g_quick ? 0.04 : 0.12;
  const std::size_t k = runs.size();
  std::vector<long> calls(k);
  std::vector<std::vector<double>> samples(k);
  double slowest = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const auto t0 = Clock::now();
    runs[i]();  // warm-up, and the first estimate
    const double first = seconds_since(t0);
    calls[i] = std::max(1L, static_cast<long>(window / std::max(first, 1e-9)));
    slowest = std::max(slowest, first);
  }
  const int rounds = slowest > 2.0 ? 3 : (g_quick ? 3 : 5);
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < k; ++i) {
      const auto t0 = Clock::now();
      for (long c = 0; c < calls[i]; ++c) runs[i]();
      samples[i].push_back(seconds_since(t0) / static_cast<double>(calls[i]));
    }
  std::vector<double> out(k);
  for (std::size_t i = 0; i < k; ++i) {
    std::sort(samples[i].begin(), samples[i].end());
    out[i] = samples[i][samples[i].size() / 2];
  }
  return out;
}

std::string format_time(double s) {
  char buf[32];
  if (s < 1e-3)
    std::snprintf(buf, sizeof buf, "%9.3f us", s * 1e6);
  else if (s < 1.0)
    std::snprintf(buf, sizeof buf, "%9.3f ms", s * 1e3);
  else
    std::snprintf(buf, sizeof buf, "%9.3f s ", s);
  return buf;
}

Run make_engine(int m, int n, const std::vector<double>& a, int threads, eng::Simd simd,
                const eng::Progress& progress = {}, eng::Job job = eng::Job::full) {
  eng::Params p;
  p.threads = threads;
  p.simd = simd;
  p.progress = progress;
  std::vector<unsigned char> ws(eng::svd_workspace_size(m, n, job, p));
  std::vector<double> u(a.size()), w(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(n) * n);
  return [=]() mutable {
    std::copy(a.begin(), a.end(), u.begin());
    if (eng::svd(u.data(), n, m, n, w.data(), v.data(), n, job, 30, ws.data(), ws.size(), p) !=
        eng::Status::ok)
      std::abort();
  };
}

// The reference as a caller uses it: svdcmp's stages with its own work vector, over
// 1-based views (the views and the work vector are made per call, as svdcmp does).
Run make_reference(int m, int n, const std::vector<double>& a) {
  std::vector<double> u(a.size()), w(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(n) * n);
  return [=]() mutable {
    std::copy(a.begin(), a.end(), u.begin());
    namespace core = svdkit::core;
    core::dmatrix uh = core::convert_matrix(u.data(), 1, m, 1, n);
    core::dmatrix vh = core::convert_matrix(v.data(), 1, n, 1, n);
    core::dvector sd = core::vector(1, n);
    if (!core::detail::decompose(uh, m, n, core::dvector{w.data(), 1}, vh, sd, 30)) std::abort();
    core::free_vector(sd, 1, n);
    core::free_convert_matrix(uh, 1, m, 1, n);
    core::free_convert_matrix(vh, 1, n, 1, n);
  };
}

#if defined(SVDKIT_BENCH_API)
// svd(), or svd_values() with `values_only`.
Run make_api(int m, int n, const std::vector<double>& a, int threads, bool values_only = false,
             svdkit::algorithm alg = svdkit::algorithm::classic) {
  svdkit::options opts;
  opts.threads = threads;
  opts.algorithm = alg;
  svdkit::decomposition out;
  return [=]() mutable {
    const svdkit::const_matrix_view view(a.data(), m, n);
    if (!(values_only ? svdkit::svd_values(view, out, opts) : svdkit::svd(view, out, opts))) std::abort();
  };
}
#endif

struct Line {
  std::string name;
  double seconds;
};

void print_block(int m, int n, int threads, const std::vector<Line>& lines, const char* what = "") {
  std::printf("\n%s%d x %d, %d thread%s\n", what, m, n, threads, threads > 1 ? "s" : "");
  const double engine = lines.front().seconds;
  for (const Line& l : lines)
    std::printf("  %-28s %s   %7.2fx engine\n", l.name.c_str(), format_time(l.seconds).c_str(),
                l.seconds / engine);
  std::fflush(stdout);
}

// The peer's call with its thread count set for the call only.
Run with_lapack_threads(int threads, Run r) {
  if (threads == 1) return r;
  return [threads, r] {
    bench::set_lapack_threads(threads);
    r();
    bench::set_lapack_threads(1);
  };
}

void bench_shape(int m, int n, bool reference) {
  svdtest::Rng rng(static_cast<std::uint64_t>(m) * 7919u + static_cast<std::uint64_t>(n));
  const std::vector<double> a = svdtest::random_matrix(rng, m, n).a;
  const double work = static_cast<double>(m) * n * std::min(m, n);
  for (int threads : {1, 2}) {
    // The closures are made first; the thread counts of the peers are set per call.
    std::vector<std::string> names;
    std::vector<Run> runs;
    auto add = [&](const std::string& name, Run run) {
      names.push_back(name);
      runs.push_back(std::move(run));
    };
    add("engine", make_engine(m, n, a, threads, eng::Simd::automatic));
    // One thread in the same rounds, so that the two-thread speed-up is measured under
    // the same load.
    if (threads > 1) add("engine, 1 thread", make_engine(m, n, a, 1, eng::Simd::automatic));
    if (work >= 1e6 && eng::simd_supported(eng::Simd::avx2) &&
        eng::simd_selected(eng::Params{}) != eng::Simd::avx2)
      add("engine (AVX2 path)", make_engine(m, n, a, threads, eng::Simd::avx2));
    if (reference && threads == 1) add("reference svdcmp", make_reference(m, n, a));
    auto with_eigen_threads = [threads](Run r) -> Run {
      if (threads == 1) return r;
      return [threads, r] {
        bench::set_eigen_threads(threads);
        r();
        bench::set_eigen_threads(1);
      };
    };
    if (bench::have_lapack() && g_peers) {
      add("LAPACK dgesvd (OpenBLAS)", with_lapack_threads(threads, bench::make_dgesvd(m, n, a)));
      add("LAPACK dgesdd (OpenBLAS)", with_lapack_threads(threads, bench::make_dgesdd(m, n, a)));
    }
    if (bench::have_eigen() && g_peers) {
      const bool fixed = (m == 3 && n == 3) || (m == 6 && n == 6);
      if (work <= 1e6)
        add(fixed ? "Eigen JacobiSVD (fixed size)" : "Eigen JacobiSVD",
            with_eigen_threads(bench::make_eigen_jacobi(m, n, a)));
      add("Eigen BDCSVD", with_eigen_threads(bench::make_eigen_bdc(m, n, a)));
    }
    if (bench::have_gsl() && g_peers && threads == 1) add("GSL SV_decomp", bench::make_gsl(m, n, a));
#if defined(SVDKIT_BENCH_API)
    // The library call as users make it (checks, scaling test, ordering, owned result);
    // for wide matrices it decomposes the transpose, where the engine alone forms the
    // whole n x n V.
    if (work <= 1e6 || m < n) add("API svdkit::svd", make_api(m, n, a, threads));
#endif
    const std::vector<double> t = time_side_by_side(runs);
    std::vector<Line> lines;
    for (std::size_t i = 0; i < t.size(); ++i) lines.push_back({names[i], t[i]});
    print_block(m, n, threads, lines);
  }
}

#if defined(SVDKIT_BENCH_API)
void bench_api() {
  std::printf("\nLibrary API (svdkit::svd, default options: checks, sorted values) vs engine\n");
  for (int s : {3, 6, 100, 500, 1000}) {
    svdtest::Rng rng(static_cast<std::uint64_t>(s));
    const std::vector<double> a = svdtest::random_matrix(rng, s, s).a;
    for (int threads : {1, 2}) {
      const std::vector<double> t =
          time_side_by_side({make_engine(s, s, a, threads, eng::Simd::automatic), make_api(s, s, a, threads)});
      const double e = t[0], api = t[1];
      std::printf("  %4d x %-4d %d thr: engine %s  API %s  (%.2fx)\n", s, s, threads,
                  format_time(e).c_str(), format_time(api).c_str(), api / e);
      std::fflush(stdout);
    }
  }
}
#endif

// Singular values only: the engine, the API's svd_values and dgesdd with jobz = 'N'.
void bench_values(int m, int n) {
  svdtest::Rng rng(static_cast<std::uint64_t>(m) * 7919u + static_cast<std::uint64_t>(n));
  const std::vector<double> a = svdtest::random_matrix(rng, m, n).a;
  for (int threads : {1, 2}) {
    std::vector<std::string> names;
    std::vector<Run> runs;
    names.push_back("engine, values only");
    runs.push_back(make_engine(m, n, a, threads, eng::Simd::automatic, {}, eng::Job::values_only));
    if (threads > 1) {
      names.push_back("engine, values only, 1 thread");
      runs.push_back(make_engine(m, n, a, 1, eng::Simd::automatic, {}, eng::Job::values_only));
    }
#if defined(SVDKIT_BENCH_API)
    names.push_back("API svdkit::svd_values");
    runs.push_back(make_api(m, n, a, threads, true));
#endif
    if (bench::have_lapack() && g_peers) {
      names.push_back("LAPACK dgesdd jobz='N'");
      runs.push_back(with_lapack_threads(threads, bench::make_dgesdd_values(m, n, a)));
    }
    const std::vector<double> t = time_side_by_side(runs);
    std::vector<Line> lines;
    for (std::size_t i = 0; i < t.size(); ++i) lines.push_back({names[i], t[i]});
    print_block(m, n, threads, lines, "values only, ");
  }
}

// The cost of the progress hook: the engine with and without a hook that counts its
// reports (what a caller's hook does before it decides whether to draw), side by side.
void bench_progress() {
  std::printf("\nProgress hook (engine with U and V, with and without a counting hook)\n");
  for (int s : {100, 1000}) {
    svdtest::Rng rng(static_cast<std::uint64_t>(s) + 17);
    const std::vector<double> a = svdtest::random_matrix(rng, s, s).a;
    for (int threads : {1, 2}) {
      static long reports = 0;
      const eng::Progress hook{[](void*, eng::Stage, double) noexcept {
                                 ++reports;
                                 return true;
                               },
                               nullptr};
      reports = 0;
      long calls = 0;
      const Run with = make_engine(s, s, a, threads, eng::Simd::automatic, hook);
      const std::vector<double> t = time_side_by_side(
          {make_engine(s, s, a, threads, eng::Simd::automatic), [&] { ++calls; with(); }});
      std::printf("  %4d x %-4d %d thr: without %s  with %s  (%+.2f %%, %.1f reports per call)\n", s, s,
                  threads, format_time(t[0]).c_str(), format_time(t[1]).c_str(),
                  100.0 * (t[1] / t[0] - 1.0), static_cast<double>(reports) / static_cast<double>(calls));
      std::fflush(stdout);
    }
  }
}

// count 6 x 6 decompositions spread over `threads` threads, each with its own workspace,
// cycling through a pool of distinct inputs. Returns seconds.
double engine_batch(long count, int threads, const std::vector<double>& pool, int pool_size) {
  auto t0 = Clock::now();
  std::atomic<long> sink{0};
  auto worker = [&](int t) {
    eng::Params p;
    p.threads = 1;
    std::vector<unsigned char> ws(eng::svd_workspace_size(6, 6, eng::Job::full, p));
    double u[36], w[6], v[36];
    long bad = 0;
    for (long i = t; i < count; i += threads) {
      std::memcpy(u, pool.data() + (i % pool_size) * 36, sizeof u);
      bad += eng::svd(u, 6, 6, 6, w, v, 6, eng::Job::full, 30, ws.data(), ws.size(), p) != eng::Status::ok;
    }
    sink += bad;
  };
  std::vector<std::thread> pool_threads;
  for (int t = 1; t < threads; ++t) pool_threads.emplace_back(worker, t);
  worker(0);
  for (auto& th : pool_threads) th.join();
  if (sink != 0) std::abort();
  return seconds_since(t0);
}

void bench_batch(long count) {
  std::printf("\nBatch of %ld 6 x 6 decompositions (U and V)\n", count);
  svdtest::Rng rng(66);
  const int pool_size = 4096;
  const std::vector<double> pool = svdtest::random_matrix(rng, pool_size * 6, 6).a;
  double one = 0;
  for (int threads : {1, 2}) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) best = std::min(best, engine_batch(count, threads, pool, pool_size));
    if (threads == 1) one = best;
    std::printf("  engine, %d thread%s: %8.3f s  %10.0f /s  speed-up %.2fx\n", threads,
                threads > 1 ? "s" : " ", best, static_cast<double>(count) / best, one / best);
    std::fflush(stdout);
  }
#if defined(SVDKIT_BENCH_API)
  // The API's batch call, in chunks so that input and results stay a few hundred MB.
  const long chunk = std::min(count, 200000L);
  std::vector<double> in(static_cast<std::size_t>(chunk) * 36);
  for (long i = 0; i < chunk; ++i)
    std::memcpy(in.data() + i * 36, pool.data() + (i % pool_size) * 36, 36 * sizeof(double));
  double api_one = 0;
  for (int threads : {1, 2}) {
    svdkit::options opts;
    opts.threads = threads;
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = Clock::now();
      for (long done = 0; done < count; done += chunk) {
        svdkit::batch_svd_result r;
        if (!svdkit::svd_batch(svdkit::const_batch_view(in.data(), std::min(chunk, count - done), 6, 6), r, opts))
          std::abort();
      }
      best = std::min(best, seconds_since(t0));
    }
    if (threads == 1) api_one = best;
    std::printf("  API svd_batch, %d thread%s: %8.3f s  %10.0f /s  speed-up %.2fx\n", threads,
                threads > 1 ? "s" : " ", best, static_cast<double>(count) / best, api_one / best);
    std::fflush(stdout);
  }
#endif
}

namespace kn = svdkit::kernels;

const char* isa_name(kn::isa p) {
  const char* names[] = {"automatic", "portable", "AVX2", "AVX-512"};
  return names[static_cast<int>(p)];
}

// C = A B (row-major) with the kernel's path on `threads` threads (a thread_executor).
Run make_kernel_gemm(int m, int n, int k, const std::vector<double>& a, const std::vector<double>& b, int threads,
                     kn::isa path) {
  auto pool = std::make_shared<kn::thread_executor>(threads);
  std::vector<double> c(static_cast<std::size_t>(m) * n);
  std::vector<unsigned char> ws(kn::gemm_workspace_size(m, n, k, threads));
  return [=]() mutable {
    kn::gemm(kn::update::assign, svdkit::row_major(a.data(), m, k), svdkit::row_major(b.data(), k, n),
             svdkit::row_major(c.data(), m, n), ws.data(), ws.size(), kn::run_options{path, pool->get()});
  };
}

void print_rates(const char* what, const std::vector<std::string>& names, const std::vector<double>& t, double flops,
                 std::size_t peer) {
  std::printf("\n%s\n", what);
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::printf("  %-34s %s %8.2f GFlop/s", names[i].c_str(), format_time(t[i]).c_str(), flops / t[i] * 1e-9);
    if (peer < t.size()) std::printf("   %5.2fx OpenBLAS's rate", t[peer] / t[i]);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The matrix product: the kernel on its best path, on AVX2 and (on the smallest shape) on
// the portable std::fma path, beside cblas_dgemm, at 1 and 2 threads.
void bench_gemm() {
  struct Shape {
    int m, n, k;
  };
  const char* path = isa_name(kn::isa_selected(kn::isa::automatic));
  std::printf("\nMatrix product C = A B (m x n x k), GFlop/s = 2 m n k / time; kernel path %s\n", path);
  for (const Shape& s : {Shape{500, 500, 500}, Shape{1000, 1000, 1000}, Shape{2000, 2000, 2000},
                         Shape{4000, 400, 400}, Shape{4000, 368, 32}}) {
    svdtest::Rng rng(static_cast<std::uint64_t>(s.m) * 31u + static_cast<std::uint64_t>(s.k));
    const std::vector<double> a = svdtest::random_matrix(rng, s.m, s.k).a;
    const std::vector<double> b = svdtest::random_matrix(rng, s.k, s.n).a;
    for (int threads : {1, 2}) {
      std::vector<std::string> names;
      std::vector<Run> runs;
      names.push_back(std::string("kernel gemm (") + path + ")");
      runs.push_back(make_kernel_gemm(s.m, s.n, s.k, a, b, threads, kn::isa::automatic));
      if (kn::isa_supported(kn::isa::avx2) && kn::isa_selected(kn::isa::automatic) != kn::isa::avx2) {
        names.push_back("kernel gemm (AVX2)");
        runs.push_back(make_kernel_gemm(s.m, s.n, s.k, a, b, threads, kn::isa::avx2));
      }
      if (s.m == 500) {
        names.push_back("kernel gemm (portable, std::fma)");
        runs.push_back(make_kernel_gemm(s.m, s.n, s.k, a, b, threads, kn::isa::portable));
      }
      std::size_t peer = runs.size() + 1;
      if (bench::have_lapack() && g_peers) {
        peer = runs.size();
        names.push_back("OpenBLAS cblas_dgemm");
        runs.push_back(with_lapack_threads(threads, bench::make_dgemm(s.m, s.n, s.k, a, b)));
      }
      char what[96];
      std::snprintf(what, sizeof what, "%d x %d x %d, %d thread%s", s.m, s.n, s.k, threads, threads > 1 ? "s" : "");
      print_rates(what, names, time_side_by_side(runs), 2.0 * s.m * s.n * s.k, peer);
    }
  }
}

// The blocked QR (factorisation only, R and the reflectors) beside dgeqrf, 1 and 2 threads.
void bench_qr() {
  std::printf("\nBlocked QR factorisation, GFlop/s = (2 m n^2 - 2 n^3 / 3) / time\n");
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{4000, 400}, {2000, 500}, {1000, 1000}}) {
    svdtest::Rng rng(static_cast<std::uint64_t>(m) + 5u);
    const std::vector<double> a = svdtest::random_matrix(rng, m, n).a;
    for (int threads : {1, 2}) {
      std::vector<std::string> names{"kernel qr_factor"};
      auto pool = std::make_shared<kn::thread_executor>(threads);
      std::vector<double> work_a(a.size()), t(static_cast<std::size_t>(kn::qr_block) * n);
      std::vector<unsigned char> ws(kn::qr_factor_workspace_size(m, n, threads));
      std::vector<Run> runs{[=]() mutable {
        std::copy(a.begin(), a.end(), work_a.begin());
        kn::qr_factor(svdkit::row_major(work_a.data(), m, n), svdkit::row_major(t.data(), kn::qr_block, n), ws.data(),
                      ws.size(), kn::run_options{kn::isa::automatic, pool->get()});
      }};
      std::size_t peer = 2;
      if (bench::have_lapack() && g_peers) {
        peer = 1;
        names.push_back("LAPACK dgeqrf (OpenBLAS)");
        runs.push_back(with_lapack_threads(threads, bench::make_dgeqrf(m, n, a)));
      }
      char what[96];
      std::snprintf(what, sizeof what, "%d x %d, %d thread%s", m, n, threads, threads > 1 ? "s" : "");
      const double flops = 2.0 * m * n * n - 2.0 * n * n * n / 3.0;
      print_rates(what, names, time_side_by_side(runs), flops, peer);
    }
  }
}


#if defined(SVDKIT_BENCH_API)
// The blocked algorithm (the API's svd / svd_values with algorithm::blocked) beside dgesdd
// on the same thread counts, each block's times measured side by side.
void bench_blocked_against_dgesdd(int m, int n, int threads, bool values_only) {
  svdtest::Rng rng(static_cast<std::uint64_t>(m) * 7919u + static_cast<std::uint64_t>(n));
  const std::vector<double> a = svdtest::random_matrix(rng, m, n).a;
  std::vector<std::string> names{values_only ? "API svd_values, blocked" : "API svd, blocked"};
  std::vector<Run> runs{make_api(m, n, a, threads, values_only, svdkit::algorithm::blocked)};
  if (bench::have_lapack() && g_peers) {
    names.push_back(values_only ? "LAPACK dgesdd jobz='N'" : "LAPACK dgesdd (OpenBLAS)");
    runs.push_back(with_lapack_threads(threads, values_only ? bench::make_dgesdd_values(m, n, a)
                                                            : bench::make_dgesdd(m, n, a)));
  }
  const std::vector<double> t = time_side_by_side(runs);
  std::printf("  %4d x %-4d %d thr %-12s blocked %s", m, n, threads, values_only ? "values" : "U and V",
              format_time(t[0]).c_str());
  if (t.size() > 1) std::printf("  dgesdd %s  blocked/dgesdd %.2f", format_time(t[1]).c_str(), t[0] / t[1]);
  std::printf("\n");
  std::fflush(stdout);
}

// The blocked driver's stages on one thread (the driver called directly, its progress
// hook taking the time at each stage's start and end).
void bench_blocked_stages(int m, int n) {
  svdtest::Rng rng(static_cast<std::uint64_t>(m) + 13u);
  const std::vector<double> a0 = svdtest::random_matrix(rng, m, n).a;
  std::vector<double> a(a0), s(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(n) * n);
  std::vector<unsigned char> ws(svdkit::blocked::svd_workspace_size(m, n, true, 1));
  struct Clocks {
    Clock::time_point start[4], end[4];
    bool seen[4] = {};
  } clocks;
  svdkit::blocked::svd_progress hook;
  hook.context = &clocks;
  hook.report = [](void* c, int stage, double fraction) {
    auto& k = *static_cast<Clocks*>(c);
    if (fraction == 0.0) k.start[stage] = Clock::now(), k.seen[stage] = true;
    if (fraction == 1.0) k.end[stage] = Clock::now();
    return true;
  };
  double best[4] = {1e30, 1e30, 1e30, 1e30}, total = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    std::copy(a0.begin(), a0.end(), a.begin());
    const svdkit::matrix_view av = svdkit::row_major(a.data(), m, n);
    const auto t0 = Clock::now();
    if (svdkit::blocked::svd(av, s.data(), av, svdkit::row_major(v.data(), n, n), 30, ws.data(), ws.size(), {}, hook) !=
        svdkit::blocked::outcome::ok)
      std::abort();
    total = std::min(total, seconds_since(t0));
    for (int st = 0; st < 4; ++st)
      if (clocks.seen[st])
        best[st] = std::min(best[st], std::chrono::duration<double>(clocks.end[st] - clocks.start[st]).count());
  }
  const char* names[] = {"QR", "bidiagonalisation", "bidiagonal SVD", "back-transformations"};
  std::printf("  %4d x %-4d 1 thr, total %s:", m, n, format_time(total).c_str());
  for (int st = 0; st < 4; ++st)
    if (clocks.seen[st]) std::printf("  %s %s (%.0f %%)", names[st], format_time(best[st]).c_str(), 100 * best[st] / total);
  std::printf("\n");
  std::fflush(stdout);
}

// Singular values of a (m x n row-major, m >= n) by one-sided Jacobi rotations in long
// double, to convergence: the reference of the accuracy comparison (on column-graded
// matrices its values are accurate to nearly long double's relative precision).
std::vector<double> jacobi_long_double(int m, int n, const std::vector<double>& a) {
  std::vector<long double> g(a.begin(), a.end());
  const auto col = [&](int i, int j) -> long double& { return g[static_cast<std::size_t>(i) * n + j]; };
  for (int sweep = 0; sweep < 60; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < n - 1; ++p)
      for (int q = p + 1; q < n; ++q) {
        long double alpha = 0, beta = 0, gamma = 0;
        for (int i = 0; i < m; ++i) {
          alpha += col(i, p) * col(i, p);
          beta += col(i, q) * col(i, q);
          gamma += col(i, p) * col(i, q);
        }
        if (gamma == 0 || std::fabs(gamma) <= 1e-19L * std::sqrt(alpha * beta)) continue;
        rotated = true;
        const long double zeta = (beta - alpha) / (2 * gamma);
        const long double t = (zeta >= 0 ? 1 : -1) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        const long double c = 1 / std::sqrt(1 + t * t), s = c * t;
        for (int i = 0; i < m; ++i) {
          const long double x = col(i, p), y = col(i, q);
          col(i, p) = c * x - s * y;
          col(i, q) = s * x + c * y;
        }
      }
    if (!rotated) break;
  }
  std::vector<double> w(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    long double s = 0;
    for (int i = 0; i < m; ++i) s += col(i, j) * col(i, j);
    w[static_cast<std::size_t>(j)] = static_cast<double>(std::sqrt(s));
  }
  std::sort(w.begin(), w.end(), [](double x, double y) { return x > y; });
  return w;
}

// Accuracy on graded data: random matrices with column j scaled by 10^(10 j / (n - 1)); the
// largest error of the values relative to each value and relative to the largest, in
// units of eps, for the blocked and classic algorithms and dgesdd, against long-double
// Jacobi.
void bench_blocked_accuracy() {
  std::printf("\nAccuracy on graded matrices (columns scaled 1 .. 1e10), errors in eps against long-double "
              "Jacobi: max_i |dw_i| / w_i and max_i |dw_i| / w_max\n");
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{200, 200}, {300, 150}, {150, 120}}) {
    svdtest::Rng rng(static_cast<std::uint64_t>(m) * 3u + static_cast<std::uint64_t>(n));
    std::vector<double> a = svdtest::random_matrix(rng, m, n).a;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(i) * n + j] *= std::pow(10.0, 10.0 * j / (n - 1));
    const std::vector<double> ref = jacobi_long_double(m, n, a);
    const auto report = [&](const char* name, const std::vector<double>& w) {
      if (w.size() != ref.size()) return;
      double rel = 0, norm = 0;
      for (std::size_t i = 0; i < w.size(); ++i) {
        const double d = std::fabs(w[i] - ref[i]);
        rel = std::max(rel, d / ref[i]);
        norm = std::max(norm, d / ref[0]);
      }
      std::printf("  %4d x %-4d %-22s relative %10.1f eps   normwise %6.2f eps\n", m, n, name, rel / DBL_EPSILON,
                  norm / DBL_EPSILON);
    };
    const svdkit::const_matrix_view view(a.data(), m, n);
    svdkit::options blocked;
    blocked.algorithm = svdkit::algorithm::blocked;
    const svdkit::decomposition b = svdkit::svd(view, blocked), c = svdkit::svd(view);
    report("blocked", {b.values().begin(), b.values().end()});
    report("classic", {c.values().begin(), c.values().end()});
    if (bench::have_lapack() && g_peers) report("LAPACK dgesdd", bench::dgesdd_values_of(m, n, a));
    std::fflush(stdout);
  }
}

void bench_blocked() {
  std::printf("\nThe blocked algorithm (API, algorithm::blocked) against LAPACK dgesdd\n");
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{1000, 1000}, {2000, 2000}, {4000, 400}, {2000, 500},
                                                            {500, 2000}, {800000, 50}})
    for (int threads : {1, 2}) bench_blocked_against_dgesdd(m, n, threads, false);
  for (int threads : {1, 2}) bench_blocked_against_dgesdd(1000, 1000, threads, true);
  std::printf("\nSquare sizes, U and V, 1 thread\n");
  for (int s : {500, 1000, 1500, 2000, 2500, 3000}) bench_blocked_against_dgesdd(s, s, 1, false);
  std::printf("\nThe blocked driver's stages (best of 3)\n");
  for (const auto& [m, n] : std::vector<std::pair<int, int>>{{1000, 1000}, {2000, 2000}, {4000, 400}, {800000, 50}})
    bench_blocked_stages(m, n);
}
#endif
}  // namespace

int main(int argc, char** argv) {
  bool reference = true;
  long batch = 1000000;
  std::string only;  // empty: every section
  std::vector<std::pair<int, int>> shapes = {{3, 3},       {6, 6},       {4, 6},     {100, 100},
                                             {500, 500},   {1000, 1000}, {2000, 500}, {500, 2000}};
  bool shapes_given = false;
  for (int i = 1; i < argc; ++i) {
    int m = 0, n = 0;
    if (std::strcmp(argv[i], "--quick") == 0) g_quick = true;
    else if (std::strcmp(argv[i], "--no-reference") == 0) reference = false;
    else if (std::strcmp(argv[i], "--no-peers") == 0) g_peers = false;
    else if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) batch = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc &&
             std::sscanf(argv[i + 1], "%dx%d", &m, &n) == 2 && m > 0 && n > 0) {
      if (!shapes_given) shapes.clear();
      shapes_given = true;
      shapes.emplace_back(m, n);
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--no-reference] [--no-peers] [--batch N] [--only shapes|api|values|progress|batch|gemm|qr|blocked|accuracy]"
                   " [--shape MxN]...\n",
                   argv[0]);
      return 2;
    }
  }
  const auto section = [&only](const char* name) { return only.empty() || only == name; };
  // The peers run on one thread unless a two-thread block sets otherwise for one call.
  bench::set_lapack_threads(1);
  bench::set_eigen_threads(1);
  const char* simd[] = {"automatic", "base", "AVX2", "AVX-512"};
  std::printf("svdkit-bench: time per decomposition with thin U and V (median of windows)\n");
  std::printf("engine SIMD path: %s; hardware threads: %u\n",
              simd[static_cast<int>(eng::simd_selected(eng::Params{}))], std::thread::hardware_concurrency());
  std::printf("OpenBLAS: %s; OPENBLAS_CORETYPE=%s OPENBLAS_L2_SIZE=%s\n", bench::lapack_config().c_str(),
              std::getenv("OPENBLAS_CORETYPE") ? std::getenv("OPENBLAS_CORETYPE") : "(unset)",
              std::getenv("OPENBLAS_L2_SIZE") ? std::getenv("OPENBLAS_L2_SIZE") : "(unset)");
  std::printf("%s\n", bench::eigen_config().c_str());
  if (section("shapes"))
    for (const auto& [m, n] : shapes) {
      const bool big = static_cast<double>(m) * n * std::min(m, n) > 2e8;
      bench_shape(m, n, reference && !(g_quick && big));
    }
#if defined(SVDKIT_BENCH_API)
  if (section("api")) bench_api();
#endif
  if (section("values"))
    for (const auto& [m, n] : shapes)
      if (static_cast<double>(m) * n * std::min(m, n) >= 1e6) bench_values(m, n);
  if (section("progress")) bench_progress();
  if (section("batch")) bench_batch(batch);
  if (section("gemm")) bench_gemm();
  if (section("qr")) bench_qr();
#if defined(SVDKIT_BENCH_API)
  if (section("blocked")) bench_blocked();
  if (section("accuracy")) bench_blocked_accuracy();
#endif
  return 0;
}
