// Progress of a call: typed stages, the library's fraction of the whole and its estimate
// of the time left (with made-up times), and a caller that stops a call.
#include <cmath>
#include <functional>
#include <vector>

#include "helpers.hpp"
#include "internal.hpp"

using apitest::Mat;

namespace {

namespace d = svdkit::detail;

// Work through a plan's stages, the k-th taking seconds[k], reported every 10 ms.
void run(d::call_progress& p, const d::progress_plan& plan, const std::vector<double>& seconds, double clock = 0) {
  for (int k = 0; k < plan.count; ++k) {
    const svdkit::stage s = plan.stages[static_cast<std::size_t>(k)].s;
    const double length = seconds[static_cast<std::size_t>(k)];
    for (double t = 0; t < length; t += 0.01) p.report_at(s, t / length, clock + t);
    p.report_at(s, 1.0, clock + length);
    clock += length;
  }
}

struct Recorder {
  std::vector<svdkit::progress_report> reports;
  svdkit::options opts() {
    svdkit::options o;
    o.progress = [this](const svdkit::progress_report& r) {
      reports.push_back(r);
      return true;
    };
    return o;
  }
};

TEST(ProgressEstimate, EvenWorkIsEstimatedRightAndUnevenStagesCorrectThemselves) {
  const d::progress_plan plan = d::progress_plan::decomposition(1000, 1000, true, svdkit::backend::fast);
  ASSERT_EQ(plan.count, 3);
  double sum = 0;
  for (int k = 0; k < plan.count; ++k) sum += plan.stages[static_cast<std::size_t>(k)].share;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  // Even work: each stage takes its share of 20 s. Uneven: the diagonalisation takes
  // twice the model's time (the case of a large matrix whose rotations leave the cache).
  for (const double slow : {1.0, 2.0}) {
    Recorder rec;
    const svdkit::options o = rec.opts();
    d::call_progress p(o, plan);
    std::vector<double> seconds;
    for (int k = 0; k < plan.count; ++k) seconds.push_back(20 * plan.stages[static_cast<std::size_t>(k)].share * (k == 2 ? slow : 1));
    double total = 0;
    for (const double s : seconds) total += s;
    run(p, plan, seconds);
    ASSERT_FALSE(rec.reports.empty());
    double last = 0;
    for (const svdkit::progress_report& r : rec.reports) {
      EXPECT_GE(r.fraction, last - 1e-12);
      last = r.fraction;
      if (std::isnan(r.remaining_seconds)) {
        EXPECT_TRUE(r.elapsed_seconds < 0.2 || r.fraction < 0.02 + 1e-9) << r.elapsed_seconds;
        continue;
      }
      const double left = total - r.elapsed_seconds;
      if (slow == 1.0) {
        EXPECT_NEAR(r.remaining_seconds, left, 0.05 * total) << r.elapsed_seconds;
      } else if (r.stage == svdkit::stage::diagonalisation && r.stage_fraction >= 0.05) {
        // Within the slow stage its own rate takes over.
        EXPECT_NEAR(r.remaining_seconds, left, 0.05 * total) << r.elapsed_seconds;
      }
    }
    EXPECT_NEAR(last, 1.0, 1e-12);
  }
}

TEST(ProgressEstimate, ARestartMeasuresAfresh) {
  const d::progress_plan plan = d::progress_plan::decomposition(800, 800, false, svdkit::backend::fast);
  Recorder rec;
  const svdkit::options o = rec.opts();
  d::call_progress p(o, plan);
  // The first run at a tenth of the speed, abandoned in its diagonalisation; then the
  // whole decomposition again in 10 s.
  std::vector<double> slow, fast;
  for (int k = 0; k < plan.count; ++k) {
    slow.push_back(100 * plan.stages[static_cast<std::size_t>(k)].share);
    fast.push_back(10 * plan.stages[static_cast<std::size_t>(k)].share);
  }
  run(p, d::progress_plan::single(svdkit::stage::bidiagonalisation), {slow[0]});
  rec.reports.clear();
  run(p, plan, fast, slow[0]);
  int estimates = 0;
  for (const svdkit::progress_report& r : rec.reports) {
    if (std::isnan(r.remaining_seconds) || r.stage == svdkit::stage::bidiagonalisation) continue;
    ++estimates;
    EXPECT_NEAR(r.remaining_seconds, slow[0] + 10 - r.elapsed_seconds, 0.5) << r.elapsed_seconds;
  }
  EXPECT_GT(estimates, 0);
}

TEST(ProgressReports, TypedStagesOfTheCallInOrder) {
  svdtest::Rng rng(2);
  const Mat a = svdtest::random_matrix(rng, 120, 90);
  const Mat b = svdtest::random_matrix(rng, 120, 4);
  Recorder rec;
  const svdkit::options o = rec.opts();
  const svdkit::matrix x = svdkit::lstsq(apitest::view(a), apitest::view(b), o);
  EXPECT_TRUE(apitest::same_bits(x.values(), svdkit::lstsq(apitest::view(a), apitest::view(b)).values()));
  std::vector<svdkit::stage> order;
  for (const auto& r : rec.reports)
    if (order.empty() || order.back() != r.stage) order.push_back(r.stage);
  using svdkit::stage;
  const std::vector<stage> want = {stage::decompose, stage::bidiagonalisation, stage::accumulation,
                                   stage::diagonalisation, stage::decompose, stage::solve};
  EXPECT_EQ(order, want);
  EXPECT_EQ(rec.reports.back().fraction, 1.0);
  EXPECT_STREQ(svdkit::to_string(stage::accumulation), "accumulation");
}

TEST(Cancel, AStopRequestEndsTheCallWithCancelled) {
  svdtest::Rng rng(3);
  const Mat a = svdtest::random_matrix(rng, 150, 120);
  const Mat b = svdtest::random_matrix(rng, 150, 300);
  std::vector<double> batch;
  for (int i = 0; i < 200; ++i) {
    const Mat x = svdtest::random_matrix(rng, 6, 5);
    batch.insert(batch.end(), x.a.begin(), x.a.end());
  }
  for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
    int calls = 0;
    svdkit::options o = apitest::with_engine(e);
    // Stop at the first report of the given stage.
    svdkit::stage at = svdkit::stage::decompose;
    o.progress = [&](const svdkit::progress_report& r) {
      ++calls;
      return r.stage != at;
    };
    struct Case {
      const char* what;
      svdkit::stage at;
      std::function<svdkit::status()> call;
    };
    svdkit::decomposition kept = svdkit::svd(apitest::view(b));
    const std::vector<double> before = apitest::values(kept);
    const Case cases[] = {
        {"svd", svdkit::stage::decompose, [&] { return svdkit::svd(apitest::view(a), kept, o); }},
        {"lstsq, in the solve", svdkit::stage::solve,
         [&] {
           svdkit::matrix x;
           return svdkit::lstsq(apitest::view(a), apitest::view(b), x, o);
         }},
        {"batch", svdkit::stage::batch,
         [&] {
           svdkit::batch_svd_result r;
           return svdkit::svd_batch(svdkit::const_batch_view{batch.data(), 200, 6, 5}, r, o);
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      at = c.at;
      calls = 0;
      const svdkit::status s = c.call();
      EXPECT_EQ(s.code, svdkit::errc::cancelled) << s.message;
      EXPECT_GT(calls, 0);
    }
    // The decomposition passed in is unchanged.
    EXPECT_TRUE(apitest::same_bits(apitest::values(kept), before));
    if (e == svdkit::backend::fast) {
      at = svdkit::stage::bidiagonalisation;
      EXPECT_THROW(svdkit::svd(apitest::view(a), o), svdkit::cancelled);
    }
  }
}

}  // namespace
