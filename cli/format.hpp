// Output side of the svdkit tool: a command's results as named arrays, and their text,
// CSV, JSON, .npy and .npz encodings. No numerics: values are printed, never computed.
//
// Layouts (a batch adds a leading axis of length `count` to every field):
//   text  A lone field is printed bare: a vector one value per line, a matrix one row per
//         line, entries separated by a space, every value with 17 significant digits
//         (%.17g), so parsing the text gives the same doubles. Several fields: each array
//         is preceded by a comment line "# <name> (<rows> x <cols>)" (a vector: "(<length>)"), 0-d fields
//         are printed as "<name> <value>". A batch puts "# matrix <i>" (0-based) before the
//         block of each matrix. Every block of rows is itself valid text input.
//   csv   The same layout with ',' between entries.
//   json  One object: "m", "n" ("count" for a batch), "columns" (the names of A's columns
//         when its CSV file had a header), then one key per field; matrices are arrays of
//         rows; a non-finite value (an infinite condition number) is null.
//   npy   Exactly one field, as a little-endian float64 array (int64 for integer fields),
//         format version 1.0.
//   npz   Every field as "<npz name>.npy" in a zip archive, stored uncompressed, with
//         CRC-32 (zip64 from 4 GiB on); the layout NumPy's savez writes and numpy.load
//         reads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "array.hpp"

namespace svdkit::cli {

enum class OutFormat { text, csv, json, npy, npz };

struct Field {
  std::string npz_name;  // "w", "U", "V", "X", "pinv", "rank", "cond"
  std::string json_key;  // "singular_values", "U", ...
  std::string label;     // name in text and csv headers
  Array value;           // for a batch the leading axis is the matrix index
  bool integer = false;  // exact integers: written as int64 in npy/npz, no exponent
};

struct Result {
  std::size_t m = 0, n = 0;  // shape of each input matrix
  bool batch = false;
  std::size_t count = 0;     // number of matrices in a batch
  std::vector<std::string> columns;  // names of A's columns when it had them (json only)
  std::vector<Field> fields;
};

// An encoded output: byte ranges written in order, each either owned by the document or
// pointing into storage it keeps alive (result arrays written without being copied).
class Document {
 public:
  void append(std::string bytes);
  void append_view(std::string_view bytes, std::shared_ptr<const void> owner);
  // Appends another document's pieces (sharing their storage).
  void append(const Document& other);

  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  // All pieces joined.
  std::string str() const;

 private:
  std::vector<std::string_view> pieces_;
  std::deque<std::shared_ptr<const std::string>> owned_;
  std::vector<std::shared_ptr<const void>> keep_;
  std::size_t size_ = 0;
};

// The whole output document.
Document encode(const Result& r, OutFormat f);

// One array as a .npy file (version 1.0, C order; '<f8', or '<i8' when integer). The
// elements are written little-endian on every host: on a little-endian host the doubles
// are referenced where they lie, on others their bytes are put in order by shifts.
Document npy_document(const Array& a, bool integer = false);
inline std::string encode_npy(const Array& a, bool integer = false) {
  return npy_document(a, integer).str();
}

// A zip archive of stored (uncompressed) members with CRC-32 checks. Archives that reach
// 4 GiB (or force_zip64) use the zip64 extensions, which NumPy and every current zip
// reader accept.
struct ZipEntry {
  std::string name;
  Document data;
};
Document zip_document(const std::vector<ZipEntry>& members, bool force_zip64 = false);

struct ZipMember {
  std::string name;
  std::string data;
};
std::string encode_zip(const std::vector<ZipMember>& members, bool force_zip64 = false);

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) as used by zip.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// 17 significant digits, the digits of printf's "%.17g" in the C locale whatever the
// process locale (std::to_chars); "inf", "-inf", "nan" for non-finite values.
std::string format_double(double v);
void append_double(std::string& out, double v);

}  // namespace svdkit::cli
