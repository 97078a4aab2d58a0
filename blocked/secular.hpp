// Internal to bidiagonal_svd: the merge's secular-equation work (roots, recomputed z, the
// merged problem's vectors), compiled once per instruction-set level (secular_kernels.inc
// in secular_portable.cpp, secular_avx2.cpp, secular_avx512.cpp). The code is the same
// plain + - * / sqrt in the same order in every copy, with the compiler's fused
// multiply-add contraction off: wider vectors change how many independent operations run
// at once, never a result bit.
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::blocked::detail {

using std::ptrdiff_t;

// One merge's secular problem: dsig ascending (dsig[0] = 0), K values.
struct merge_ctx {
  ptrdiff_t K = 0;
  const double* dsig = nullptr;
  const double* zs = nullptr;
  double* sig = nullptr;
  double* dm = nullptr;   // K x K, column i: d_j - sigma_i, then v_i
  double* um = nullptr;   // vectors: UM, K x K row-major, columns reversed (root K-1-c)
  double* vm = nullptr;   // vectors: VM, likewise (values only: VM over dm, column-major)
  double* zh = nullptr;
  const ptrdiff_t* posv = nullptr;  // row of VM that entry j of v_i goes to
  const ptrdiff_t* posu = nullptr;  // row of UM that entry j of u_i goes to
  double* scratch = nullptr;        // K doubles per worker
  bool vectors = false;
  bool ok[1024] = {};
  ptrdiff_t chunk = 16;
};


// The tasks of one merge, run in turn over chunks of `chunk` roots (or entries): all roots
// (column i of dm gets d_j - sigma_i), then z recomputed (zh), then the vectors (VM over
// dm, or VM and UM with vectors). Each chunk's results depend on nothing but its own
// indices: the bits do not depend on the split or the thread.
struct secular_tasks {
  void (*roots)(void*, ptrdiff_t, int);
  void (*zhat)(void*, ptrdiff_t, int);
  void (*vectors)(void*, ptrdiff_t, int);
};

// The copy for the instruction-set path `path` selects (kernels::isa_selected).
secular_tasks secular_tasks_for(kernels::isa path) noexcept;

}  // namespace svdkit::blocked::detail
