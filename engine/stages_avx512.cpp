// The stages for the avx512 path (see CMakeLists.txt for its compiler flags).
#define SVDKIT_ISA isa_avx512
#define SVDKIT_RUN run_avx512
#define SVDKIT_RUN_SMALL run_small_avx512
#define SVDKIT_LANES 8
#include "stages.inc"
