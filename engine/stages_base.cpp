// The stages for the base path: SSE2 pairs on x86-64, scalar code elsewhere.
#define SVDKIT_ISA isa_base
#define SVDKIT_RUN run_base
#define SVDKIT_RUN_SMALL run_small_base
#if defined(__SSE2__)
#define SVDKIT_LANES 2
#else
#define SVDKIT_LANES 1
#endif
#include "stages.inc"
