// Errors: non-finite input located exactly and reported before any work, invalid
// arguments, the pass limit and its retry, and the status overloads against the
// exceptions.
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "internal.hpp"

using apitest::Mat;

namespace {

// Feeds bad input, bad options and tight pass limits to the public functions and compares what
// comes back with the exact condition expected. Most conditions are provoked twice, through the
// overload returning a status and through the throwing one, since both must tell the same story.
// Successful results are compared bit for bit where two routes should perform the same arithmetic,
// and within a tolerance where the algorithm differs. Some tests also look at the outputs after a
// failure, which must still hold their earlier contents.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each matrix is all ones except for the listed positions, so the reported location can only come
// from them. The shapes cover wide, tall, square, single-row and single-column input, because a
// wide matrix is handled through its transpose and the position must still be given in A's own
// rows and columns.
TEST(NonFiniteInput, FirstEntryInRowMajorOrderIsReported) {
  struct Case {
    int m, n;
    std::vector<std::pair<int, int>> at;  // non-finite entries; the first listed is reported
    double value;
    const char* kind;
  };
  const Case cases[] = {
      {4, 9, {{3, 7}}, kNaN, "nan"},
      {9, 4, {{0, 0}}, kInf, "inf"},
      {5, 5, {{2, 4}, {3, 0}, {4, 4}}, -kInf, "-inf"},  // (2,4) precedes (3,0) in row order
      {1, 6, {{0, 5}}, kNaN, "nan"},
      {6, 1, {{5, 0}}, kInf, "inf"},
  };
  for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
    for (const Case& c : cases) {
      Mat a(c.m, c.n, 1.0);
      // All listed entries get the same value, so the kind in the message cannot tell them apart;
      // only the row and column can.
      for (const auto& [i, j] : c.at) a(i, j) = c.value;
      const std::string where = "at row " + std::to_string(c.at[0].first) + ", column " +
                                std::to_string(c.at[0].second);
      SCOPED_TRACE(where);
      try {
        // A hang here would mean the input reached the iteration.
        apitest::within(20, [&] { return svdkit::svd(apitest::view(a), apitest::with_engine(e)); });
        ADD_FAILURE() << "no exception";
      } catch (const svdkit::non_finite_input& err) {
        EXPECT_EQ(err.row(), c.at[0].first);
        EXPECT_EQ(err.col(), c.at[0].second);
        EXPECT_EQ(err.operand(), "A");
        EXPECT_EQ(std::string(err.what()),
                  std::string("non-finite value (") + c.kind + ") in A " + where);
      }
    }
  }
}

// While A is finite, the NaN in B must be the one reported. Once A gets an infinity, lstsq has two
// bad operands and must name A, because the decomposition checks A before B is scanned.
TEST(NonFiniteInput, EveryEntryPointChecksItsOperands) {
  Mat a(3, 2, 1.0);
  a(0, 1) = 0.5;
  Mat b(3, 2, 1.0);
  b(2, 1) = kNaN;
  svdkit::matrix x;
  const svdkit::status s = svdkit::lstsq(apitest::view(a), apitest::view(b), x);
  EXPECT_EQ(s.code, svdkit::errc::non_finite_input);
  EXPECT_EQ(s.operand, "B");
  EXPECT_EQ(s.row, 2);
  EXPECT_EQ(s.col, 1);
  a(1, 0) = kInf;
  const auto is_a_at_1_0 = [](const svdkit::status& st) {
    return st.code == svdkit::errc::non_finite_input && st.operand == "A" && st.row == 1 && st.col == 0;
  };
  // A sentinel no rank can equal, so the last check can tell an untouched output from a written
  // one.
  std::ptrdiff_t r = -1;
  double c = 0;
  svdkit::decomposition res;
  EXPECT_TRUE(is_a_at_1_0(svdkit::rank(apitest::view(a), r)));
  EXPECT_TRUE(is_a_at_1_0(svdkit::cond(apitest::view(a), c)));
  EXPECT_TRUE(is_a_at_1_0(svdkit::pinv(apitest::view(a), x)));
  EXPECT_TRUE(is_a_at_1_0(svdkit::svd_values(apitest::view(a), res)));
  EXPECT_TRUE(is_a_at_1_0(svdkit::lstsq(apitest::view(a), apitest::view(b), x)));  // A first
  EXPECT_EQ(r, -1);  // outputs untouched on failure
}

TEST(InvalidArguments, AreReportedNotFatal) {
  const std::vector<double> data(12, 1.0);
  const svdkit::options defaults;
  struct Case {
    svdkit::const_matrix_view a;
    svdkit::options opts;
    const char* fragment;
  };
  svdkit::options bad_passes, bad_retry, bad_threads, bad_rcond, nan_rcond;
  bad_passes.max_passes = 0;
  bad_retry.retry_passes = -1;
  bad_threads.threads = -2;
  bad_rcond.rcond = -1.0;
  nan_rcond.rcond = kNaN;
  const Case cases[] = {
      {{data.data(), -1, 4, 4}, defaults, "negative dimension"},
      {svdkit::strided(data.data(), 3, 4, PTRDIFF_MAX / 2, 1), defaults, "cannot be addressed"},
      {{nullptr, 2, 2, 2}, defaults, "null data"},
      {{data.data(), 3, 4}, bad_passes, "max_passes"},
      {{data.data(), 3, 4}, bad_retry, "retry_passes"},
      {{data.data(), 3, 4}, bad_threads, "threads"},
      {{data.data(), 3, 4}, bad_rcond, "rcond"},
      {{data.data(), 3, 4}, nan_rcond, "rcond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    svdkit::matrix x;
    const svdkit::status s = svdkit::pinv(c.a, x, c.opts);
    EXPECT_EQ(s.code, svdkit::errc::invalid_argument);
    EXPECT_NE(s.message.find(c.fragment), std::string::npos) << s.message;
    EXPECT_THROW(svdkit::pinv(c.a, c.opts), svdkit::invalid_argument);
  }
  // Shapes that do not match.
  Mat b(4, 1);
  EXPECT_THROW(svdkit::lstsq(svdkit::const_matrix_view{data.data(), 3, 4}, apitest::view(b)),
               svdkit::invalid_argument);
  std::vector<double> w(2);
  std::vector<std::byte> ws(svdkit::svd_workspace_bytes(3, 4, svdkit::job::thin));
  EXPECT_EQ(svdkit::svd_into({data.data(), 3, 4}, w, {}, {}, ws).code, svdkit::errc::invalid_argument);
  EXPECT_THROW(svdkit::svd_values(svdkit::const_matrix_view{data.data(), 3, 4}).solve(apitest::view(Mat(3, 1))),
               svdkit::invalid_argument);
  // Inputs may have any strides: a leading dimension below the columns reads overlapping
  // rows (here row i is data[3i .. 3i+3]), which is a matrix like any other.
  Mat overlapping(3, 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) overlapping(i, j) = data[static_cast<std::size_t>(3 * i + j)];
  EXPECT_TRUE(apitest::same_bits(svdkit::svd(svdkit::row_major(data.data(), 3, 4, 3)),
                                 svdkit::svd(apitest::view(overlapping))));
  EXPECT_THROW(svdkit::matrix(2, 2, std::vector<double>(3)), svdkit::invalid_argument);
}

// A batch of PTRDIFF_MAX / 2^16 matrices (2^47 on 64-bit machines, 2^15 on 32-bit ones)
// broadcast from one (matrix stride 0) costs nothing to describe, but its results (count x
// 4096 x 4096 doubles, 2^27 bytes each) cannot be addressed: out_of_memory before anything
// is allocated or computed, not a result array sized by a wrapped-around product.
TEST(InvalidArguments, BatchResultsBeyondTheAddressSpaceAreOutOfMemory) {
  const std::vector<double> row(4096, 1.0);
  const std::ptrdiff_t count = PTRDIFF_MAX / (std::ptrdiff_t{1} << 16);
  const svdkit::const_batch_view a{row.data(), {count, 1, 4096}, {0, 4096, 1}};
  const svdkit::const_batch_view b{row.data(), {count, 1, 4096}, {0, 4096, 1}};
  svdkit::batch_solve_result x;
  const svdkit::status s = svdkit::lstsq_batch(a, b, x);
  EXPECT_EQ(s.code, svdkit::errc::out_of_memory) << s.message;
  EXPECT_THROW(svdkit::lstsq_batch(a, b), std::bad_alloc);
}

// The same matrix is driven down three routes by the limits alone: failure with no retry, success
// on a longer retry, and the Jacobi fallback when the retry is also too short. info().method tells
// which route produced a result.
TEST(PassLimit, RetryFromTheOriginalInputThenJacobiOrReportNoConvergence) {
  svdtest::Rng rng(99);
  const Mat a = svdtest::random_matrix(rng, 12, 10);
  for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
    svdkit::options one = apitest::with_engine(e);
    one.max_passes = 1;
    one.retry_passes = 0;
    svdkit::decomposition r;
    const svdkit::status s = svdkit::svd(apitest::view(a), r, one);
    EXPECT_EQ(s.code, svdkit::errc::no_convergence);
    EXPECT_NE(s.message.find("within 1 QR passes"), std::string::npos) << s.message;
    EXPECT_THROW(svdkit::svd(apitest::view(a), one), svdkit::no_convergence);

    // The retry starts again from A: its result is that of the larger limit from the start.
    one.retry_passes = 30;
    // The first attempt still stops after one pass. Equal bits with the direct run show that
    // nothing of that attempt leaks into the second.
    const svdkit::decomposition retried = svdkit::svd(apitest::view(a), one);
    EXPECT_EQ(retried.info().method, svdkit::method::qr_retried);
    const svdkit::decomposition direct = svdkit::svd(apitest::view(a), apitest::with_engine(e));
    EXPECT_EQ(direct.info().method, svdkit::method::qr);
    EXPECT_TRUE(apitest::same_bits(apitest::values(retried), apitest::values(direct)));
    EXPECT_TRUE(apitest::same_bits(apitest::entries(retried.u()), apitest::entries(direct.u())));
    EXPECT_TRUE(apitest::same_bits(apitest::entries(retried.v()), apitest::entries(direct.v())));

    // Should the retry not finish either, Jacobi rotations decompose the matrix instead.
    one.retry_passes = 2;
    const svdkit::decomposition fallback = svdkit::svd(apitest::view(a), one);
    EXPECT_EQ(fallback.info().method, svdkit::method::jacobi);
    // Jacobi reaches the values by other operations, so bits may differ from QR. The factors are
    // judged by how well they rebuild A and by their orthogonality, and the values by closeness to
    // the direct ones.
    const std::vector<double> fw = apitest::values(fallback), dw = apitest::values(direct);
    EXPECT_LT(svdtest::reconstruction_ratio(a, apitest::to_mat(fallback.u()), fw, apitest::to_mat(fallback.v())),
              svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(fallback.u())), svdtest::kPropertyLimit);
    EXPECT_LT(svdtest::orthogonality_ratio(apitest::to_mat(fallback.v())), svdtest::kPropertyLimit);
    // The bound is absolute and scales with the largest value dw[0], so small singular values are
    // not held to a relative accuracy. The 12 is the larger dimension of a.
    for (std::size_t i = 0; i < dw.size(); ++i)
      EXPECT_NEAR(fw[i], dw[i], 30 * 12 * DBL_EPSILON * dw[0]) << i;
    // Values only: the same rotations, so the same values.
    const svdkit::decomposition values = svdkit::svd_values(apitest::view(a), one);
    EXPECT_EQ(values.info().method, svdkit::method::jacobi);
    EXPECT_TRUE(apitest::same_bits(apitest::values(values), fw));
  }
}

// Covers a located error, an error without a bad entry and a success. If the two overloads
// disagree on whether the call fails, either s.ok() or the code comparison catches it.
TEST(StatusOverloads, CarryWhatTheExceptionsCarry) {
  Mat nan_at(4, 3, 1.0);
  nan_at(2, 1) = kNaN;
  svdtest::Rng rng(4);
  const Mat ok = svdtest::random_matrix(rng, 4, 3);
  svdkit::options stuck;
  stuck.max_passes = 1;
  stuck.retry_passes = 0;
  // The pairs point at nan_at and ok, which must outlive the loop.
  const std::vector<std::pair<const Mat*, svdkit::options>> cases = {
      {&nan_at, {}}, {&ok, stuck}, {&ok, {}}};
  for (const auto& [a, o] : cases) {
    svdkit::decomposition r;
    const svdkit::status s = svdkit::svd(apitest::view(*a), r, o);
    try {
      const svdkit::decomposition t = svdkit::svd(apitest::view(*a), o);
      EXPECT_TRUE(s.ok()) << s.message;
      EXPECT_TRUE(apitest::same_bits(r, t));
    } catch (const svdkit::error& e) {
      EXPECT_EQ(e.code(), s.code);
      EXPECT_EQ(e.info().message, s.message);
      EXPECT_EQ(e.info().row, s.row);
      EXPECT_EQ(e.info().col, s.col);
      EXPECT_STREQ(e.what(), s.message.c_str());
    }
  }
}

TEST(ErrorChannel, EachConditionKeepsItsOwnCodeAndException) {
  // Every status function runs under detail::guarded and every throwing form rethrows by
  // throw_if_error: what the implementation throws must come out as its own condition.
  using svdkit::errc;
  const auto from = [](auto thrower) { return svdkit::detail::guarded([&]() -> svdkit::status { thrower(); return {}; }); };
  const svdkit::status refused = from([] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_EQ(refused.code, errc::thread_start_failure);
  EXPECT_THROW(svdkit::throw_if_error(refused), svdkit::thread_start_failure);
  const svdkit::status memory = from([] { throw std::bad_alloc(); });
  EXPECT_EQ(memory.code, errc::out_of_memory);
  EXPECT_THROW(svdkit::throw_if_error(memory), std::bad_alloc);
  const svdkit::status failure = from([] {
    throw svdkit::numerical_failure(svdkit::detail::make_error(errc::numerical_failure, "x"));
  });
  EXPECT_EQ(failure.code, errc::numerical_failure);
  EXPECT_STREQ(svdkit::to_string(errc::thread_start_failure), "thread start failure");
  // Anything else can only come from a caller's callback; it must not end the process.
  const svdkit::status other = from([] { throw 42; });
  EXPECT_EQ(other.code, errc::invalid_argument);
  EXPECT_THROW(svdkit::throw_if_error(other), svdkit::invalid_argument);
}

TEST(ErrorChannel, AProgressReportThatThrowsAnyTypeIsAStatus) {
  // options::progress must not throw; one that does, with a type that is no
  // std::exception, breaks that contract but still gets a status, not std::terminate.
  svdtest::Rng rng(17);
  const Mat a = svdtest::random_matrix(rng, 5, 3), b = svdtest::random_matrix(rng, 5, 2);
  svdkit::options o;
  o.progress = [](const svdkit::progress_report&) -> bool { throw 42; };
  svdkit::decomposition d;
  svdkit::matrix x;
  const std::vector<std::pair<const char*, svdkit::status>> calls = {
      {"svd", svdkit::svd(apitest::view(a), d, o)},
      {"svd_values", svdkit::svd_values(apitest::view(a), d, o)},
      {"lstsq", svdkit::lstsq(apitest::view(a), apitest::view(b), x, o)}};
  for (const auto& [name, s] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(s.code, svdkit::errc::invalid_argument);
    EXPECT_NE(s.message.find("progress"), std::string::npos) << s.message;
  }
  EXPECT_THROW(svdkit::svd(apitest::view(a), o), svdkit::invalid_argument);
}

// One object takes 6 x 4, then 4 x 7, then values only, so its array goes from 12 + 40 = 52
// doubles to 12 + 44 = 56 and down to 12. After each step it must match a fresh decomposition,
// with nothing left from the previous shape.
TEST(StatusOverloads, ADecompositionIsReusedAndAFailedCallLeavesItUnchanged) {
  svdtest::Rng rng(21);
  const Mat a = svdtest::random_matrix(rng, 6, 4), b = svdtest::random_matrix(rng, 4, 7);
  Mat bad = a;
  bad(3, 2) = kNaN;
  svdkit::decomposition d;
  ASSERT_TRUE(svdkit::svd(apitest::view(a), d));
  EXPECT_TRUE(apitest::same_bits(d, svdkit::svd(apitest::view(a))));
  ASSERT_TRUE(svdkit::svd(apitest::view(b), d));  // another shape through the same object
  EXPECT_TRUE(apitest::same_bits(d, svdkit::svd(apitest::view(b))));
  // The bad matrix has a different shape from the one d holds, so reshaping before the failure
  // would show in the comparison that follows.
  EXPECT_EQ(svdkit::svd(apitest::view(bad), d).code, svdkit::errc::non_finite_input);
  EXPECT_TRUE(apitest::same_bits(d, svdkit::svd(apitest::view(b))));
  ASSERT_TRUE(svdkit::svd_values(apitest::view(a), d));
  // Dropping to values only must also clear the vectors flag; otherwise u() and v() would refer to
  // entries the array no longer holds.
  EXPECT_FALSE(d.has_vectors());
  EXPECT_TRUE(apitest::same_bits(d, svdkit::svd_values(apitest::view(a))));
}

TEST(PassLimit, ARetryWithNoMorePassesIsSkippedForJacobi) {
  // Runs are deterministic: a retry limit no larger than max_passes would end as the first
  // run did, so it goes straight to the Jacobi rotations; only retry_passes = 0 reports.
  svdtest::Rng rng(99);
  const Mat a = svdtest::random_matrix(rng, 12, 10);
  for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference}) {
    svdkit::options reference = apitest::with_engine(e);
    reference.max_passes = 1;
    reference.retry_passes = 2;  // not enough either: Jacobi after the retry
    const svdkit::decomposition expected = svdkit::svd(apitest::view(a), reference);
    ASSERT_EQ(expected.info().method, svdkit::method::jacobi);
    for (const int retry : {1, 0}) {
      svdkit::options o = reference;
      o.retry_passes = retry;
      SCOPED_TRACE(retry);
      svdkit::decomposition d;
      const svdkit::status s = svdkit::svd(apitest::view(a), d, o);
      if (retry == 0) {
        EXPECT_EQ(s.code, svdkit::errc::no_convergence);
        continue;
      }
      ASSERT_TRUE(s) << s.message;
      EXPECT_EQ(d.info().method, svdkit::method::jacobi);
      EXPECT_TRUE(apitest::same_bits(apitest::values(d), apitest::values(expected)));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(d.u()), apitest::entries(expected.u())));
    }
  }
}

// What is decomposed is what was checked. The progress report runs after A's entries were
// checked and loaded; a report that writes a NaN into A (as another thread might) must
// leave either a result computed from the clean copy or the non_finite_input error, for
// every path that loads A again: the retry, values-only to full, and Jacobi.
TEST(NonFiniteInput, AWriteAfterTheCheckIsCaughtWhereverAIsLoadedAgain) {
  svdtest::Rng rng(7);
  const Mat random = svdtest::random_matrix(rng, 9, 14);  // wide: the copy is Aᵀ
  std::vector<double> sv(9, 0.0);
  sv[0] = 2.0;
  sv[1] = 1.0;
  const Mat deficient = svdtest::with_spectrum(rng, 9, 14, sv);
  struct Case {
    const char* path;
    const Mat* a;
    bool values_only;
    int max_passes, retry_passes;
    bool reloads;
  };
  const Case cases[] = {
      {"no reload", &random, false, 30, 300, false},
      {"the retry", &random, false, 1, 300, true},
      {"Jacobi", &random, false, 1, 1, true},
      {"values only, then in full", &deficient, true, 30, 300, true},
  };
  for (const svdkit::backend e : {svdkit::backend::fast, svdkit::backend::reference})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      Mat a = *c.a;
      svdkit::options o = apitest::with_engine(e);
      o.max_passes = c.max_passes;
      o.retry_passes = c.retry_passes;
      bool written = false;
      o.progress = [&](const svdkit::progress_report&) {
        if (!std::exchange(written, true)) a(4, 11) = kNaN;
        return true;
      };
      svdkit::decomposition d;
      const svdkit::status s = c.values_only ? svdkit::svd_values(apitest::view(a), d, o)
                                             : svdkit::svd(apitest::view(a), d, o);
      ASSERT_TRUE(written);
      if (c.reloads) {
        EXPECT_EQ(s.code, svdkit::errc::non_finite_input) << s.message;
        EXPECT_EQ(s.operand, "A");
        EXPECT_EQ(s.row, 4);
        EXPECT_EQ(s.col, 11);
        continue;
      }
      ASSERT_TRUE(s) << s.message;
      svdkit::options clean = o;
      clean.progress = nullptr;
      const svdkit::decomposition expected = svdkit::svd(apitest::view(*c.a), clean);
      EXPECT_TRUE(apitest::same_bits(apitest::values(d), apitest::values(expected)));
      EXPECT_TRUE(apitest::same_bits(apitest::entries(d.u()), apitest::entries(expected.u())));
    }
}

// B's columns are checked as they are loaded for the back-substitution: a NaN written
// into a later column after the check (here by the report of the first column's solve)
// is the non_finite_input error, not a NaN in X.
TEST(NonFiniteInput, AWriteToBAfterTheCheckIsCaughtAsTheColumnIsLoaded) {
  svdtest::Rng rng(11);
  const Mat a = svdtest::random_matrix(rng, 6, 4);
  const Mat b0 = svdtest::random_matrix(rng, 6, 3);
  const svdkit::decomposition d = svdkit::svd(apitest::view(a));
  using solver = svdkit::status (*)(const Mat&, const Mat&, svdkit::matrix&, const svdkit::options&);
  const solver solvers[] = {
      [](const Mat& x, const Mat& y, svdkit::matrix& out, const svdkit::options& o) {
        return svdkit::lstsq(apitest::view(x), apitest::view(y), out, o);
      },
      [](const Mat& x, const Mat& y, svdkit::matrix& out, const svdkit::options& o) {
        return svdkit::svd(apitest::view(x)).solve(apitest::view(y), out, o);
      },
  };
  for (const solver solve : solvers) {
    Mat b = b0;
    svdkit::options o;
    o.progress = [&](const svdkit::progress_report& report) {
      const std::string_view stage = svdkit::to_string(report.stage);
      if (stage == "solve") b(3, 2) = kNaN;
      return true;
    };
    svdkit::matrix x;
    const svdkit::status s = solve(a, b, x, o);
    EXPECT_EQ(s.code, svdkit::errc::non_finite_input) << s.message;
    EXPECT_EQ(s.operand, "B");
    EXPECT_EQ(s.row, 3);
    EXPECT_EQ(s.col, 2);
  }
}

}  // namespace
