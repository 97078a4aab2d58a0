#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// One printed value: `exact` values must print as given; a residue (zero in exact
// arithmetic but not forced to be) may print as "0.000000" or "-0.000000".
struct Val {
  const char* text;
  bool residue = false;
};
const Val Z{"0.000000", true};   // residue
const Val E0{"0.000000", false};  // exact zero

bool matches(const std::string& got, const Val& v) {
  return got == v.text || (v.residue && got == std::string("-") + v.text);
}

// Splits "prefix v1 v2 ..." after the prefix; returns false if the prefix differs.
bool values_after(const std::string& line, const std::string& prefix, const std::string& sep,
                  std::vector<std::string>& out) {
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  out.clear();
  std::string rest = line.substr(prefix.size());
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const std::size_t next = rest.find(sep, pos);
    out.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + sep.size();
  }
  return true;
}

void expect_line(const std::string& line, const std::string& prefix, const std::string& sep,
                 const std::vector<Val>& want, const std::string& suffix = "") {
  SCOPED_TRACE(line);
  ASSERT_GE(line.size(), suffix.size());
  ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix);
  std::vector<std::string> got;
  ASSERT_TRUE(values_after(line.substr(0, line.size() - suffix.size()), prefix, sep, got));
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(matches(got[i], want[i])) << "value " << i << ": " << got[i];
}

}  // namespace

TEST(Demo, PrintsTheFourteenLinesAndExitsWithOne) {
  const auto r = svdtest::run_process({SVD_DEMO_PATH});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const std::vector<std::string> lines = svdtest::split_lines(r.out);
  ASSERT_EQ(lines.size(), 14u) << r.out;

  const Val one{"1.000000"}, m1{"-1.000000"}, h{"0.500000"}, mh{"-0.500000"};
  // Singular values: " %f " each, so two blanks between values and one at the end.
  expect_line(lines[0], "singular value= ", "  ",
              {E0, {"50.000000"}, {"30.000000"}, {"2.000000"}, E0, E0}, " ");

  // u lines 0 and 4 belong to zero singular values; which unit vector lands in which
  // depends on the precision of intermediate results. Both layouts are accepted.
  const std::vector<Val> e5{Z, Z, Z, Z, one, Z};
  const std::vector<Val> alt{h, mh, h, mh, Z, Z};
  const std::vector<Val> alt_neg{mh, h, mh, h, Z, Z};
  const bool extended = lines[1].find("1.000000") != std::string::npos;
  expect_line(lines[1], "u[0]= ", " ", extended ? e5 : alt);
  expect_line(lines[2], "u[1]= ", " ", {mh, mh, h, h, Z, Z});
  expect_line(lines[3], "u[2]= ", " ", {h, mh, mh, h, Z, Z});
  expect_line(lines[4], "u[3]= ", " ", {mh, mh, mh, mh, Z, Z});
  expect_line(lines[5], "u[4]= ", " ", extended ? alt_neg : e5);
  expect_line(lines[6], "u[5]= ", " ", {Z, Z, Z, Z, Z, one});

  const std::vector<std::vector<Val>> v = {
      {one, Z, Z, Z, Z, Z}, {Z, Z, Z, Z, one, Z}, {Z, Z, Z, m1, Z, Z},
      {Z, one, Z, Z, Z, Z}, {Z, Z, one, Z, Z, Z}, {Z, Z, Z, Z, Z, one}};
  for (int i = 0; i < 6; ++i)
    expect_line(lines[7 + static_cast<std::size_t>(i)], "v[" + std::to_string(i) + "]= ", " ", v[static_cast<std::size_t>(i)]);

  // "x=" and three blanks, then " %f" per value.
  expect_line(lines[13], "x=    ", " ", {E0, Z, {"1.500000"}, {"0.040000"}, Z, E0});
}
