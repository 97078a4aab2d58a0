// Helpers for the tool's tests: .npy files built byte by byte (any dtype, order, version),
// a private temporary folder, an independent reader for zip archives and a small JSON
// reader, so that outputs are checked without the code that wrote them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace clitest {

// .npy bytes: magic, version, little-endian header length, the dictionary padded with
// spaces to a multiple of 64 bytes (with the preamble) and '\n', then `data` as given.
std::string npy_bytes(const std::string& descr, const std::string& shape, const std::string& data,
                      bool fortran = false, int major = 1);
// Raw little-endian bytes of doubles.
std::string f8_bytes(const std::vector<double>& v);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& path);

// Members of a zip archive of stored entries, zip64 included; checks signatures, sizes,
// the central directory and every member's CRC-32 (computed here bit by bit), and fails
// the current test (returning an empty map) on any inconsistency.
std::map<std::string, std::string> read_zip(const std::string& bytes);

// A JSON value: null, number, string, array or object.
struct Json {
  enum Kind { null, number, string, array, object } kind = null;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::map<std::string, Json> fields;
  const Json& operator[](const std::string& k) const { return fields.at(k); }
  // All numbers in row-major order.
  std::vector<double> flat() const;
};
// Parses a whole document; fails the test on a syntax error.
Json parse_json(const std::string& text);

// Text/csv output split at "# ..." comment lines: the comment and the following lines.
struct Section {
  std::string header;
  std::string body;
};
std::vector<Section> sections(const std::string& text);

// True when `cmd` (run by the shell) exits 0; output discarded.
bool shell_ok(const std::string& cmd);

}  // namespace clitest
