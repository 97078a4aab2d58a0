// Offset-indexed storage for the reference SVD core, and its one fatal-error path.
//
// Handles are index-translating: a handle keeps the address of its first valid element
// together with the lower bound, and handle[i] reaches first[i - lo]. No pointer outside
// a block is ever formed, yet the core reads naturally as u[i][j] with 1-based indices.
//
// Block layout (kept so that a release routine finds each block from the handle and the
// lower bounds alone):
//   vector(lo, hi):      one block of hi - lo + 2 doubles; slot 0 is a spare, element i
//                        is slot i - lo + 1.
//   matrix(rl, rh, cl, ch): a pointer block of R + 1 row pointers (row r in slot
//                        r - rl + 1; slot 0, which no index reaches, holds the element
//                        block's address for free_matrix) and an element block of R*K + 1
//                        doubles (slot 0 spare, element (r, c) in slot 1 + (r - rl)*K +
//                        (c - cl)).
//   convert_matrix(flat, rl, rh, cl, ch): a pointer block only (slot 0 spare); element
//                        (r, c) is flat[(r - rl)*K + (c - cl)]. The caller's array is never
//                        owned.
// R = row_hi - row_lo + 1, K = col_hi - col_lo + 1.
//
// An empty row range (row_hi = row_lo - 1, R = 0) gives a handle with no rows: the pointer
// block holds the spare slot alone and nothing is written past it; it is released like
// any other. A range below that, or a negative column count, is an allocation failure.
//
// Every allocation failure ends the process through vlerror; no routine returns null.
// A request whose byte count cannot be represented is an allocation failure too.
#pragma once

namespace svdkit::core {

// One row of a row-pointer matrix: c reaches first[c - lo].
struct drow {
  double* first;
  long lo;
  double& operator[](long c) const { return first[c - lo]; }
};

// Offset vector handle: element i is first[i - lo].
struct dvector {
  double* first = nullptr;
  long lo = 1;
  double& operator[](long i) const { return first[i - lo]; }
};

// Row-pointer matrix handle: rows[r - row_lo] points at element (r, col_lo).
struct dmatrix {
  double** rows = nullptr;
  long row_lo = 1;
  long col_lo = 1;
  drow operator[](long r) const { return drow{rows[r - row_lo], col_lo}; }
};

// A 1-based vector over a caller's 0-based array: element 1 is a[0].
inline dvector shift1(double* a) { return dvector{a, 1}; }

dvector vector(long lo, long hi);
dmatrix matrix(long row_lo, long row_hi, long col_lo, long col_hi);
dmatrix convert_matrix(double* flat, long row_lo, long row_hi, long col_lo, long col_hi);
void free_vector(dvector v, long lo, long hi);
void free_matrix(dmatrix m, long row_lo, long row_hi, long col_lo, long col_hi);
void free_convert_matrix(dmatrix m, long row_lo, long row_hi, long col_lo, long col_hi);

// Writes the three-line fatal-error report to standard error and exits with status 1.
[[noreturn]] void vlerror(const char* message);

}  // namespace svdkit::core
