// Work spread over threads, and the workspace cache of the owning functions.
#include <algorithm>
#include <atomic>

#include "engine.h"
#include "helper_thread.h"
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
  // in fixed arrays so that starting them allocates nothing of the library's. A helper
  // the system refuses is done without; helpers[0 .. started - 1] are the started ones,
  // all joined before return.
  constexpr std::ptrdiff_t kMaxHelpers = 255;
  struct helper_call {
    const decltype(work)* body;
    int worker;
  };
  helper_call calls[kMaxHelpers];
  engine::helper_thread helpers[kMaxHelpers];
  int started = 0;
  for (std::ptrdiff_t t = 1; t < std::min(used, kMaxHelpers + 1); ++t) {
    calls[started] = helper_call{&work, static_cast<int>(t)};
    const auto run = [](void* arg) -> void* {
      const auto* c = static_cast<const helper_call*>(arg);
      (*c->body)(c->worker);
      return nullptr;
    };
    if (!helpers[started].start(run, &calls[started])) break;
    ++started;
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
