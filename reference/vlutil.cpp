#include "vlutil.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace svdkit::core {
namespace {

// count elements of `size` bytes each, or 0 when the request is not representable
// (negative count, or a byte count that overflows size_t).
std::size_t byte_count(long count, std::size_t size) {
  if (count <= 0) return 0;
  const auto n = static_cast<unsigned long>(count);
  if (n > SIZE_MAX / size) return 0;
  return static_cast<std::size_t>(n) * size;
}

// extent hi - lo + extra, or -1 when it overflows a long.
long extent(long lo, long hi, long extra) {
  long d = 0;
  long r = 0;
  if (__builtin_sub_overflow(hi, lo, &d) || __builtin_add_overflow(d, extra, &r)) return -1;
  return r;
}

// Pointer block of R + 1 row pointers; slot 0 is the spare. Null on failure.
double** pointer_block(long rows) {
  const std::size_t bytes = byte_count(rows < 0 || rows == LONG_MAX ? -1 : rows + 1,
                                       sizeof(double*));
  return bytes == 0 ? nullptr : static_cast<double**>(std::malloc(bytes));
}

// first[0..rows-1] = row_start, row_start + cols, ...; nothing at all when rows is 0, so
// a one-slot block (the spare alone) is never written past.
void set_row_pointers(double** first, long rows, double* row_start, long cols) {
  if (rows <= 0) return;
  first[0] = row_start;
  for (long r = 1; r < rows; ++r) first[r] = first[r - 1] + cols;
}

}  // namespace

void vlerror(const char* message) {
  std::fwrite("Tarkelon run-time error...\n", 1, 27, stderr);
  std::fprintf(stderr, "%s\n", message);
  std::fprintf(stderr, "...now exiting to system...\n");
  std::exit(1);
}

dvector vector(long lo, long hi) {
  const std::size_t bytes = byte_count(extent(lo, hi, 2), sizeof(double));
  auto* block = bytes == 0 ? nullptr : static_cast<double*>(std::malloc(bytes));
  if (block == nullptr) vlerror("allocation failure in vector()");
  return dvector{block + 1, lo};
}

dmatrix matrix(long row_lo, long row_hi, long col_lo, long col_hi) {
  const long rows = extent(row_lo, row_hi, 1);
  const long cols = extent(col_lo, col_hi, 1);
  double** ptrs = pointer_block(rows);
  if (ptrs == nullptr) vlerror("allocation failure 1 in matrix()");
  long elems = -1;
  if (rows >= 0 && cols >= 0 && !__builtin_mul_overflow(rows, cols, &elems) &&
      elems < LONG_MAX)
    ++elems;
  else
    elems = -1;
  const std::size_t bytes = byte_count(elems, sizeof(double));
  auto* block = bytes == 0 ? nullptr : static_cast<double*>(std::malloc(bytes));
  if (block == nullptr) vlerror("allocation failure 2 in matrix()");
  // The spare slot keeps the element block for free_matrix: with an empty row range
  // (row_hi = row_lo - 1) there is no row pointer to find it from.
  ptrs[0] = block;
  double** first = ptrs + 1;
  set_row_pointers(first, rows, block + 1, cols);
  return dmatrix{first, row_lo, col_lo};
}

dmatrix convert_matrix(double* flat, long row_lo, long row_hi, long col_lo, long col_hi) {
  const long rows = extent(row_lo, row_hi, 1);
  const long cols = extent(col_lo, col_hi, 1);
  double** ptrs = pointer_block(rows);
  if (ptrs == nullptr || cols < 0) vlerror("allocation failure in convert_matrix()");
  double** first = ptrs + 1;
  set_row_pointers(first, rows, flat, cols);
  return dmatrix{first, row_lo, col_lo};
}

void free_vector(dvector v, long /*lo*/, long /*hi*/) { std::free(v.first - 1); }

void free_matrix(dmatrix m, long /*row_lo*/, long /*row_hi*/, long /*col_lo*/, long /*col_hi*/) {
  std::free(m.rows[-1]);  // the element block, kept in the spare slot
  std::free(m.rows - 1);
}

void free_convert_matrix(dmatrix m, long /*row_lo*/, long /*row_hi*/, long /*col_lo*/,
                         long /*col_hi*/) {
  std::free(m.rows - 1);
}

}  // namespace svdkit::core
