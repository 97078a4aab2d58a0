/*
 * Delivers a finished document to a path or to standard output in two steps, so that a failure
 * while preparing leaves an existing file untouched. For a new or regular file, stage() writes and
 * syncs a hidden temporary file beside the target, and commit() renames it into place. Standard
 * output, devices and other special files cannot be replaced that way, so stage() keeps the
 * document and commit() writes it directly. commit() throws unless stage() has succeeded, and
 * system errors surface as output_error carrying the path.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file.hpp"

namespace svdkit::cli {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
  throw output_error(path + ": " + what + ": " + std::strerror(err));
}

// Writes every piece of the document with gathered writes; returns 0 or the errno of the
// failing write.
int write_all(int fd, const Document& doc) {
  const auto& pieces = doc.pieces();
  std::size_t next = 0;    // first piece not yet fully written
  std::size_t offset = 0;  // bytes of it already written
  while (next < pieces.size()) {
    iovec iov[64];
    int n = 0;
    for (std::size_t i = next; i < pieces.size() && n < 64; ++i, ++n) {
      // After a short write the first piece resumes at offset; the ones behind it start at 0.
      const std::size_t skip = i == next ? offset : 0;
      iov[n].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[n].iov_len = pieces[i].size() - skip;
    }
    const ssize_t w = ::writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    auto left = static_cast<std::size_t>(w);
    // Turns the byte count into a position: with pieces of 5 and 7 bytes and 8 written, next
    // becomes 1 and offset 3.
    while (left > 0) {
      const std::size_t rest = pieces[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  return 0;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Destination::Destination(std::string path) : path_(std::move(path)), target_(path_) {}

// Removes a staged file that was not committed; commit() clears temp_ once the rename has
// succeeded.
Destination::~Destination() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void Destination::stage(std::string bytes) {
  Document d;
  d.append(std::move(bytes));
  stage(d);
}

void Destination::stage(const Document& doc) {
  if (path_ == "-") {
    in_place_ = true;
    doc_ = doc;
    staged_ = true;
    return;
  }
  struct stat st {};
  mode_t mode = 0;
  bool exists = false;
  // lstat looks at the link itself, where stat would follow it and hide that path_ is one.
  if (::lstat(path_.c_str(), &st) == 0) {
    exists = true;
    if (S_ISLNK(st.st_mode)) {
      // Replace a link's regular target, never the link; anything else in place.
      struct stat tst {};
      char resolved[PATH_MAX];
      if (::stat(path_.c_str(), &tst) == 0 && S_ISREG(tst.st_mode) &&
          ::realpath(path_.c_str(), resolved) != nullptr &&
          std::strncmp(resolved, "/proc/", 6) != 0 && std::strncmp(resolved, "/dev/", 5) != 0) {
        // The temporary file and the rename now use the real file's folder, and its mode is the
        // one preserved.
        target_ = resolved;
        st = tst;
      } else if (::stat(path_.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode)) {
        fail(path_, "cannot write", EISDIR);
      } else {
        in_place_ = true;
      }
    } else if (S_ISDIR(st.st_mode)) {
      fail(path_, "cannot write", EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
      in_place_ = true;
    }
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail(path_, "cannot write", errno);
  }
  if (in_place_) {
    // Opened now so that a missing permission is reported before any work is committed.
    if (!unique_fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC)))
      fail(path_, "cannot write", errno);
    doc_ = doc;
    staged_ = true;
    return;
  }
  // A rename needs write permission on the folder alone, so without this check a read-only file
  // would be replaced.
  if (exists && ::access(target_.c_str(), W_OK) != 0) fail(path_, "cannot write", errno);
  if (!exists) {
    // The mask can only be read by setting it, hence the immediate restore; 022 yields mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = static_cast<mode_t>(0666 & ~mask);
  }
  // Same folder as the target, because rename cannot cross file systems.
  std::string tmpl = folder_of(target_) + "/." + base_of(target_) + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  unique_fd fd(::mkstemp(name.data()));
  if (!fd) fail(path_, "cannot write (creating a temporary file in " + folder_of(target_) + ")", errno);
  temp_ = name.data();
  int err = 0;
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  if (!err) err = write_all(fd.get(), doc);
  // Synced before the rename, or a crash could leave the target's name on incomplete data.
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  const int close_err = fd.close();
  if (!err) err = close_err;
  if (err) {
    ::unlink(temp_.c_str());
    temp_.clear();
    fail(path_, "write error", err);
  }
  staged_ = true;
}

void Destination::commit() {
  if (!staged_) throw output_error(path_ + ": nothing staged");
  if (in_place_) {
    unique_fd fd(1, false);
    if (path_ != "-") {
      // Truncation waits until here; the trial open in stage() leaves the contents alone.
      fd = unique_fd(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (!fd) fail(path_, "cannot write", errno);
    }
    int err = write_all(fd.get(), doc_);
    const int close_err = fd.close();
    if (!err) err = close_err;
    if (err) fail(path_ == "-" ? std::string("<stdout>") : path_, "write error", err);
    return;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    fail(path_, "cannot replace", err);
  }
  temp_.clear();
  // Make the rename itself durable.
  const unique_fd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dir) ::fsync(dir.get());
}

}  // namespace svdkit::cli
