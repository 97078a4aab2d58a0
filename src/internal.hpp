// Internal interface between the parts of the API. The decomposition works on the "tall"
// problem: T = A (m >= n) or T = A^T (m < n), of size tm x tn with tm >= tn, scaled by
// 2^-exponent, with values and columns in the order the decomposition finished them, in
// storage carved from one caller-given workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "svdkit/error.hpp"
#include "svdkit/matrix.hpp"
#include "svdkit/options.hpp"
#include "svdkit/svd.hpp"
#include "classic.hpp"
#include "gemm.hpp"
#include "call_progress.hpp"

namespace svdkit::detail {

// 2^-459 and 2^459: matrices whose entries lie in [2^-459, 2^460) are decomposed as given.
// Inside this range every square, product of two values and difference of squares the
// decomposition forms stays finite and normal for any shape that fits in memory.
inline constexpr int kSafeExponent = 459;

// Saturating size arithmetic: SIZE_MAX stands for "not addressable".
inline std::size_t add(std::size_t x, std::size_t y) noexcept {
  std::size_t r = 0;
  return __builtin_add_overflow(x, y, &r) ? SIZE_MAX : r;
}
inline std::size_t mul(std::size_t x, std::size_t y) noexcept {
  std::size_t r = 0;
  return __builtin_mul_overflow(x, y, &r) ? SIZE_MAX : r;
}

status make_error(errc code, std::string message);
// Dimensions (non-negative, at most INT_MAX), data present when non-empty, every element
// addressable.
status check_matrix(const_matrix_view a, const char* name);
// An output of exactly rows x cols that does not overlap itself (matrix.hpp's rule).
status check_output(matrix_view x, std::ptrdiff_t rows, std::ptrdiff_t cols, const char* name);
status check_options(const options& opts);
// First non-finite entry in row-major order, or ok.
status check_finite(const_matrix_view a, const char* name);
// The non_finite_input status for entry (row, col) of operand `name`, whose value is x.
status nonfinite_at(const char* name, std::ptrdiff_t row, std::ptrdiff_t col, double x);
// The exponent of svd.hpp's range scaling (step 1): 0 when every non-zero |a_ij| lies in
// [2^-459, 2^460), else e with max|a_ij| * 2^-e in [2^458, 2^459). a is finite.
int scale_exponent_of(const_matrix_view a);

// Where one decomposition's arrays lie in its workspace (byte offsets from the aligned
// start), for an m x n matrix and the thread count of the options.
struct workspace_layout {
  std::size_t u = 0;        // tm x tn: the working copy, then U of T
  std::size_t v = 0;        // tn x tn: V of T
  std::size_t w = 0;        // tn values of T
  std::size_t order = 0;    // tn indices
  std::size_t sort = 0;     // tn indices: merge buffer of the ordering
  std::size_t scratch = 0;  // the engine's workspace; Jacobi's and the checks' scratch
  std::size_t scratch_bytes = 0;
  std::size_t total = 0;    // bytes, alignment slack included; SIZE_MAX when not addressable
};
workspace_layout layout_of(std::ptrdiff_t m, std::ptrdiff_t n, const options& opts);

// The threads of one decomposition by the blocked algorithm of the tall tm x tn problem
// (threads_for with its multiply-adds): its executor's workers, and its workspace's.
int blocked_workers(std::ptrdiff_t tm, std::ptrdiff_t tn, const options& opts) noexcept;
// The instruction-set path of the blocked algorithm's kernels (automatic by default): for
// the tests, which hold every path to the same bits. Process-wide.
void set_blocked_isa(kernels::isa path) noexcept;

// One decomposition's tall problem in its workspace.
struct tall_problem {
  std::ptrdiff_t m = 0;  // shape of A
  std::ptrdiff_t n = 0;
  bool transposed = false;  // m < n
  std::ptrdiff_t tm = 0;    // max(m, n)
  std::ptrdiff_t tn = 0;    // min(m, n) = k
  double* u = nullptr;      // tm x tn, U of T (unspecified after a values-only job)
  double* v = nullptr;      // tn x tn, V of T (unspecified after a values-only job)
  double* w = nullptr;      // tn values of T (scaled)
  std::ptrdiff_t* order = nullptr;  // tn
  std::ptrdiff_t* sort = nullptr;   // tn
  std::byte* scratch = nullptr;
  std::size_t scratch_bytes = 0;
  bool has_vectors = false;  // u and v hold the factors
  svd_info info;
};

// Checks the options (a's shape has been checked), loads a into the working copy and
// checks the copy's entries, so that what is decomposed is what was checked whatever
// another thread writes to a meanwhile; then decomposes it into the workspace (at least
// L.total bytes) by the path documented in svd.hpp. With job::values the factors are
// computed only when the health check needs them (t.has_vectors says whether they were).
// Allocates nothing but the engine's helper threads. L is layout_of(m, n, opts), computed
// once by the caller (once per batch).
// progress (may be null) receives the engine's stages and may stop the call (cancelled).
status decompose(const_matrix_view a, job j, const options& opts, const workspace_layout& L,
                 std::span<std::byte> workspace, tall_problem& t, call_progress* progress = nullptr);

// Problems with max(m, n) <= kSmallSide: the tall problem's arrays on the caller's stack.
inline constexpr std::ptrdiff_t kSmallSide = 8;
struct small_storage {
  double u[kSmallSide * kSmallSide];
  double v[kSmallSide * kSmallSide];
  double w[kSmallSide];
  std::ptrdiff_t order[kSmallSide];
  std::ptrdiff_t sort[kSmallSide];
  double scratch[kSmallSide * kSmallSide + kSmallSide];  // orthonormal_scratch(kSmallSide)
};
// decompose() for a small problem (max(m, n) <= kSmallSide, checked here) that takes the
// common path: fast engine, no progress hook, entries finite and in the unscaled range, QR
// converged within max_passes, the health check passed. Then t holds exactly what
// decompose() gives (with t's arrays in st) and the result is true; otherwise false, with
// nothing reported, and decompose() decides. The options have been checked. Its one pass
// over A both measures and loads the entries, and the engine runs without a workspace.
bool decompose_small(const_matrix_view a, job j, const options& opts, small_storage& st,
                     tall_problem& t);

// Stable decreasing order of t's values into t.order (the identity when !sorted).
void order_values(tall_problem& t, bool sorted);
// The ordered results in A's orientation: w (k entries, w_stride apart) scaled back, and
// U, V when the views are not empty. scaled_w (k entries), when not null, receives the
// ordered values before scaling back. order_values first.
void write_results(const tall_problem& t, double* w, std::ptrdiff_t w_stride, matrix_view u,
                   matrix_view v, double* scaled_w);

// The operands of a solve: the tall problem's factors in the decomposition's order.
struct tall_factors {
  std::ptrdiff_t m = 0;  // shape of A
  std::ptrdiff_t n = 0;
  std::ptrdiff_t k = 0;
  bool transposed = false;
  const double* u = nullptr;  // U of T, max(m, n) x k
  std::ptrdiff_t ldu = 0;
  const double* v = nullptr;  // V of T, k x k
  std::ptrdiff_t ldv = 0;
  const double* w = nullptr;  // k values of T, scaled
  int exponent = 0;
};
tall_factors factors_of(const tall_problem& t);

// Scratch for solve() on one thread: solve_scratch_bytes(m, n) bytes.
std::size_t solve_scratch_bytes(std::ptrdiff_t m, std::ptrdiff_t n);
// X (n x r, into x) = A+ B from the factors, with the cutoff scaled_threshold(). b has been
// checked (m x r); each column is checked again as it is loaded, so that a non-finite
// entry written to b meanwhile is reported (the first, in row-major order, among those
// found) rather than solved with. Columns are spread over up to `threads` threads when
// the work is large; with one thread and a scratch of solve_scratch_bytes, nothing is
// allocated. progress (may be null) receives the solve stage and may stop the call.
status solve(const tall_factors& f, const_matrix_view b, matrix_view x, double rcond, double atol,
             backend engine, int threads, call_progress* progress, std::span<std::byte> scratch);

// The rank (values > scaled_threshold) and the condition number max/min (min/max when
// inverse; +inf for a zero denominator, 0 when k == 0) of k values in scaled form.
std::ptrdiff_t rank_of(const double* w, std::ptrdiff_t k, double rcond, double atol, int exponent);
double cond_of(const double* w, std::ptrdiff_t k, bool inverse);

// The m x m identity: the right-hand side of every pseudo-inverse.
matrix identity(std::ptrdiff_t m);

// The cutoff on k values in scaled form (A = 2^exponent times the matrix decomposed):
// max(rcond * max(w), atol * 2^-exponent). Values <= it count as zero.
double scaled_threshold(const double* w, std::ptrdiff_t k, double rcond, double atol, int exponent);

// Workspace for the owning functions: the calling thread's cached buffer when it is free
// (not in use further up this thread's stack, e.g. from a progress callback), else a
// fresh one. The cache keeps its bytes between calls, so repeated decompositions neither
// allocate nor touch fresh memory; more than kCacheBytes are released when the lease ends.
class workspace_lease {
 public:
  explicit workspace_lease(std::size_t bytes);
  ~workspace_lease();
  workspace_lease(const workspace_lease&) = delete;
  workspace_lease& operator=(const workspace_lease&) = delete;
  std::span<std::byte> get() const noexcept { return {data_, bytes_}; }

  static constexpr std::size_t kCacheBytes = std::size_t{64} << 20;

 private:
  std::byte* data_ = nullptr;
  std::size_t bytes_ = 0;
  bool cached_ = false;
  std::unique_ptr<std::byte[]> own_;
};

// Runs body(i, worker) for i in [0, count) on up to `threads` threads of the library's
// pool (engine::parallel_for; the calling thread is one of them); worker in [0, threads)
// identifies the thread, for per-thread storage. Threads the system refuses to start are
// done without. Returns the number of workers that ran. body must not throw.
int parallel_for_impl(std::ptrdiff_t count, int threads,
                      void (*call)(void*, std::ptrdiff_t, int), void* ctx) noexcept;
template <class F>
int parallel_for(std::ptrdiff_t count, int threads, F&& body) noexcept {
  return parallel_for_impl(
      count, threads,
      [](void* c, std::ptrdiff_t i, int worker) { (*static_cast<std::remove_reference_t<F>*>(c))(i, worker); },
      &body);
}

// The machine's cores: engine::hardware_threads(), the library's one definition.
int hardware_threads() noexcept;
// How many threads a piece of work of `work` shareable multiply-adds gets, `requested`
// being options::threads: engine::threads_for, the library's one rule.
int threads_for(double work, int requested) noexcept;

// Runs f (which returns a status) and turns what it throws into a status: std::bad_alloc
// into out_of_memory, a refused thread (std::system_error) into thread_start_failure,
// svdkit::error into its status, anything else a caller's callback throws (which breaks
// the contract of options::progress) into invalid_argument. Nothing escapes: an exception
// leaving this noexcept function would end the process.
template <class F>
status guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return make_error(errc::out_of_memory, "out of memory");
  } catch (const error& e) {
    return e.info();
  } catch (const std::system_error& e) {
    return make_error(errc::thread_start_failure, std::string("a thread could not be started: ") + e.what());
  } catch (const std::exception& e) {
    return make_error(errc::out_of_memory, e.what());
  } catch (...) {
    return make_error(errc::invalid_argument, "options::progress threw (it must not throw)");
  }
}

}  // namespace svdkit::detail

namespace svdkit {

// The private parts of a decomposition, for the functions that fill and read it.
struct decomposition_access {
  // Sizes d's storage for an m x n matrix and job j, and records the options.
  static void shape(decomposition& d, std::ptrdiff_t m, std::ptrdiff_t n, job j, const options& opts);
  static double* w(decomposition& d) noexcept { return d.data_.data(); }
  static double* scaled_w(decomposition& d) noexcept { return d.data_.data() + d.k_; }
  // The order as exact integers in doubles.
  static double* order(decomposition& d) noexcept { return d.data_.data() + 2 * d.k_; }
  static matrix_view u(decomposition& d) noexcept {
    return {d.data_.data() + 3 * d.k_, d.m_, d.u_cols()};
  }
  static matrix_view v(decomposition& d) noexcept {
    return {d.data_.data() + 3 * d.k_ + d.m_ * d.u_cols(), d.n_, d.v_cols()};
  }
  static svd_info& info(decomposition& d) noexcept { return d.info_; }
  // The values before scaling back, in the order of values(): what the decomposition
  // computed, never affected by underflow or overflow on the way back (for the tests'
  // measures of a scaled decomposition).
  static std::span<const double> scaled_values(const decomposition& d) noexcept {
    return {d.data_.data() + d.k_, static_cast<std::size_t>(d.k_)};
  }
};

}  // namespace svdkit
