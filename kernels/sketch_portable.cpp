// The sparse products' portable path: std::fma as the platform gives it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "sketch_paths.hpp"

namespace svdkit::kernels::detail::sketch_portable {
#include "sketch_path.inc"
}  // namespace svdkit::kernels::detail::sketch_portable
