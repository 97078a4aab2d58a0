// The stages for the avx2 path (see CMakeLists.txt for its compiler flags).
#define SVDKIT_ISA isa_avx2
#define SVDKIT_RUN run_avx2
#define SVDKIT_RUN_SMALL run_small_avx2
#define SVDKIT_LANES 4
#include "stages.inc"
