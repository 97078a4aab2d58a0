// Internal interface between the parts of the API. Everything here works on the "tall"
// problem: T = A (m >= n) or T = A^T (m < n), of size tm x tn with tm >= tn, scaled by
// 2^-exponent, with values and columns in the order the decomposition finished them.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <memory>
#include <utility>
#include <vector>

#include "svdkit/error.hpp"
#include "svdkit/matrix.hpp"
#include "svdkit/options.hpp"

namespace svdkit::detail {

// 2^-459 and 2^459: matrices whose largest magnitude lies in this range are decomposed as
// given. Inside it every square, product of two values and difference of squares the
// decomposition forms stays finite and normal for any shape that fits in memory.
inline constexpr int kSafeExponent = 459;

// Allocator that leaves doubles uninitialised on resize: working arrays are written in
// full before they are read, and zero-filling them costs as much as a pass of the work.
template <class T>
struct uninitialised_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialised_allocator<U>;
  };
  uninitialised_allocator() = default;
  template <class U>
  uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}  // NOLINT
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using work_vector = std::vector<double, uninitialised_allocator<double>>;

struct tall_svd {
  std::ptrdiff_t m = 0;  // shape of A
  std::ptrdiff_t n = 0;
  bool transposed = false;  // m < n
  std::ptrdiff_t tm = 0;    // max(m, n)
  std::ptrdiff_t tn = 0;    // min(m, n) = k
  work_vector u;            // tm x tn, U of T (unspecified for values only)
  std::vector<double> w;    // tn values of T (scaled)
  work_vector v;            // tn x tn, V of T (empty for values only)
  int exponent = 0;
  bool retried = false;
  bool rescaled = false;
  bool repaired = false;  // columns of negligible values made orthonormal again
  // Scratch reused between decompositions through the same object.
  work_vector work;
  std::vector<double*> rows;
  std::vector<std::ptrdiff_t> order;
};

status make_error(errc code, std::string message);
status check_shape(const_matrix_view a, const char* name);
status check_options(const options& opts);
// First non-finite entry in row-major order, or ok.
status check_finite(const_matrix_view a, const char* name);
// ilogb(max|a_ij|), INT_MIN for a zero or empty matrix.
int top_exponent_of(const_matrix_view a);
// 0 when every non-zero |a_ij| lies in the safe range (or a is zero), else the exponent e
// that puts max|a_ij| * 2^-e into [2^(kSafeExponent-1), 2^kSafeExponent), the top of the
// range.
int scale_exponent_of(const_matrix_view a);

// Whether every column of q (rows x cols, row-major) has a squared norm within sqrt(eps)
// of 1: a cheap test for gross breakdown. scratch is resized. O(rows cols).
bool unit_columns(const work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                  work_vector& scratch);
// Whether a factor q (rows x cols, row-major) of the tall problem is orthonormal to the
// accuracy a correct decomposition gives. Up to kGramColumns columns: the orthogonality
// measure |Q^T Q - I|_1 / (cols eps) at most 30, from the Gram matrix (O(rows cols^2));
// with `proven`, every entry's rounding is allowed for first, so that only a proven excess
// fails. Above: every |q_c^T q_c - 1| and, for two fixed
// vectors x of +-1 entries, every entry of |(Q^T Q - I) x| at most 30 cols eps plus the
// rounding bound of its evaluation (O(rows cols)). Either quantity is at most
// |Q^T Q - I|_1, so a failure proves the measure above 30; but the probes catch only gross
// departures: the rounding bound grows like (rows + cols) sqrt(rows cols) eps, and a
// departure spread over a row can cancel in part. scratch is resized.
inline constexpr std::ptrdiff_t kGramColumns = 16;
bool orthonormal(const work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols, bool proven,
                 work_vector& scratch);
// Makes the columns c of q with w[c] <= cutoff orthonormal to the others and to each
// other, in decreasing order of w[c] (Gram-Schmidt twice, starting from the column itself,
// or from the unit vector least covered by the columns so far when the column lies mostly
// in their span). The columns with w[c] > cutoff are left as they are and must already be
// orthonormal. Requires rows >= cols.
void reorthonormalise(work_vector& q, std::ptrdiff_t rows, std::ptrdiff_t cols,
                      const std::vector<double>& w, double cutoff, work_vector& scratch);

// One-sided Jacobi decomposition of T (tm x tn in u, row-major, largest entry below
// 2^459): values into w (unordered), V into v (tn x tn), U into u. False when the sweeps
// do not converge (u, w, v then unspecified). O(sweeps tm tn^2).
bool jacobi_svd(work_vector& u, std::ptrdiff_t tm, std::ptrdiff_t tn, std::vector<double>& w,
                work_vector& v, work_vector& scratch);

// Checks a and the options, then decomposes. full == false: values only (u, v empty).
// bad_alloc propagates.
status decompose(const_matrix_view a, bool full, const options& opts, tall_svd& out);

// Working storage for one call: the calling thread's cached tall_svd when it is free (not
// in use further up this thread's stack, e.g. from a progress callback), else a fresh one.
// The cache keeps its arrays between calls, so repeated decompositions neither allocate
// nor touch fresh memory; arrays above kCacheBytes are released when the lease ends.
class scratch_lease {
 public:
  scratch_lease();
  ~scratch_lease();
  scratch_lease(const scratch_lease&) = delete;
  scratch_lease& operator=(const scratch_lease&) = delete;
  tall_svd& get() noexcept { return *d_; }

  static constexpr std::size_t kCacheBytes = std::size_t{64} << 20;

 private:
  tall_svd* d_;
  tall_svd own_;
  bool cached_;
};

// The thin decomposition into caller storage (shapes checked by the caller): values
// ordered, factors in A's orientation, values scaled back. d is the working storage, reused
// when it comes from an earlier call. The optional outputs receive the exponent, the scaled
// values (ordered), the order and the retry/rescale/repair flags.
status svd_into(const_matrix_view a, std::span<double> w, matrix_view u, matrix_view v, bool full,
                const options& opts, tall_svd& d, int* exponent, std::vector<double>* scaled_w,
                std::vector<std::ptrdiff_t>* order, bool* retried, bool* rescaled,
                bool* repaired = nullptr);

// X (n x r, into x) from a full tall_svd with the cutoff of opts. b has been checked.
// Returns false when a column's buffers could not be allocated (x then incomplete).
bool solve(const tall_svd& d, const_matrix_view b, matrix_view x, const options& opts);

// Runs body(i, worker) for i in [0, count) on up to `threads` threads (the calling thread
// is one of them); worker in [0, threads) identifies the thread, for per-thread storage.
// Returns the number of workers that ran. body must not throw.
int parallel_for_impl(std::ptrdiff_t count, int threads,
                      void (*call)(void*, std::ptrdiff_t, int), void* ctx);
template <class F>
int parallel_for(std::ptrdiff_t count, int threads, F&& body) {
  return parallel_for_impl(
      count, threads,
      [](void* c, std::ptrdiff_t i, int worker) { (*static_cast<std::remove_reference_t<F>*>(c))(i, worker); },
      &body);
}

// Reports the progress of `count` equal steps through options::progress, at most once per
// percent and never concurrently; done_one() may be called from any thread.
class progress_meter {
 public:
  progress_meter(const options& opts, const char* stage, std::ptrdiff_t count)
      : opts_(opts), stage_(stage), count_(count) {}
  void done_one() {
    if (!opts_.progress) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    const std::ptrdiff_t percent = done_ * 100 / count_;
    if (percent != last_) {
      last_ = percent;
      opts_.progress(stage_, static_cast<double>(done_) / static_cast<double>(count_));
    }
  }

 private:
  const options& opts_;
  const char* stage_;
  std::ptrdiff_t count_;
  std::ptrdiff_t done_ = 0;
  std::ptrdiff_t last_ = -1;
  std::mutex mutex_;
};

// The machine's cores: engine::hardware_threads(), the library's one definition.
int hardware_threads() noexcept;

// Runs f (which fills a status) and turns std::bad_alloc and svdkit::error into a status.
template <class F>
status guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return make_error(errc::out_of_memory, "out of memory");
  } catch (const error& e) {
    return e.info();
  } catch (const std::exception& e) {
    return make_error(errc::out_of_memory, e.what());
  }
}

}  // namespace svdkit::detail
