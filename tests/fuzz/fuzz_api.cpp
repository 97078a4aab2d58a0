// The library API on arbitrary input: shape 0..16 x 0..16, every entry any bit pattern,
// backend, order and storage layout from the input, and a right-hand side. Properties:
//  - non-finite input: non_finite_input naming the first such entry (row-major) of A, or
//    of B for the solve; nothing else;
//  - finite input: no exception (no_convergence and numerical_failure included: the API
//    retries past the pass limit, scales into the safe range and falls back to Jacobi
//    rotations), k = min(m,n) finite values, non-negative and in the requested order,
//    finite U and V passing the gallery measures (reconstruction and orthogonality below
//    30, on the values in scaled form), the values-only call giving the same values, the
//    same matrix stored column-major giving the same bits, and a solve whose finite
//    solution satisfies the normal equations (below 30 in the gallery's measure);
//  - the caller's input is never changed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "gallery.h"
#include "internal.hpp"
#include "svdkit/svdkit.hpp"

namespace {

bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  return x.size() == y.size() &&
         (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

std::vector<double> entries(svdkit::const_matrix_view x) {
  std::vector<double> out;
  for (std::ptrdiff_t i = 0; i < x.rows(); ++i)
    for (std::ptrdiff_t j = 0; j < x.cols(); ++j) out.push_back(x(i, j));
  return out;
}

bool finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Row-major position of the first non-finite entry, or -1.
long first_nonfinite(const std::vector<double>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return static_cast<long>(i);
  return -1;
}

// |A^T (b - A x)|_1 / (|A| (|A| |x|_1 + |b|_1) max(m,n) eps), |A| the larger of the 1- and
// infinity-norms: the gallery's ls_normal (with an allowance for underflow, below). Evaluated in long double, whose exponent range
// holds every product of doubles, since A, b and x may each lie anywhere in the range.
double normal_equations_ratio(const std::vector<double>& a, int m, int n,
                              const std::vector<double>& b, const std::vector<double>& x) {
  using L = long double;
  const auto at = [&](int i, int j) { return static_cast<L>(a[static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)]); };
  std::vector<L> r(static_cast<std::size_t>(m));
  L bn = 0, xn = 0, col = 0, row = 0;
  for (int i = 0; i < m; ++i) {
    L s = b[static_cast<std::size_t>(i)];
    L rs = 0;
    for (int j = 0; j < n; ++j) {
      s -= at(i, j) * x[static_cast<std::size_t>(j)];
      rs += std::fabs(at(i, j));
    }
    r[static_cast<std::size_t>(i)] = s;
    bn += std::fabs(static_cast<L>(b[static_cast<std::size_t>(i)]));
    row = std::max(row, rs);
  }
  L g = 0;
  for (int j = 0; j < n; ++j) {
    L s = 0, cs = 0;
    for (int i = 0; i < m; ++i) {
      s += at(i, j) * r[static_cast<std::size_t>(i)];
      cs += std::fabs(at(i, j));
    }
    g += std::fabs(s);
    col = std::max(col, cs);
    xn += std::fabs(static_cast<L>(x[static_cast<std::size_t>(j)]));
  }
  const L an = std::max(row, col);
  if (g == 0) return 0.0;
  // The second term admits the absolute error 2^-1074 of solution entries that are
  // subnormal after scaling back (the solution may lie below the range of normal doubles).
  const L denom = an * (an * xn + bn) * std::max(m, n) * static_cast<L>(DBL_EPSILON) +
                  an * an * n * static_cast<L>(DBL_TRUE_MIN) / static_cast<L>(DBL_EPSILON);
  return denom > 0 ? static_cast<double>(g / denom) : INFINITY;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  svdfuzz::Reader in(data, size);
  const int m = in.byte() % 17, n = in.byte() % 17;
  const std::uint8_t flags = in.byte();
  svdkit::options opts;
  opts.engine = (flags & 1) ? svdkit::backend::reference : svdkit::backend::fast;
  opts.sorted = (flags & 2) == 0;
  const auto mn = static_cast<std::size_t>(m) * static_cast<std::size_t>(n);
  std::vector<double> a(mn), b(static_cast<std::size_t>(m));
  for (double& x : a) x = in.raw_double();
  for (double& x : b) x = in.raw_double();
  const std::vector<double> a0 = a, b0 = b;
  const svdkit::const_matrix_view av{a.data(), m, n}, bv{b.data(), m, 1};

  const long bad = first_nonfinite(a);
  svdkit::decomposition r;
  try {
    r = svdkit::svd(av, opts);
    SVDFUZZ_CHECK(bad < 0, "non-finite A accepted");
  } catch (const svdkit::non_finite_input& e) {
    SVDFUZZ_CHECK(bad >= 0, "non_finite_input for finite A");
    SVDFUZZ_CHECK(e.operand() == "A" && e.row() == bad / n && e.col() == bad % n,
                  "non_finite_input names the wrong entry");
    SVDFUZZ_CHECK(same_bits(a, a0), "input changed");
    return 0;
  } catch (const svdkit::no_convergence&) {
    svdfuzz::fail("no_convergence on finite input");
  } catch (const svdkit::numerical_failure&) {
    svdfuzz::fail("numerical_failure on finite input");
  } catch (...) {
    svdfuzz::fail("unexpected exception from svd");
  }
  SVDFUZZ_CHECK(same_bits(a, a0), "input changed");
  const int k = std::min(m, n);
  // The values as the decomposition computed them, before scaling back (never affected
  // by underflow or overflow on the way back).
  const auto sw = svdkit::decomposition_access::scaled_values(r);
  const std::vector<double> scaled_w(sw.begin(), sw.end());
  const std::vector<double> u = entries(r.u()), v = entries(r.v());
  SVDFUZZ_CHECK(r.k() == k && r.u().rows() == m && r.u().cols() == k && r.v().rows() == n &&
                    r.v().cols() == k && static_cast<int>(scaled_w.size()) == k,
                "result shapes");
  SVDFUZZ_CHECK(finite(scaled_w), "non-finite values from finite input");
  for (int i = 0; i < k; ++i) {
    SVDFUZZ_CHECK(scaled_w[static_cast<std::size_t>(i)] >= 0.0, "negative value");
    if (opts.sorted && i > 0)
      SVDFUZZ_CHECK(scaled_w[static_cast<std::size_t>(i)] <= scaled_w[static_cast<std::size_t>(i - 1)],
                    "values not decreasing");
  }
  SVDFUZZ_CHECK(finite(u) && finite(v), "non-finite U or V from finite input");
  // Column-major storage of the same matrix: the same bits.
  if ((flags & 4) != 0) {
    std::vector<double> ac(mn);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) ac[static_cast<std::size_t>(j * m + i)] = a[static_cast<std::size_t>(i * n + j)];
    const svdkit::decomposition c = svdkit::svd(svdkit::column_major(ac.data(), m, n), opts);
    SVDFUZZ_CHECK(same_bits(entries(c.u()), u) && same_bits(entries(c.v()), v) &&
                      same_bits({c.values().begin(), c.values().end()}, {r.values().begin(), r.values().end()}),
                  "column-major storage changes the result");
  }
  // The values-only call gives the same values (on plain double arithmetic).
  if (FLT_EVAL_METHOD == 0) {
    const svdkit::decomposition values = svdkit::svd_values(av, opts);
    SVDFUZZ_CHECK(same_bits({values.values().begin(), values.values().end()}, {r.values().begin(), r.values().end()}),
                  "values-only results differ from the full decomposition's");
  }
  if (k == 0) return 0;

  svdgallery::Case c;
  c.a = svdtest::Mat(m, n);
  c.a.a = a;
  svdgallery::Result res;
  res.u = svdtest::Mat(m, k);
  res.u.a = u;
  res.v = svdtest::Mat(n, k);
  res.v.a = v;
  res.w = scaled_w;
  res.w_exponent = r.info().scale_exponent;
  svdgallery::Measures ms = svdgallery::measure(c, res);
  SVDFUZZ_CHECK(ms.recon < svdtest::kPropertyLimit, "reconstruction measure above 30");
  SVDFUZZ_CHECK(ms.orth_u < svdtest::kPropertyLimit, "orthogonality of U above 30");
  SVDFUZZ_CHECK(ms.orth_v < svdtest::kPropertyLimit, "orthogonality of V above 30");

  // Solve with the right-hand side from the input.
  const long bad_b = first_nonfinite(b);
  try {
    const svdkit::matrix x = svdkit::lstsq(av, bv, opts);
    SVDFUZZ_CHECK(bad_b < 0, "non-finite B accepted");
    SVDFUZZ_CHECK(x.rows() == n && x.cols() == 1, "solution shape");
    // A solution entry beyond DBL_MAX is documented to become inf; a finite one must
    // satisfy the normal equations.
    if (finite(x.values()))
      SVDFUZZ_CHECK(normal_equations_ratio(a, m, n, b, x.values()) < svdtest::kPropertyLimit,
                    "normal equations measure above 30");
  } catch (const svdkit::non_finite_input& e) {
    SVDFUZZ_CHECK(bad_b >= 0 && e.operand() == "B" && e.row() == bad_b && e.col() == 0,
                  "non_finite_input for B wrong");
  } catch (...) {
    svdfuzz::fail("unexpected exception from lstsq");
  }
  SVDFUZZ_CHECK(same_bits(b, b0), "B changed");
  return 0;
}
