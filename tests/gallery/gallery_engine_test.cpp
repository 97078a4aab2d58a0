// The gallery against the fast engine: for every case, at every range (the ends of the
// double range included), the engine's status and bits equal the reference core's, for
// the full job and the values-only job, and its back-substitution equals the core's. The
// core's results are measured in gallery_core_tests, so the engine's measures are the
// same figures.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

#include "core_runner.h"
#include "engine.h"
#include "gallery.h"

using namespace svdgallery;
namespace eng = svdkit::engine;

namespace {

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
}

class EngineGallery : public ::testing::TestWithParam<std::string> {};

TEST_P(EngineGallery, BitIdenticalToCore) {
  // The engine promises the core's bits on plain IEEE double arithmetic only.
  if (FLT_EVAL_METHOD != 0) GTEST_SKIP() << "x87 extended precision";
  int cases = 0, limit_hits = 0;
  for (const Case& c : family(GetParam(), default_max_size())) {
    SCOPED_TRACE(c.name);
    const int m = c.a.rows, n = c.a.cols;
    const CoreRun ref = core_decompose(c.a, false, 30);
    std::vector<unsigned char> work(eng::svd_workspace_size(m, n, eng::Job::full));
    Mat u = c.a, v(n, n);
    std::vector<double> w(static_cast<std::size_t>(n));
    const eng::Status st = eng::svd(u.data(), n, m, n, w.data(), v.data(), n, eng::Job::full,
                                    30, work.data(), work.size());
    ASSERT_EQ(st == eng::Status::ok, ref.ok);
    ++cases;
    if (!ref.ok) {
      ++limit_hits;
      continue;  // outputs unspecified
    }
    EXPECT_TRUE(same_bits(u.a, ref.u.a)) << "U";
    EXPECT_TRUE(same_bits(v.a, ref.v.a)) << "V";
    EXPECT_TRUE(same_bits(w, ref.w)) << "w";

    std::vector<unsigned char> work2(eng::svd_workspace_size(m, n, eng::Job::values_only));
    Mat a2 = c.a;
    std::vector<double> w2(static_cast<std::size_t>(n));
    ASSERT_EQ(eng::svd(a2.data(), n, m, n, w2.data(), nullptr, n, eng::Job::values_only, 30,
                       work2.data(), work2.size()),
              eng::Status::ok);
    EXPECT_TRUE(same_bits(w2, ref.w)) << "values-only w";

    const SolveProbe p = solve_probe(c);
    std::vector<double> x(static_cast<std::size_t>(n)), t(static_cast<std::size_t>(n));
    eng::backsub(u.data(), n, w.data(), v.data(), n, m, n, p.b_random.data(), x.data(), t.data());
    EXPECT_TRUE(same_bits(x, core_backsub(ref.u, ref.w, ref.v, p.b_random))) << "backsub";
  }
  std::printf("gallery[engine] %-15s cases %4d  bit-identical to the core  pass-limit %d\n",
              GetParam().c_str(), cases, limit_hits);
}

INSTANTIATE_TEST_SUITE_P(Families, EngineGallery, ::testing::ValuesIn(family_names()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string s = p.param;
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

}  // namespace
