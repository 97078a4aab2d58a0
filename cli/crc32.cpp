// CRC-32 of zip (IEEE 802.3, reflected polynomial 0xEDB88320). Two ways to the same value:
// table look-ups (slicing by 8) everywhere, and on x86 processors with carry-less
// multiplication the folding method (four 128-bit lanes folded 64 bytes at a time, then
// reduced by Barrett's method), about ten times faster, which matters for the hundreds of
// megabytes of an .npz of a large batch.
#include <array>
#include <cstdint>
#include <string_view>

#include "format.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SVDKIT_CRC_CLMUL 1
#endif

namespace svdkit::cli {
namespace {

// state is the inverted CRC, as the register of the bitwise algorithm holds it.
std::uint32_t crc_table(const unsigned char* p, std::size_t n, std::uint32_t state) {
  // table[k][b] is the CRC of byte b followed by k zero bytes, so eight input bytes are
  // folded in with eight look-ups.
  static const auto table = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
      for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
  }();
  while (n >= 8) {
    const std::uint32_t lo = state ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    state = table[7][lo & 0xff] ^ table[6][(lo >> 8) & 0xff] ^ table[5][(lo >> 16) & 0xff] ^
            table[4][lo >> 24] ^ table[3][p[4]] ^ table[2][p[5]] ^ table[1][p[6]] ^ table[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) state = table[0][(state ^ *p++) & 0xff] ^ (state >> 8);
  return state;
}

#ifdef SVDKIT_CRC_CLMUL
#define SVDKIT_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

SVDKIT_CLMUL_TARGET inline __m128i load(const unsigned char* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// acc advanced over 128 bits by the distances in k, plus next.
SVDKIT_CLMUL_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// n >= 64 and a multiple of 16. The constants are x^k mod P for the fold distances
// (bit-reflected, shifted by one): 512 ± 32 / 64 for the four-lane fold, 128 ± 32 / 64
// for the one-lane fold, 64 for the last fold, and P with its Barrett quotient.
SVDKIT_CLMUL_TARGET std::uint32_t crc_clmul(const unsigned char* p, std::size_t n, std::uint32_t state) {
  alignas(16) static const std::uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const std::uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const std::uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const std::uint64_t poly[2] = {0x01db710641, 0x01f7011641};
  __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
    p += 64;
    n -= 64;
  }
  // Four lanes into one.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  while (n >= 16) {
    x1 = fold(x1, k, load(p));
    p += 16;
    n -= 16;
  }
  // 128 bits to 64.
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint32_t state = ~crc;
#ifdef SVDKIT_CRC_CLMUL
  if (n >= 64 && have_clmul()) {
    const std::size_t bulk = n & ~std::size_t{15};
    state = crc_clmul(p, bulk, state);
    p += bulk;
    n -= bulk;
  }
#endif
  return ~crc_table(p, n, state);
}

}  // namespace svdkit::cli
