// The sparse products compiled for AVX2 with FMA (std::fma is the instruction).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sketch_paths.hpp"

namespace svdkit::kernels::detail::sketch_avx2 {
#include "sketch_path.inc"
}  // namespace svdkit::kernels::detail::sketch_avx2
