// Every tuning constant of the library in one place, with its default. None of them
// changes a result's bits except `sorted`, `rcond` and the pass limits, as documented.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "progress.hpp"

namespace svdkit {

// Which implementation decomposes and back-substitutes. Both give the same bits on
// plain IEEE double arithmetic (x86-64; not under x87 extended precision).
enum class backend {
  fast,       // the restructured engine (cache, SIMD, threads)
  reference,  // the reference core's four stages and back-substitution, run as written
};

// Which algorithm decomposes: each has bits of its own, fixed on every machine,
// instruction-set path and thread count, and never changed from release to release (a
// change that would alter them comes under a new name).
enum class algorithm {
  classic,  // one Householder reflector at a time, implicit-shift QR on the bidiagonal,
            // the reference core's operations in its order (both engines)
  blocked,  // QR first on tall input, blocked bidiagonalisation, divide and conquer on
            // the bidiagonal; explicit fused multiply-adds (a correctly rounded software
            // fma where the hardware has none). The signs of its singular vectors are
            // fixed: in each column of U the entry of largest magnitude (the first of them
            // on ties) is positive, V's column changing sign with it.
};

struct options {
  // The default is classic in this release (CHANGELOG.md).
  svdkit::algorithm algorithm = svdkit::algorithm::classic;

  // Under classic: which implementation runs its operations (the same bits). Under
  // blocked: not used by the decomposition (the blocked algorithm has one
  // implementation); solves, rank and pinv back-substitute with it as under classic, with
  // the same bits for both engines.
  backend engine = backend::fast;

  // Threads for one decomposition (fast engine), for the columns of a large solve, or for
  // spreading a batch over its matrices: an upper bound. 0: the processors this process
  // may use (its CPU affinity, within its cgroup's CPU quota). One rule for every call:
  // work below about 2.5e6 multiply-adds (a 136 x 136 decomposition, or some 800 matrices
  // of 6 x 6) runs on the calling thread alone. The threads come from one pool of the
  // process, started once and asleep between calls; each call takes its own team from
  // it, so concurrent calls never wait for each other's threads. Results never depend on
  // the count; when the system refuses to start a thread, the work runs on the threads it
  // has.
  int threads = 0;

  // true: singular values in decreasing order, columns of U and V moved with them; equal
  // values keep their relative order from the decomposition (stable). false: the order
  // in which the decomposition finishes them.
  bool sorted = true;

  // Pass limit of the QR diagonalisation, per singular value (>= 1). Under blocked: the
  // limit of the implicit QR that solves the divide and conquer's leaves (per value).
  int max_passes = 30;
  // When a value is not finished within max_passes, the working copy is decomposed once
  // more with this limit (method::qr_retried); should that not finish either, by Jacobi
  // rotations (method::jacobi; see svd.hpp). A limit no larger than max_passes skips the
  // retry (runs are deterministic: it would end as the first did) for Jacobi rotations
  // directly. 0 turns the retry and the rotations off: no_convergence after max_passes.
  // Every case that converges within max_passes is unaffected.
  int retry_passes = 300;

  // Relative cutoff for solves, rank and pseudo-inverse: singular values
  // <= rcond * max(w) count as zero. Default (nullopt): machine epsilon * max(m, n), or 0
  // when atol is given. Must be >= 0 and not NaN.
  std::optional<double> rcond;
  // Absolute cutoff, in the units of A: singular values <= atol count as zero too (the
  // cutoff is max(atol, rcond * max(w))). Default (nullopt): none. Must be >= 0 and not
  // NaN.
  std::optional<double> atol;

  // Optional progress report, and the way to stop a long call: progress.hpp.
  progress_callback progress;
};

}  // namespace svdkit
