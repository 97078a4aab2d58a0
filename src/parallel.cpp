// Work spread over threads, and the workspace cache of the owning functions.
#include <algorithm>
#include <atomic>
#include <thread>

#include "engine.h"
#include "internal.hpp"

namespace svdkit::detail {

int parallel_for_impl(std::ptrdiff_t count, int threads,
                      void (*call)(void*, std::ptrdiff_t, int), void* ctx) noexcept {
  if (count <= 0) return 0;
  const std::ptrdiff_t used = std::min(static_cast<std::ptrdiff_t>(std::max(1, threads)), count);
  // Contiguous chunks, claimed in turn: few atomic operations, and neighbouring results
  // (which share cache lines) mostly written by one thread. 16 chunks per thread keep the
  // load balanced when items differ in cost.
  const std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(1, count / (used * 16));
  std::atomic<std::ptrdiff_t> next{0};
  const auto work = [&](int worker) {
    for (std::ptrdiff_t begin = next.fetch_add(chunk); begin < count; begin = next.fetch_add(chunk)) {
      const std::ptrdiff_t end = std::min(count, begin + chunk);
      for (std::ptrdiff_t i = begin; i < end; ++i) call(ctx, i, worker);
    }
  };
  // At most 255 helpers (options::threads beyond the machine's cores gains nothing), held
  // in a fixed array so that starting them allocates only their own control blocks. A
  // helper the system refuses (std::system_error) or whose control block cannot be
  // allocated (std::bad_alloc) is done without; the array then holds only started,
  // joinable threads, which are all joined before it is destroyed.
  constexpr std::ptrdiff_t kMaxHelpers = 255;
  std::thread helpers[kMaxHelpers];
  int started = 0;
  for (std::ptrdiff_t t = 1; t < std::min(used, kMaxHelpers + 1); ++t) {
    try {
      helpers[started] = std::thread(work, static_cast<int>(t));
      ++started;
    } catch (...) {
      break;
    }
  }
  work(0);
  for (int t = 0; t < started; ++t) helpers[t].join();
  return started + 1;
}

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
