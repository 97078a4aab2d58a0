// Flat front end: 0-based row-major arrays whose rows are `ld` doubles long, handed to the
// 1-based core through views. Flat element (i, j) is array[i*ld + j], the core's (i+1, j+1).
#pragma once

namespace svdkit::core {

// Decomposes the m x n matrix in rows 0..m-1 of a_in (read only). u receives
// max(m, n) rows: the input, padded with zero rows when m < n, replaced by U; w receives
// the n singular values in the order the core leaves them; v receives V (n x n).
// Columns n..ld-1 of every row are never touched. Requires m >= 0, n >= 0, ld >= n: with
// m = 0, a_in is never read and the core decomposes n zero rows; with n = 0, u, w and v
// are not touched.
void svdcmp_cnv(int ld, double* a_in, double* u, int m, int n, double* w, double* v);

// x[0..n-1] = V diag(1/w, 0 where w == 0) U^T b for the decomposition left by svdcmp_cnv
// with the same ld, m and n; reads max(m, n) rows of u and max(m, n) entries of b (the
// rows that svdcmp_cnv added for m < n pair with b[m..n-1]).
void svbksb_cnv(int ld, double* u, double* w, double* v, int m, int n, double* b, double* x);

// Sets to +0 every w[i] strictly below tol * max(0, w[0..n-1]); the largest is found in
// a full pass first. NaN is never the largest and is never zeroed.
void round_off_cnv(double* w, int n, double tol);

}  // namespace svdkit::core
