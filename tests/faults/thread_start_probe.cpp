// Child process for the thread-start test: runs every threaded entry point of the library
// with options::threads = 3 while the process limit (RLIMIT_NPROC) lets it start only
// HELPERS_ALLOWED more threads, and checks that each call succeeds with the bits of a
// one-thread run made before the limit was lowered.
// Usage: thread-start-probe HELPERS_ALLOWED
// Exit status: 0 every call gave the one-thread bits; 1 a call failed or differed (named
// on standard error); 3 the limit could not be set up here (the test then skips). A crash
// or abort fails the test.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "svdkit/svdkit.hpp"

namespace {

std::vector<double> filled(std::size_t n, std::uint64_t seed) {
  std::vector<double> v(n);
  for (double& x : v) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>(seed >> 11) * 0x1.0p-53 - 0.5;
  }
  return v;
}

std::vector<double> entries(svdkit::const_matrix_view x) {
  std::vector<double> out;
  for (std::ptrdiff_t i = 0; i < x.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < x.cols(); ++j) out.push_back(x(i, j));
  return out;
}

// Threads that can be started now, up to `most` (each kept until all are counted).
int startable(int most) {
  std::vector<std::thread> started;
  for (int i = 0; i < most; ++i) {
    try {
      started.emplace_back([] {});
    } catch (...) {
      break;
    }
  }
  for (auto& t : started) t.join();
  return static_cast<int>(started.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int allowed = std::atoi(argv[1]);
  // Large enough for the engine's threads (m n k above its thresholds, values only
  // included), for the solve's columns on threads, and a batch of many small matrices.
  const int m = 260, n = 240, r = 240, count = 1000, bm = 6, bn = 5;
  const std::vector<double> a = filled(static_cast<std::size_t>(m * n), 1);
  const std::vector<double> b = filled(static_cast<std::size_t>(m * r), 2);
  const std::vector<double> batch = filled(static_cast<std::size_t>(count * bm * bn), 3);
  const std::vector<double> bb = filled(static_cast<std::size_t>(bm * 2), 4);
  const svdkit::const_matrix_view av{a.data(), m, n}, bv{b.data(), m, r};
  const svdkit::const_batch_view batch_v{batch.data(), count, bm, bn};
  const svdkit::const_batch_view bb_v(svdkit::const_matrix_view{bb.data(), bm, 2}, count, 0);

  // Every threaded call, digested to its bits.
  const std::vector<std::pair<const char*, std::function<std::vector<double>(const svdkit::options&)>>> calls = {
      {"svd", [&](const svdkit::options& o) {
         const svdkit::decomposition d = svdkit::svd(av, o);
         std::vector<double> x(d.values().begin(), d.values().end());
         for (const double y : entries(d.u())) x.push_back(y);
         for (const double y : entries(d.v())) x.push_back(y);
         return x;
       }},
      {"svd_values", [&](const svdkit::options& o) {
         const svdkit::decomposition d = svdkit::svd_values(av, o);
         return std::vector<double>(d.values().begin(), d.values().end());
       }},
      {"lstsq", [&](const svdkit::options& o) { return svdkit::lstsq(av, bv, o).values(); }},
      {"pinv", [&](const svdkit::options& o) { return svdkit::pinv(av, o).values(); }},
      {"svd_batch", [&](const svdkit::options& o) {
         svdkit::batch_svd_result s = svdkit::svd_batch(batch_v, o);
         s.w.insert(s.w.end(), s.u.begin(), s.u.end());
         s.w.insert(s.w.end(), s.v.begin(), s.v.end());
         return s.w;
       }},
      {"lstsq_batch", [&](const svdkit::options& o) { return svdkit::lstsq_batch(batch_v, bb_v, o).x; }},
  };
  svdkit::options one, three;
  one.threads = 1;
  three.threads = 3;
  std::vector<std::vector<double>> want;
  for (const auto& c : calls) want.push_back(c.second(one));

  // The limit counts the threads of the real user: a user of its own for this process
  // (root is exempt from the limit), then the limit set to its one thread plus `allowed`.
  if (geteuid() == 0) {
    const auto uid = static_cast<uid_t>(40000 + getpid() % 20000);
    if (setgid(uid) != 0 || setuid(uid) != 0) return 3;
  }
  const rlimit limit{static_cast<rlim_t>(1 + allowed), static_cast<rlim_t>(1 + allowed)};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 3;
  if (startable(allowed + 1) != allowed) {
    std::fprintf(stderr, "the limit does not hold here: %d threads start\n", startable(allowed + 1));
    return 3;
  }

  int failed = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      const std::vector<double> got = calls[i].second(three);
      if (got.size() != want[i].size() ||
          std::memcmp(got.data(), want[i].data(), got.size() * sizeof(double)) != 0) {
        std::fprintf(stderr, "%s: results differ from one thread's\n", calls[i].first);
        ++failed;
      } else {
        std::printf("%s: ok\n", calls[i].first);
        std::fflush(stdout);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", calls[i].first, e.what());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
