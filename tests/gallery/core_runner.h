// The reference core driven over caller storage, for the gallery and the fuzz targets.
#pragma once

#include <vector>

#include "gallery.h"

namespace svdgallery {

// core::detail::decompose on a copy of a with the given pass limit. With pad, rows of
// zeros are appended up to n rows, as the flat front end does for m < n (the result's u
// then has max(m,n) rows). ok is false when the pass limit was reached.
struct CoreRun {
  bool ok = false;
  Mat u, v;
  std::vector<double> w;
};
CoreRun core_decompose(const Mat& a, bool pad, int max_passes);

// x = the core's back-substitution on (u, w, v) of an m x n problem, u with u.rows >= m
// rows; b has m entries (padded with zeros to u.rows).
std::vector<double> core_backsub(const Mat& u, const std::vector<double>& w, const Mat& v,
                                 const std::vector<double>& b);

// The first `rows` rows of a.
Mat top_rows(const Mat& a, int rows);

}  // namespace svdgallery
