// Internal interface between the engine's front (engine.cpp: sizing, dispatch, threads)
// and the per-instruction-set stage implementations (stages.inc compiled once per path).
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

struct Team;  // defined in engine.cpp
// Waits until every thread of the team has arrived; a no-op for one thread. Everything
// written before the barrier by any thread is visible after it to all.
void barrier(Team* team);
// Monotonic seconds, for the optional phase timings.
double now();

// One call's problem, its carved workspace and the state the threads share. Fields below
// "shared" are written by thread 0 only, between barriers.
struct Problem {
  double* a;
  std::ptrdiff_t lda;
  int m;
  int n;
  double* w;
  double* v;
  std::ptrdiff_t ldv;
  bool full;
  bool record;  // record rotations (else apply them at once)
  int max_passes;
  int threads;
  Team* team;
  int panel;            // columns per accumulation panel (multiple of 8)
  std::size_t log_cap;  // entries per rotation log
  double* phase_seconds;  // null, or 3 entries: Householder, accumulations, diagonalisation
  Progress progress;      // reported by thread 0 only

  // workspace
  double* superdiag;  // n
  double* colt;       // n: column-step sums, then their quotients
  double* private_rows;  // threads * (m + 2n): each thread's copies of column i and row i
  double* panel_acc;  // threads * (2 panel + m)
  double* scratch;    // the shared region: H, then L, then logs and tiles
  Rot* ulog;
  Rot* vlog;
  double* tiles;  // threads * n * kTileRows

  // shared
  double norm_bound;
  int command;
  std::size_t ulen;
  std::size_t vlen;
  bool converged;
};

// Runs the decomposition as thread `tid` of p.threads; every thread of the team calls it.
// Thread 0 leaves p.converged.
void run_base(Problem& p, int tid);
void run_avx2(Problem& p, int tid);
void run_avx512(Problem& p, int tid);

}  // namespace svdkit::engine::impl
