// Writing the tool's results without ever leaving a partial file.
//
// A destination that is a regular file, or does not exist yet, is written to a temporary
// file in the same folder (mkstemp), flushed to disk (fsync) and renamed over the
// destination at commit: readers see the old content or the new, never a mixture, and a
// failure anywhere leaves the old file untouched and removes the temporary. A symbolic
// link to a regular file is resolved and its target replaced; the link stays.
//
// A destination that exists and is not a regular file (/dev/stdout, /dev/null, a pipe, a
// character device, a link into /proc) is opened and written in place at commit and is
// never replaced; a rename would replace the node itself. "-" is standard output.
//
// Every write, fsync and close is checked; failures throw output_error naming the path.
// Descriptors are owned by unique_fd and closed on every path.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "format.hpp"

namespace svdkit::cli {

class output_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Destination {
 public:
  explicit Destination(std::string path);
  ~Destination();  // removes a staged temporary that was not committed
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Checks the destination and, for a regular file, writes the document to the temporary
  // (gathered writes of its pieces, no copy). An in-place destination keeps the document
  // until commit.
  void stage(const Document& doc);
  void stage(std::string bytes);
  // Renames the temporary into place, or writes a non-regular destination in place.
  void commit();

  // True when commit() writes in place (and can still fail on the device).
  bool in_place() const { return in_place_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;    // as given, for messages
  std::string target_;  // the file actually replaced (a resolved link)
  std::string temp_;    // staged temporary, empty when none
  Document doc_;        // kept for in-place writes
  bool in_place_ = false;
  bool staged_ = false;
};

}  // namespace svdkit::cli
