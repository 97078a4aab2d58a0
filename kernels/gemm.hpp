// Deterministic matrix product: C = A B, C += A B or C -= A B for strided views.
//
// The bit contract. For every entry (i, j) of the m x n result C, with A m x k and B k x n:
//
//     s = c0                                  c0 = C(i, j) on entry for add/subtract,
//                                             +0 for assign
//     for p = 0, 1, ..., k - 1 (in this order):
//         s = fma(sigma * A(i, p), B(p, j), s)  sigma = -1 for subtract, else +1
//     C(i, j) = s
//
// one fused multiply-add chain per entry, in ascending p, never split and never
// reassociated; fma rounds once, so the chain fixes every bit. Negating A(i, p) is exact.
// Blocking constants, instruction-set paths and thread counts therefore cannot change a
// result bit: the paths differ only in how many chains run side by side (vectors run
// across rows and columns of C, never across p) and threads take whole tiles of C, never
// part of a sum. For k == 0 assign writes +0 and add/subtract leave C as it is.
// (Which NaN a chain returns when several operands are NaN is not promised; that a NaN
// results is.)
//
// Transposes are views: transposed(v) swaps the extents and the strides. Views may have
// any strides (negative, and 0 for inputs); C must not overlap A or B, nor itself.
//
// The paths: AVX-512 (8 x 24 register tile of C) and AVX2 with FMA (6 x 8) on x86-64,
// chosen at run time; everywhere else a portable path with std::fma (the hardware
// instruction on aarch64 and s390x; glibc's correctly rounded software fma on x86-64
// without FMA and on 32-bit x86: the same bits at about 0.4 us per fma, some 70 times
// slower than this path with the instruction, 4000 times below AVX-512). Every path packs
// panels of A and B into the workspace and runs a register-blocked microkernel. The bits
// hold under x87 extended precision too: the chains hold nothing but fma results.
//
// The routines never allocate and never start threads: the caller gives a workspace of
// gemm_workspace_size() bytes (any alignment) and an executor (serial by default).
#pragma once

#include <cmath>
#include <cstddef>

#include "executor.hpp"
#include "svdkit/matrix.hpp"

namespace svdkit::kernels {

enum class update { assign, add, subtract };

// Instruction-set paths. portable is std::fma over scalars (a 4 x 4 register tile).
enum class isa { automatic, portable, avx2, avx512 };

// Whether this build and machine have the path (automatic and portable always).
bool isa_supported(isa path) noexcept;
// The path a call with `path` runs: automatic is the best available; a path this machine
// lacks falls back to the next best.
isa isa_selected(isa path) noexcept;

template <class T>
constexpr basic_matrix_view<T> transposed(basic_matrix_view<T> v) noexcept {
  return basic_matrix_view<T>(v.data_handle(), {v.extent(1), v.extent(0)}, {v.stride(1), v.stride(0)});
}

struct run_options {
  isa path = isa::automatic;
  executor exec{};  // serial
  // A power of two 2^e by which gemm multiplies A's entries as it loads them: the
  // contract's A(i, p) is then a_scale * A(i, p), rounded once (exact unless it leaves the
  // normal range). Lets a caller scale an operand it reads in place; 1 leaves A as is.
  double a_scale = 1.0;
};

// Bytes of workspace that gemm needs for these sizes and this many workers.
std::size_t gemm_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k,
                                int workers) noexcept;

// C (m x n) = / += / -= A (m x k) B (k x n), as the contract above says. Throws
// std::invalid_argument when the extents do not match or the workspace is too small.
void gemm(update u, const_matrix_view a, const_matrix_view b, matrix_view c, void* workspace,
          std::size_t workspace_bytes, const run_options& options = {});

// The contract written as a loop, for any scalar type with a correctly rounded
// std::fma: the definition the fast paths are tested against, and a plain (slow)
// product for other scalar types.
template <class T>
void gemm_reference(update u, basic_matrix_view<const T> a, basic_matrix_view<const T> b,
                    basic_matrix_view<T> c) {
  using std::fma;
  for (std::ptrdiff_t i = 0; i < c.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < c.cols(); ++j) {
      T s = u == update::assign ? T(0) : c(i, j);
      for (std::ptrdiff_t p = 0; p < a.cols(); ++p)
        s = fma(u == update::subtract ? -a(i, p) : a(i, p), b(p, j), s);
      c(i, j) = s;
    }
}

}  // namespace svdkit::kernels
