// Writes every case of the hard-matrix gallery as a little-endian .npy file
// (<dir>/<family>__<name>.npy, float64, C order), plus a fixed set of random matrices and
// right-hand sides, so that the results of the svdkit tool on them can be compared byte for
// byte between builds (before and after a change, or across machines). With LARGE_DIR, a
// few larger random matrices too (LARGE_DIR/large__*.npy, right-hand sides in
// LARGE_DIR/rhs): large enough that a decomposition runs on several threads (above the
// library's 2.5e6 multiply-adds), small enough for a run under an emulator.
//
// Usage: gallery_export DIR [max_size [LARGE_DIR]]
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checks.h"
#include "gallery.h"

namespace {

// Little-endian bytes of x, whatever the host's byte order.
void put_le(std::string& out, double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xffu));
}

bool write_npy(const std::string& path, const svdtest::Mat& a) {
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                       std::to_string(a.rows) + ", " + std::to_string(a.cols) + "), }";
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xffu));
  out.push_back(static_cast<char>((header.size() >> 8) & 0xffu));
  out += header;
  for (double x : a.a) put_le(out, x);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

std::string safe(std::string s) {
  for (char& c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gallery_export DIR [max_size]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int max_size = argc > 2 ? std::atoi(argv[2]) : svdgallery::default_max_size();
  int written = 0;
  for (const std::string& fam : svdgallery::family_names()) {
    for (const svdgallery::Case& c : svdgallery::family(fam, max_size)) {
      if (!write_npy(dir + "/" + safe(fam + "__" + c.name) + ".npy", c.a)) {
        std::fprintf(stderr, "gallery_export: cannot write into %s\n", dir.c_str());
        return 1;
      }
      ++written;
    }
  }
  // Random shapes, square, tall and wide, with one right-hand side each (b_<name>.npy).
  svdtest::Rng rng(20261215);
  for (int i = 0; i < 40; ++i) {
    const int m = 1 + rng.below(40), n = 1 + rng.below(40);
    const std::string name = "random__" + std::to_string(i) + "_" + std::to_string(m) + "x" +
                             std::to_string(n);
    const svdtest::Mat a = svdtest::random_matrix(rng, m, n);
    const svdtest::Mat b = svdtest::random_matrix(rng, m, 2);
    if (!write_npy(dir + "/" + name + ".npy", a) || !write_npy(dir + "/rhs/" + name + ".npy", b)) {
      std::fprintf(stderr, "gallery_export: cannot write into %s (and %s/rhs)\n", dir.c_str(),
                   dir.c_str());
      return 1;
    }
    ++written;
  }
  if (argc > 3) {
    const std::string large = argv[3];
    svdtest::Rng big(20270102);
    const int shapes[][2] = {{150, 140}, {640, 48}, {48, 640}};
    for (const auto& s : shapes) {
      const std::string name = "large__" + std::to_string(s[0]) + "x" + std::to_string(s[1]);
      const svdtest::Mat a = svdtest::random_matrix(big, s[0], s[1]);
      const svdtest::Mat b = svdtest::random_matrix(big, s[0], 2);
      if (!write_npy(large + "/" + name + ".npy", a) || !write_npy(large + "/rhs/" + name + ".npy", b)) {
        std::fprintf(stderr, "gallery_export: cannot write into %s (and %s/rhs)\n", large.c_str(),
                     large.c_str());
        return 1;
      }
    }
  }
  std::printf("%d matrices written to %s\n", written, dir.c_str());
  return 0;
}
