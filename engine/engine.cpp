// Sizing, workspace layout, instruction-set dispatch and threads for the engine; the
// stages themselves are in stages.inc, compiled once per instruction-set path.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "helper_thread.h"
#include "impl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace svdkit::engine {

// Most threads of one decomposition's team.
constexpr int kMaxTeam = 64;

namespace impl {

namespace {

// Waiting: spin this long (the other side is usually microseconds away while a
// decomposition runs), then sleep in the kernel until woken, so that an idle helper does
// not take a core that another process needs.
constexpr double kSpinSeconds = 30e-6;

// A wait for helpers longer than this is taken for a helper without a core (a scheduler's
// time slice is milliseconds); shorter ones are the normal end of a step: the last chunk,
// a helper waking from its sleep, the tail of a pipelined step.
constexpr double kLateWait = 100e-6;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Spins up to kSpinSeconds while pred() is false; returns pred().
template <class Pred>
bool spin_until(Pred pred) {
  if (pred()) return true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int k = 0; k < 32; ++k) {
      cpu_relax();
      if (pred()) return true;
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kSpinSeconds)
      return pred();
  }
}

// The step word: generation (8 bits) | next chunk from the front (12) | end of the chunks
// not yet claimed from the back (12). The caller claims from the front and helpers from
// the back, so with two threads each mostly keeps the same rows in its cache from one
// step to the next, and whoever is running takes what is left.
constexpr std::uint32_t kFieldBits = 12;
constexpr std::uint32_t kFieldMask = (1u << kFieldBits) - 1;
static_assert(kMaxChunks <= kFieldMask, "a step's chunks fit in a field of the step word");
inline std::uint32_t front_of(std::uint32_t s) { return (s >> kFieldBits) & kFieldMask; }
inline std::uint32_t back_of(std::uint32_t s) { return s & kFieldMask; }
inline std::uint32_t generation_of(std::uint32_t s) { return s >> (2 * kFieldBits); }

}  // namespace

// A caller and up to kMaxTeam - 1 helper threads that serve its parallel steps. Teams
// live in a pool for the life of the process: their helpers are started once and then
// sleep between calls.
class Team {
 public:
  explicit Team(int wanted) {
    // Helpers that cannot be started (a process or memory limit) are simply absent: the
    // call runs on the threads it has, with the same results.
    for (int h = 1; h < wanted; ++h) {
      seats_[helpers_started_] = Seat{this, h};
      if (!helpers_[helpers_started_].start(serve_seat, &seats_[helpers_started_])) break;
      ++helpers_started_;
    }
  }
  ~Team() {
    quit_.store(true, std::memory_order_relaxed);
    const std::uint32_t s = state_.load(std::memory_order_relaxed);
    state_.store(((generation_of(s) + 1) & 0xff) << (2 * kFieldBits), std::memory_order_release);
    state_.notify_all();
    for (int h = 0; h < helpers_started_; ++h) helpers_[h].join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  int size() const { return helpers_started_ + 1; }

  // A call starts with the team's help; `keep` keeps it to the end whatever the waits.
  void begin_call(bool keep) {
    keep_ = keep;
    solo_ = false;
    late_ = 0.0;
    start_ = std::chrono::steady_clock::now();
  }
  // Whether the caller now runs every step alone.
  bool solo() const { return solo_; }

  void run(int chunks, void (*fn)(void*, int, int), void* context) {
    fn_ = fn;
    context_ = context;
    chunks_ = chunks;
    done_.store(0, std::memory_order_relaxed);
    const std::uint32_t old = state_.load(std::memory_order_relaxed);
    const std::uint32_t gen = (generation_of(old) + 1) & 0xff;
    state_.store((gen << (2 * kFieldBits)) | static_cast<std::uint32_t>(chunks), std::memory_order_release);
    state_.notify_all();  // cheap when no helper sleeps
    int mine = 0;
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if (front_of(s) >= back_of(s)) break;
      if (!state_.compare_exchange_weak(s, s + (1u << kFieldBits), std::memory_order_acquire,
                                        std::memory_order_relaxed))
        continue;
      fn(context, static_cast<int>(front_of(s)), 0);
      ++mine;
    }
    int done = done_.fetch_add(mine, std::memory_order_acq_rel) + mine;
    if (done == chunks) return;
    const auto wait_start = std::chrono::steady_clock::now();
    while (done != chunks) {
      if (!spin_until([&] { return done_.load(std::memory_order_acquire) == chunks; }))
        done_.wait(done, std::memory_order_acquire);
      done = done_.load(std::memory_order_acquire);
    }
    // A helper that was descheduled while it held a chunk keeps the caller waiting for
    // the scheduler's round (tens of ms on an oversubscribed machine). When such waits
    // take more than a quarter of the call so far, the rest of the call runs on the
    // caller alone: on a loaded machine a second thread must not make a call slower than
    // one thread. (svdkit-bench, 2 cores at load 14: 2000 x 500 took 1.42 s on one thread
    // and 2.12 s on two before this rule.) Only waits longer than kLateWait count: on an
    // idle machine the waits are the last chunk's or a pipeline's few microseconds per
    // step, thousands of them (about 16 ms per call at 1000 x 1000 on two threads, which,
    // counted in full, sent whole calls to one thread as soon as the helper had once been
    // slow to wake).
    const auto now_ = std::chrono::steady_clock::now();
    const double waited = std::chrono::duration<double>(now_ - wait_start).count();
    if (waited > kLateWait) late_ += waited;
    const double elapsed = std::chrono::duration<double>(now_ - start_).count();
    if (!keep_ && elapsed > 5e-3 && late_ > 0.25 * elapsed) solo_ = true;
  }

  Team* next_free = nullptr;  // the pool's list

 private:
  // What a helper runs: serve() with its slot (1 .. size() - 1) in the team.
  struct Seat {
    Team* team;
    int slot;
  };
  static void* serve_seat(void* seat) {
    const Seat* s = static_cast<const Seat*>(seat);
    s->team->serve(s->slot);
    return nullptr;
  }

  void serve(int slot) {
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_acquire);
      if (quit_.load(std::memory_order_relaxed)) return;
      if (front_of(s) < back_of(s)) {
        if (!state_.compare_exchange_weak(s, s - 1, std::memory_order_acquire, std::memory_order_relaxed))
          continue;
        // The claim holds the step open: the caller does not post the next one (or end
        // the call) before done_ counts this chunk, so fn_, context_ and chunks_ are the
        // step's until then.
        const int chunks = chunks_;
        fn_(context_, static_cast<int>(back_of(s)) - 1, slot);
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) done_.notify_one();
        continue;
      }
      if (!spin_until([&] { return state_.load(std::memory_order_relaxed) != s; }))
        state_.wait(s, std::memory_order_acquire);
    }
  }

  std::atomic<std::uint32_t> state_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> quit_{false};
  void (*fn_)(void*, int, int) = nullptr;
  void* context_ = nullptr;
  int chunks_ = 0;
  int helpers_started_ = 0;
  // The current call (the caller's thread only).
  bool keep_ = false;
  bool solo_ = false;
  double late_ = 0.0;  // seconds the caller waited for helpers' chunks
  std::chrono::steady_clock::time_point start_{};
  Seat seats_[kMaxTeam - 1];
  helper_thread helpers_[kMaxTeam - 1];
};

void parallel(Team* team, int chunks, void (*fn)(void*, int, int), void* context) {
  if (team == nullptr || team->size() <= 1 || chunks <= 1 || team->solo()) {
    for (int c = 0; c < chunks; ++c) fn(context, c, 0);
    return;
  }
  team->run(chunks, fn, context);
}

namespace {

// Idle teams, kept across calls so that threads are started once per process, not per
// call. A call takes a team of the size it wants (making one when none is idle) and gives
// it back; at most kIdleTeams stay idle, the rest are ended. The pool is never destroyed
// (helpers may sleep in it at exit); a child process made by fork() starts with an empty
// one, since the helpers of the parent's teams do not exist there.
constexpr int kIdleTeams = 4;

struct Pool {
  std::mutex mutex;
  Team* idle = nullptr;
  int idle_count = 0;
};

Pool* g_pool = nullptr;
std::once_flag g_pool_once;

Pool& pool() {
  std::call_once(g_pool_once, [] {
    g_pool = new Pool;
    pthread_atfork(nullptr, nullptr, [] { g_pool = new Pool; });
  });
  return *g_pool;
}

Team* acquire_team(int threads) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (Team** link = &p.idle; *link != nullptr; link = &(*link)->next_free)
      if ((*link)->size() == threads) {
        Team* t = *link;
        *link = t->next_free;
        --p.idle_count;
        return t;
      }
  }
  try {
    return new Team(threads);
  } catch (...) {
    return nullptr;
  }
}

void release_team(Team* team) {
  if (team == nullptr) return;
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.idle_count < kIdleTeams && team->size() > 1) {
      team->next_free = p.idle;
      p.idle = team;
      ++p.idle_count;
      return;
    }
  }
  delete team;
}

}  // namespace
}  // namespace impl

namespace {

using impl::Rot;
static_assert(sizeof(Rot) == 3 * sizeof(double), "a record is three doubles long");

std::size_t nonneg(int x) { return x > 0 ? static_cast<std::size_t>(x) : 0; }

// Problems below this many multiply-adds (m n min(m, n), about 136^3) run on one thread
// by default. Above it the team is used, and a step too small to share still runs on the
// caller alone (kShareWork in stages/state.inc). Measured with svdkit-bench on the 2-core
// machine under a load average of 11-14 (other builds): 300 x 300 took 62 ms on one
// thread and 71 ms on two, 1000 x 1000 2.88 s and 2.90 s, so a loaded machine costs the
// second thread little; below the threshold the hand-over of each step costs more than
// an idle second core gains.
constexpr double kThreadWork = 2.5e6;
// The diagonalisation records its rotations from this many columns on by default.
constexpr int kRecordFrom = 16;
// Cache budget of one accumulation panel, in doubles (256 KiB).
constexpr int kPanelDoubles = 32768;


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
  const std::size_t step = 2 * nn + nonneg(m) + 2 * nn;  // superdiag, colt, column, rowbuf, rowq
  if (job == Job::values_only) {
    L.total = step;
    return L;
  }
  L.panel = panel_width(m, n, L.threads, params);
  L.record = record_rotations(n, params);
  L.log_cap = L.record ? log_capacity(n, params) : 0;
  const std::size_t k = nonneg(std::min(m, n));
  const std::size_t logs = L.record ? 6 * L.log_cap + T * nn * impl::kTileRows : 0;
  L.scratch = std::max({nn * nn, nonneg(m) * k, logs});
  L.total = step + T * (2 * static_cast<std::size_t>(L.panel) + nonneg(m)) + L.scratch;
  return L;
}

constexpr std::size_t kAlign = 64;

}  // namespace

int cgroup_cpu_limit(std::string_view cpu_max) noexcept {
  // "QUOTA PERIOD" (cgroup v2's cpu.max) or "max PERIOD": QUOTA microseconds of CPU time
  // per PERIOD, i.e. QUOTA / PERIOD processors' worth, rounded up.
  long long quota = 0, period = 0;
  const auto number = [&cpu_max](long long& out) {
    while (!cpu_max.empty() && cpu_max.front() == ' ') cpu_max.remove_prefix(1);
    const auto [end, ec] = std::from_chars(cpu_max.data(), cpu_max.data() + cpu_max.size(), out);
    if (ec != std::errc{}) return false;
    cpu_max.remove_prefix(static_cast<std::size_t>(end - cpu_max.data()));
    return true;
  };
  if (!number(quota) || !number(period) || quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min(cpus, 256LL));
}

namespace {

std::string read_small_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  char buffer[512];
  const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  return std::string(buffer, got);
}

// The tightest CPU quota of this process's cgroups (v2: cpu.max of its cgroup and each
// ancestor; v1: cpu.cfs_quota_us / cpu.cfs_period_us), 0 when none is set or readable.
int cgroup_quota_cpus() {
  int limit = 0;
  const auto take = [&limit](int cpus) {
    if (cpus > 0 && (limit == 0 || cpus < limit)) limit = cpus;
  };
  // v2: the line "0::/path" of /proc/self/cgroup.
  const std::string cgroups = read_small_file("/proc/self/cgroup");
  if (const std::size_t at = cgroups.find("0::/"); at != std::string::npos) {
    std::string path = cgroups.substr(at + 3, cgroups.find('\n', at) - (at + 3));
    for (;;) {
      take(cgroup_cpu_limit(read_small_file("/sys/fs/cgroup" + path + "/cpu.max")));
      if (path.empty() || path == "/") break;
      path.resize(path.rfind('/'));
    }
  }
  // v1, where the hierarchy is mounted at the usual place.
  for (const char* dir : {"/sys/fs/cgroup/cpu,cpuacct/", "/sys/fs/cgroup/cpu/"}) {
    const std::string quota = read_small_file(std::string(dir) + "cpu.cfs_quota_us");
    const std::string period = read_small_file(std::string(dir) + "cpu.cfs_period_us");
    if (!quota.empty() && !period.empty()) take(cgroup_cpu_limit(quota + " " + period));
  }
  return limit;
}

}  // namespace

int available_cpus() noexcept {
  try {
    int cpus = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
    if (cpus <= 0) cpus = 1;
    if (const int quota = cgroup_quota_cpus(); quota > 0) cpus = std::min(cpus, quota);
    return std::min(cpus, 256);
  } catch (...) {
    return 1;
  }
}

int hardware_threads() noexcept {
  static const int count = available_cpus();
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

int threads_for(double work, int requested) noexcept {
  if (!(work >= kThreadWork)) return 1;
  return std::min(requested > 0 ? requested : hardware_threads(), kMaxTeam);
}

int threads_selected(int m, int n, Job job, const Params& params) {
  if (params.threads > 0 && params.exact_threads) return std::min(params.threads, kMaxTeam);
  // The values-only job shares only its Householder stage, a quarter of the full job's
  // work that is shared.
  const double work = static_cast<double>(std::max(m, 0)) * std::max(n, 0) * std::max(std::min(m, n), 0);
  return threads_for(job == Job::full ? work : work / 4, params.threads);
}

namespace {
struct Loop {
  void (*fn)(void*, std::ptrdiff_t, int);
  void* context;
  std::ptrdiff_t count;
  int chunks;
};
void run_chunk(void* loop, int chunk, int slot) {
  const Loop& l = *static_cast<const Loop*>(loop);
  const auto at = [&l](int c) { return static_cast<std::ptrdiff_t>(static_cast<double>(l.count) * c / l.chunks); };
  for (std::ptrdiff_t i = at(chunk), end = at(chunk + 1); i < end; ++i) l.fn(l.context, i, slot);
}
}  // namespace

int parallel_for(std::ptrdiff_t count, int threads, void (*fn)(void*, std::ptrdiff_t, int),
                 void* context) noexcept {
  if (count <= 0) return 0;
  const int wanted = static_cast<int>(std::min<std::ptrdiff_t>({threads, count, kMaxTeam}));
  impl::Team* team = wanted > 1 ? impl::acquire_team(wanted) : nullptr;
  if (team == nullptr || team->size() <= 1) {
    for (std::ptrdiff_t i = 0; i < count; ++i) fn(context, i, 0);
    impl::release_team(team);
    return 1;
  }
  // Contiguous ranges, 16 per thread to balance items of different cost, within the
  // team's limit on the chunks of one step.
  const Loop loop{fn, context, count,
                  static_cast<int>(std::min<std::ptrdiff_t>({count, 16 * std::ptrdiff_t{team->size()},
                                                             impl::kMaxChunks}))};
  team->begin_call(false);
  team->run(loop.chunks, run_chunk, const_cast<Loop*>(&loop));
  const int used = team->size();
  impl::release_team(team);
  return used;
}

team_lease::team_lease(int threads) noexcept : threads_(std::min(std::max(threads, 1), kMaxTeam)) {
  if (threads_ > 1) team_ = impl::acquire_team(threads_);
  if (team_ != nullptr) team_->begin_call(false);
}

team_lease::~team_lease() { impl::release_team(team_); }

int team_lease::run(std::ptrdiff_t count, void (*fn)(void*, std::ptrdiff_t, int), void* context) noexcept {
  if (count <= 0) return 0;
  if (team_ != nullptr && team_->solo()) {
    const auto now = std::chrono::steady_clock::now();
    if (!solo_) {
      solo_ = true;
      solo_since_ = now;
    } else if (std::chrono::duration<double>(now - solo_since_).count() > kSoloSeconds) {
      solo_ = false;
      team_->begin_call(false);
    }
  }
  if (team_ == nullptr || team_->size() <= 1 || count == 1 || team_->solo()) {
    for (std::ptrdiff_t i = 0; i < count; ++i) fn(context, i, 0);
    return 1;
  }
  // The team serves one step at a time: a step started while one runs gets its own team.
  if (busy_.exchange(true, std::memory_order_acquire)) return parallel_for(count, threads_, fn, context);
  const Loop loop{fn, context, count,
                  static_cast<int>(std::min<std::ptrdiff_t>({count, 16 * std::ptrdiff_t{team_->size()},
                                                             impl::kMaxChunks}))};
  team_->run(loop.chunks, run_chunk, const_cast<Loop*>(&loop));
  const int used = team_->size();
  busy_.store(false, std::memory_order_release);
  return used;
}

namespace {

// The arguments of a call as the stages take them; the choices made from the size and
// the params are left at their defaults for the caller to fill in.
impl::Problem problem(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
                      std::ptrdiff_t ldv, Job job, int max_passes) {
  impl::Problem P{};
  P.a = a;
  P.lda = lda;
  P.m = std::max(m, 0);
  P.n = n;
  P.w = w;
  P.v = v;
  P.ldv = ldv;
  P.full = job == Job::full;
  P.max_passes = max_passes;
  return P;
}

}  // namespace

std::size_t svd_workspace_size(int m, int n, Job job, const Params& params) {
  return layout(m, n, job, params).total * sizeof(double) + kAlign;
}

Status svd(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
           std::ptrdiff_t ldv, Job job, int max_passes, void* workspace,
           std::size_t workspace_bytes, const Params& params) {
  if (n <= 0) return Status::ok;
  // workspace_bytes >= svd_workspace_size(m, n, job, params) is the caller's contract and
  // is not checked: a failed check would have to end the process.
  const Layout L = layout(m, n, job, params);
  (void)workspace_bytes;
  auto base = reinterpret_cast<std::uintptr_t>(workspace);
  base = (base + kAlign - 1) / kAlign * kAlign;
  double* ws = reinterpret_cast<double*>(base);

  impl::Problem P = problem(a, lda, m, n, w, v, ldv, job, max_passes);
  P.record = L.record;
  P.panel = L.panel;
  P.log_cap = L.log_cap;
  P.progress = params.progress;

  const std::ptrdiff_t nd = n;
  impl::Buffers B{};
  B.superdiag = ws;
  B.colt = B.superdiag + nd;
  B.column = B.colt + nd;
  B.rowbuf = B.column + P.m;
  B.rowq = B.rowbuf + nd;
  B.slots = B.rowq + nd;
  B.scratch = B.slots + static_cast<std::ptrdiff_t>(L.threads) * (2 * L.panel + P.m);
  B.ulog = reinterpret_cast<Rot*>(B.scratch);
  B.vlog = B.ulog + L.log_cap;
  B.tiles = B.scratch + 6 * L.log_cap;

  Status (*run)(const impl::Problem&, const impl::Buffers&, impl::Team*, int) = impl::run_base;
#if defined(SVDKIT_ENGINE_X86_64)
  switch (simd_selected(params)) {
    case Simd::avx512: run = impl::run_avx512; break;
    case Simd::avx2: run = impl::run_avx2; break;
    default: break;
  }
#endif

  // The team may have fewer threads than asked for (helpers that could not be started);
  // the workspace has room for the count asked for, and the results do not depend on it.
  impl::Team* team = L.threads > 1 ? impl::acquire_team(L.threads) : nullptr;
  if (team != nullptr) team->begin_call(params.exact_threads);
  const int threads = team != nullptr ? team->size() : 1;
  const Status status = run(P, B, team, threads);
  impl::release_team(team);
  return status;
}

Status svd_small(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
                 std::ptrdiff_t ldv, Job job, int max_passes) {
  using Run = Status (*)(const impl::Problem&, const impl::Buffers&);
  static const Run run = [] {
    Run r = impl::run_small_base;
#if defined(SVDKIT_ENGINE_X86_64)
    switch (simd_selected(Params{})) {
      case Simd::avx512: r = impl::run_small_avx512; break;
      case Simd::avx2: r = impl::run_small_avx2; break;
      default: break;
    }
#endif
    return r;
  }();
  double superdiag[kSmallSize];
  const impl::Problem P = problem(a, lda, m, n, w, v, ldv, job, max_passes);
  impl::Buffers B{};
  B.superdiag = superdiag;
  return run(P, B);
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
