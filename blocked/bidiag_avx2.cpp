// The bidiagonal reduction for the avx2 path.
#define SVDKIT_BIDIAG_PATH avx2
#include "bidiag_reduce.inc"
