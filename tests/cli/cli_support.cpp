/*
 * Builds test inputs as exact byte strings, keeps a scratch directory on disk, and reads zip, JSON
 * and sectioned text back into plain values. The zip and JSON readers take the whole text in
 * memory and report bad input through gtest's non-fatal failures, so the calling test goes on with
 * whatever was returned. Multi-byte fields are put together and taken apart by shifts, which makes
 * them independent of the host's byte order. The directory's cleanup depends on the same listing
 * function that the tests call.
 */
#include "cli_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace clitest {

std::string npy_bytes(const std::string& descr, const std::string& shape, const std::string& data,
                      bool fortran, int major) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " +
                       (fortran ? "True" : "False") + ", 'shape': " + shape + ", }";
  // Magic and version take 8 bytes and the length field 2 or 4, hence 10 or 12; the + 1 below
  // reserves the newline. For '<f8', False and (2, 3) in version 1, the 59-character dictionary is
  // padded to 117 and the stored length is 118.
  const std::size_t pre = major == 1 ? 10 : 12;
  while ((pre + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  const std::size_t len = header.size();
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>((len >> 8) & 0xff);
  // Later versions have a 4-byte length. Its upper half is written as zero, so the header must
  // stay below 65536 bytes.
  if (major != 1) out += std::string(2, '\0');
  return out + header + data;
}

// Going through an integer keeps the exact bit pattern, including -0.0 and subnormals. 1.0 is
// 0x3FF0000000000000 and gives six zero bytes, then F0 3F.
std::string f8_bytes(const std::vector<double>& v) {
  std::string s(v.size() * 8, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint64_t b;
    std::memcpy(&b, &v[i], 8);
    for (int k = 0; k < 8; ++k) s[i * 8 + static_cast<std::size_t>(k)] = static_cast<char>((b >> (8 * k)) & 0xff);
  }
  return s;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable array, not a string literal.
  char tmpl[] = "/tmp/svdkit-cli-test.XXXXXX";
  const char* p = mkdtemp(tmpl);
  if (p == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // Entries are files or special nodes created by the tests, one level deep at most.
  for (const std::string& name : list_dir(path_)) {
    const std::string p = path_ + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is unlinked itself and its
    // target is left alone.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A test may have taken away the permissions; without them the folder could not be listed or
      // emptied, and rmdir needs it empty.
      chmod(p.c_str(), 0700);
      for (const std::string& inner : list_dir(p)) unlink((p + "/" + inner).c_str());
      rmdir(p.c_str());
    } else {
      unlink(p.c_str());
    }
  }
  rmdir(path_.c_str());
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string p = file(name);
  // The temporary stream is closed at the end of this statement, so the content has left its
  // buffer before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A dangling symbolic link counts as existing, because lstat looks at the link itself.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Names come in the order of readdir, unsorted. A folder that cannot be opened gives an empty
// list.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

namespace {

// Offsets read from the archive are checked against its size before use, so they fit.
std::size_t idx(std::uint64_t v) { return static_cast<std::size_t>(v); }

// Starts at the highest byte and shifts downwards: 50 4B 05 06 gives 0x06054b50. The result has 32
// bits, so `bytes` is at most 4.
std::uint32_t le(const std::string& s, std::uint64_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[idx(at) + static_cast<std::size_t>(i)]);
  return v;
}

std::uint64_t le64(const std::string& s, std::uint64_t at) {
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return le(s, at, 4) | (static_cast<std::uint64_t>(le(s, at + 4, 4)) << 32);
}

// Bitwise CRC-32, independent of the table-driven one in the tool.
std::uint32_t crc_bitwise(const std::string& s) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char ch : s) {
    c ^= ch;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

}  // namespace

// Works backwards from the end record to the central directory, whose entries lead to the local
// headers and data. A broken signature or offset stops the walk with an empty map; a mismatch in
// method, size, name or CRC is reported and the walk continues.
std::map<std::string, std::string> read_zip(const std::string& z) {
  std::map<std::string, std::string> out;
  if (z.size() < 22) {
    ADD_FAILURE() << "zip shorter than its end record";
    return {};
  }
  const std::size_t eocd = z.size() - 22;  // written without a comment
  if (le(z, eocd, 4) != 0x06054b50u) {
    ADD_FAILURE() << "no end-of-central-directory record";
    return {};
  }
  std::uint64_t entries = le(z, eocd + 10, 2);
  std::uint64_t cd_size = le(z, eocd + 12, 4);
  std::uint64_t cd = le(z, eocd + 16, 4);
  std::uint64_t cd_end = eocd;
  if (entries == 0xffff || cd == 0xffffffffu) {
    // Zip64: a locator just before the end record points at the zip64 end record.
    if (eocd < 20 || le(z, eocd - 20, 4) != 0x07064b50u) {
      ADD_FAILURE() << "zip64 values without a zip64 locator";
      return {};
    }
    const std::size_t end64 = idx(le64(z, eocd - 20 + 8));
    if (end64 + 56 > z.size() || le(z, end64, 4) != 0x06064b50u) {
      ADD_FAILURE() << "bad zip64 end record";
      return {};
    }
    entries = le64(z, end64 + 32);
    cd_size = le64(z, end64 + 40);
    cd = le64(z, end64 + 48);
    // The zip64 end record lies between the directory and the locator, so the directory must end
    // there instead.
    cd_end = end64;
  }
  if (cd + cd_size != cd_end) ADD_FAILURE() << "central directory does not end at the end record";
  for (std::uint64_t e = 0; e < entries; ++e) {
    if (cd + 46 > z.size() || le(z, cd, 4) != 0x02014b50u) {
      ADD_FAILURE() << "bad central directory entry " << e;
      return {};
    }
    const std::uint32_t method = le(z, cd + 10, 2);
    const std::uint32_t crc = le(z, cd + 16, 4);
    std::uint64_t csize = le(z, cd + 20, 4), usize = le(z, cd + 24, 4);
    const std::uint32_t nlen = le(z, cd + 28, 2), xlen = le(z, cd + 30, 2), clen = le(z, cd + 32, 2);
    std::uint64_t local = le(z, cd + 42, 4);
    const std::string name = z.substr(idx(cd) + 46, nlen);
    // Zip64 extra field: the 64-bit values of the fields that hold 0xffffffff, in order.
    for (std::size_t x = idx(cd) + 46 + nlen; x + 4 <= idx(cd) + 46 + nlen + xlen;) {
      const std::uint32_t id = le(z, x, 2), len = le(z, x + 2, 2);
      if (id == 1) {
        std::size_t p = x + 4;
        // The uncompressed size comes first here, the reverse of the central header. A value is
        // present only if its 32-bit slot is saturated, so p advances only then.
        if (usize == 0xffffffffu) { usize = le64(z, p); p += 8; }
        if (csize == 0xffffffffu) { csize = le64(z, p); p += 8; }
        if (local == 0xffffffffu) { local = le64(z, p); }
      }
      x += 4 + len;
    }
    EXPECT_EQ(method, 0u) << name << " not stored";
    EXPECT_EQ(csize, usize) << name;
    if (local + 30 > z.size() || le(z, local, 4) != 0x04034b50u) {
      ADD_FAILURE() << "bad local header for " << name;
      return {};
    }
    EXPECT_EQ(le(z, local + 14, 4), crc) << name << ": local and central CRC differ";
    const std::uint32_t lnlen = le(z, local + 26, 2), lxlen = le(z, local + 28, 2);
    EXPECT_EQ(z.substr(idx(local) + 30, lnlen), name);
    // The lengths come from the local header, whose extra field may differ in length from the
    // central one.
    const std::size_t data = idx(local) + 30 + lnlen + lxlen;
    if (data + usize > z.size()) {
      ADD_FAILURE() << name << " runs past the end";
      return {};
    }
    out[name] = z.substr(data, idx(usize));
    EXPECT_EQ(crc_bitwise(out[name]), crc) << name << ": CRC-32 does not match the data";
    cd += 46 + nlen + xlen + clen;
  }
  return out;
}

// Depth-first over `items`; strings, nulls and object fields add nothing.
std::vector<double> Json::flat() const {
  std::vector<double> v;
  if (kind == number) v.push_back(num);
  for (const Json& j : items) {
    auto s = j.flat();
    v.insert(v.end(), s.begin(), s.end());
  }
  return v;
}

namespace {

// Recursive descent with one cursor. Once `ok` is false it stays false, and the loops test it, so
// an error unwinds through all nesting levels. The text is held by reference and must outlive the
// reader.
struct JsonReader {
  const std::string& s;
  std::size_t i = 0;
  bool ok = true;
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  }
  // A string literal at s[i] == '"', escapes decoded (\uXXXX of the Basic Multilingual
  // Plane to UTF-8).
  std::string string() {
    std::string out;
    ++i;
    while (ok) {
      if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x20) { ok = false; break; }
      const char c = s[i++];
      if (c == '"') break;
      if (c != '\\') { out += c; continue; }
      if (i >= s.size()) { ok = false; break; }
      const char e = s[i++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // This break leaves only the switch; the cleared flag ends the loop.
          if (i + 4 > s.size()) { ok = false; break; }
          const unsigned long cp = std::strtoul(s.substr(i, 4).c_str(), nullptr, 16);
          i += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: ok = false;
      }
    }
    return out;
  }
  Json value() {
    ws();
    Json j;
    if (i >= s.size()) { ok = false; return j; }
    if (s[i] == '[') {
      j.kind = Json::array;
      ++i;
      ws();
      // Handled before the loop, which demands a value after each comma; that is also why [1,] is
      // rejected.
      if (i < s.size() && s[i] == ']') { ++i; return j; }
      while (ok) {
        j.items.push_back(value());
        ws();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        if (i < s.size() && s[i] == ']') { ++i; break; }
        ok = false;
      }
    } else if (s[i] == '{') {
      j.kind = Json::object;
      ++i;
      ws();
      if (i < s.size() && s[i] == '}') { ++i; return j; }
      while (ok) {
        ws();
        if (i >= s.size() || s[i] != '"') { ok = false; break; }
        const std::string key = string();
        ws();
        if (i >= s.size() || s[i] != ':') { ok = false; break; }
        ++i;
        j.fields[key] = value();
        ws();
        if (i < s.size() && s[i] == ',') { ++i; continue; }
        if (i < s.size() && s[i] == '}') { ++i; break; }
        ok = false;
      }
    } else if (s[i] == '"') {
      j.kind = Json::string;
      j.str = string();
    } else if (s.compare(i, 4, "null") == 0) {
      i += 4;
    } else {
      // JSON number grammar: -?int frac? exp?
      const std::size_t start = i;
      if (s[i] == '-') ++i;
      auto digits = [&] { std::size_t d = 0; while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++d; } return d; };
      // Whatever matched no earlier branch lands here, so true and false fail for want of digits.
      if (digits() == 0) ok = false;
      if (i < s.size() && s[i] == '.') { ++i; if (digits() == 0) ok = false; }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) ok = false;
      }
      j.kind = Json::number;
      j.num = std::strtod(s.substr(start, i - start).c_str(), nullptr);
    }
    return j;
  }
};

}  // namespace

Json parse_json(const std::string& text) {
  JsonReader r{text};
  Json j = r.value();
  r.ws();
  // The cursor must reach the end, or text after a complete value would pass unnoticed.
  if (!r.ok || r.i != text.size()) ADD_FAILURE() << "invalid JSON near byte " << r.i << ":\n" << text;
  return j;
}

std::vector<Section> sections(const std::string& text) {
  std::vector<Section> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      out.push_back({line, ""});
    } else {
      // Lines ahead of the first header go into a section with an empty one.
      if (out.empty()) out.push_back({"", ""});
      out.back().body += line + "\n";
    }
  }
  return out;
}

// system returns 0 only for a normal exit with code 0; a command the shell cannot find gives 127
// and thus false.
bool shell_ok(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace clitest
