/*
 * Reads a whole input, a named file or standard input for "-", into one block that the returned
 * InputFile keeps alive. Directories, inputs over the byte limit and failed opens or reads throw
 * input_error with the source's name. The descriptor sits in a unique_fd, whose ownership flag
 * decides whether close() really closes it.
 */
#include "file.hpp"

#include "memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "parse_support.hpp"

namespace svdkit::cli {

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    owned_ = o.owned_;
    o.fd_ = -1;
  }
  return *this;
}

int unique_fd::close() noexcept {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  // Cleared before closing, so a second call returns 0 and cannot close a reused descriptor
  // number, even if this close fails.
  fd_ = -1;
  if (!owned_) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

std::string source_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

InputFile read_input(const std::string& path, const Limits& limits) {
  InputFile in;
  in.name = source_name(path);
  const std::string& name = in.name;
  unique_fd fd(0, false);
  if (path != "-") {
    fd = unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw input_error(name + ": cannot open: " + std::strerror(errno));
  }
  struct stat st {};
  const bool known = ::fstat(fd.get(), &st) == 0;
  if (known && S_ISDIR(st.st_mode))
    throw input_error(name + ": cannot read: is a directory, expected a matrix file");
  // Starting size for pipes and other inputs without a known length; the loop doubles it when
  // full.
  std::size_t capacity = 1 << 16;
  if (known && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits.max_bytes)
      throw input_error(name + ": file of " + bytes_text(size) + " exceeds the memory available");
    // One more byte than the file so that the end is seen by the first short read.
    capacity = static_cast<std::size_t>(size) + 1;
  }
  // Aligned for any double access: .npy data then starts aligned when its offset in the
  // file is (NumPy pads headers to 64 bytes).
  unique_bytes buf = make_bytes(capacity);
  std::size_t used = 0;
  while (true) {
    // A 100-byte file gets 101 bytes, so the read that returns 0 still has room and nothing is
    // reallocated; a file that grows meanwhile lands here.
    if (used == capacity) {
      if (capacity > limits.max_bytes) throw input_error(name + ": input exceeds the memory available");
      const std::size_t grown = capacity * 2;
      unique_bytes bigger = make_bytes(grown);
      std::memcpy(bigger.get(), buf.get(), used);
      buf = std::move(bigger);
      capacity = grown;
    }
    const ssize_t r = ::read(fd.get(), buf.get() + used, capacity - used);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw input_error(name + ": read error: " + std::strerror(errno));
    }
    if (r == 0) break;
    used += static_cast<std::size_t>(r);
    if (used > limits.max_bytes) throw input_error(name + ": input exceeds the memory available");
  }
  in.size = used;
  const std::shared_ptr<char[]> held(std::move(buf));
  // Shares ownership with held, so the buffer outlives this function.
  in.owner = std::shared_ptr<const char>(held, held.get());
  return in;
}

}  // namespace svdkit::cli
