// The tool's parsers and writers in process: every input format and dtype parses to the
// exact expected doubles, every output format parses back to the same bits, the zip
// container and the SVG are well formed.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include "cli_support.h"
#include "file.hpp"
#include "format.hpp"
#include "input.hpp"
#include "output.hpp"
#include "plot.hpp"

namespace {

using namespace svdkit::cli;
using clitest::npy_bytes;

// Writes the low n bytes of v, lowest first: le_bytes(300, 2) gives 2C 01. A negative number cast
// to 64 bits works for n up to 8, because its two's complement bytes at the smaller width are the
// low ones.
std::string le_bytes(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// Truncates first and then reverses, so be_bytes(300, 2) gives 01 2C and not the two highest bytes
// of the 64-bit value.
std::string be_bytes(std::uint64_t v, int n) {
  std::string s = le_bytes(v, n);
  return std::string(s.rbegin(), s.rend());
}
// Exposes the representation, which tells -0.0 from 0.0 and lets a NaN be compared with itself.
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Bitwise equality (so -0.0 and 0.0 differ).
void expect_same(std::span<const double> got, std::span<const double> want,
                 const std::string& what) {
  // A fatal assertion in a helper leaves only the helper. It keeps the loop from reading past the
  // shorter span, while the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(bits(got[i]), bits(want[i])) << what << " element " << i << ": " << got[i]
                                           << " vs " << want[i];
}

// One accepted input and what it must parse to. The expectation stays row-major even where the
// bytes are stored by columns, so different storage orders can share one list of values.
struct GoodCase {
  const char* name;
  std::string bytes;
  std::vector<std::size_t> shape;
  std::vector<double> data;  // row-major
};

std::vector<GoodCase> good_cases() {
  const std::vector<double> m23 = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const std::string c_order = le_bytes(1, 4) + le_bytes(2, 4) + le_bytes(3, 4) + le_bytes(4, 4) +
                              le_bytes(5, 4) + le_bytes(6, 4);
  // The columns (1, 4), (2, 5) and (3, 6) of m23 one after the other. Read with the Fortran flag
  // they must give the same rows as c_order without it.
  const std::string f_order = le_bytes(1, 4) + le_bytes(4, 4) + le_bytes(2, 4) + le_bytes(5, 4) +
                              le_bytes(3, 4) + le_bytes(6, 4);
  // Single-precision bytes are built from the bit pattern. Widening 0.1f does not give the double
  // 0.1, so the case below expects the widened float.
  std::string f4;
  for (float f : {0.1f, -2.5f}) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    f4 += le_bytes(b, 4);
  }
  // 3-D (2 x 2 x 2) in Fortran order: element (i, j, k) at i + 2 j + 4 k.
  std::string f3;
  // The first index runs fastest in Fortran order, so i is the innermost loop. Each value spells
  // its own index as 100 i + 10 j + k, so in row-major order they must read 0, 1, 10, 11, 100,
  // 101, 110, 111, and swapped axes show at once.
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) f3 += clitest::f8_bytes({static_cast<double>(100 * i + 10 * j + k)});
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Matrix Market symmetric arrays list the lower triangle by columns, so 1, 2, 3 fill (1,1),
  // (2,1), (2,2) and mirroring gives 1 2 2 3. The skew case omits the zero diagonal and mirrors
  // with the sign changed. 2.4703282292062328e-324 lies just above half the smallest subnormal and
  // rounds up to it, while 1e-400 becomes 0. The large integers are ones a double holds exactly,
  // such as 18446744073709549568 = 2^64 - 2048.
  return {
      {"text spaces", "1 2 3\n4 5 6\n", {2, 3}, m23},
      {"text commas and blanks", "1,2, 3\n 4 ,5 ,\t6\n", {2, 3}, m23},
      {"text comments blank lines CRLF", "# header\r\n\r\n1 2 3\r\n  # more\n\n4 5 6", {2, 3}, m23},
      {"text signs exponents", "+1.5e2 -0 .25\n1E-3 -7 5e-324\n", {2, 3}, {150, -0.0, 0.25, 1e-3, -7, tiny}},
      {"text underflow rounds", "1e-400 2.4703282292062328e-324\n", {1, 2}, {0.0, tiny}},
      {"text one value per line", "1\n2\n3\n", {3, 1}, {1, 2, 3}},
      {"mm array general", "%%MatrixMarket matrix array real general\n% c\n2 3\n1\n4\n2\n5\n3\n6\n", {2, 3}, m23},
      {"mm array symmetric", "%%MatrixMarket matrix array real symmetric\n2 2\n1\n2\n3\n", {2, 2}, {1, 2, 2, 3}},
      {"mm array skew", "%%MatrixMarket matrix array real skew-symmetric\n3 3\n1\n2\n3\n", {3, 3}, {0, -1, -2, 1, 0, -3, 2, 3, 0}},
      {"mm array integer, mixed case", "%%matrixmarket MATRIX Array Integer General\n1 2\n-4\n9007199254740992\n", {1, 2}, {-4, 9007199254740992.0}},
      {"mm coordinate general", "%%MatrixMarket matrix coordinate real general\n2 3 3\n1 1 1.5\n2 3 -2\n\n1 3 4\n", {2, 3}, {1.5, 0, 4, 0, 0, -2}},
      {"mm coordinate symmetric", "%%MatrixMarket matrix coordinate real symmetric\n2 2 2\n1 1 1\n2 1 5\n", {2, 2}, {1, 5, 5, 0}},
      {"mm coordinate pattern", "%%MatrixMarket matrix coordinate pattern general\n2 2 2\n1 2\n2 1\n", {2, 2}, {0, 1, 1, 0}},
      {"mm coordinate integer empty", "%%MatrixMarket matrix coordinate integer general\n2 1 0\n", {2, 1}, {0, 0}},
      {"npy <f8 C", npy_bytes("<f8", "(2, 3)", clitest::f8_bytes(m23)), {2, 3}, m23},
      {"npy <i4 Fortran", npy_bytes("<i4", "(2, 3)", f_order, true), {2, 3}, m23},
      {"npy <i4 C, version 2", npy_bytes("<i4", "(2, 3)", c_order, false, 2), {2, 3}, m23},
      {"npy version 3, Python 2 shape", npy_bytes("<i4", "(2L, 3L)", c_order, false, 3), {2, 3}, m23},
      {"npy >f8", npy_bytes(">f8", "(1, 2)", be_bytes(bits(-0.5), 8) + be_bytes(bits(1e300), 8)), {1, 2}, {-0.5, 1e300}},
      {"npy <f4", npy_bytes("<f4", "(2, 1)", f4), {2, 1}, {static_cast<double>(0.1f), -2.5}},
      {"npy <f2", npy_bytes("<f2", "(1, 3)", le_bytes(0x3c00, 2) + le_bytes(0xc000, 2) + le_bytes(0x0001, 2)), {1, 3}, {1.0, -2.0, std::ldexp(1.0, -24)}},
      {"npy <i8 extremes exact", npy_bytes("<i8", "(1, 2)", le_bytes(static_cast<std::uint64_t>(-(std::int64_t{1} << 62)), 8) + le_bytes(9007199254740993ull - 1, 8)), {1, 2}, {-4611686018427387904.0, 9007199254740992.0}},
      {"npy >i2", npy_bytes(">i2", "(1, 2)", be_bytes(0xfffe, 2) + be_bytes(300, 2)), {1, 2}, {-2, 300}},
      {"npy |i1", npy_bytes("|i1", "(1, 2)", std::string("\xff\x7f", 2)), {1, 2}, {-1, 127}},
      {"npy |u1", npy_bytes("|u1", "(1, 2)", std::string("\xff\x00", 2)), {1, 2}, {255, 0}},
      {"npy <u8 largest exact", npy_bytes("<u8", "(1, 2)", le_bytes(18446744073709549568ull, 8) + le_bytes(7, 8)), {1, 2}, {18446744073709549568.0, 7}},
      {"npy <u4", npy_bytes("<u4", "(1, 1)", le_bytes(4294967295u, 4)), {1, 1}, {4294967295.0}},
      {"npy <u2", npy_bytes("<u2", "(1, 1)", le_bytes(65535, 2)), {1, 1}, {65535}},
      {"npy |b1", npy_bytes("|b1", "(1, 3)", std::string("\x01\x00\x01", 3)), {1, 3}, {1, 0, 1}},
      {"npy ? native", npy_bytes("?", "(1, 2)", std::string("\x00\x01", 2)), {1, 2}, {0, 1}},
      {"npy =f8 1-D", npy_bytes("=f8", "(2,)", clitest::f8_bytes({3, 4})), {2}, {3, 4}},
      {"npy 0 x 3", npy_bytes("<f8", "(0, 3)", ""), {0, 3}, {}},
      {"npy 3-D Fortran", npy_bytes("<f8", "(2, 2, 2)", f3, true), {2, 2, 2}, {0, 1, 10, 11, 100, 101, 110, 111}},
  };
}

TEST(Parse, EveryFormatAndDtypeGivesTheExactValues) {
  for (const GoodCase& c : good_cases()) {
    SCOPED_TRACE(c.name);
    Array a;
    // A throw ends the whole test at the first case that fails this way, since `a` would have
    // nothing to compare.
    ASSERT_NO_THROW(a = parse_matrix(c.bytes, "in")) << c.name;
    EXPECT_EQ(a.shape, c.shape);
    expect_same(a.data.span(), c.data, c.name);
  }
}

// Only the content is passed, so a file's name plays no part. One leading percent sign is a
// comment in plain text, while the full banner selects Matrix Market.
TEST(Parse, DetectsTheFormatFromContent) {
  EXPECT_EQ(detect_format(npy_bytes("<f8", "(0, 0)", "")), Format::npy);
  EXPECT_EQ(detect_format("\x93NUMPX"), Format::npy);  // damaged magic still gets its message
  EXPECT_EQ(detect_format("%%MatrixMarket matrix array real general\n"), Format::matrix_market);
  EXPECT_EQ(detect_format("%comment\n1 2\n"), Format::text);
  EXPECT_EQ(detect_format("1 2\n"), Format::text);
}

TEST(Parse, SizeBeyondTheLimitIsRejectedBeforeAllocating) {
  // A tiny limit proves the check runs before the allocation the shape asks for.
  Limits small;
  // 1000 bytes hold 125 doubles. The 1 x 1 matrix fits, the 100 x 100 ones would need 80000 bytes
  // and the 200 x 200 one 320000.
  small.max_bytes = 1000;
  EXPECT_NO_THROW(parse_matrix("%%MatrixMarket matrix array real general\n1 1\n5\n", "s", small));
  // The first file lists one value out of 10000 and the second declares no entries, so their short
  // text cannot be what exceeds the limit; the declared shape must be.
  for (const std::string& in :
       {std::string("%%MatrixMarket matrix array real general\n100 100\n1\n"),
        std::string("%%MatrixMarket matrix coordinate real general\n200 200 0\n"),
        npy_bytes("|u1", "(100, 100)", std::string(10000, '\0'))}) {
    try {
      parse_matrix(in, "s", small);
      ADD_FAILURE() << "accepted " << in.substr(0, 50);
    } catch (const input_error& e) {
      // Looks for one word of the message, enough to tell this refusal from an error about missing
      // or malformed values.
      EXPECT_NE(std::string(e.what()).find("memory"), std::string::npos) << e.what();
    }
  }
}

// A small decompose-like result with awkward doubles: every output format must give back
// the same bits.
Result sample(bool batch) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  Result r;
  r.m = 3;
  r.n = 2;
  r.batch = batch;
  r.count = batch ? 2 : 1;
  // The batch axis comes first in the shapes: with two matrices w becomes (2, 2) and U becomes (2,
  // 3, 2).
  std::vector<std::size_t> lead;
  if (batch) lead.push_back(2);
  auto arr = [&](std::vector<std::size_t> s, std::vector<double> base) {
    Array a;
    a.shape = lead;
    a.shape.insert(a.shape.end(), s.begin(), s.end());
    std::vector<double> values;
    // The second matrix repeats the base values times -0.5, so swapped or repeated blocks are
    // noticed. The products are awkward too: tiny * -0.5 rounds to -0.0, and -0.0 * -0.5 is 0.0.
    for (std::size_t c = 0; c < r.count; ++c)
      for (double v : base) values.push_back(v * (c ? -0.5 : 1.0));
    a.data = std::move(values);
    return a;
  };
  // The strings are the npz member name, the JSON key and the text label. They differ for this
  // field, so a writer that takes the wrong one is caught.
  r.fields.push_back({"w", "singular_values", "singular values", arr({2}, {big, 1.0 / 3}), false});
  r.fields.push_back({"U", "U", "U", arr({3, 2}, {0.1, -0.0, tiny, 1e-310, 2.0 / 3, -1e300}), false});
  r.fields.push_back({"V", "V", "V", arr({2, 2}, {1, 0, 0, -1}), false});
  return r;
}

TEST(Write, EveryFormatParsesBackToTheSameBits) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    const Result r = sample(batch);
    const std::size_t blocks = r.count;

    // npz: each member is a .npy with the field's full shape.
    const auto zip = clitest::read_zip(encode(r, OutFormat::npz).str());
    // Fatal, because the lookups with at() below would throw on a missing member.
    ASSERT_EQ(zip.size(), 3u);
    for (const Field& f : r.fields) {
      const Array a = parse_npy(zip.at(f.npz_name + ".npy"), f.npz_name);
      EXPECT_EQ(a.shape, f.value.shape);
      expect_same(a.data.span(), f.value.data.span(), "npz " + f.npz_name);
    }

    // json: nested arrays of the same shape.
    const clitest::Json j = clitest::parse_json(encode(r, OutFormat::json).str());
    EXPECT_EQ(j["m"].num, 3);
    EXPECT_EQ(j["n"].num, 2);
    if (batch) {
      EXPECT_EQ(j["count"].num, 2);
    }
    for (const Field& f : r.fields) {
      expect_same(j[f.json_key].flat(), f.value.data.span(), "json " + f.json_key);
      // Flattening loses the nesting, so the outermost length is checked separately: 3 rows for U
      // in the single case, 2 matrices in the batch.
      EXPECT_EQ(j[f.json_key].items.size(), f.value.shape[0]);
    }

    // text and csv: "# matrix i" per batch member, "# <name> (shape)" per field; every
    // block is itself parseable text.
    for (OutFormat fmt : {OutFormat::text, OutFormat::csv}) {
      const auto secs = clitest::sections(encode(r, fmt).str());
      // A batch adds one section per matrix that holds only its header line. Three fields thus
      // make 3 sections for a single result and 2 * 4 = 8 for a batch.
      const std::size_t per = r.fields.size() + (batch ? 1 : 0);
      ASSERT_EQ(secs.size(), blocks * per);
      for (std::size_t b = 0; b < blocks; ++b) {
        if (batch) {
          EXPECT_EQ(secs[b * per].header, "# matrix " + std::to_string(b));
        }
        for (std::size_t fi = 0; fi < r.fields.size(); ++fi) {
          const Field& f = r.fields[fi];
          // Steps over the matrix header in a batch: matrix 1, field 2 is section 1 * 4 + 1 + 2 =
          // 7, the last of the eight.
          const clitest::Section& s = secs[b * per + (batch ? 1 : 0) + fi];
          EXPECT_EQ(s.header.rfind("# " + f.label + " (", 0), 0u) << s.header;
          const Array a = parse_text(s.body, "back");
          // The expected data holds all matrices in a row, so a block is a slice of it. U has 12
          // values in the batch, 6 for each matrix, and matrix 1 starts at offset 6.
          const std::size_t each = f.value.data.size() / blocks;
          expect_same(a.data.span(), f.value.data.span().subspan(b * each, each), f.label);
          // The batch axis must be taken off before counting dimensions: w has shape (2, 2) in a
          // batch but is still a vector, while V has that shape in the single case and is a
          // matrix.
          const bool vector = f.value.shape.size() - (batch ? 1 : 0) == 1;
          EXPECT_EQ(a.shape[1], vector ? 1u : f.value.shape.back());  // a vector is a column
          // The two formats must not mix separators: no blanks in csv and no commas in text.
          EXPECT_EQ(s.body.find(fmt == OutFormat::csv ? ' ' : ','), std::string::npos);
        }
      }
    }
  }
}

// Covers results outside the usual set of matrices: first a single array, then two scalars.
TEST(Write, OneArrayAsNpyAndScalarsByName) {
  Result r;
  r.m = 2;
  r.n = 2;
  Array w;
  w.shape = {2};
  w.data = {2.5, 0.5};
  r.fields.push_back({"w", "singular_values", "singular values", w, false});
  // A .npy file holds one array and no name, so the result given to this format has a single
  // field.
  const Array back = parse_npy(encode(r, OutFormat::npy).str(), "w.npy");
  EXPECT_EQ(back.shape, w.shape);
  expect_same(back.data.span(), w.data.span(), "npy");
  EXPECT_EQ(encode(r, OutFormat::text).str(), "2.5\n0.5\n");  // a lone field is bare

  // The shapes stay empty, which makes these zero-dimensional arrays of one value. Text and csv
  // then put name and value on one line, without the "# name (shape)" headers used for arrays.
  Result k;
  Array rank, cond;
  rank.data = {1};
  cond.data = {std::numeric_limits<double>::infinity()};
  // Only rank has the last flag set, and its npz member must then have the integer dtype checked
  // below.
  k.fields.push_back({"rank", "rank", "rank", rank, true});
  k.fields.push_back({"cond", "cond", "cond", cond, false});
  EXPECT_EQ(encode(k, OutFormat::text).str(), "rank 1\ncond inf\n");
  EXPECT_EQ(encode(k, OutFormat::csv).str(), "rank,1\ncond,inf\n");
  const clitest::Json j = clitest::parse_json(encode(k, OutFormat::json).str());
  EXPECT_EQ(j["rank"].num, 1);
  EXPECT_EQ(j["cond"].kind, clitest::Json::null);  // JSON has no infinity
  const auto zip = clitest::read_zip(encode(k, OutFormat::npz).str());
  const std::string& r8 = zip.at("rank.npy");
  EXPECT_NE(r8.find("'descr': '<i8'"), std::string::npos);
  EXPECT_NE(r8.find("'shape': ()"), std::string::npos);
  EXPECT_EQ(r8.size() % 64, 8u);  // 64-byte aligned header, one 8-byte value
}

// Archives from 4 GiB on use zip64; forced here on a small one, read back by the test's
// own reader and, where Python is installed, by its zipfile module.
TEST(Write, Zip64ArchiveReadsBack) {
  // The empty member has size 0 and CRC 0, and another one follows it, so a wrong offset after
  // zero bytes of data would show up.
  const std::vector<ZipMember> members = {{"w.npy", encode_npy(sample(false).fields[0].value)},
                                          {"empty.npy", ""},
                                          {"U.npy", std::string(1000, 'u')}};
  for (bool z64 : {false, true}) {
    const std::string zip = encode_zip(members, z64);
    // These four bytes are the signature of the zip64 end record. Its presence must follow the
    // flag, or the forced run would only repeat the ordinary layout.
    EXPECT_EQ(zip.find(std::string("PK\x06\x06", 4)) != std::string::npos, z64);
    const auto back = clitest::read_zip(zip);
    ASSERT_EQ(back.size(), members.size());
    for (const ZipMember& m : members) EXPECT_EQ(back.at(m.name), m.data) << m.name;
    // Where the shell finds no python3 this part is skipped and the test can still pass.
    if (clitest::shell_ok("command -v python3")) {
      clitest::TempDir dir;
      const std::string path = dir.write("a.npz", zip);
      // testzip returns None when all CRCs match; the other assertions compare one member's data
      // and the order of names. The path goes to the shell unquoted, which works because the
      // temporary folder's name has no blanks or special characters.
      EXPECT_TRUE(clitest::shell_ok(
          "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
          "assert z.testzip() is None; assert z.read('U.npy')==b'u'*1000; "
          "assert z.namelist()==['w.npy','empty.npy','U.npy']\" " + path))
          << "Python's zipfile rejects the archive (zip64 " << z64 << ")";
    }
  }
}

TEST(Write, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  // With no data the starting value and the final complement cancel: ~0xffffffff is 0.
  EXPECT_EQ(crc32(""), 0u);
}

// Every length and alignment around the block sizes of the fast paths (8, 16, 64 bytes),
// whole and in two pieces, against the bitwise definition.
TEST(Write, Crc32EqualsTheBitwiseDefinition) {
  // Takes one bit at a time, lowest first: when the bit shifted out is set, the reflected
  // polynomial is XORed in. It takes a view, so slices at odd offsets are hashed where they lie.
  auto bitwise = [](std::string_view s) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  std::string data(1300, '\0');
  std::uint32_t x = 12345;
  for (char& ch : data) {
    x = x * 1103515245u + 12345u;
    // A fixed seed gives the same data in each run. The low bits of such a generator repeat after
    // short periods, so the byte is taken from bits 23 to 30.
    ch = static_cast<char>(x >> 23);
  }
  // The starts shift the slice against 8- and 16-byte boundaries. Lengths up to 300 are tried one
  // by one, which covers the tails around the block sizes; beyond that steps of 97 keep the run
  // short.
  for (std::size_t start : {0u, 1u, 7u, 13u})
    for (std::size_t len = 0; len + start <= 1300; len += len < 300 ? 1 : 97) {
      const std::string_view s = std::string_view(data).substr(start, len);
      const std::uint32_t want = bitwise(s);
      ASSERT_EQ(crc32(s), want) << "start " << start << " length " << len;
      // The second call continues from the CRC of the first piece. For lengths below 3 the cut is
      // 0, so continuing after an empty piece is covered as well.
      const std::size_t cut = len / 3;
      ASSERT_EQ(crc32(s.substr(cut), crc32(s.substr(0, cut))), want) << "in two at " << cut;
    }
}

TEST(Write, SeventeenDigitsRoundTrip) {
  // Seventeen significant digits are enough to identify any finite double. The list includes two
  // subnormals and the largest finite value, where a shortcut in the conversion would show first.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3, 1e-310, 5e-324, 1.7976931348623157e308, -123456.789}) {
    const std::string s = format_double(v);
    EXPECT_EQ(bits(std::strtod(s.c_str(), nullptr)), bits(v)) << s;
  }
}

// Minimal XML well-formedness: tags nest and close, attributes are quoted.
bool well_formed(const std::string& x, std::string& why) {
  // Names of the elements still open, innermost last; a closing tag must match the last one.
  std::vector<std::string> stack;
  std::size_t i = 0;
  while ((i = x.find('<', i)) != std::string::npos) {
    // A tag ends at the first '>', so this check relies on attribute values holding that character
    // only in escaped form.
    const std::size_t end = x.find('>', i);
    if (end == std::string::npos) { why = "unclosed tag"; return false; }
    std::string tag = x.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.empty()) { why = "empty tag"; return false; }
    // The XML declaration has no closing tag, so it does not go on the stack.
    if (tag[0] == '?') continue;
    if (tag[0] == '/') {
      if (stack.empty() || stack.back() != tag.substr(1)) { why = "mismatched </" + tag; return false; }
      stack.pop_back();
      continue;
    }
    const bool self = tag.back() == '/';
    // The name ends at the first blank or slash; with neither, find_first_of gives npos and the
    // whole tag is the name.
    const std::string name = tag.substr(0, tag.find_first_of(" /"));
    std::size_t q = 0;
    for (char c : tag) q += c == '"';
    // An even number of quotes is a necessary condition only; the attributes are not parsed one by
    // one.
    if (q % 2) { why = "unbalanced quotes in <" + name; return false; }
    if (!self) stack.push_back(name);
  }
  if (!stack.empty()) { why = "unclosed <" + stack.back(); return false; }
  return true;
}

// Moves on by one character after a match, so overlapping occurrences would be counted too.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

TEST(Plot, OnePointPerValueZerosMarkedAtTheBottom) {
  struct Case {
    std::vector<double> w;
    double cutoff;
    std::size_t zeros;
  };
  // The empty and the all-zero spectrum offer no positive value from which to set a logarithmic
  // scale, and the last case stretches it over 600 decades with the cutoff between the two values.
  const Case cases[] = {
      {{3, 1, 1e-3, 0, 0}, 1e-10, 2},
      {{5}, 0, 0},
      {{}, 0, 0},
      {{0, 0}, 0, 2},
      {{1e300, 1e-300}, 1e-290, 0},
  };
  for (const Case& c : cases) {
    PlotInfo info;
    // Contains the three characters that need escaping in XML text. Left raw, <&> would look like
    // an element that is not closed, so well_formed would fail as well as the search for the
    // escaped name.
    info.source = "a<&>.txt";
    info.m = c.w.size();
    info.n = c.w.size();
    info.cutoff = c.cutoff;
    info.rcond = 1e-12;
    const std::string svg = spectrum_svg(c.w, info);
    std::string why;
    EXPECT_TRUE(well_formed(svg, why)) << why << "\n" << svg;
    EXPECT_EQ(count(svg, "<circle"), c.w.size());
    EXPECT_EQ(count(svg, "class=\"point zero\""), c.zeros);
    // Zero has no place on a logarithmic axis, so a cutoff of 0 must draw no line.
    EXPECT_EQ(count(svg, "class=\"cutoff\""), c.cutoff > 0 ? 1u : 0u);
    EXPECT_NE(svg.find("a&lt;&amp;&gt;.txt"), std::string::npos);
    EXPECT_NE(svg.find("index i"), std::string::npos);
    EXPECT_NE(svg.find("singular value w_i (log scale)"), std::string::npos);
    // Zeros sit on the bottom edge of the plot area.
    if (c.zeros) {
      EXPECT_NE(svg.find("cy=\"380.00\" r=\"4.5\""), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// Every dtype the reader accepts, in both byte orders, with values whose bytes all differ
// (a reader that ignores the order, or takes the host's, gets different numbers). Files are
// built by shifts, so the same bytes are tested on little- and big-endian hosts.
TEST(ByteOrder, EveryDtypeReadsTheSameInBothOrders) {
  struct Case {
    const char* type;  // without the order character
    int size;
    // Only the low `size` bytes are written, so a negative i2 such as -2 can be given as 0xfffe
    // without sign extension.
    std::vector<std::uint64_t> raw;  // the elements' bit patterns
    std::vector<double> want;
  };
  // The pattern and the expected double come from the same float, so no decimal rounding enters
  // the comparison.
  std::uint32_t f4_bits;
  const float f4 = -1.2345678f;
  std::memcpy(&f4_bits, &f4, 4);
  // The same bytes serve signed and unsigned types: 0xfffefdfc is -66052 as i4 and 4294901244 as
  // u4. 0x3555 is the half-precision number nearest to 1/3, exactly 0.333251953125.
  // 0x0102030405060700 ends in a zero byte, so its significant bits fit the 53 of a double and the
  // comparison can be exact.
  const std::vector<Case> cases = {
      {"f8", 8, {bits(-0.1), bits(1.0000000000000002), bits(6.02214076e23)}, {-0.1, 1.0000000000000002, 6.02214076e23}},
      {"f4", 4, {f4_bits, 0x3f800000}, {static_cast<double>(f4), 1.0}},
      {"f2", 2, {0x3555, 0xc000}, {0.333251953125, -2.0}},
      {"i8", 8, {0x0102030405060700ull, static_cast<std::uint64_t>(-0x0102030405060ll)}, {72623859790382848.0, -0x0102030405060ll}},
      {"i4", 4, {0x01020304, 0xfffefdfcu}, {16909060.0, -66052.0}},
      {"i2", 2, {0x0102, 0xfffe}, {258.0, -2.0}},
      {"u8", 8, {0x0102030405060700ull, 3}, {72623859790382848.0, 3.0}},
      {"u4", 4, {0xfffefdfcu, 0x01020304}, {4294901244.0, 16909060.0}},
      {"u2", 2, {0xfffe, 0x0102}, {65534.0, 258.0}},
  };
  for (const Case& c : cases) {
    std::string le, be;
    for (std::uint64_t r : c.raw) {
      le += le_bytes(r, c.size);
      be += be_bytes(r, c.size);
    }
    const std::string shape = "(1, " + std::to_string(c.raw.size()) + ")";
    for (const auto& [descr, data] : {std::pair{std::string("<") + c.type, le},
                                      std::pair{std::string(">") + c.type, be}}) {
      SCOPED_TRACE(descr);
      const Array a = parse_npy(npy_bytes(descr, shape, data), "x.npy");
      expect_same(a.data.span(), c.want, descr);
      // The same with an owner (the tool's path, which may use the bytes in place).
      auto kept = std::make_shared<const std::string>(npy_bytes(descr, shape, data));
      const Array b = parse_npy(Bytes{*kept, "x.npy", kept});
      expect_same(b.data.span(), c.want, descr + " kept");
    }
  }
  // Fortran order and big-endian together: the transpose of the file order.
  const std::string be_f = be_bytes(bits(1), 8) + be_bytes(bits(4), 8) + be_bytes(bits(2), 8) +
                           be_bytes(bits(5), 8) + be_bytes(bits(3), 8) + be_bytes(bits(6), 8);
  const Array f = parse_npy(npy_bytes(">f8", "(2, 3)", be_f, true), "f.npy");
  expect_same(f.data.span(), std::vector<double>{1, 2, 3, 4, 5, 6}, ">f8 Fortran");
}

// The writer puts every element's bytes in little-endian order by shifts: byte k of a
// double is bits >> 8k, on any host.
TEST(ByteOrder, WriterWritesLittleEndianF8AndI8) {
  Array a;
  a.shape = {3};
  a.data = {-0.1, 1e300, 5e-324};
  const std::string f = encode_npy(a);
  EXPECT_NE(f.find("'descr': '<f8'"), std::string::npos);
  // The header fills a multiple of 64 bytes and three 8-byte values follow, which leaves 24; the
  // data can then be cut off the end without parsing the header.
  ASSERT_EQ(f.size() % 64, 24u);
  std::string want;
  for (double v : a.data) want += le_bytes(bits(v), 8);
  EXPECT_EQ(f.substr(f.size() - 24), want);

  // The same shape with whole numbers, written as integers through the second argument. -3 must
  // come out as FD followed by seven FF bytes, which shows that the sign reaches all eight.
  a.data = {-3, 0, 72623859790382848.0};
  const std::string i = encode_npy(a, true);
  EXPECT_NE(i.find("'descr': '<i8'"), std::string::npos);
  EXPECT_EQ(i.substr(i.size() - 24), le_bytes(static_cast<std::uint64_t>(-3), 8) + le_bytes(0, 8) +
                                        le_bytes(72623859790382848ull, 8));
}

// With an owner of the bytes, float64 in the host's order is used where it lies (Fortran
// order through strides); a NaN is still found, with the same message as on the copying
// path. Without an owner the values are copied into row-major order.
TEST(Parse, NpyInPlaceOnlyWhenKeptAliveAndAligned) {
  // Bytes in the other order would have to be swapped and so could not be used in place; the files
  // are therefore built in the host's own order.
  const bool little = std::endian::native == std::endian::little;
  const std::string host = little ? "<f8" : ">f8";
  std::string data;
  for (double v : {1.0, 2.0, 3.0, 4.0}) data += little ? le_bytes(bits(v), 8) : be_bytes(bits(v), 8);
  // An aligned copy of the file, kept alive by a shared pointer.
  auto keep = [](const std::string& s) {
    // An array of double gives the alignment that a string's buffer need not have. The + 1 covers
    // sizes that are not a multiple of 8. The header takes a multiple of 64 bytes, so the values
    // in the copy are aligned too.
    auto p = std::shared_ptr<double[]>(new double[s.size() / 8 + 1]);
    std::memcpy(p.get(), s.data(), s.size());
    // The pointer to void hides the type but still frees the block correctly, because a shared_ptr
    // remembers the deleter it was created with.
    return std::pair{std::string_view(reinterpret_cast<const char*>(p.get()), s.size()),
                     std::shared_ptr<const void>(p)};
  };
  for (const bool fortran : {false, true}) {
    const std::string file = npy_bytes(host, fortran ? "(2, 2)" : "(4,)", data, fortran);
    const auto [bytes, owner] = keep(file);
    const Array a = parse_npy(Bytes{bytes, "a.npy", owner});
    // In place means that the array's first element lies within the buffer of the file, so
    // addresses are compared and not values.
    const bool inside = a.data.data() >= reinterpret_cast<const double*>(bytes.data()) &&
                        a.data.data() < reinterpret_cast<const double*>(bytes.data() + bytes.size());
    EXPECT_TRUE(inside);
    // Fortran order in place: column-major strides over the file's order.
    const std::vector<std::ptrdiff_t> strides = fortran ? std::vector<std::ptrdiff_t>{1, 2} : std::vector<std::ptrdiff_t>{};
    EXPECT_EQ(a.strides, strides);
    // Gathering 1 2 3 4 through those strides gives the rows 1 3 and 2 4.
    expect_same(row_major(a).data.span(),
                fortran ? std::vector<double>{1, 3, 2, 4} : std::vector<double>{1, 2, 3, 4}, "kept");
    const Array c = parse_npy(bytes, "a.npy");
    EXPECT_TRUE(c.strides.empty());
    EXPECT_FALSE(c.data.data() >= reinterpret_cast<const double*>(bytes.data()) &&
                 c.data.data() < reinterpret_cast<const double*>(bytes.data() + bytes.size()));
  }
  std::string nan_data = data;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bytes 16 to 23 are the third of the four values, which is element (1, 0) of a 2 x 2 matrix in
  // row-major order.
  nan_data.replace(16, 8, little ? le_bytes(bits(nan), 8) : be_bytes(bits(nan), 8));
  const std::string file = npy_bytes(host, "(2, 2)", nan_data);
  const auto [bytes, owner] = keep(file);
  std::string in_place, copied;
  try { parse_npy(Bytes{bytes, "n.npy", owner}); } catch (const input_error& e) { in_place = e.what(); }
  try { parse_npy(bytes, "n.npy"); } catch (const input_error& e) { copied = e.what(); }
  EXPECT_EQ(in_place, copied);
  // The NaN and the value after it take the last 16 bytes, which gives the offset. The full text
  // is checked as well because two empty strings, from two calls that did not throw, would also be
  // equal.
  EXPECT_EQ(in_place, "n.npy:byte " + std::to_string(file.size() - 16) +
                          ": NaN at element (1, 0) where a finite number is required");
}

// std::to_chars with 17 digits prints what printf's %.17g prints (the tool's output format
// before it stopped depending on the C library's locale): compared on awkward values and a
// sweep of bit patterns over the whole range.
TEST(Write, SeventeenDigitsAreThoseOfPrintf) {
  // Several values sit where %g changes its notation: with 17 digits 1e16 is printed in full and
  // 1e17 as 1e+17, while 1e-4 stays fixed and 1e-5 gets an exponent.
  std::vector<double> values = {0.0, -0.0, 0.1, 1.0 / 3, 1e16, 1e17, 123456789012345678.0,
                                1e-5, 1e-4, 0.5e-4, 9.9999999999999995e-5, 5e-324, 2.2250738585072014e-308,
                                1.7976931348623157e308, -1e21, 1e22, 100, 1e15 + 0.3};
  // A xorshift generator with a fixed seed, so a failure can be repeated. The state must not be
  // zero, because zero would only produce zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double d;
    std::memcpy(&d, &x, 8);
    // Patterns whose exponent bits are all set are infinities or NaNs, and the comparison is about
    // finite numbers.
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double v : values) {
    char buf[40];
    // The longest result has 24 characters, as in -1.2345678901234567e-308, so the buffer is large
    // enough. A program starts in the "C" locale, where printf writes a point.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    ASSERT_EQ(format_double(v), buf) << "bits " << bits(v);
  }
}

}  // namespace

namespace {

// Relies on Linux's /proc. The listing opens a descriptor of its own and counts it, so a single
// number means little and only the difference between two calls does.
std::size_t open_descriptors() { return clitest::list_dir("/proc/self/fd").size(); }

// read_input owns its descriptor: it is closed after a read and after every kind of error.
TEST(Files, ReadInputClosesItsDescriptorOnEveryPath) {
  clitest::TempDir dir;
  const std::string file = dir.write("a.txt", "1 2\n3 4\n");
  // Taken before the first read. `in` is still alive at the final count, so a descriptor held for
  // as long as the returned object lives would be noticed too.
  const std::size_t before = open_descriptors();
  const InputFile in = read_input(file);
  EXPECT_EQ(std::string_view(in.owner.get(), in.size), "1 2\n3 4\n");
  Limits tiny;
  // The file has 8 bytes, so this limit refuses it while the default one accepted it above.
  tiny.max_bytes = 4;
  for (const auto& [path, limits, fragment] :
       {std::tuple{dir.path(), default_limits(), "is a directory"},
        std::tuple{file, tiny, "exceeds the memory available"},
        std::tuple{dir.file("missing"), default_limits(), "cannot open"}}) {
    try {
      read_input(path, limits);
      ADD_FAILURE() << path;
    } catch (const input_error& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
  // One count after all the calls is enough: a descriptor left open by the successful read or by
  // any of the failures would raise it.
  EXPECT_EQ(open_descriptors(), before);
}

// A document of many pieces (more than one gathered write takes), owned and borrowed,
// reaches the file as the pieces joined.
TEST(Files, DocumentOfManyPiecesIsWrittenWhole) {
  clitest::TempDir dir;
  auto big = std::make_shared<const std::string>(std::string(300000, 'x') + "end");
  Document doc;
  std::string want;
  for (int i = 0; i < 150; ++i) {
    doc.append(std::to_string(i) + ",");
    want += std::to_string(i) + ",";
    // True for i = 7, 57 and 107, so three large borrowed blocks lie among 150 short pieces, 153
    // in all. The large ones sit in the middle, so a write that stops partway and resumes wrongly
    // changes what follows.
    if (i % 50 == 7) {
      doc.append_view(*big, big);
      want += *big;
    }
  }
  EXPECT_EQ(doc.size(), want.size());
  EXPECT_EQ(doc.str(), want);
  const std::string path = dir.file("out.txt");
  // The content is staged first and then committed; the file is read back only after the commit.
  Destination out(path);
  out.stage(doc);
  out.commit();
  EXPECT_EQ(clitest::read_file(path), want);
}

}  // namespace

namespace {

// CSV files as spreadsheets and pandas write them.
TEST(Csv, HeadersQuotesBomCrlfAndPandasIndex) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> shape;
    std::vector<double> data;
    std::vector<std::string> columns;
    bool note;  // the index column was dropped
  };
  const Case cases[] = {
      {"header", "x,y\n1,2\n3,4\n", {2, 2}, {1, 2, 3, 4}, {"x", "y"}, false},
      {"header after comments, blank-separated", "# exported\n\nx y\n1 2\n", {1, 2}, {1, 2}, {"x", "y"}, false},
      {"one column", "value\n1\n2\n", {2, 1}, {1, 2}, {"value"}, false},
      {"quoted names and numbers", "\"a, b\",\"say \"\"hi\"\"\"\n\"1.5\", \" -2 \"\n", {1, 2}, {1.5, -2}, {"a, b", "say \"hi\""}, false},
      {"BOM and CRLF", "\xEF\xBB\xBFp,q\r\n1,2\r\n3,4\r\n", {2, 2}, {1, 2, 3, 4}, {"p", "q"}, false},
      {"BOM without header", "\xEF\xBB\xBF" "1 2\n", {1, 2}, {1, 2}, {}, false},
      {"pandas index", ",a,b\n0,1.5,2\n1,3,4\n2,5,6\n", {3, 2}, {1.5, 2, 3, 4, 5, 6}, {"a", "b"}, true},
      {"pandas index, quoted empty name", "\"\",a\n0,7\n1,8\n", {2, 1}, {7, 8}, {"a"}, true},
      {"unnamed first column of data", ",a\n0.5,1\n1,2\n", {2, 2}, {0.5, 1, 1, 2}, {"", "a"}, false},
      {"named integers not consecutive are data", "i,a\n0,1\n2,2\n", {2, 2}, {0, 1, 2, 2}, {"i", "a"}, false},
      {"named consecutive integers in one row are data", "i,a\n7,1\n", {1, 2}, {7, 1}, {"i", "a"}, false},
      {"named consecutive numbers not plain integers are data", "t,a\n0.0,1\n1.0,2\n", {2, 2}, {0, 1, 1, 2}, {"t", "a"}, false},
      {"numbers only", "0,1\n1,2\n", {2, 2}, {0, 1, 1, 2}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array a;
    ASSERT_NO_THROW(a = parse_text(c.text, "t.csv"));
    EXPECT_EQ(a.shape, c.shape);
    expect_same(a.data.span(), c.data, c.name);
    EXPECT_EQ(a.columns, c.columns);
    EXPECT_EQ(!a.note.empty(), c.note) << a.note;
  }
}

TEST(Csv, WhatIsNotANumberIsAnErrorAtItsLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "t.csv:"
  };
  const Case cases[] = {
      {"names in a data row", "x,y\n1,2\na,b\n", "3:1: expected a number, found 'a'"},
      {"header with too many names", "a,b,c\n1,2\n", "1:1: expected a number, found 'a' (line 1 is not a header: it has 3 fields, the rows from line 2 have 2)"},
      {"header alone", "a,b\n", "1:1: expected a number, found 'a' (no rows of numbers follow, so it is not a header)"},
      {"a number among the names", "a,1\n1,2\n", "1:1: expected a number, found 'a'"},
      {"NaN name is a number", "nan,b\n1,2\n", "1:1: NaN 'nan' where a finite number is required"},
      {"second header line", "a,b\nc,d\n1,2\n", "2:1: expected a number, found 'c'"},
      {"filtered pandas index", ",a\n3,1\n7,2\n", "1:1: the first column has no name and holds integers other than 0, 1, 2, ..., like an index column written by pandas after filtering or sorting; --index-column=drop leaves it out, --index-column=keep reads it as data"},
      {"named pandas index", "idx,a,b\n0,1.5,2\n1,3,4\n", "1:1: the first column 'idx' holds the consecutive integers 0, 1, ..., like an index column written by pandas with a name; --index-column=drop leaves it out, --index-column=keep reads it as data"},
      {"named consecutive integers from 5", "t,a\n5,1\n6,2\n7,3\n", "1:1: the first column 't' holds the consecutive integers 5, 6, ..., like an index"},
      {"string index", ",a,b\nr0,1,2\nr1,3,4\n", "2:1: expected a number, found 'r0' (the first column holds labels, like an index column: --index-column=drop leaves it out)"},
      {"string index under a named header", "name a b\nr0 1 2\n", "2:1: expected a number, found 'r0' (the first column holds labels"},
      {"tab-separated pandas index", "\ta\tb\n0\t1\t2\n1\t3\t4\n", "1:2: expected a number, found 'a' (line 1 is not a header: it has 2 fields, the rows from line 2 have 3; likely the first column is an index whose empty name the blanks between the names hide, as pandas writes with sep='\\t'; --index-column=drop leaves it out, --index-column=keep reads it as data)"},
      {"unterminated quote", "\"1.5,2\n", "1:1: unterminated quoted field"},
      {"text after a quote", "\"1.5\"x,2\n", "1:6: expected ',' or the end of the line after the closing quote"},
      {"quoted non-number", "1,\"two\"\n", "1:3: expected a number, found '\"two\"'"},
      {"BOM then a word", "\xEF\xBB\xBF" "1 2\n3 x\n", "2:3: expected a number, found 'x'"},
      {"CRLF column", "1,2\r\n3,y\r\n", "2:3: expected a number, found 'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_text(c.text, "t.csv");
      ADD_FAILURE() << "accepted";
    } catch (const input_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("t.csv:" + c.message, 0), 0u) << e.what();
    }
  }
}

// An explicit choice for the first column: drop leaves out whatever it holds (named, unnamed
// or hidden by blanks in the header; labels or numbers) with a note; keep reads it as data.
TEST(Csv, IndexColumnDropOrKeep) {
  struct Case {
    const char* name;
    std::string text;
    IndexColumn index;
    std::vector<std::size_t> shape;
    std::vector<double> data;
    std::vector<std::string> columns;
    std::string note;  // empty: none
  };
  const std::string dropped = "t.csv: the first column is left out as an index (--index-column=drop)";
  const Case cases[] = {
      {"named index dropped", "idx,a,b\n0,1.5,2\n1,3,4\n", IndexColumn::drop, {2, 2}, {1.5, 2, 3, 4}, {"a", "b"},
       "t.csv: the first column 'idx' is left out as an index (--index-column=drop)"},
      {"named index kept", "idx,a,b\n0,1.5,2\n1,3,4\n", IndexColumn::keep, {2, 3}, {0, 1.5, 2, 1, 3, 4}, {"idx", "a", "b"}, ""},
      {"pandas default index kept", ",a\n0,7\n1,8\n", IndexColumn::keep, {2, 2}, {0, 7, 1, 8}, {"", "a"}, ""},
      {"string index dropped", ",a,b\nr0,1,2\n\"r 1\",3,4\n", IndexColumn::drop, {2, 2}, {1, 2, 3, 4}, {"a", "b"}, dropped},
      {"empty index fields dropped", ",a\n,1\n,2\n", IndexColumn::drop, {2, 1}, {1, 2}, {"a"}, dropped},
      {"tab-separated index dropped", "\ta\tb\n0\t1\t2\n1\t3\t4\n", IndexColumn::drop, {2, 2}, {1, 2, 3, 4}, {"a", "b"}, dropped},
      {"tab-separated index kept", "\ta\tb\n0\t1\t2\n1\t3\t4\n", IndexColumn::keep, {2, 3}, {0, 1, 2, 1, 3, 4}, {"", "a", "b"}, ""},
      {"no header, dropped", "9 1 2\n8 3 4\n", IndexColumn::drop, {2, 2}, {1, 2, 3, 4}, {}, dropped},
      {"filtered index kept", ",a\n3,1\n7,2\n", IndexColumn::keep, {2, 2}, {3, 1, 7, 2}, {"", "a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array a;
    ASSERT_NO_THROW(a = parse_text(c.text, "t.csv", c.index));
    EXPECT_EQ(a.shape, c.shape);
    expect_same(a.data.span(), c.data, c.name);
    EXPECT_EQ(a.columns, c.columns);
    EXPECT_EQ(a.note, c.note);
  }
  // The choice is for text only: other formats refuse it rather than ignore it.
  const std::string npy = clitest::npy_bytes("<f8", "(1, 1)", clitest::f8_bytes({1.0}));
  EXPECT_THROW(parse_matrix(Bytes{npy, "a.npy", nullptr}, default_limits(), IndexColumn::drop), input_error);
  EXPECT_NO_THROW(parse_matrix(Bytes{npy, "a.npy", nullptr}, default_limits(), IndexColumn::detect));
}

TEST(Csv, ColumnNamesReachTheJsonOutput) {
  Result r;
  r.m = 1;
  r.n = 2;
  // The names need different treatment: plain text, quotes and a backslash to escape, valid UTF-8,
  // and bytes that cannot be UTF-8, since E9 would have to be followed by two continuation bytes
  // and not by t.
  r.columns = {"a", "b \"q\" \\", std::string("caf\xC3\xA9"), std::string("\xE9t\xE9")};
  Array w;
  w.shape = {1};
  w.data = {1};
  r.fields.push_back({"w", "singular_values", "singular values", w, false});
  const std::string json = encode(r, OutFormat::json).str();
  const clitest::Json j = clitest::parse_json(json);
  ASSERT_EQ(j["columns"].items.size(), 4u) << json;
  // Valid UTF-8 passes through; other bytes are read as Latin-1 (\u00e9 for 0xE9).
  const std::vector<std::string> want = {"a", "b \"q\" \\", "caf\xC3\xA9", "\xC3\xA9t\xC3\xA9"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(j["columns"].items[i].str, want[i]);
  EXPECT_EQ(j["singular_values"].flat(), std::vector<double>{1});
  // Without names the key is left out altogether, not written as an empty list.
  r.columns.clear();
  EXPECT_EQ(encode(r, OutFormat::json).str().find("columns"), std::string::npos);
}

}  // namespace

namespace {

// The blank in front and the ="  behind keep "x" from matching inside cx and "y" from matching y1.
// A missing attribute gives NaN, with which ordered comparisons are false.
double attr(const std::string& tag, const std::string& name) {
  const std::size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return std::nan("");
  // The 3 skips the blank, the equals sign and the opening quote; strtod then stops at the closing
  // one.
  return std::strtod(tag.c_str() + at + name.size() + 3, nullptr);
}

PlotInfo square_info(std::size_t k, double cutoff) {
  PlotInfo info;
  info.source = "a";
  info.m = info.n = k;
  info.cutoff = cutoff;
  info.rcond = 1e-16;
  return info;
}

// The y axis is fitted to the values, not stretched down to the cutoff: its decade labels
// ("1eN", class "tick") run evenly from the bottom edge to the top one, both labelled. The
// cutoff is a line where it falls on the axis, else an arrow with its value on the edge it
// lies beyond; values at or below it are drawn red.
TEST(Plot, AxisFittedToTheValuesAndTheCutoffShownWhereItFalls) {
  struct Case {
    std::vector<double> w;
    double cutoff;
    long bottom, top;     // the axis' decades
    const char* cutoff_mark;  // "line", "below" or "above"
    std::size_t below;    // values drawn as at or below the cutoff
  };
  const Case cases[] = {
      {{2.4494897427831779, 2}, 1.3322676295501878e-15, 0, 1, "below", 0},  // well conditioned
      {{30, 0.2}, 1e-14, -1, 2, "below", 0},
      {{5, 4e-16}, 2.220446049250313e-15, -17, 1, "line", 1},  // rank one; 18 decades, by 2
      {{3, 1, 1e-3, 0, 0}, 1e-10, -3, 1, "below", 0},
      {{1, 1e-15}, 2.220446049250313e-16, -16, 0, "line", 0},  // 16 decades: a label every 2
      {{2, 1}, 50, 0, 1, "above", 2},                          // rcond > 1
      {{1e300, 1e-300}, 1e-290, -300, 300, "line", 1},         // a label every 50 decades
  };
  for (const Case& c : cases) {
    const std::string svg = spectrum_svg(c.w, square_info(c.w.size(), c.cutoff));
    std::string why;
    EXPECT_TRUE(well_formed(svg, why)) << why;
    std::vector<long> decades;
    std::vector<double> ys;
    for (std::size_t t = svg.find("<text class=\"tick\""); t != std::string::npos;
         t = svg.find("<text class=\"tick\"", t + 1)) {
      const std::size_t body = svg.find('>', t) + 1;
      ASSERT_EQ(svg.compare(body, 2, "1e"), 0) << svg.substr(t, 80);
      decades.push_back(std::strtol(svg.c_str() + body + 2, nullptr, 10));
      ys.push_back(attr(svg.substr(t, body - t), "y"));
    }
    ASSERT_GE(decades.size(), 2u) << svg;
    EXPECT_EQ(decades.front(), c.bottom) << svg;
    EXPECT_EQ(decades.back(), c.top) << svg;
    EXPECT_LE(decades.size(), 13u);
    EXPECT_DOUBLE_EQ(ys.front(), 380 + 4);  // the bottom edge's label
    EXPECT_DOUBLE_EQ(ys.back(), 60 + 4);    // the top edge's label
    for (std::size_t i = 1; i < decades.size(); ++i)
      EXPECT_EQ(decades[i] - decades[i - 1], decades[1] - decades[0]);
    // Two decades or fewer: 2eN and 5eN labelled in each as well.
    const long span = c.top - c.bottom;
    EXPECT_EQ(count(svg, "<text class=\"minor\""), span <= 2 ? 2 * static_cast<std::size_t>(span) : 0u);
    const std::size_t g = svg.find("<g class=\"cutoff\">");
    ASSERT_NE(g, std::string::npos);
    const std::string cut = svg.substr(g, svg.find("</g>", g) - g);
    const std::string mark = c.cutoff_mark;
    EXPECT_EQ(count(cut, "stroke-dasharray"), mark == "line" ? 1u : 0u) << cut;
    EXPECT_EQ(count(cut, "<path class=\"below\""), mark == "below" ? 1u : 0u) << cut;
    EXPECT_EQ(count(cut, "<path class=\"above\""), mark == "above" ? 1u : 0u) << cut;
    if (mark != "line") {
      EXPECT_NE(cut.find(mark + " the axis"), std::string::npos) << cut;
    }
    EXPECT_EQ(count(svg, "class=\"point below\""), c.below);
    if (c.below) {
      EXPECT_NE(svg.find("at or below the cutoff"), std::string::npos);
    }
  }
}

// The cutoff label never covers a point when a place along the line is free: spectra that
// cross the cutoff or hug it at the right edge, where the label used to be drawn.
TEST(Plot, CutoffLabelLeavesThePointsVisible) {
  struct Case {
    std::vector<double> w;
    double cutoff;
  };
  const Case cases[] = {
      {{1, 0.1, 0.01, 1e-3, 1e-4, 3e-16, 3e-16, 3e-16}, 2.2e-16},  // just above the line
      {{1, 1e-2, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12, 1e-14, 1e-15, 1e-17, 1e-19}, 1e-15},
      {{5, 4, 3, 2, 1, 0.5, 1e-9, 1e-9, 2e-10, 0}, 1e-9},
      {{1000, 900, 800}, 150},  // far from the line: the usual place, right and above
  };
  for (const Case& c : cases) {
    const std::string svg = spectrum_svg(c.w, square_info(c.w.size(), c.cutoff));
    const std::size_t g = svg.find("<g class=\"cutoff\">");
    ASSERT_NE(g, std::string::npos);
    const std::size_t t = svg.find("<text", g);
    const std::string text_tag = svg.substr(t, svg.find('>', t) - t);
    const std::size_t body = svg.find('>', t) + 1;
    const std::string label = svg.substr(body, svg.find("</text>", body) - body);
    const double x = attr(text_tag, "x"), y = attr(text_tag, "y");
    const bool end = text_tag.find("text-anchor=\"end\"") != std::string::npos;
    // A generous box: 7 pixels a character at the 12-pixel font, 12 above the baseline.
    const double width = 7.0 * static_cast<double>(label.size() - 1);
    const double x0 = end ? x - width : x, x1 = end ? x : x + width, y0 = y - 12, y1 = y + 3;
    std::size_t covered = 0;
    for (std::size_t i = svg.find("<circle"); i != std::string::npos; i = svg.find("<circle", i + 1)) {
      const std::string tag = svg.substr(i, svg.find('>', i) - i);
      const double cx = attr(tag, "cx"), cy = attr(tag, "cy"), r = attr(tag, "r");
      covered += cx + r > x0 && cx - r < x1 && cy + r > y0 && cy - r < y1;
    }
    EXPECT_EQ(covered, 0u) << text_tag;
    if (c.w.size() == 3) {
      EXPECT_TRUE(end);
      EXPECT_LT(y, attr(svg.substr(g, svg.find("/>", g) - g), "y1"));  // above the line
    }
  }
}

}  // namespace
