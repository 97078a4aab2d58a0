// The fast engine against the reference core on arbitrary input: shape up to 16 x 16,
// every entry any bit pattern, pass limit 1..40. Property: the same status and, when both
// finish, the same bits in U, w and V (full job), in w (values-only job), and in the
// back-substitution of a right-hand side from the input. Holds for every input on plain
// IEEE double arithmetic, NaN and infinities included (a NaN matches a NaN of any sign or
// payload, as engine.h states).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine.h"
#include "fuzz_support.h"
#include "svbksb.h"
#include "svdcmp_stages.h"

namespace core = svdkit::core;
namespace eng = svdkit::engine;

namespace {

// Bits must match, except that where both are NaN, sign and payload may differ (engine.h:
// which NaN an operation on two NaNs returns depends on operand order).
bool same(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool both_nan = std::isnan(x[i]) && std::isnan(y[i]);
    if (!both_nan && std::memcmp(&x[i], &y[i], sizeof(double)) != 0) return false;
  }
  return true;
}

std::vector<double*> rows(std::vector<double>& a, int r, int c) {
  std::vector<double*> p(static_cast<std::size_t>(r));
  for (int i = 0; i < r; ++i) p[static_cast<std::size_t>(i)] = a.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(c);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  svdfuzz::Reader in(data, size);
  const int m = in.byte() % 17, n = in.byte() % 17;
  const int passes = 1 + in.byte() % 40;
  // Buffers are never empty, so no pointer is null: the engine's handling of a null matrix
  // for m == 0 is an open finding with its own reproducer (open_findings_test.cpp).
  const auto mn = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
  const auto nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::vector<double> a(std::max<std::size_t>(mn, 1)), b(std::max(static_cast<std::size_t>(m), std::size_t{1}));
  for (std::size_t i = 0; i < mn; ++i) a[i] = in.raw_double();
  for (int i = 0; i < m; ++i) b[static_cast<std::size_t>(i)] = in.raw_double();
  const std::size_t nbuf = std::max(static_cast<std::size_t>(n), std::size_t{1});

  // Reference.
  std::vector<double> ru = a, rv(std::max<std::size_t>(nn, 1)), rw(nbuf), rs(nbuf);
  std::vector<double*> urows = rows(ru, m, n), vrows = rows(rv, n, n);
  const bool ok = core::detail::decompose(core::dmatrix{urows.data(), 1, 1}, m, n,
                                          core::dvector{rw.data(), 1},
                                          core::dmatrix{vrows.data(), 1, 1},
                                          core::dvector{rs.data(), 1}, passes);
  // Engine, full job.
  std::vector<unsigned char> work(eng::svd_workspace_size(m, n, eng::Job::full));
  std::vector<double> eu = a, ev(std::max<std::size_t>(nn, 1)), ew(nbuf);
  const eng::Status st = eng::svd(eu.data(), n, m, n, ew.data(), ev.data(), n, eng::Job::full,
                                  passes, work.data(), work.size());
  // The engine promises the core's bits on plain IEEE double arithmetic only (not x87).
  if (FLT_EVAL_METHOD != 0) return 0;
  SVDFUZZ_CHECK((st == eng::Status::ok) == ok, "engine status differs from the core's");
  if (!ok) return 0;
  SVDFUZZ_CHECK(same(eu, ru) && same(ev, rv) && same(ew, rw), "engine bits differ (full)");

  // Engine, values only.
  std::vector<unsigned char> work2(eng::svd_workspace_size(m, n, eng::Job::values_only));
  std::vector<double> a2 = a, w2(nbuf);
  SVDFUZZ_CHECK(eng::svd(a2.data(), n, m, n, w2.data(), nullptr, n, eng::Job::values_only,
                         passes, work2.data(), work2.size()) == eng::Status::ok,
                "values-only job did not finish where the full job did");
  SVDFUZZ_CHECK(same(w2, rw), "engine bits differ (values only)");

  // Back-substitution.
  if (m > 0 && n > 0) {
    std::vector<double> rx(static_cast<std::size_t>(n)), ex(static_cast<std::size_t>(n)),
        t(static_cast<std::size_t>(n)), bc = b;
    core::svbksb(core::dmatrix{urows.data(), 1, 1}, core::dvector{rw.data(), 1},
                 core::dmatrix{vrows.data(), 1, 1}, m, n, core::dvector{bc.data(), 1},
                 core::dvector{rx.data(), 1});
    eng::backsub(eu.data(), n, ew.data(), ev.data(), n, m, n, b.data(), ex.data(), t.data());
    SVDFUZZ_CHECK(same(rx, ex), "back-substitution bits differ");
  }
  return 0;
}
