// The library's helper threads, on POSIX threads.
//
// std::thread is not used: its destructor and its move assignment end the process
// (std::terminate) when the thread is still joinable, so every object that holds one
// carries a path that ends the process, which the library promises never to do. A
// helper_thread has no such path: whoever starts one joins it, and destroying or
// overwriting it does nothing.
#pragma once

#include <pthread.h>

namespace svdkit::engine {

class helper_thread {
 public:
  // Runs body(arg) on a new thread with the default attributes. False, with nothing
  // started, when the system refuses the thread (a process or memory limit). body must
  // not throw.
  bool start(void* (*body)(void*), void* arg) noexcept {
    return pthread_create(&id_, nullptr, body, arg) == 0;
  }
  // Waits for the thread that start() began to end. Only after a successful start().
  void join() noexcept { pthread_join(id_, nullptr); }

 private:
  pthread_t id_{};
};

}  // namespace svdkit::engine
