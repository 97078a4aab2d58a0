#include "format.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace svdkit::cli {
namespace {

void put_le(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}


// A printed value: exact integers without a fraction or exponent, others as format_double.
void append_number(std::string& out, double v, bool integer) {
  if (integer && std::isfinite(v)) {
    char buf[400];  // the largest double has 309 digits
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
    return;
  }
  append_double(out, v);
}

void append_json_number(std::string& out, double v, bool integer) {
  if (std::isfinite(v)) append_number(out, v, integer);
  else out += "null";
}

// Rows of a 0-, 1- or 2-d block starting at data[0]: a vector is one value per line.
void write_block(std::string& out, const double* data, const std::vector<std::size_t>& shape,
                 char sep, bool integer) {
  std::size_t rows = 1, cols = 1;
  if (shape.size() == 1) rows = shape[0];
  if (shape.size() == 2) { rows = shape[0]; cols = shape[1]; }
  if (cols == 0) return;  // rows without entries have no text form; the header gives the shape
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      if (j) out += sep;
      append_number(out, data[i * cols + j], integer);
    }
    out += '\n';
  }
}

std::string dims_text(const std::vector<std::size_t>& shape) {
  if (shape.size() == 1) return "(" + std::to_string(shape[0]) + ")";
  return "(" + std::to_string(shape[0]) + " x " + std::to_string(shape[1]) + ")";
}

std::string encode_delimited(const Result& r, char sep) {
  std::string out;
  std::size_t values = 0;
  for (const Field& f : r.fields) values += f.value.data.size();
  out.reserve(values * 24 + 64);  // "%.17g" with sign, exponent and separator
  const std::size_t blocks = r.batch ? r.count : 1;
  const bool labelled = r.fields.size() > 1;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (r.batch) out += "# matrix " + std::to_string(b) + "\n";
    for (const Field& f : r.fields) {
      std::vector<std::size_t> shape = f.value.shape;
      std::size_t per = f.value.data.size();
      if (r.batch) {
        shape.erase(shape.begin());
        per = r.count ? f.value.data.size() / r.count : 0;
      }
      const double* data = f.value.data.data() + b * per;
      if (shape.empty()) {
        if (labelled) out += f.label + sep;
        append_number(out, data[0], f.integer);
        out += '\n';
        continue;
      }
      if (labelled) out += "# " + f.label + " " + dims_text(shape) + "\n";
      write_block(out, data, shape, sep, f.integer);
    }
  }
  return out;
}

// Nested JSON arrays for the axes from `axis` on.
void json_nested(std::string& out, const double* data, const std::vector<std::size_t>& shape,
                 std::size_t axis, bool integer) {
  if (axis == shape.size()) {
    append_json_number(out, data[0], integer);
    return;
  }
  std::size_t stride = 1;
  for (std::size_t d = axis + 1; d < shape.size(); ++d) stride *= shape[d];
  out += '[';
  for (std::size_t i = 0; i < shape[axis]; ++i) {
    if (i) out += axis + 1 == shape.size() ? ", " : ",\n  ";
    json_nested(out, data + i * stride, shape, axis + 1, integer);
  }
  out += ']';
}

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// A JSON string literal. Text that is not UTF-8 is taken byte by byte as Latin-1.
std::string json_string(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  const bool utf8 = valid_utf8(s);
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || (c >= 0x80 && !utf8)) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string encode_json(const Result& r) {
  std::string out = "{\"m\": " + std::to_string(r.m) + ", \"n\": " + std::to_string(r.n);
  if (r.batch) out += ", \"count\": " + std::to_string(r.count);
  if (!r.columns.empty()) {
    out += ",\n \"columns\": [";
    for (std::size_t i = 0; i < r.columns.size(); ++i) out += (i ? ", " : "") + json_string(r.columns[i]);
    out += ']';
  }
  for (const Field& f : r.fields) {
    out += ",\n \"" + f.json_key + "\": ";
    json_nested(out, f.value.data.data(), f.value.shape, 0, f.integer);
  }
  return out + "}\n";
}

Document encode_npz(const Result& r) {
  std::vector<ZipEntry> members;
  for (const Field& f : r.fields)
    members.push_back({f.npz_name + ".npy", npy_document(f.value, f.integer)});
  return zip_document(members);
}

Document one(std::string bytes) {
  Document d;
  d.append(std::move(bytes));
  return d;
}

}  // namespace

void Document::append(std::string bytes) {
  if (bytes.empty()) return;
  owned_.push_back(std::make_shared<const std::string>(std::move(bytes)));
  pieces_.push_back(*owned_.back());
  size_ += pieces_.back().size();
}

void Document::append_view(std::string_view bytes, std::shared_ptr<const void> owner) {
  if (bytes.empty()) return;
  keep_.push_back(std::move(owner));
  pieces_.push_back(bytes);
  size_ += bytes.size();
}

void Document::append(const Document& other) {
  owned_.insert(owned_.end(), other.owned_.begin(), other.owned_.end());
  keep_.insert(keep_.end(), other.keep_.begin(), other.keep_.end());
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  size_ += other.size_;
}

std::string Document::str() const {
  std::string s;
  s.reserve(size_);
  for (std::string_view p : pieces_) s += p;
  return s;
}

void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    // std::to_chars with a precision prints as printf does in the C locale.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
  }
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

Document encode(const Result& r, OutFormat f) {
  switch (f) {
    case OutFormat::text: return one(encode_delimited(r, ' '));
    case OutFormat::csv: return one(encode_delimited(r, ','));
    case OutFormat::json: return one(encode_json(r));
    case OutFormat::npy:
      if (r.fields.size() != 1) throw std::logic_error("npy holds exactly one array");
      return npy_document(r.fields[0].value, r.fields[0].integer);
    case OutFormat::npz: return encode_npz(r);
  }
  return {};
}

Document npy_document(const Array& a, bool integer) {
  std::string header = std::string("{'descr': '") + (integer ? "<i8" : "<f8") +
                       "', 'fortran_order': False, 'shape': " + shape_text(a.shape) + ", }";
  // Magic (6) + version (2) + length (2) + header + '\n' is a multiple of 64, as NumPy
  // writes it, so the data is aligned.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::string head("\x93NUMPY\x01\x00", 8);
  put_le(head, header.size(), 2);
  head += header;
  Document doc;
  doc.append(std::move(head));
  if (!integer && std::endian::native == std::endian::little) {
    // The doubles' own bytes are the file's.
    doc.append_view(std::string_view(reinterpret_cast<const char*>(a.data.data()),
                                     8 * a.data.size()),
                    a.data.owner());
    return doc;
  }
  std::string body(8 * a.data.size(), '\0');
  char* dst = body.data();
  for (std::size_t e = 0; e < a.data.size(); ++e) {
    std::uint64_t bits;
    if (integer) {
      const auto i = static_cast<std::int64_t>(a.data[e]);
      std::memcpy(&bits, &i, 8);
    } else {
      std::memcpy(&bits, &a.data[e], 8);
    }
    for (int k = 0; k < 8; ++k) dst[8 * e + static_cast<std::size_t>(k)] = static_cast<char>((bits >> (8 * k)) & 0xff);
  }
  doc.append(std::move(body));
  return doc;
}

namespace {

// Fixed timestamp (1980-01-01 00:00) so the same results give the same bytes.
constexpr std::uint32_t kDosTime = 0, kDosDate = (1 << 5) | 1;
constexpr std::uint64_t kMax32 = 0xffffffffu;

// What the local header and the central directory say of one stored member. With zip64
// the 32-bit fields hold 0xffffffff and the values are in the zip64 extra field.
struct ZipRecord {
  const std::string& name;
  std::uint32_t crc;
  std::uint64_t size, offset;
  bool z64;
  std::uint32_t version;  // made by and needed to extract
};

// The fields a local header and its central directory entry share, from the version
// needed to extract to the name's length.
void put_member_fields(std::string& out, const ZipRecord& r) {
  put_le(out, r.version, 2);
  put_le(out, 0, 2);  // flags
  put_le(out, 0, 2);  // method: stored
  put_le(out, kDosTime, 2);
  put_le(out, kDosDate, 2);
  put_le(out, r.crc, 4);
  put_le(out, r.z64 ? kMax32 : r.size, 4);  // compressed
  put_le(out, r.z64 ? kMax32 : r.size, 4);  // uncompressed
  put_le(out, r.name.size(), 2);
}

void put_local_header(std::string& out, const ZipRecord& r) {
  put_le(out, 0x04034b50, 4);
  put_member_fields(out, r);
  put_le(out, r.z64 ? 20 : 0, 2);
  out += r.name;
  if (r.z64) {
    put_le(out, 0x0001, 2);
    put_le(out, 16, 2);
    put_le(out, r.size, 8);  // uncompressed
    put_le(out, r.size, 8);  // compressed
  }
}

void put_central_entry(std::string& central, const ZipRecord& r) {
  put_le(central, 0x02014b50, 4);
  put_le(central, r.version, 2);  // made by
  put_member_fields(central, r);
  put_le(central, r.z64 ? 28 : 0, 2);  // extra
  put_le(central, 0, 2);  // comment
  put_le(central, 0, 2);  // disk
  put_le(central, 0, 2);  // internal attributes
  put_le(central, 0, 4);  // external attributes
  put_le(central, r.z64 ? kMax32 : r.offset, 4);
  central += r.name;
  if (r.z64) {
    put_le(central, 0x0001, 2);
    put_le(central, 24, 2);
    put_le(central, r.size, 8);
    put_le(central, r.size, 8);
    put_le(central, r.offset, 8);
  }
}

// The end of central directory record, after the zip64 one and its locator with zip64;
// the central directory of `count` entries is cd_size bytes at cd_offset.
void put_end_records(std::string& out, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size,
                     bool z64) {
  if (z64) {
    const std::uint64_t end64 = cd_offset + cd_size;
    put_le(out, 0x06064b50, 4);  // zip64 end of central directory
    put_le(out, 44, 8);          // size of the rest of this record
    put_le(out, 45, 2);
    put_le(out, 45, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, count, 8);
    put_le(out, count, 8);
    put_le(out, cd_size, 8);
    put_le(out, cd_offset, 8);
    put_le(out, 0x07064b50, 4);  // its locator
    put_le(out, 0, 4);
    put_le(out, end64, 8);
    put_le(out, 1, 4);
  }
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, z64 ? 0xffff : count, 2);
  put_le(out, z64 ? 0xffff : count, 2);
  put_le(out, z64 ? kMax32 : cd_size, 4);
  put_le(out, z64 ? kMax32 : cd_offset, 4);
  put_le(out, 0, 2);
}

}  // namespace

Document zip_document(const std::vector<ZipEntry>& members, bool force_zip64) {
  // Zip64 when any size or offset would not fit in 32 bits (or on request): every member
  // then carries its sizes and offset in a zip64 extra field, and a zip64 end record
  // follows the central directory.
  std::uint64_t total = 0;
  for (const ZipEntry& m : members) total += 2 * (46 + 24 + m.name.size()) + m.data.size();
  const bool z64 = force_zip64 || total >= kMax32 || members.size() >= 0xffff;
  const std::uint32_t version = z64 ? 45 : 20;

  // The members' data is referenced, not copied: only headers are built here.
  Document doc;
  std::string central;
  std::uint64_t written = 0;  // bytes of the archive so far
  for (const ZipEntry& m : members) {
    std::uint32_t crc = 0;
    for (std::string_view piece : m.data.pieces()) crc = crc32(piece, crc);
    const ZipRecord r{m.name, crc, m.data.size(), written, z64, version};
    std::string header;
    put_local_header(header, r);
    written += header.size() + m.data.size();
    doc.append(std::move(header));
    doc.append(m.data);
    put_central_entry(central, r);
  }
  const std::uint64_t cd_size = central.size();
  put_end_records(central, members.size(), written, cd_size, z64);
  doc.append(std::move(central));
  return doc;
}

std::string encode_zip(const std::vector<ZipMember>& members, bool force_zip64) {
  std::vector<ZipEntry> entries;
  for (const ZipMember& m : members) {
    Document d;
    d.append(m.data);
    entries.push_back({m.name, std::move(d)});
  }
  return zip_document(entries, force_zip64).str();
}

}  // namespace svdkit::cli
