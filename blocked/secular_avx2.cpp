// The merge's secular-equation kernels at -mavx2 (x86-64) (see secular.hpp).
#include <algorithm>
#include <cmath>

#include "secular.hpp"

#define SVDKIT_SECULAR_NS avx2
#include "secular_kernels.inc"
