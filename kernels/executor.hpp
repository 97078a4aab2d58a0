// How the kernels run independent tasks. A kernel never starts threads of its own: it
// splits its work into tasks whose results do not depend on which thread runs them or in
// what order, and hands them to an executor. The serial executor (the default) runs them
// in order on the calling thread; thread_executor runs them on std::threads; a library's
// own thread pool plugs in by filling in the three fields.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace svdkit::kernels {

// Runs task(context, t, worker) exactly once for every t in [0, count), possibly
// concurrently, and returns when all have returned. `worker` identifies the thread that
// runs the task: an integer in [0, workers) that no two concurrently running tasks share
// (the kernels give each worker its own slice of their workspace). for_each == nullptr
// means serial: every task on the calling thread, worker 0.
struct executor {
  using task_fn = void (*)(void* context, std::ptrdiff_t t, int worker);
  using for_each_fn = void (*)(void* self, std::ptrdiff_t count, task_fn task, void* context);

  int workers = 1;
  for_each_fn for_each = nullptr;
  void* self = nullptr;

  void run(std::ptrdiff_t count, task_fn task, void* context) const {
    if (count <= 0) return;
    if (for_each == nullptr || workers <= 1 || count == 1) {
      for (std::ptrdiff_t t = 0; t < count; ++t) task(context, t, 0);
      return;
    }
    for_each(self, count, task, context);
  }
};

// Runs the tasks of each call on the calling thread and threads - 1 std::threads started
// for that call, each claiming the next task in turn. For tests and benchmarks: a thread
// start costs tens of microseconds per call, which a pool would not. Defined here, not in
// the library: std::thread may end the process (its destructor calls std::terminate), and
// the library's objects never refer to a routine that does.
class thread_executor {
 public:
  explicit thread_executor(int threads) : threads_(threads < 1 ? 1 : threads) {}
  executor get() { return executor{threads_, &for_each, this}; }

 private:
  static void for_each(void* self, std::ptrdiff_t count, executor::task_fn task, void* context) {
    const int threads = static_cast<thread_executor*>(self)->threads_;
    std::atomic<std::ptrdiff_t> next{0};
    auto work = [&](int worker) {
      for (std::ptrdiff_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(context, t, worker);
    };
    std::vector<std::thread> helpers;
    const auto wanted = static_cast<int>(std::min<std::ptrdiff_t>(threads, count));
    helpers.reserve(static_cast<std::size_t>(wanted));
    for (int w = 1; w < wanted; ++w) {
      try {
        helpers.emplace_back(work, w);
      } catch (...) {  // a thread that cannot start: the others take its share
        break;
      }
    }
    work(0);
    for (std::thread& h : helpers) h.join();
  }
  int threads_;
};

}  // namespace svdkit::kernels
