// Internal interface between the engine's front (engine.cpp: sizing, dispatch, the thread
// team) and the per-instruction-set stages (stages.inc and the files of stages/ it
// includes, compiled once per path).
//
// One decomposition runs on the thread that called svd(): it walks the stages and hands
// the parts that split without changing an operation (column sums, row updates, panels
// of the accumulations, row blocks of the rotations) to parallel(), which cuts them into
// chunks that the caller and the team's helpers claim one at a time. A helper that is not
// running when a step is posted takes no chunk of it, so a loaded machine slows a call
// down by at most the chunk a descheduled helper holds.
#pragma once

#include <cstddef>

#include "engine.h"

namespace svdkit::engine::impl {

// One recorded rotation of columns x and y: (x, y) <- (x c + y s, y c - x s).
// y < 0 records a sign flip of column x.
struct Rot {
  int x;
  int y;
  double c;
  double s;
};

// Rows per transposed tile when rotations are applied: eight registers of the widest path.
inline constexpr int kTileRows = 64;

// The most chunks of one parallel step.
inline constexpr int kMaxChunks = 4095;

// What one call decomposes and the choices made for it; read-only during the call.
struct Problem {
  double* a;  // m x n, row-major, leading dimension lda: A in, U out
  std::ptrdiff_t lda;
  int m;
  int n;
  double* w;  // n values
  double* v;  // n x n, leading dimension ldv (full job only)
  std::ptrdiff_t ldv;
  bool full;            // U and V wanted
  bool record;          // rotations recorded and applied in row blocks (else at once)
  int max_passes;       // diagonalisation passes per value
  int panel;            // columns per accumulation panel
  std::size_t log_cap;  // entries per rotation log
  Progress progress;    // reported by the calling thread only
};

// The call's workspace, carved by the front. "Per slot" buffers are one per thread of the
// team: the caller is slot 0, helper h slot h.
struct Buffers {
  double* superdiag;  // n
  double* colt;       // n: the column step's sums, then their quotients
  double* column;     // m: the normalised column of the current step
  double* rowbuf;     // n: the current row after its column update, then normalised
  double* rowq;       // n: the normalised row divided by its beta
  double* slots;      // per slot (2 panel + m): the accumulations' sums and z
  double* scratch;    // the shared region: H, then L, then the logs and tiles
  Rot* ulog;
  Rot* vlog;
  double* tiles;  // per slot n * kTileRows
};

class Team;  // engine.cpp

// Runs fn(context, chunk, slot) for chunk = 0..chunks-1 (chunks <= kMaxChunks) on the
// calling thread (slot 0) and on the team's helpers that are free to take part, and
// returns when every chunk has run. Without a team, or for one chunk, it runs them in
// order on the caller. Everything the caller wrote before the call is visible to the
// chunks, and everything the chunks wrote is visible to the caller after it.
void parallel(Team* team, int chunks, void (*fn)(void* context, int chunk, int slot),
              void* context);

// Runs the decomposition on the calling thread with `team` (null, or threads - 1
// helpers); returns svd()'s status.
Status run_base(const Problem& p, const Buffers& b, Team* team, int threads);
Status run_avx2(const Problem& p, const Buffers& b, Team* team, int threads);
Status run_avx512(const Problem& p, const Buffers& b, Team* team, int threads);

// The small path alone (m, n <= kSmallSize): one thread, immediate rotations; of the
// buffers only superdiag is used.
Status run_small_base(const Problem& p, const Buffers& b);
Status run_small_avx2(const Problem& p, const Buffers& b);
Status run_small_avx512(const Problem& p, const Buffers& b);

}  // namespace svdkit::engine::impl
