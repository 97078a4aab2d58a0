// Child process for the thread-limit test: decomposes a matrix with helper threads asked
// for while the process limit (RLIMIT_NPROC) forbids starting all or some of them, and
// checks that every call returns the bits of a one-thread run.
// Usage: engine-thread-limit-probe HELPERS_ALLOWED
// Exit status: 0 the bits agree; 1 they differ or a call failed; 3 the limit could not be
// set up here (the test then skips); a crash or abort is a failure of the test.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "engine.h"

namespace eng = svdkit::engine;

namespace {

struct Out {
  std::vector<double> u, w, v;
};

Out decompose(const std::vector<double>& a, int m, int n, int threads) {
  eng::Params p;
  p.threads = threads;
  p.exact_threads = true;
  Out o{a, std::vector<double>(static_cast<std::size_t>(n)),
        std::vector<double>(static_cast<std::size_t>(n) * static_cast<std::size_t>(n))};
  std::vector<unsigned char> ws(eng::svd_workspace_size(m, n, eng::Job::full, p));
  if (eng::svd(o.u.data(), n, m, n, o.w.data(), o.v.data(), n, eng::Job::full, 30, ws.data(),
               ws.size(), p) != eng::Status::ok)
    std::exit(1);
  return o;
}

bool same(const Out& x, const Out& y) {
  const auto eq = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  return eq(x.u, y.u) && eq(x.w, y.w) && eq(x.v, y.v);
}

// Threads that can be started now, up to `most` (each is kept until all are counted).
int startable(int most) {
  std::vector<std::thread> started;
  int count = 0;
  volatile bool release = false;
  for (; count < most; ++count) {
    try {
      started.emplace_back([&release] {
        while (!release) std::this_thread::yield();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  release = true;
  for (auto& t : started) t.join();
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 3;
  const int allowed = std::atoi(argv[1]);  // helper threads the limit leaves room for
  const int m = 240, n = 200;
  std::vector<double> a(static_cast<std::size_t>(m) * n);
  unsigned long long x = 88172645463325252ull;
  for (double& e : a) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    e = static_cast<double>(x >> 11) * 0x1p-53 - 0.5;
  }
  const Out one = decompose(a, m, n, 1);

  // The limit counts the processes and threads of the real user, which root ignores: a
  // root run continues as an unprivileged user of its own.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
  const rlimit lim{static_cast<rlim_t>(1 + allowed), static_cast<rlim_t>(1 + allowed)};
  if (setrlimit(RLIMIT_NPROC, &lim) != 0) return 3;
  if (startable(allowed + 1) != allowed) return 3;  // the limit does not act as expected here

  int status = 0;
  for (int threads : {2, 3, 4, 2}) {
    if (!same(one, decompose(a, m, n, threads))) {
      std::fprintf(stderr, "threads %d: results differ from one thread's\n", threads);
      status = 1;
    }
  }
  return status;
}
