// Runs a program as a child process with optional standard input, captures its standard
// output and standard error separately, and kills it after a timeout so that a hang fails
// the test instead of stalling the suite.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace svdtest {

struct ProcessResult {
  int exit_status = -1;   // exit code when the child exited normally, else -1
  int signal = 0;         // terminating signal, if any
  bool timed_out = false;
  std::string out;
  std::string err;
};

// argv[0] is the program path. env entries ("NAME=value") are added to the environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          double timeout_seconds = 60.0,
                          const std::vector<std::string>& env = {});

std::vector<std::string> split_lines(const std::string& text);  // keeps empty lines

}  // namespace svdtest
