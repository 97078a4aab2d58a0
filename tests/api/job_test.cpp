// What a decomposition computes (job::values, thin, complete) and the absolute cutoff.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"

using apitest::Mat;

namespace {

// The first k columns of x.
std::vector<double> leading(svdkit::const_matrix_view x, std::ptrdiff_t k) {
  return apitest::entries({x.data_handle(), {x.rows(), k}, {x.stride(0), x.stride(1)}});
}

TEST(Job, CompleteFactorsExtendTheThinOnesToOrthogonalMatrices) {
  svdtest::Rng rng(21);
  std::vector<double> sv = {3, 2, 0, 0};
  const Mat cases[] = {svdtest::random_matrix(rng, 9, 4), svdtest::random_matrix(rng, 3, 7),
                       svdtest::random_matrix(rng, 5, 5), svdtest::with_spectrum(rng, 8, 4, sv),
                       svdtest::random_matrix(rng, 1, 6), Mat(0, 3)};
  for (const Mat& a : cases) {
    SCOPED_TRACE(std::to_string(a.rows) + " x " + std::to_string(a.cols));
    const svdkit::decomposition thin = svdkit::svd(apitest::view(a));
    const svdkit::decomposition full = svdkit::svd(apitest::view(a), svdkit::job::complete);
    const std::ptrdiff_t k = thin.k();
    ASSERT_EQ(full.job(), svdkit::job::complete);
    ASSERT_EQ(full.u().cols(), a.rows);
    ASSERT_EQ(full.v().cols(), a.cols);
    // The thin decomposition's values and columns, bit for bit.
    EXPECT_TRUE(apitest::same_bits(apitest::values(full), apitest::values(thin)));
    EXPECT_TRUE(apitest::same_bits(leading(full.u(), k), apitest::entries(thin.u())));
    EXPECT_TRUE(apitest::same_bits(leading(full.v(), k), apitest::entries(thin.v())));
    // The completion is complete_orthonormal's, and the result is orthogonal.
    EXPECT_TRUE(apitest::same_bits(apitest::entries(full.u()),
                                   svdkit::complete_orthonormal(thin.u()).values()));
    if (a.rows > 0) {
      EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(full.u())), svdtest::kPropertyLimit);
    }
    if (a.cols > 0) {
      EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(full.v())), svdtest::kPropertyLimit);
    }
    // Solves use the first k columns: the thin decomposition's bits.
    const Mat b = svdtest::random_matrix(rng, a.rows, 2);
    EXPECT_TRUE(apitest::same_bits(full.solve(apitest::view(b)).values(), thin.solve(apitest::view(b)).values()));

    // Into caller storage (square outputs ask for the complete factors), and in a batch.
    std::vector<double> w(static_cast<std::size_t>(k)), u(static_cast<std::size_t>(a.rows * a.rows)),
        v(static_cast<std::size_t>(a.cols * a.cols));
    std::vector<std::byte> ws(svdkit::svd_workspace_bytes(a.rows, a.cols, svdkit::job::complete));
    ASSERT_TRUE(svdkit::svd_into(apitest::view(a), w, {u.data(), a.rows, a.rows}, {v.data(), a.cols, a.cols}, ws));
    EXPECT_TRUE(apitest::same_bits(u, apitest::entries(full.u())));
    EXPECT_TRUE(apitest::same_bits(v, apitest::entries(full.v())));
    const svdkit::batch_svd_result batch =
        svdkit::svd_batch(svdkit::const_batch_view(apitest::view(a), 3, 0), svdkit::job::complete);
    ASSERT_TRUE(batch.all_ok());
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(apitest::same_bits(apitest::entries(batch.u_of(i)), apitest::entries(full.u())));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(batch.v_of(i)), apitest::entries(full.v())));
    }
  }
}

TEST(Cutoff, AbsoluteToleranceBesideTheRelativeOne) {
  // Singular values 4, 1e-3, 1e-9 (to rounding): rank by rcond, by atol and by both.
  svdtest::Rng rng(5);
  const Mat a = svdtest::with_spectrum(rng, 6, 3, {4.0, 1e-3, 1e-9});
  struct Case {
    std::optional<double> rcond, atol;
    std::ptrdiff_t rank;
  };
  const Case cases[] = {
      {{}, {}, 3},         // eps * 6 * 4 is far below 1e-9
      {{}, 1e-6, 2},       // atol alone: rcond is then 0
      {{}, 1e-2, 1},       //
      {1e-12, 1e-6, 2},    // the larger of the two cutoffs
      {1e-2, 1e-6, 1},     //
      {{}, 0.0, 3},        //
  };
  for (const Case& c : cases) {
    svdkit::options o;
    o.rcond = c.rcond;
    o.atol = c.atol;
    SCOPED_TRACE(c.rank);
    EXPECT_EQ(svdkit::rank(apitest::view(a), o), c.rank);
    const svdkit::decomposition d = svdkit::svd(apitest::view(a), o);
    EXPECT_EQ(d.rank(), c.rank);
    EXPECT_EQ(svdkit::svd(apitest::view(a)).rank(o), c.rank);
    const double cut = d.cutoff();
    EXPECT_GE(cut, c.atol.value_or(0.0));
    EXPECT_EQ(std::count_if(d.values().begin(), d.values().end(), [&](double x) { return x > cut; }), c.rank);
    // The solve drops the same values: it equals the solve with the equivalent rcond.
    svdkit::options rel;
    rel.rcond = cut / d.values()[0];
    const Mat b = svdtest::random_matrix(rng, 6, 1);
    const std::vector<double> x = svdkit::lstsq(apitest::view(a), apitest::view(b), o).values();
    const std::vector<double> y = svdkit::lstsq(apitest::view(a), apitest::view(b), rel).values();
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 1e-9 * (1 + std::abs(y[i])));
  }
  svdkit::options bad;
  bad.atol = -1.0;
  EXPECT_THROW(svdkit::rank(apitest::view(a), bad), svdkit::invalid_argument);
}

}  // namespace
