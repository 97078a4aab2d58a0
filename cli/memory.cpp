#include "memory.hpp"

#include <new>

#include <sys/mman.h>

namespace svdkit::cli {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = std::size_t{4} << 20;

std::align_val_t alignment(std::size_t n) { return std::align_val_t{n >= kHugeFrom ? kHuge : 64}; }

}  // namespace

char* allocate_bytes(std::size_t n) {
  if (n == 0) n = 1;
  char* p = static_cast<char*>(::operator new[](n, alignment(n)));
#if defined(MADV_HUGEPAGE)
  // Advice only, for the whole huge pages inside the block: where the kernel has no huge
  // pages the call fails and nothing changes.
  if (n >= kHugeFrom) (void)::madvise(p, n / kHuge * kHuge, MADV_HUGEPAGE);
#endif
  return p;
}

void release_bytes(char* p, std::size_t n) noexcept {
  if (n == 0) n = 1;
  ::operator delete[](p, alignment(n));
}

}  // namespace svdkit::cli
