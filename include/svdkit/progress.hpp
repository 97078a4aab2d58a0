// Progress of a long call, and how a caller stops one: options::progress.
//
// A call reports its stages as it goes: their own fraction, and the library's estimate of
// the fraction of the whole call and of the time left. One decomposition's stages are
// weighed by their share of its work, a flop model of the shape calibrated on the fast
// engine (on 1600 x 1600 with U and V the stages took 53 %, 19 % and 27 % of the time; the
// model gives 53 %, 20 % and 27 %); a least-squares call adds its solve. The time left is
// estimated per stage: the running stage from its own rate so far, the stages to come from
// the rate of the whole call so far over the model's shares of them.
//
// The callback returns true to go on. Returning false asks the call to stop: it ends with
// errc::cancelled at the next report point (within a fraction of a second of work at any
// size on the fast engine; the reference engine stops between its decompositions and
// solves), leaving the outputs of the owning functions unchanged and those of the _into
// functions unspecified. Calls to it are never concurrent, but in solves and batches they
// may come from a worker thread; it must not throw (what it throws ends the call with
// invalid_argument) and should return quickly, since the call's threads wait for it.
#pragma once

#include <functional>
#include <limits>

namespace svdkit {

enum class stage {
  decompose,          // one decomposition: 0 at its start and 1 at its end
  bidiagonalisation,  // the fast engine's stages of a decomposition, each from 0 to 1,
  accumulation,       //   every few milliseconds of work (accumulation: with factors only);
  diagonalisation,    //   algorithm::blocked reports bidiagonalisation (its QR first on tall
                      //   input included, after each panel), diagonalisation, then
                      //   accumulation (its back-transformations), at their starts and ends
  solve,              // the columns of B (of the identity for pinv) solved
  batch,              // the matrices of a batch done (not their stages)
  power_iteration,    // svds: its products with A and A^T done, of those it will run (with
                      //   a tolerance: of those its iteration limit allows), 0 to 1
};

// "decompose", "bidiagonalisation", ...
const char* to_string(stage s) noexcept;

struct progress_report {
  svdkit::stage stage = stage::decompose;
  double stage_fraction = 0.0;  // of the stage, in [0, 1]
  double fraction = 0.0;        // of the whole call, in [0, 1] (the library's estimate)
  double elapsed_seconds = 0.0; // since the call began
  // Estimated seconds left; NaN until the rate can be measured (some 2 % of the work and a
  // fifth of a second done). A decomposition that starts again (the retry) measures afresh.
  double remaining_seconds = std::numeric_limits<double>::quiet_NaN();
};

using progress_callback = std::function<bool(const progress_report&)>;

}  // namespace svdkit
