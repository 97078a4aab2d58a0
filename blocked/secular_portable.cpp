// The merge's secular-equation kernels at baseline flags (see secular.hpp).
#include <algorithm>
#include <cmath>

#include "secular.hpp"

#define SVDKIT_SECULAR_NS portable
#include "secular_kernels.inc"

namespace svdkit::blocked::detail {
#ifdef SVDKIT_BLOCKED_X86_64
namespace avx2 {
secular_tasks tasks() noexcept;
}
namespace avx512 {
secular_tasks tasks() noexcept;
}
#endif

secular_tasks secular_tasks_for(kernels::isa path) noexcept {
#ifdef SVDKIT_BLOCKED_X86_64
  switch (kernels::isa_selected(path)) {
    case kernels::isa::avx512: return avx512::tasks();
    case kernels::isa::avx2: return avx2::tasks();
    default: break;
  }
#else
  (void)path;
#endif
  return portable::tasks();
}

}  // namespace svdkit::blocked::detail
