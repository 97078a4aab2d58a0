// The default thread count: the CPU affinity mask and the cgroup CPU quota bound it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine.h"

namespace {

namespace eng = svdkit::engine;

TEST(AvailableCpus, CgroupQuotaIsRoundedUpProcessors) {
  struct Case {
    const char* text;
    int cpus;
  };
  const Case cases[] = {
      {"200000 100000\n", 2}, {"150000 100000", 2}, {"100000 100000", 1}, {"50000 100000", 1},
      {"6400000 100000", 64}, {"max 100000\n", 0},  {"", 0},               {"-1 100000", 0},
      {"100000", 0},          {"x y", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(eng::cgroup_cpu_limit(c.text), c.cpus) << c.text;
}

TEST(AvailableCpus, FollowTheAffinityMask) {
  const int all = eng::available_cpus();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, 256);
  // In a child restricted to one processor.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(sched_getcpu() < 0 ? 0 : sched_getcpu()), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(100);
    _exit(eng::available_cpus());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "sched_setaffinity refused here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
