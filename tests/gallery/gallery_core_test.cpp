// The gallery against the reference core: core::detail::decompose with the reference
// limit of 30 passes (over the same padded storage as the flat front end), then
// svdcmp_cnv (bit-identical to it) and svbksb_cnv with values below max(m,n) eps max(w)
// set to zero by round_off_cnv.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <map>

#include "cnv.h"
#include "core_runner.h"
#include "gallery.h"

using namespace svdgallery;

namespace {

// Cases on which the core fails as it is built: the pass limit of 30, and reflectors built
// from subnormal data, which are no longer orthogonal (the core works unscaled). Each is
// listed with its reason; with strict double arithmetic the test fails when a listed case
// starts to pass or an unlisted one fails, so the list stays the exact record. Under x87
// extended precision (i386) intermediate values have a wider range, so a listed case may
// pass there. The library API must pass all of them.
const std::map<std::string, std::string>& known_core_failures() {
  static const std::map<std::string, std::string> s = [] {
    std::map<std::string, std::string> m = {
#include "core_known_failures.inc"
    };
    if (FLT_EVAL_METHOD != 0)
      m.insert({
#include "core_known_failures_x87.inc"
      });
    return m;
  }();
  return s;
}
constexpr bool kStrictDouble = FLT_EVAL_METHOD == 0;

class CoreGallery : public ::testing::TestWithParam<std::string> {};

TEST_P(CoreGallery, MeasuresBelowLimit) {
  Summary sum;
  sum.impl = "core";
  sum.fam = GetParam();
  for (const Case& c : family(GetParam(), default_max_size())) {
    if (c.range == Range::extreme) continue;  // API only
    SCOPED_TRACE(c.name);
    const int m = c.a.rows, n = c.a.cols, rows = std::max(m, n);
    const CoreRun run = core_decompose(c.a, true, 30);
    Result res{top_rows(run.u, m), run.v, run.w, run.u};
    Measures ms = run.ok ? measure(c, res) : Measures{};
    bool solved = false;
    if (run.ok && ms.finite) {
      // The flat front end gives the same bits.
      Mat a = c.a, u(rows, n), v(n, n);
      std::vector<double> w(static_cast<std::size_t>(n));
      svdkit::core::svdcmp_cnv(n, a.data(), u.data(), m, n, w.data(), v.data());
      EXPECT_EQ(0, std::memcmp(u.a.data(), run.u.a.data(), u.a.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(v.a.data(), run.v.a.data(), v.a.size() * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(w.data(), run.w.data(), w.size() * sizeof(double)));
      EXPECT_EQ(a.a, c.a.a) << "input changed";
      measure_solve(c, ms, [&](const std::vector<double>& b) {
        std::vector<double> wc = w, bc = b, x(static_cast<std::size_t>(n));
        bc.resize(static_cast<std::size_t>(rows), 0.0);
        svdkit::core::round_off_cnv(wc.data(), n, std::max(m, n) * DBL_EPSILON);
        Mat uc = u, vc = v;
        svdkit::core::svbksb_cnv(n, uc.data(), wc.data(), vc.data(), m, n, bc.data(), x.data());
        return x;
      });
      solved = true;
    }
    const bool failed = !run.ok || !ms.finite || !(ms.worst() < svdtest::kPropertyLimit);
    if (!run.ok) ++sum.pass_limit;
    if (const auto known = known_core_failures().find(c.name); known != known_core_failures().end()) {
      ++sum.expected_failures;
      if (kStrictDouble) {
        EXPECT_TRUE(failed) << "listed (" << known->second << ") but passes";
      }
      continue;
    }
    if (!run.ok || !ms.finite) {
      ADD_FAILURE() << "unexpected core failure: " << c.name << ": "
                    << (run.ok ? "non-finite output" : "pass limit") << " from "
                    << svdtest::describe(c.a);
      continue;
    }
    ASSERT_TRUE(solved);
    EXPECT_TRUE(ms.nonnegative);
    EXPECT_LT(ms.recon, svdtest::kPropertyLimit);
    EXPECT_LT(ms.orth_u, svdtest::kPropertyLimit);
    EXPECT_LT(ms.orth_v, svdtest::kPropertyLimit);
    EXPECT_LT(ms.values, svdtest::kPropertyLimit);
    EXPECT_LT(ms.invariants, svdtest::kPropertyLimit);
    EXPECT_LT(ms.ls_normal, svdtest::kPropertyLimit);
    EXPECT_LT(ms.ls_minnorm, svdtest::kPropertyLimit);
    sum.add(ms);
  }
  sum.print();
}

INSTANTIATE_TEST_SUITE_P(Families, CoreGallery, ::testing::ValuesIn(family_names()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string s = p.param;
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

}  // namespace
