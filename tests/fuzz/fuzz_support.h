// Shared pieces of the fuzz targets: a reader that turns the fuzz input into shapes and
// raw double bit patterns, and a failure that libFuzzer records as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace svdfuzz {

// Consumes the input front to back; past the end it yields zeros, so every input is a
// valid case.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  // Any of the 2^64 bit patterns: NaNs, infinities, subnormals and both zeros included.
  double raw_double() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
  }
  std::size_t left() const { return left_; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// A property did not hold: report it and abort, which libFuzzer records with the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

#define SVDFUZZ_CHECK(cond, what) \
  do {                            \
    if (!(cond)) ::svdfuzz::fail(what); \
  } while (0)

}  // namespace svdfuzz
