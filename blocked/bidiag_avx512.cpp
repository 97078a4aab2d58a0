// The bidiagonal reduction for the avx512 path.
#define SVDKIT_BIDIAG_PATH avx512
#include "bidiag_reduce.inc"
