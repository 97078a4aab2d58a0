// The gallery against the library API (svdkit::svd, svdkit::lstsq): the classic algorithm
// with both backends, and the blocked algorithm.
// Every case, at every range including the ends of the double range, must give finite
// output that passes every measure, values sorted decreasing, and never reach
// no_convergence: the API retries past the pass limit and scales into a safe range. The
// cases the reference core fails on (core_known_failures.inc) are included.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <map>

#include "core_runner.h"
#include "gallery.h"
#include "internal.hpp"
#include "svdkit/svdkit.hpp"

using namespace svdgallery;

namespace {

Mat to_mat(svdkit::const_matrix_view m) {
  Mat out(static_cast<int>(m.rows()), static_cast<int>(m.cols()));
  for (int i = 0; i < out.rows; ++i)
    for (int j = 0; j < out.cols; ++j) out(i, j) = m(i, j);
  return out;
}
svdkit::const_matrix_view view_of(const Mat& a) { return {a.a.data(), a.rows, a.cols}; }

// Open findings in the API: cases on which it fails today, each with what it does. The
// test fails as soon as a listed case passes, so the list is kept exact; see the report
// of the reliability work for the reproducers.
const std::map<std::string, std::string>& open_api_findings() {
  static const std::map<std::string, std::string> s = [] {
    std::map<std::string, std::string> m = {
#include "api_open_findings.inc"
    };
    if (FLT_EVAL_METHOD != 0)
      m.insert({
#include "api_open_findings_x87.inc"
      });
    return m;
  }();
  return s;
}

struct Param {
  std::string family;
  svdkit::backend engine;
  svdkit::algorithm algorithm = svdkit::algorithm::classic;
};

class ApiGallery : public ::testing::TestWithParam<Param> {};

TEST_P(ApiGallery, MeasuresBelowLimit) {
  const Param& prm = GetParam();
  const bool fast = prm.engine == svdkit::backend::fast;
  const bool blocked = prm.algorithm == svdkit::algorithm::blocked;
  Summary sum;
  sum.impl = blocked ? "api-blocked" : fast ? "api-fast" : "api-reference";
  sum.fam = prm.family;
  int retried = 0, jacobi = 0, scaled = 0, open = 0;
  for (const Case& c : family(prm.family, default_max_size())) {
    SCOPED_TRACE(c.name);
    const int m = c.a.rows, n = c.a.cols;
    svdkit::options opts;
    opts.engine = prm.engine;
    opts.algorithm = prm.algorithm;
    const Mat input = c.a;
    svdkit::decomposition r;
    bool converged = true;
    try {
      r = svdkit::svd(view_of(input), opts);
    } catch (const svdkit::no_convergence& e) {
      converged = false;
      ++sum.pass_limit;
    }
    EXPECT_EQ(input.a, c.a.a) << "input changed";
    Measures ms;
    if (converged) {
      if (r.info().method == svdkit::method::qr_retried) ++retried;
      if (r.info().method == svdkit::method::jacobi) ++jacobi;
      if (r.info().scale_exponent != 0) ++scaled;
      ASSERT_EQ(r.k(), std::min(m, n));
      // Measured on the values in scaled form: those scaled back may have lost bits by
      // underflow, as documented.
      const auto sw = svdkit::decomposition_access::scaled_values(r);
      const Result res{to_mat(r.u()), to_mat(r.v()), {sw.begin(), sw.end()}, {}, r.info().scale_exponent};
      ms = measure(c, res);
      if (ms.finite) {
        measure_solve(c, ms, [&](const std::vector<double>& b) {
          const svdkit::matrix x = svdkit::lstsq(view_of(input), {b.data(), m, 1}, opts);
          return x.values();
        });
      }
    }
    const bool failed = !converged || !ms.finite || !ms.decreasing ||
                        !(ms.worst() < svdtest::kPropertyLimit);
    if (const auto f = open_api_findings().find(c.name); f != open_api_findings().end()) {
      ++open;
      // Under x87 the failures depend on register allocation; listed cases may pass there.
      if (FLT_EVAL_METHOD == 0) {
        EXPECT_TRUE(failed) << "listed as open (" << f->second << ") but passes: remove it";
      }
      continue;
    }
    if (!converged || !ms.finite) {
      ADD_FAILURE() << "API failure: " << c.name << ": "
                    << (converged ? "non-finite output" : "no_convergence") << " from "
                    << svdtest::describe(c.a);
      continue;
    }
    EXPECT_TRUE(ms.nonnegative);
    EXPECT_TRUE(ms.decreasing);
    EXPECT_LT(ms.recon, svdtest::kPropertyLimit);
    EXPECT_LT(ms.orth_u, svdtest::kPropertyLimit);
    EXPECT_LT(ms.orth_v, svdtest::kPropertyLimit);
    EXPECT_LT(ms.values, svdtest::kPropertyLimit);
    EXPECT_LT(ms.invariants, svdtest::kPropertyLimit);
    EXPECT_LT(ms.ls_normal, svdtest::kPropertyLimit);
    EXPECT_LT(ms.ls_minnorm, svdtest::kPropertyLimit);
    sum.add(ms);

    // Unscaled input with the unsorted order: the values are the core's own bits (of A,
    // or of A^T for m < n), with the pass limit the API needed.
    // And the values-only call gives exactly the full one's values (on plain double: under
    // x87 the engine's two jobs round where each spills).
    if (FLT_EVAL_METHOD == 0) {
      const svdkit::decomposition values = svdkit::svd_values(view_of(input), opts);
      EXPECT_EQ(0, std::memcmp(values.values().data(), r.values().data(), r.values().size() * sizeof(double)))
          << "values-only results differ from the full decomposition's";
    }
    if (FLT_EVAL_METHOD == 0 && !blocked && r.info().scale_exponent == 0 &&
        r.info().method != svdkit::method::jacobi) {
      svdkit::options raw = opts;
      raw.sorted = false;
      const svdkit::decomposition u = svdkit::svd_values(view_of(input), raw);
      const CoreRun ref = core_decompose(m >= n ? c.a : svdtest::transpose(c.a), false,
                                         r.info().method == svdkit::method::qr_retried ? opts.retry_passes
                                                                                       : opts.max_passes);
      ASSERT_TRUE(ref.ok);
      EXPECT_EQ(0, std::memcmp(u.values().data(), ref.w.data(), ref.w.size() * sizeof(double)))
          << "unsorted values differ from the core's";
    }
  }
  sum.expected_failures = open;
  sum.print();
  std::printf("gallery[%s] %-15s scaled: %d  retried past 30 passes: %d  Jacobi: %d\n",
              sum.impl.c_str(), prm.family.c_str(), scaled, retried, jacobi);
}

std::vector<Param> params() {
  std::vector<Param> p;
  for (const auto b : {svdkit::backend::fast, svdkit::backend::reference})
    for (const std::string& f : family_names()) p.push_back({f, b});
  for (const std::string& f : family_names()) p.push_back({f, svdkit::backend::fast, svdkit::algorithm::blocked});
  return p;
}

INSTANTIATE_TEST_SUITE_P(Families, ApiGallery, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                           std::string s = p.param.family;
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           if (p.param.algorithm == svdkit::algorithm::blocked) return s + "_blocked";
                           return s + (p.param.engine == svdkit::backend::fast ? "_fast" : "_reference");
                         });

}  // namespace
