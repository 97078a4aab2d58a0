// Files and descriptors for the tool: an owner that closes a descriptor exactly once, and
// the whole-input read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "input.hpp"

namespace svdkit::cli {

// Owns a file descriptor and closes it on destruction. -1 is "none". Standard input (0),
// when adopted as borrowed, is never closed.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd, bool owned = true) noexcept : fd_(fd), owned_(owned) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now; returns close()'s errno (0 on success, or when there was nothing to close).
  int close() noexcept;

 private:
  void reset() noexcept { close(); }
  int fd_ = -1;
  bool owned_ = true;
};

// A whole input in one buffer aligned for doubles, read once: a regular file in one
// allocation of its size, other inputs (pipes, terminals) grown as they arrive.
struct InputFile {
  std::string name;                   // "<stdin>" for "-"
  std::shared_ptr<const char> owner;  // the buffer
  std::size_t size = 0;

  Bytes bytes() const { return {std::string_view(owner.get(), size), name, owner}; }
};

// Reads a whole file, or standard input for "-". Missing files, directories, permission
// problems, read errors and inputs above limits.max_bytes throw input_error naming the path
// and the reason.
InputFile read_input(const std::string& path, const Limits& limits = default_limits());

// The name used in messages for a path ("<stdin>" for "-").
std::string source_name(const std::string& path);

}  // namespace svdkit::cli
