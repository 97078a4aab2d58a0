// Storage for the tool's large buffers (the input file's bytes, the results), which are
// written in full once and then read. Aligned to 64 bytes; from 4 MiB up aligned to
// 2 MiB and offered to the kernel for transparent huge pages, so that the first touch of
// a 62 MB result costs a few dozen page faults rather than some 15 000.
#pragma once

#include <cstddef>
#include <memory>

namespace svdkit::cli {

// n bytes (at least one), uninitialised; throws std::bad_alloc.
char* allocate_bytes(std::size_t n);
// Frees what allocate_bytes(n) returned, with the same n.
void release_bytes(char* p, std::size_t n) noexcept;

struct ReleaseBytes {
  std::size_t n;
  void operator()(char* p) const noexcept { release_bytes(p, n); }
};
using unique_bytes = std::unique_ptr<char[], ReleaseBytes>;

inline unique_bytes make_bytes(std::size_t n) { return unique_bytes(allocate_bytes(n), ReleaseBytes{n}); }

}  // namespace svdkit::cli
