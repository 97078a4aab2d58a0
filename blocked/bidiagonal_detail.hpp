// Internal pieces of bidiagonal_svd: the implicit QR of the leaves and its plane rotations.
// Every routine here uses + - * / and sqrt only (each correctly rounded), in a fixed order,
// and scales by powers of two (exact): the bits are the same on every machine.
#pragma once

#include <cmath>
#include <cstddef>

#include "svdkit/matrix.hpp"

namespace svdkit::blocked::detail {

// A plane rotation: [c s; -s c] [f; g] = [r; 0], c >= 0 when f != 0. Scaled by powers of
// two where f*f or g*g would over- or underflow.
void make_rotation(double f, double g, double& c, double& s, double& r) noexcept;

// Columns i and j of x: x_i <- c x_i + s x_j, x_j <- c x_j - s x_i (every row).
void rotate_columns(matrix_view x, std::ptrdiff_t i, std::ptrdiff_t j, double c, double s) noexcept;

// The implicit zero-shift/shifted QR (the bdsqr method) of the n x n upper bidiagonal
// (d[0..n-1], e[0..n-2]; both overwritten, e destroyed). On return d holds the singular
// values, decreasing and >= 0, and the left rotations have been applied to the columns of u
// (any number of rows, n columns; may be empty), the right ones to the columns of v, so that
// B = (u_in^T u) diag(d) (v_in^T v)^T... i.e. with u_in = v_in = I, B = u diag(d) v^T.
// Rows of u and v are independent: giving only some rows of v computes those rows with the
// same bits. max_passes bounds the sweeps per value. False when the limit is hit.
bool bidiagonal_qr(std::ptrdiff_t n, double* d, double* e, matrix_view u, matrix_view v,
                   int max_passes) noexcept;

// Singular values of [f g; 0 h] (ssmin, ssmax >= 0).
void singular_values_2x2(double f, double g, double h, double& ssmin, double& ssmax) noexcept;

}  // namespace svdkit::blocked::detail
