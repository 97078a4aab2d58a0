/*
 * Adapts zero-based Mat and std::vector storage to the 1-based handles the core takes.
 * core_decompose loads the input into r.u, which the core then works on in place, and the
 * resulting u, w and v have the shapes core_backsub expects. Both work on copies, so callers'
 * arguments stay unchanged.
 */
#include "core_runner.h"

#include "svbksb.h"
#include "svdcmp_stages.h"
#include "vlutil.h"

namespace svdgallery {

using svdkit::core::dmatrix;
using svdkit::core::dvector;

namespace {
// Row pointers into a row-major Mat, as a 1-based handle (the pointers live in `rows`).
dmatrix rows_of(Mat& a, std::vector<double*>& rows) {
  // The handle points into this vector and into a, so both must outlive the core call and neither
  // may be resized meanwhile.
  rows.resize(static_cast<std::size_t>(a.rows));
  for (int i = 0; i < a.rows; ++i)
    rows[static_cast<std::size_t>(i)] = a.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(a.cols);
  return dmatrix{rows.data(), 1, 1};
}
}  // namespace

CoreRun core_decompose(const Mat& a, bool pad, int max_passes) {
  const int m = a.rows, n = a.cols;
  // With pad, a 3x5 input gets 5 rows, the last two left zero; a 5x3 input keeps its 5.
  const int rows = pad && m < n ? n : m;
  CoreRun r;
  r.u = Mat(rows, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) r.u(i, j) = a(i, j);
  r.v = Mat(n, n);
  r.w.assign(static_cast<std::size_t>(n), 0.0);
  std::vector<double> superdiag(static_cast<std::size_t>(n), 0.0);
  std::vector<double*> ur, vr;
  r.ok = svdkit::core::detail::decompose(rows_of(r.u, ur), rows, n, dvector{r.w.data(), 1},
                                         rows_of(r.v, vr), dvector{superdiag.data(), 1},
                                         max_passes);
  return r;
}

std::vector<double> core_backsub(const Mat& u, const std::vector<double>& w, const Mat& v,
                                 const std::vector<double>& b) {
  Mat uc = u, vc = v;
  std::vector<double> wc = w, bc = b, x(static_cast<std::size_t>(v.rows), 0.0);
  // Matches b to u's row count, since u may carry padding rows.
  bc.resize(static_cast<std::size_t>(u.rows), 0.0);
  std::vector<double*> ur, vr;
  svdkit::core::svbksb(rows_of(uc, ur), dvector{wc.data(), 1}, rows_of(vc, vr), u.rows, v.rows,
                       dvector{bc.data(), 1}, dvector{x.data(), 1});
  return x;
}

Mat top_rows(const Mat& a, int rows) {
  Mat t(rows, a.cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < a.cols; ++j) t(i, j) = a(i, j);
  return t;
}

}  // namespace svdgallery
