/*
 * Runs a child program with its standard streams on pipes, feeds it input and collects both
 * outputs until they close or the deadline passes. A single poll loop serves all three pipes, so
 * neither side can block forever on a full pipe while the other waits. The child is then reaped
 * and its exit status or terminating signal recorded.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace svdtest {

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          double timeout_seconds, const std::vector<std::string>& env) {
  ProcessResult res;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return res;

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  // execve needs arrays of raw pointers ending in null. They point into the strings of envs, so
  // envs must be complete before this and must not change afterwards.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
#ifdef SVDTEST_EMULATOR
  // The emulator becomes the program to run and the requested program its first argument.
  args.insert(args.begin(), SVDTEST_EMULATOR);
#endif
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of the input pipe's write end, or its standard input would
    // never reach end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    execve(argp[0], argp.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    _exit(127);
  }
  // While the parent holds a write end of an output pipe, read cannot report end of file there.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Writing to a child that has stopped reading then returns an error instead of killing the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  // A writable pipe may have room for only part of the input; a blocking write would stall here
  // while the child's output fills up.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true;
  bool err_open = true;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int nfds = 0;
    // Slots shift as pipes close: once stdout is done, stderr takes slot 0. An index of -1 means
    // the pipe is not polled this round.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_open) { fds[nfds] = {out_pipe[0], POLLIN, 0}; idx_out = nfds++; }
    if (err_open) { fds[nfds] = {err_pipe[0], POLLIN, 0}; idx_err = nfds++; }
    if (in_fd >= 0) { fds[nfds] = {in_fd, POLLOUT, 0}; idx_in = nfds++; }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left)) < 0) continue;
    const auto drain = [&](int idx, int fd, std::string& to, bool& open) {
      // Any event leads to a read, hang-up included, because the read returning 0 is what marks
      // the stream closed.
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) open = false;
      else to.append(buf, static_cast<std::size_t>(got));
    };
    drain(idx_out, out_pipe[0], res.out, out_open);
    drain(idx_err, err_pipe[0], res.err, err_open);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t put = write(in_fd, input.data() + written, input.size() - written);
      // A partial write moves the offset, and the next round continues from there.
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) res.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace svdtest
