// Work spread over threads, and the workspace cache of the owning functions.
#include <algorithm>

#include "engine.h"
#include "internal.hpp"

namespace svdkit::detail {

int parallel_for_impl(std::ptrdiff_t count, int threads,
                      void (*call)(void*, std::ptrdiff_t, int), void* ctx) noexcept {
  return engine::parallel_for(count, threads, call, ctx);
}

int threads_for(double work, int requested) noexcept { return engine::threads_for(work, requested); }

int hardware_threads() noexcept { return engine::hardware_threads(); }

namespace {
struct cached_workspace {
  std::unique_ptr<std::byte[]> data;
  std::size_t bytes = 0;
  bool busy = false;
};
thread_local cached_workspace cache;
}  // namespace

workspace_lease::workspace_lease(std::size_t bytes) {
  if (!cache.busy) {
    if (cache.bytes < bytes) {
      cache.data.reset();
      cache.bytes = 0;
      // Uninitialised: the workspace is written before it is read.
      cache.data.reset(new std::byte[bytes]);
      cache.bytes = bytes;
    }
    cache.busy = true;
    cached_ = true;
    data_ = cache.data.get();
  } else {
    own_.reset(new std::byte[bytes]);
    data_ = own_.get();
  }
  bytes_ = bytes;
}

workspace_lease::~workspace_lease() {
  if (!cached_) return;
  if (cache.bytes > kCacheBytes) {
    cache.data.reset();
    cache.bytes = 0;
  }
  cache.busy = false;
}

}  // namespace svdkit::detail
