// The bidiagonal reduction for the portable path.
#define SVDKIT_BIDIAG_PATH portable
#include "bidiag_reduce.inc"
