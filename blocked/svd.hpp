// The blocked SVD of a tall matrix: A (m x n, m >= n) = U diag(s) V^T.
//
// The method. For 2 m >= 3 n (qr_first_num / qr_first_den, the crossover), A = Q_A R first
// (kernels::qr_factor; by row tiles and a tree, kernels::tall_qr_factor, where
// kernels::tall_qr_applies(m, n)), and R (n x n, upper triangular, zeros below) is reduced;
// otherwise A itself. The matrix reduced has its columns ordered first by decreasing 2-norm
// (ties in index order; the norm by the reflectors' scaled recipe, one fma chain down the
// column): W = R Pi (or A Pi), so that the reduction's right reflectors meet the largest
// columns first and do not smear rounding of the large columns over the small ones (graded
// input). W becomes B = Q_B^T W P (bidiagonalise.hpp), and B = U_B diag(s) V_B^T
// (bidiagonal_svd.hpp, with max_passes). Then
//   V = Pi P V_B (apply_p, into v, then its rows permuted back),
//   U = Q_B [U_B; 0] (apply_q; m x n) directly, or on the QR path U_R = Q_B U_B (n x n)
//   and U = Q_A [U_R; 0] (kernels::qr_apply, or kernels::tall_qr_apply on the tiled path).
//
// The bit contract: the crossover 2 m >= 3 n (measured: QR first is the faster from m/n
// about 1.6 at n = 500 and 1.2 at n = 1000), the constants and orders of
// bidiagonalise.hpp (panels of 32), householder_qr.hpp (blocks of 32), tall_qr.hpp (tiles of
// 1024 rows, fan-in 8, at most 128 columns) and
// bidiagonal_svd.hpp, the products in the order written above, each by kernels::gemm's
// fma chains. Values only runs the same reductions and bidiagonal_svd without vectors, so
// s is bit-identical to the call with vectors. Every product goes through
// run_options::exec (threads split outputs, never sums) and path (every path gives the
// same bits): results depend on neither. s is decreasing and >= 0 as bidiagonal_svd gives
// it; the signs of the singular vectors are those of the method (the API normalises them).
//
// Progress: report(context, stage, fraction) at each stage's start (0) and end (1), after
// each panel of the reduction, after the bidiagonal SVD's leaves and each of its merges (or
// levels of merges run side by side), and after each block of reflectors of the
// back-transformations by Q_B and P (on the QR path, once more between Q_B and Q_A);
// returning false stops the call at that point (outcome::cancelled, outputs unspecified).
// The report points change no bit of a call that runs to the end. Stages: stage_qr (only on the QR path),
// stage_bidiagonalisation, stage_diagonalisation, stage_back_transformation (only with
// vectors).
//
// Low level: nothing allocates; the workspace is svd_workspace_size() bytes (any
// alignment). u (m x n) may be a itself (the same data and strides) or any view not
// overlapping a; v is n x n. Both empty (0 x 0) for values only. a is destroyed. Throws
// std::invalid_argument for m < n, mismatched views or a workspace too small (the library
// sizes them: never reached from it).
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::blocked {

inline constexpr std::ptrdiff_t qr_first_num = 3, qr_first_den = 2;
// Whether an m x n problem (m >= n) is factored by QR first.
constexpr bool qr_first(std::ptrdiff_t m, std::ptrdiff_t n) noexcept {
  return n > 0 && qr_first_den * m >= qr_first_num * n;
}

enum svd_stage : int {
  stage_qr = 0,
  stage_bidiagonalisation = 1,
  stage_diagonalisation = 2,
  stage_back_transformation = 3,
};
struct svd_progress {
  bool (*report)(void* context, int stage, double fraction) = nullptr;
  void* context = nullptr;
};

enum class outcome { ok, no_convergence, cancelled };

std::size_t svd_workspace_size(std::ptrdiff_t m, std::ptrdiff_t n, bool vectors, int workers) noexcept;

outcome svd(matrix_view a, double* s, matrix_view u, matrix_view v, int max_passes, void* workspace,
            std::size_t workspace_bytes, const kernels::run_options& run = {}, const svd_progress& progress = {});

}  // namespace svdkit::blocked
