// The SVD of an upper bidiagonal matrix (the interface the blocked driver calls).
#pragma once

#include <cstddef>

#include "gemm.hpp"

namespace svdkit::blocked {

std::size_t bidiagonal_svd_workspace_size(std::ptrdiff_t n, bool vectors, int workers) noexcept;
// B (n x n upper bidiagonal: d[0..n-1], e[0..n-2]) = U diag(s) V^T; s decreasing >= 0;
// u, v n x n views (any strides) when vectors, empty views (null, 0x0) for values only
// (s bit-identical to the vectors call). max_passes bounds the leaf QR iteration. false = no
// convergence.
bool bidiagonal_svd(std::ptrdiff_t n, const double* d, const double* e, double* s, matrix_view u, matrix_view v,
                    int max_passes, void* workspace, std::size_t workspace_bytes,
                    const kernels::run_options& run = {});

}  // namespace svdkit::blocked
