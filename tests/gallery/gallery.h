// The hard-matrix gallery: named families of matrices, each case with its known singular
// values where they are known, and the measures every implementation is held to.
//
// Measures (LAPACK's test-suite forms, all scaled so that a correct result gives O(1)):
//   recon     |A - U diag(w) V^T|_1 / (|A|_1 max(m,n) eps)
//   orth_u    |I - U_S^T U_S|_1 / (|S| eps) over the columns S that carry the min(m,n)
//             largest values (all k columns for a thin result; all of U for the padded
//             square layout of the flat front end)
//   orth_v    |I - V^T V|_1 / (k eps)
//   values    max_i |w_(i) - s_i| / (max(m,n) eps max_i s_i), w sorted decreasing against
//             the known values s: an absolute bound, independent of the condition number
//   ls_normal |A^T (b - A x)|_1 / (|A|_1 (|A|_1 |x|_1 + |b|_1) max(m,n) eps) for the
//             solve with values below max(m,n) eps max(w) treated as zero
//   ls_minnorm |x - x0|_2 / (|x0|_2 kappa max(m,n) eps), x0 = A^T y lies in the row space,
//             b = A x0, so x0 is the minimum-norm solution; kappa = s_1 / s_r over the
//             nonzero known values (only where those are separated from zero by 1e-8 s_1)
// Each must stay below kPropertyLimit (30). The norms are taken after scaling A and w by
// one power of two (exact) that brings max|a_ij| near 1, so that they do not overflow or
// underflow at the ends of the range.
#pragma once

#include <string>
#include <vector>

#include "checks.h"

namespace svdgallery {

using svdtest::Mat;

// Where the entries lie. Cases at the ends of the double range are for the library API
// only: the reference core works unscaled and overflows or underflows there by design.
enum class Range { normal, sqrt_overflow, sqrt_underflow, extreme };

struct Case {
  std::string family;
  std::string name;           // unique across the gallery; includes the shape
  Mat a;
  std::vector<double> exact;  // known singular values, decreasing, min(m,n) of them; or empty
  Range range = Range::normal;
  // Integer-valued small matrix: sum w^2 = |A|_F^2 and prod w = |det A| (square) are
  // checked too.
  bool exact_invariants = false;
};

// Family names in a fixed order, and the cases of one family. max_size caps m and n (the
// builds under sanitizers and emulation use a smaller cap).
const std::vector<std::string>& family_names();
std::vector<Case> family(const std::string& name, int max_size);

// Largest m, n this build runs (100 normally; smaller under sanitizers or emulation).
int default_max_size();

// A decomposition to be measured. u is m x c, v is n x c, w has c entries (c = n for the
// core's layout, c = min(m,n) for a thin result). Values need not be sorted.
// u_full, when not empty, is a square orthogonal left factor of A padded with zero rows
// (the flat front end's layout for m < n); orth_u is then measured over all of it.
// w_exponent: w holds the values of 2^-w_exponent A (a result kept in scaled form, so
// that values which would underflow on the way back are measured exactly).
struct Result {
  Mat u, v;
  std::vector<double> w;
  Mat u_full;
  int w_exponent = 0;
};

struct Measures {
  double recon = 0, orth_u = 0, orth_v = 0, values = 0, invariants = 0;
  double ls_normal = 0, ls_minnorm = 0;
  bool finite = true;        // no NaN or Inf anywhere in u, w, v
  bool nonnegative = true;   // every w >= 0
  bool decreasing = true;    // w sorted decreasing
  bool has_values = false, has_minnorm = false;
  double worst() const;      // largest of the ratios that apply
};

// Measures of a decomposition of c.a (without the least-squares pair).
Measures measure(const Case& c, const Result& r);

// Least-squares measures for a solver x = solve(b) built on a decomposition: `solve`
// receives b (m entries) and returns x (n entries). Fills ls_normal and, where it
// applies, ls_minnorm.
template <class Solve>
void measure_solve(const Case& c, Measures& out, Solve&& solve);

// Right-hand sides used by measure_solve: b random, and b = A x0 with x0 = A^T y.
struct SolveProbe {
  std::vector<double> b_random, b_rowspace, x0;
  bool minnorm_applies = false;
  double kappa = 1;
};
SolveProbe solve_probe(const Case& c);
void score_solve(const Case& c, const SolveProbe& p, const std::vector<double>& x_random,
                 const std::vector<double>& x_rowspace, Measures& out);

template <class Solve>
void measure_solve(const Case& c, Measures& out, Solve&& solve) {
  const SolveProbe p = solve_probe(c);
  const std::vector<double> xr = solve(p.b_random);
  const std::vector<double> x0 = p.minnorm_applies ? solve(p.b_rowspace) : std::vector<double>{};
  score_solve(c, p, xr, x0, out);
}

// Per-family summary: cases, worst ratio of each measure, pass-limit hits. print() writes
// one line "gallery[<impl>] <family>: ..." to standard output so the figures can be quoted.
struct Summary {
  std::string impl, fam;
  int cases = 0, pass_limit = 0, expected_failures = 0;
  Measures worst;
  void add(const Measures& m);
  void print() const;
};

bool all_finite(const Mat& a);

}  // namespace svdgallery
