#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "vlutil.h"

using namespace svdkit::core;

TEST(Storage, VectorCoversItsRangeContiguously) {
  for (long lo : {1L, -3L, 5L}) {
    const long hi = lo + 6;
    dvector v = vector(lo, hi);
    for (long i = lo; i <= hi; ++i) v[i] = static_cast<double>(i);
    for (long i = lo; i <= hi; ++i) {
      EXPECT_EQ(v[i], static_cast<double>(i));
      EXPECT_EQ(&v[i] - &v[lo], i - lo);
    }
    free_vector(v, lo, hi);
  }
  dvector empty = vector(1, 0);  // spare slot only
  free_vector(empty, 1, 0);
}

TEST(Storage, MatrixElementsAreRowMajorInOneBlock) {
  struct Bounds { long rl, rh, cl, ch; };
  for (const Bounds b : {Bounds{1, 4, 1, 3}, Bounds{2, 3, -1, 2}, Bounds{1, 1, 1, 5}}) {
    dmatrix a = matrix(b.rl, b.rh, b.cl, b.ch);
    const long cols = b.ch - b.cl + 1;
    for (long r = b.rl; r <= b.rh; ++r)
      for (long c = b.cl; c <= b.ch; ++c) a[r][c] = static_cast<double>(100 * r + c);
    for (long r = b.rl; r <= b.rh; ++r)
      for (long c = b.cl; c <= b.ch; ++c) {
        EXPECT_EQ(a[r][c], static_cast<double>(100 * r + c));
        EXPECT_EQ(&a[r][c] - &a[b.rl][b.cl], (r - b.rl) * cols + (c - b.cl));
      }
    free_matrix(a, b.rl, b.rh, b.cl, b.ch);
  }
}

TEST(Storage, ViewReadsAndWritesTheCallersArrayInPlace) {
  std::vector<double> flat(36);
  std::iota(flat.begin(), flat.end(), 0.0);
  dmatrix view = convert_matrix(flat.data(), 1, 6, 1, 6);
  for (long r = 1; r <= 6; ++r)
    for (long c = 1; c <= 6; ++c) EXPECT_EQ(view[r][c], static_cast<double>(6 * (r - 1) + (c - 1)));
  view[2][3] = -1.0;
  EXPECT_EQ(flat[8], -1.0);
  free_convert_matrix(view, 1, 6, 1, 6);
  flat[8] = 8.0;
  for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_EQ(flat[i], static_cast<double>(i));
}

TEST(Storage, ViewRowStrideIsTheColumnRangeWhateverIsTouched) {
  // Rows 7 doubles long; a user that touches only columns 1..2 still steps by 7.
  std::vector<double> flat(3 * 7, 0.0);
  dmatrix view = convert_matrix(flat.data(), 1, 3, 1, 7);
  for (long r = 1; r <= 3; ++r) view[r][2] = static_cast<double>(r);
  EXPECT_EQ(flat[1], 1.0);
  EXPECT_EQ(flat[8], 2.0);
  EXPECT_EQ(flat[15], 3.0);
  free_convert_matrix(view, 1, 3, 1, 7);

  double one_row[4] = {1, 2, 3, 4};
  dmatrix row = convert_matrix(one_row, 1, 1, 1, 4);
  EXPECT_EQ(row[1][4], 4.0);
  free_convert_matrix(row, 1, 1, 1, 4);
}

TEST(Storage, EmptyRowRangeWritesNothingOutsideItsBlocks) {
  // row_hi = row_lo - 1: the pointer block holds the spare slot alone. No row pointer may
  // be written past it (AddressSanitizer reports any such write), and the blocks are
  // released as usual.
  for (long lo : {1L, 5L, -2L}) {
    dmatrix a = matrix(lo, lo - 1, 1, 4);
    free_matrix(a, lo, lo - 1, 1, 4);
    double flat[3] = {1, 2, 3};
    dmatrix view = convert_matrix(flat, lo, lo - 1, 1, 3);
    free_convert_matrix(view, lo, lo - 1, 1, 3);
    EXPECT_EQ(flat[0], 1.0);
    EXPECT_EQ(flat[2], 3.0);
  }
  // A matrix with rows still releases its element block through the spare slot.
  dmatrix b = matrix(3, 4, 1, 2);
  b[4][2] = 1.0;
  free_matrix(b, 3, 4, 1, 2);
}
