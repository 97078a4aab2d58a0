// The merge's secular-equation kernels at -mavx512f (x86-64) (see secular.hpp).
#include <algorithm>
#include <cmath>

#include "secular.hpp"

#define SVDKIT_SECULAR_NS avx512
#include "secular_kernels.inc"
