// The fast engine: the reference decomposition and back-substitution restructured for
// row-major storage, cache, SIMD and threads, producing exactly the same bits as the
// reference for every m, n and input.
//
// Bit-identity holds where every double operation is rounded once to double: x86-64, or
// i386 built with -msse2 -mfpmath=sse (FLT_EVAL_METHOD == 0). Under x87 extended
// precision (the default for -m32) intermediate results are carried in 80 bits and the
// last bits depend on register allocation; the results are then correct decompositions
// but may differ from the reference and between thread counts. Where a result is NaN,
// it is NaN in both, but its sign and payload are not promised: which NaN an operation
// on two NaNs returns depends on operand order, which compilers may swap.
//
// How the order of operations is kept: every value the reference stores is produced by
// the same operations in the same order; only independent sums and updates are
// interleaved, vectorised or split across threads, never reassociated, never fused into
// multiply-add (the build uses -ffp-contract=off; no target enables FMA contraction).
//  - Householder stage: the column step's dot products run for all columns at once,
//    walking rows (each sum still in increasing row order), columns in chunks; the column
//    update, the row step's per-row dot product and its update are fused row by row, rows
//    in chunks.
//  - Accumulations: every column of V (of U) evolves independently of the others given
//    the reflectors, so columns are processed in panels that stay in cache, with one
//    pass over a panel per step: the update of step i fused with the sums of step i-1.
//  - Diagonalisation: the rotations depend only on w, the superdiagonal and the norm
//    bound, so the scalar recurrence runs first and records them (and the sign flips of
//    V's columns); the records are then applied to blocks of rows, transposed so that
//    one SIMD register holds one column of several rows.
//
// Threads: the calling thread runs the stages; the chunks above (columns, rows, panels,
// row blocks) are claimed one at a time by it and by helper threads, so a helper that the
// machine's load keeps off a core takes no share and costs the call nothing beyond the
// chunk it may hold. Helpers are started once per process and kept in a pool between
// calls (idle ones sleep after a spin of some 30 microseconds); one that cannot be
// started (a process limit) is left out, with the same results.
//
// Storage is caller-owned: the routines write into the caller's arrays and a
// caller-given workspace; the numerics never allocate (the pool does, when it starts its
// threads). Results never depend on the thread count, the SIMD path or any other field of
// Params (but for a progress report that stops the call).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace svdkit::engine {

// Instruction-set paths. base is SSE2 on x86-64 (plain scalar code elsewhere).
enum class Simd { automatic, base, avx2, avx512 };

// How the diagonalisation applies its rotations to U and V.
enum class Rotations {
  automatic,  // apply at once for small problems, record otherwise
  immediate,  // apply each rotation to the rows as it is made, like the reference
  recorded    // record, then apply in row blocks
};

// The stages of one decomposition, in the order they run (values only: no accumulation).
enum class Stage { bidiagonalisation, accumulation, diagonalisation };

// Progress of one decomposition, and the means to stop it. `report` (if set) is called on
// the thread that called svd(), never on a helper, with the stage and the fraction of it
// done in [0, 1]: 0 when the stage starts, 1 when it ends, and in between after every few
// milliseconds' worth of work (about 2^24 multiply-adds): columns reduced in the
// bidiagonalisation, columns of U and V formed in the accumulation, values converged in
// the diagonalisation. Helper threads wait while it runs, so it should return quickly; it
// must not call svd() with the same workspace. No allocation.
//
// It returns true for the call to go on, false for it to stop. After a false, no further
// report is made and svd() returns Status::cancelled as soon as it can: at once, but for
// the helpers, which finish the piece of work they hold (in the accumulation, a panel of
// columns of U or V). a, w and v are then unspecified. A call whose reports all return
// true gives the bits of a call without them.
struct Progress {
  bool (*report)(void* context, Stage stage, double fraction) noexcept = nullptr;
  void* context = nullptr;
};

// Tuning knobs and observers. None of them changes a result bit; the knobs exist for
// speed and so that tests can drive every path.
struct Params {
  // 0: the machine's cores for problems large enough to gain, else one. N > 0: at most N,
  // still one for small problems (starting a thread costs more than they take).
  int threads = 0;
  // Use exactly `threads` threads whatever the size, and keep the helpers to the end of
  // the call even where waits for them would otherwise send the rest of the call to the
  // calling thread alone (for tests of the threaded paths).
  bool exact_threads = false;
  Simd simd = Simd::automatic;  // a path this machine lacks falls back to the best it has
  Rotations rotations = Rotations::automatic;
  // Rotations held per record (one for U, one for V) before they are applied; 0: chosen
  // from the size. Small values force many partial applications.
  std::size_t rotation_log = 0;
  // Columns per cache panel in the accumulations; 0: chosen from the size.
  int panel = 0;
  Progress progress{};
};

enum class Job { values_only, full };

// no_convergence: a value was not finished within max_passes; cancelled: a progress
// report asked the call to stop (Progress).
enum class Status { ok, no_convergence, cancelled };

// The processors this process may use: those of its CPU affinity mask, no more than its
// cgroups' CPU quota allows (rounded up), at least 1 and at most 256. A container limited
// to 2 CPUs on a 64-core host counts 2. available_cpus() reads them afresh;
// hardware_threads() is its value at the first call, the default thread count of the
// whole library (one decomposition's team is further limited to 64 threads).
int available_cpus() noexcept;
int hardware_threads() noexcept;
// The processors' worth of a cgroup v2 cpu.max text ("QUOTA PERIOD"), rounded up; 0 for
// "max PERIOD" (no quota) or what cannot be read.
int cgroup_cpu_limit(std::string_view cpu_max) noexcept;

// Whether this machine and build can run the path (automatic and base: always).
bool simd_supported(Simd simd);
// The path svd() takes for these params.
Simd simd_selected(const Params& params);
// The thread count svd() uses for an m x n problem.
int threads_selected(int m, int n, Job job, const Params& params);

// The library's threads: one rule and one pool, for decompositions, solves and batches.
//
// threads_for: how many threads a piece of work gets. `work` counts the multiply-adds
// that threads can share; below 2.5e6 (about a 136 x 136 decomposition) one thread, since
// handing steps between threads costs more than a second core gains; above,
// `requested`, or hardware_threads() when that is 0, at most 64. Results never depend on
// the count: threads split independent outputs, never a sum.
int threads_for(double work, int requested) noexcept;
//
// parallel_for: fn(context, i, slot) for i in [0, count), on the calling thread (slot 0)
// and up to threads - 1 helpers (slots 1 ..), in contiguous ranges claimed in turn; slot
// identifies the thread, for per-thread storage. The helpers come from the process's pool
// of teams that svd() uses too: started once, sleeping between calls. Each call takes a
// team of its own, so concurrent callers (and a call made from inside fn) never wait for
// one another's threads; they share the machine's cores through the scheduler. Helpers
// the system refuses are done without. Returns the number of threads that took part.
// fn must not throw.
int parallel_for(std::ptrdiff_t count, int threads, void (*fn)(void* context, std::ptrdiff_t i, int slot),
                 void* context) noexcept;

namespace impl {
class Team;
}
// One team of the pool held for a sequence of parallel steps (one call's thousands of
// small ones), so that the team is taken from the pool and given back once, not per step.
// run() is parallel_for on that team, with the same contract; a step started from inside
// another (from a helper, or nested on the caller) takes a team of its own, as
// parallel_for does. The team's waits are counted over the lease: when its helpers are
// late for more than a quarter of the time (a loaded machine), its steps run on the caller
// alone for kSoloSeconds, then the helpers are tried again and the count starts afresh;
// the results are the same either way. Not copyable; one lease serves one calling thread.
class team_lease {
 public:
  explicit team_lease(int threads) noexcept;
  ~team_lease();
  team_lease(const team_lease&) = delete;
  team_lease& operator=(const team_lease&) = delete;
  int run(std::ptrdiff_t count, void (*fn)(void* context, std::ptrdiff_t i, int slot), void* context) noexcept;

  static constexpr double kSoloSeconds = 0.05;

 private:
  impl::Team* team_ = nullptr;
  int threads_ = 1;
  std::atomic<bool> busy_{false};
  bool solo_ = false;
  std::chrono::steady_clock::time_point solo_since_{};
};

// Bytes of workspace that svd() needs for an m x n problem with these params (and any
// SIMD path). With k = min(m, n), T threads, L the rotation-log length and P the panel:
//   values_only:  4n + m doubles;
//   full:         4n + m + T*(2P + m) + max(n^2, m*k, 6L + 64*T*n) doubles, plus alignment slack,
// i.e. O(n^2 + m*k) beyond the outputs, and O(n^2) for a square problem.
std::size_t svd_workspace_size(int m, int n, Job job, const Params& params = {});

// Decomposes the m x n row-major matrix in a (leading dimension lda >= n) exactly as the
// reference does: on return (Job::full) a holds U (m x n), w[0..n-1] the singular values
// in the reference's unsorted order, v (n x n, leading dimension ldv >= n) V itself.
// Job::values_only leaves a and v unspecified (v may be null) and gives the same w bits.
// Any m >= 0, n >= 0. Returns no_convergence when a value is still not finished on pass
// max_passes (the reference's limit is 30); a, w and v then hold what the reference
// holds when it gives up at the same point. Returns cancelled, with a, w and v
// unspecified, when params.progress's report returned false.
// The workspace needs svd_workspace_size(m, n, job, params) bytes, any alignment.
Status svd(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
           std::ptrdiff_t ldv, Job job, int max_passes, void* workspace,
           std::size_t workspace_bytes, const Params& params = {});

// The largest m and n of svd_small().
inline constexpr int kSmallSize = 8;

// svd() with the default Params for m, n <= kSmallSize (n >= 0), without a workspace and
// its sizing: the same bits (and the same small-problem path), on the calling thread, by
// this machine's best SIMD path.
Status svd_small(double* a, std::ptrdiff_t lda, int m, int n, double* w, double* v,
                 std::ptrdiff_t ldv, Job job, int max_passes);

// x = V diag(1/w, 0 where w == 0) U^T b, with the reference back-substitution's bits:
// u is m x n (ldu), v is n x n (ldv), b has m entries, x has n; work holds n doubles and
// overlaps neither b nor x (b and x may overlap each other: b is read before x is written).
void backsub(const double* u, std::ptrdiff_t ldu, const double* w, const double* v,
             std::ptrdiff_t ldv, int m, int n, const double* b, double* x, double* work);

}  // namespace svdkit::engine
