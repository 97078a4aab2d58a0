// Sizing, workspace layout, instruction-set dispatch and threads for the engine; the
// stages themselves are in stages.inc, compiled once per instruction-set path.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <thread>

#include "impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace svdkit::engine {
namespace impl {

struct Team {
  int size = 1;
  std::atomic<int> arrived{0};
  std::atomic<unsigned> generation{0};
};

// Spins briefly (the other threads are usually a few microseconds away), then sleeps.
void barrier(Team* team) {
  if (team == nullptr || team->size <= 1) return;
  const unsigned gen = team->generation.load(std::memory_order_acquire);
  if (team->arrived.fetch_add(1, std::memory_order_acq_rel) == team->size - 1) {
    team->arrived.store(0, std::memory_order_relaxed);
    team->generation.store(gen + 1, std::memory_order_release);
    team->generation.notify_all();
    return;
  }
  for (int spin = 0; spin < 1000; ++spin) {
    if (team->generation.load(std::memory_order_acquire) != gen) return;
#if defined(__x86_64__) || defined(__SSE2__)
    _mm_pause();
#endif
  }
  while (team->generation.load(std::memory_order_acquire) == gen)
    team->generation.wait(gen, std::memory_order_acquire);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace impl

namespace {

using impl::Rot;
static_assert(sizeof(Rot) == 3 * sizeof(double), "a record is three doubles long");

std::size_t nonneg(int x) { return x > 0 ? static_cast<std::size_t>(x) : 0; }

// Problems below this many multiply-adds (m n min(m, n)) run on one thread by default.
constexpr double kThreadWork = 2.5e6;
// The diagonalisation records its rotations from this many columns on by default.
constexpr int kRecordFrom = 16;
// Cache budget of one accumulation panel, in doubles (256 KiB).
constexpr int kPanelDoubles = 32768;

// Most threads of one decomposition's team.
constexpr int kMaxTeam = 64;

bool record_rotations(int n, const Params& params) {
  switch (params.rotations) {
    case Rotations::immediate: return false;
    case Rotations::recorded: return true;
    case Rotations::automatic: break;
  }
  return n >= kRecordFrom;
}

int panel_width(int m, int n, int threads, const Params& params) {
  if (params.panel > 0) return params.panel;
  const int rows = std::max({m, n, 1});
  int pw = std::max(16, kPanelDoubles / rows / 8 * 8);
  if (threads > 1) pw = std::min(pw, std::max(8, (n + 3 * threads - 1) / (3 * threads) + 7) / 8 * 8);
  return std::max(1, std::min(pw, (n + 7) / 8 * 8));
}

std::size_t log_capacity(int n, const Params& params) {
  if (params.rotation_log > 0) return params.rotation_log;
  const std::size_t nn = nonneg(n) * nonneg(n);
  return std::clamp<std::size_t>(nn / 2, 64, std::size_t{1} << 20);
}

struct Layout {
  int threads;
  int panel;
  bool record;
  std::size_t log_cap;
  std::size_t scratch;  // doubles in the shared region
  std::size_t total;    // doubles
};

Layout layout(int m, int n, Job job, const Params& params) {
  Layout L{};
  L.threads = threads_selected(m, n, job, params);
  const std::size_t nn = nonneg(n);
  const std::size_t T = static_cast<std::size_t>(L.threads);
  const std::size_t own = T * (nonneg(m) + 2 * nn);  // per-thread copies in the Householder stage
  if (job == Job::values_only) {
    L.total = 2 * nn + own;
    return L;
  }
  L.panel = panel_width(m, n, L.threads, params);
  L.record = record_rotations(n, params);
  L.log_cap = L.record ? log_capacity(n, params) : 0;
  const std::size_t k = nonneg(std::min(m, n));
  const std::size_t logs = L.record ? 6 * L.log_cap + T * nn * impl::kTileRows : 0;
  L.scratch = std::max({nn * nn, nonneg(m) * k, logs});
  L.total = 2 * nn + own + T * (2 * static_cast<std::size_t>(L.panel) + nonneg(m)) + L.scratch;
  return L;
}

constexpr std::size_t kAlign = 64;

}  // namespace

int hardware_threads() noexcept {
  static const int count = [] {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min(hw, 256u));
  }();
  return count;
}

bool simd_supported(Simd simd) {
  switch (simd) {
    case Simd::automatic:
    case Simd::base:
      return true;
#if defined(SVDKIT_ENGINE_X86_64)
    case Simd::avx2:
      return __builtin_cpu_supports("avx2");
    case Simd::avx512:
      return __builtin_cpu_supports("avx512f");
#else
    case Simd::avx2:
    case Simd::avx512:
      return false;
#endif
  }
  return false;
}

Simd simd_selected(const Params& params) {
  Simd want = params.simd == Simd::automatic ? Simd::avx512 : params.simd;
  if (want == Simd::avx512 && !simd_supported(Simd::avx512)) want = Simd::avx2;
  if (want == Simd::avx2 && !simd_supported(Simd::avx2)) want = Simd::base;
  return want;
}

int threads_selected(int m, int n, Job job, const Params& params) {
  if (params.threads > 0 && params.exact_threads) return std::min(params.threads, kMaxTeam);
  const double work = static_cast<double>(std::max(m, 0)) * std::max(n, 0) * std::max(std::min(m, n), 0);
  const double need = job == Job::full ? kThreadWork : 4 * kThreadWork;
  if (work < need) return 1;
  return std::min(params.threads > 0 ? params.threads : hardware_threads(), kMaxTeam);
}

std::size_t svd_workspace_size(int m, int n, Job job, const Params& params) {
  return layout(m, n, job, params).total * sizeof(double) + kAlign;
}

Status svd(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
           std::ptrdiff_t ldv, Job job, int max_passes, void* workspace,
           std::size_t workspace_bytes, const Params& params) {
  if (n <= 0) return Status::ok;
  const Layout L = layout(m, n, job, params);
  assert(workspace_bytes >= L.total * sizeof(double) + kAlign);
  (void)workspace_bytes;
  auto base = reinterpret_cast<std::uintptr_t>(workspace);
  base = (base + kAlign - 1) / kAlign * kAlign;
  double* ws = reinterpret_cast<double*>(base);

  impl::Problem P{};
  P.a = a;
  P.lda = lda;
  P.m = std::max(m, 0);
  P.n = n;
  P.w = w;
  P.v = v;
  P.ldv = ldv;
  P.full = job == Job::full;
  P.record = L.record;
  P.max_passes = max_passes;
  P.threads = L.threads;
  P.panel = L.panel;
  P.log_cap = L.log_cap;
  P.phase_seconds = params.phase_seconds;
  P.progress = params.progress;
  P.superdiag = ws;
  P.colt = ws + n;
  P.private_rows = ws + 2 * static_cast<std::ptrdiff_t>(n);
  P.panel_acc = P.private_rows + static_cast<std::ptrdiff_t>(L.threads) * (P.m + 2 * static_cast<std::ptrdiff_t>(n));
  P.scratch = P.panel_acc + static_cast<std::ptrdiff_t>(L.threads) * (2 * L.panel + P.m);
  P.ulog = reinterpret_cast<Rot*>(P.scratch);
  P.vlog = P.ulog + L.log_cap;
  P.tiles = P.scratch + 6 * L.log_cap;

  void (*run)(impl::Problem&, int) = impl::run_base;
#if defined(SVDKIT_ENGINE_X86_64)
  switch (simd_selected(params)) {
    case Simd::avx512: run = impl::run_avx512; break;
    case Simd::avx2: run = impl::run_avx2; break;
    default: break;
  }
#endif

  if (L.threads <= 1) {
    run(P, 0);
  } else {
    impl::Team team;
    team.size = L.threads;
    P.team = &team;
    std::thread helpers[63];
    for (int t = 1; t < L.threads; ++t) helpers[t - 1] = std::thread([&P, run, t] { run(P, t); });
    run(P, 0);
    for (int t = 1; t < L.threads; ++t) helpers[t - 1].join();
  }
  return P.converged ? Status::ok : Status::no_convergence;
}

void backsub(const double* u, std::ptrdiff_t ldu, const double* w, const double* v,
             std::ptrdiff_t ldv, int m, int n, const double* b, double* x, double* work) {
  // work[j] = sum_i u[i][j] b[i], all j at once walking rows (each sum in increasing i),
  // then divided by w[j]; the reference forms no sum where w[j] == 0 and leaves +0.
  for (int j = 0; j < n; ++j) work[j] = 0.0;
  for (int i = 0; i < m; ++i) {
    const double* ui = u + i * ldu;
    const double bi = b[i];
    for (int j = 0; j < n; ++j) work[j] = work[j] + ui[j] * bi;
  }
  for (int j = 0; j < n; ++j) work[j] = w[j] != 0.0 ? work[j] / w[j] : 0.0;
  // x[j] = sum_k v[j][k] work[k], sequential in k.
  for (int j = 0; j < n; ++j) {
    const double* vj = v + j * ldv;
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += vj[k] * work[k];
    x[j] = s;
  }
}

}  // namespace svdkit::engine
