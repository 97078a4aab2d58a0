// Threads the system refuses to start: every threaded entry point of the library, run with
// options::threads = 3 in a child process whose process limit (RLIMIT_NPROC) lets it start
// no helper, or one (the second then fails while the first runs), must succeed with the
// bits of a one-thread run — never end the process, never report out_of_memory.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

TEST(ThreadStart, RefusedHelpersLeaveTheCallerToFinishWithTheSameBits) {
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(std::to_string(allowed) + " helper(s) allowed");
    // LeakSanitizer's check at exit needs a thread of its own, which the limit refuses.
    const svdtest::ProcessResult r = svdtest::run_process(
        {THREAD_START_PROBE_PATH, std::to_string(allowed)}, {}, 300.0, {"ASAN_OPTIONS=detect_leaks=0"});
    if (r.exit_status == 3) GTEST_SKIP() << "no process limit can be set here: " << r.err;
    EXPECT_EQ(r.signal, 0) << "the process ended by a signal: " << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "svd: ok\nsvd_values: ok\nlstsq: ok\npinv: ok\nsvd_batch: ok\nlstsq_batch: ok\n");
  }
}

}  // namespace
