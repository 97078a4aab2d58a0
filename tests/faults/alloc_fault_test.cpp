// Allocation failure injected into the library API. This binary replaces the global
// operator new / new[] (every form) with one that fails the allocation numbered N after
// arming; each API entry point is run for N = 0, 1, 2, ... until it completes without
// meeting the failure. Every run must:
//  - report the failure as documented: std::bad_alloc from the throwing functions,
//    errc::out_of_memory from the status-returning ones (never another error, a crash or
//    std::terminate);
//  - leave nothing allocated: the count of live allocations is the same before and after
//    (and the sanitizer build runs this binary under LeakSanitizer as well);
//  - leave the caller's input untouched;
// and the first run that meets no failure gives the same bits as a run without injection.
// Two modes: only the N-th allocation fails ("once"), or it and every later one fail
// until disarmed ("persist", memory stays exhausted while the error is reported).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "checks.h"
#include "svdkit/svdkit.hpp"

namespace {

std::atomic<long> g_live{0};       // allocations not yet freed
std::atomic<long> g_countdown{-1}; // allocations left before the failure; -1: disarmed
std::atomic<bool> g_persist{false};
std::atomic<long> g_injected{0};   // failures injected since arming

void* allocate(std::size_t size, std::size_t align, bool nothrow) {
  long c = g_countdown.load();
  while (c >= 0) {
    if (c == 0) {
      ++g_injected;
      if (!g_persist.load()) g_countdown.store(-1);
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (g_countdown.compare_exchange_weak(c, c - 1)) break;
  }
  if (size == 0) size = 1;
  void* p = nullptr;
  if (align > alignof(std::max_align_t)) {
    p = std::aligned_alloc(align, (size + align - 1) / align * align);
  } else {
    p = std::malloc(size);
  }
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  ++g_live;
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  --g_live;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace {

enum class Outcome { ok, bad_alloc, out_of_memory, other };

// A digest of a result's bits, computed before the result is destroyed so that the
// operation leaves nothing allocated behind.
std::uint64_t digest(const double* p, std::size_t n, std::uint64_t h = 1469598103934665603ULL) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t b;
    std::memcpy(&b, p + i, sizeof b);
    h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}
std::uint64_t digest(const std::vector<double>& v, std::uint64_t h = 1469598103934665603ULL) {
  return digest(v.data(), v.size(), h);
}

std::uint64_t digest(svdkit::const_matrix_view x, std::uint64_t h) {
  for (std::ptrdiff_t i = 0; i < x.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < x.cols(); ++j) h = digest(&x(i, j), 1, h);
  return h;
}
std::uint64_t digest_of(const svdkit::decomposition& r) {
  return digest(r.u(), digest(r.v(), digest(r.values().data(), r.values().size())));
}

struct Attempt {
  Outcome outcome = Outcome::other;
  std::uint64_t bits = 0;
  std::string what;  // for an unexpected outcome
};



// Throwing entry points: the result's digest, or the kind of exception.
template <class F>
Attempt throwing(F&& f) {
  try {
    return {Outcome::ok, f(), {}};
  } catch (const std::bad_alloc&) {
    return {Outcome::bad_alloc, 0, {}};
  } catch (const std::exception& e) {
    return {Outcome::other, 0, std::string("exception: ") + e.what()};
  } catch (...) {
    return {Outcome::other, 0, "unknown exception"};
  }
}
// Status entry points (noexcept).
Attempt from_status(const svdkit::status& s, std::uint64_t bits) {
  if (s.ok()) return {Outcome::ok, bits, {}};
  if (s.code == svdkit::errc::out_of_memory) return {Outcome::out_of_memory, 0, {}};
  return {Outcome::other, 0, "status: " + s.message};
}

std::vector<double> filled(std::size_t n, std::uint64_t seed, double scale = 1.0) {
  std::vector<double> v(n);
  for (double& x : v) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x = scale * (static_cast<double>(seed >> 11) * 0x1.0p-53 - 0.5);
  }
  return v;
}

struct Inputs {
  int m, n, r, count;
  std::vector<double> a, b;
};

struct Entry {
  const char* name;
  std::function<Attempt(const Inputs&)> op;
  bool threaded = false;  // spreads work over threads
};

svdkit::options with_threads(int t) {
  svdkit::options o;
  o.threads = t;
  return o;
}

std::vector<Entry> entries() {
  using namespace svdkit;
  const auto av = [](const Inputs& in) { return const_matrix_view{in.a.data(), in.m, in.n}; };
  const auto bv = [](const Inputs& in) { return const_matrix_view{in.b.data(), in.m, in.r}; };
  const auto ab = [](const Inputs& in) { return const_batch_view{in.a.data(), in.count, in.m, in.n}; };
  const auto bb = [](const Inputs& in) { return const_batch_view{in.b.data(), in.count, in.m, in.r}; };
  return {
      {"svd", [=](const Inputs& in) {
         return throwing([&] {
           const decomposition r = svd(av(in), with_threads(1));
           return digest_of(r);
         });
       }},
      {"svd/status", [=](const Inputs& in) {
         decomposition r;
         const status s = svd(av(in), r, with_threads(1));
         return from_status(s, s.ok() ? digest_of(r) : 0);
       }},
      {"svd/Jacobi after the retry", [=](const Inputs& in) {
         options o = with_threads(1);
         o.max_passes = 1;
         o.retry_passes = 2;
         return throwing([&] {
           const decomposition r = svd(av(in), o);
           return digest_of(r);
         });
       }},
      {"svd_values", [=](const Inputs& in) {
         return throwing([&] { return digest_of(svd_values(av(in), with_threads(1))); });
       }},
      {"lstsq", [=](const Inputs& in) {
         return throwing([&] { return digest(lstsq(av(in), bv(in), with_threads(1)).values()); });
       }},
      {"lstsq/status", [=](const Inputs& in) {
         matrix x;
         const status s = lstsq(av(in), bv(in), x, with_threads(1));
         return from_status(s, s.ok() ? digest(x.values()) : 0);
       }},
      {"pinv", [=](const Inputs& in) {
         return throwing([&] { return digest(pinv(av(in), with_threads(1)).values()); });
       }},
      {"rank", [=](const Inputs& in) {
         return throwing([&] { return static_cast<std::uint64_t>(rank(av(in), with_threads(1))); });
       }},
      {"cond/status", [=](const Inputs& in) {
         double c = 0;
         const status s = cond(av(in), c, with_threads(1));
         return from_status(s, digest(&c, 1));
       }},
      {"svd_batch/1 thread", [=](const Inputs& in) {
         std::string why;
         Attempt at = throwing([&] {
           const batch_svd_result r = svd_batch(ab(in), with_threads(1));
           if (const status* e = r.first_error()) why = "matrix " + std::to_string(e->index) + ": " + e->message;
           return digest(r.u, digest(r.v, digest(r.w)));
         });
         at.what = why;
         return at;
       }},
      {"svd_batch/2 threads", [=](const Inputs& in) {
         return throwing([&] {
           const batch_svd_result r = svd_batch(ab(in), with_threads(2));
           return digest(r.u, digest(r.v, digest(r.w)));
         });
       }, true},
      {"svd_batch/status/2 threads", [=](const Inputs& in) {
         batch_svd_result r;
         const status s = svd_batch(ab(in), r, with_threads(2));
         return from_status(s, s.ok() ? digest(r.u, digest(r.v, digest(r.w))) : 0);
       }, true},
      {"lstsq_batch/2 threads", [=](const Inputs& in) {
         return throwing([&] { return digest(lstsq_batch(ab(in), bb(in), with_threads(2)).x); });
       }, true},
  };
}

struct FaultCase {
  const char* name;
  Inputs in;
};

std::vector<FaultCase> inputs() {
  // Batches use `count` matrices stored one after another; single calls use the first.
  return {
      {"tall 9x6", {9, 6, 2, 3, filled(9 * 6 * 3, 1), filled(9 * 2 * 3, 2)}},
      {"wide 5x8", {5, 8, 2, 3, filled(5 * 8 * 3, 3), filled(5 * 2 * 3, 4)}},
      {"scaled 1e300 7x7", {7, 7, 1, 2, filled(7 * 7 * 2, 5, 1e300), filled(7 * 1 * 2, 6, 1e-300)}},
      {"breakdown 16x16", {16, 16, 1, 1, svdtest::ones_over_subnormal().a, filled(16, 7)}},
  };
}

// Sweeps every allocation of e on every input; returns false when an outcome was not
// the documented one.
void sweep(const Entry& e, bool persist) {
  for (const FaultCase& fc : inputs()) {
    SCOPED_TRACE(std::string(e.name) + " on " + fc.name + (persist ? " (persist)" : " (once)"));
    const Attempt clean = e.op(fc.in);
    ASSERT_EQ(clean.outcome, Outcome::ok);
    long points = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 100000) << "never completed";
      const Inputs copy = fc.in;
      const long live = g_live.load();
      g_injected = 0;
      g_persist = persist;
      g_countdown = n;
      const Attempt r = e.op(copy);
      g_countdown = -1;
      EXPECT_EQ(g_live.load(), live) << "allocations leaked with failure at " << n;
      EXPECT_EQ(copy.a, fc.in.a) << "input changed";
      EXPECT_EQ(copy.b, fc.in.b) << "input changed";
      if (g_injected.load() == 0) {
        EXPECT_EQ(r.outcome, Outcome::ok);
        EXPECT_EQ(r.bits, clean.bits) << "result differs after earlier failures";
        points = n;
        break;
      }
      // A failure the API can work around (e.g. with fewer threads) may also end in
      // success, but then with exactly the undisturbed result.
      const bool documented = r.outcome == Outcome::bad_alloc || r.outcome == Outcome::out_of_memory ||
                              (r.outcome == Outcome::ok && r.bits == clean.bits);
      EXPECT_TRUE(documented) << "failure at allocation " << n << " gave outcome "
                              << static_cast<int>(r.outcome) << " " << r.what;
      if (!documented) break;
    }
    std::printf("alloc-fault %-28s %-18s %-8s %4ld allocation points\n", e.name, fc.name,
                persist ? "persist" : "once", points);
  }
}

TEST(AllocationFailure, ReportedWithoutLeaksAndInputUntouched) {
  for (const bool persist : {false, true})
    for (const Entry& e : entries())
      if (!(persist && e.threaded)) sweep(e, persist);
}

// With memory exhausted for good, the batch functions on two threads once ended the
// process (std::terminate): recording a matrix's failure allocated outside the guard that
// turns exceptions into a status, and the std::bad_alloc escaped the parallel loop's body.
TEST(AllocationFailure, BatchOnThreadsWithMemoryExhausted) {
  for (const Entry& e : entries())
    if (e.threaded) sweep(e, true);
}

// The workspace twin: svd_into with a workspace of svd_workspace_bytes makes no allocation
// at all, on every path (scaled input, the health check's Jacobi rotations, Jacobi after
// the retry, the reference backend, values only escalating to the full job): with every
// allocation failing it still succeeds, attempts none, and gives the owning call's bits.
TEST(Workspace, SvdIntoAllocatesNothing) {
  struct Variant {
    const char* name;
    svdkit::options opts;
  };
  std::vector<Variant> variants(4);
  variants[0] = {"one thread", with_threads(1)};
  variants[1] = {"default threads", {}};
  variants[2] = {"Jacobi after the retry", with_threads(1)};
  variants[2].opts.max_passes = 1;
  variants[2].opts.retry_passes = 2;
  variants[3] = {"reference", with_threads(1)};
  variants[3].opts.engine = svdkit::backend::reference;
  for (const FaultCase& fc : inputs())
    for (const Variant& var : variants)
      for (const svdkit::job j : {svdkit::job::thin, svdkit::job::values}) {
        SCOPED_TRACE(std::string(fc.name) + ", " + var.name + (j == svdkit::job::thin ? ", full" : ", values"));
        const int m = fc.in.m, n = fc.in.n, k = std::min(m, n);
        const svdkit::const_matrix_view a{fc.in.a.data(), m, n};
        const svdkit::decomposition want = j == svdkit::job::thin ? svdkit::svd(a, var.opts)
                                                                  : svdkit::svd_values(a, var.opts);
        std::vector<std::byte> ws(svdkit::svd_workspace_bytes(m, n, j, var.opts));
        std::vector<double> w(static_cast<std::size_t>(k)), u(static_cast<std::size_t>(m * k)),
            v(static_cast<std::size_t>(n * k));
        const bool full = j == svdkit::job::thin;
        const svdkit::matrix_view uv = full ? svdkit::matrix_view{u.data(), m, k} : svdkit::matrix_view{};
        const svdkit::matrix_view vv = full ? svdkit::matrix_view{v.data(), n, k} : svdkit::matrix_view{};
        svdkit::svd_info info;
        g_injected = 0;
        g_persist = true;
        g_countdown = 0;
        const svdkit::status s = svdkit::svd_into(a, w, uv, vv, ws, var.opts, &info);
        g_countdown = -1;
        EXPECT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(g_injected.load(), 0) << "allocations attempted";
        EXPECT_EQ(digest(w), digest(want.values().data(), want.values().size()));
        if (full) {
          EXPECT_EQ(digest(u), digest(want.u(), 1469598103934665603ULL));
          EXPECT_EQ(digest(v), digest(want.v(), 1469598103934665603ULL));
        }
        EXPECT_EQ(info.method, want.info().method);
        EXPECT_EQ(info.scale_exponent, want.info().scale_exponent);
      }
}

}  // namespace
