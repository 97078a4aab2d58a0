#include "gallery.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <utility>

namespace svdgallery {
namespace {

constexpr double kEps = DBL_EPSILON;
constexpr double kInf = INFINITY;
const double kPi = std::acos(-1.0);

struct Shape {
  int m, n;
};

// Square, tall, wide and vector shapes from 1 to 100.
std::vector<Shape> shapes(int max_size) {
  const Shape all[] = {{1, 1},   {1, 6},   {6, 1},   {2, 2},   {3, 3},   {5, 3},
                       {3, 5},   {8, 8},   {20, 12}, {12, 20}, {30, 30}, {60, 45},
                       {45, 60}, {100, 100}};
  std::vector<Shape> out;
  for (const Shape s : all)
    if (s.m <= max_size && s.n <= max_size) out.push_back(s);
  return out;
}

std::string shape_name(int m, int n) { return std::to_string(m) + "x" + std::to_string(n); }

std::uint64_t seed_of(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const char ch : s) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  return h;
}

std::vector<double> sorted_desc(std::vector<double> v) {
  std::sort(v.begin(), v.end(), [](double a, double b) { return a > b; });
  return v;
}

// m x n with d on the main diagonal, each entry's sign chosen at random, positions of the
// values shuffled so that nothing arrives sorted.
Mat signed_diagonal(svdtest::Rng& rng, int m, int n, std::vector<double> d) {
  for (std::size_t i = d.size(); i > 1; --i)
    std::swap(d[i - 1], d[static_cast<std::size_t>(rng.below(static_cast<int>(i)))]);
  Mat a(m, n);
  for (int i = 0; i < std::min(m, n); ++i)
    a(i, i) = (rng.below(2) != 0 ? -1.0 : 1.0) * d[static_cast<std::size_t>(i)];
  return a;
}

// Spectra of k values, named, with 1 the largest.
struct Spectrum {
  std::string name;
  std::function<double(int i, int k)> value;
};
const std::vector<Spectrum>& spectra() {
  static const std::vector<Spectrum> s = {
      {"cond1", [](int, int) { return 1.0; }},
      {"even", [](int i, int k) { return static_cast<double>(k - i) / k; }},
      {"geom1e8", [](int i, int k) { return k == 1 ? 1.0 : std::pow(1e-8, static_cast<double>(i) / (k - 1)); }},
      {"geom1/eps", [](int i, int k) { return k == 1 ? 1.0 : std::pow(kEps, static_cast<double>(i) / (k - 1)); }},
      {"clustered", [](int i, int) { return i == 0 ? 1.0 : kEps; }},
      {"two-values", [](int i, int k) { return i < (k + 1) / 2 ? 1.0 : 0.5; }},
      {"rank-half", [](int i, int k) { return i < (k + 1) / 2 ? 1.0 - 0.5 * i / k : 0.0; }},
      {"rank1", [](int i, int) { return i == 0 ? 1.0 : 0.0; }},
  };
  return s;
}

std::vector<double> spectrum_values(const Spectrum& s, int k) {
  std::vector<double> v(static_cast<std::size_t>(k));
  for (int i = 0; i < k; ++i) v[static_cast<std::size_t>(i)] = s.value(i, k);
  return v;
}

Mat scaled(const Mat& a, int e) {
  Mat s = a;
  for (double& x : s.a) x = std::ldexp(x, e);
  return s;
}
std::vector<double> scaled(std::vector<double> v, int e) {
  for (double& x : v) x = std::ldexp(x, e);
  return v;
}

// A square matrix B and its known values, placed as B, [B; 0] and [B 0].
void add_padded(std::vector<Case>& out, const std::string& fam, const std::string& name,
                const Mat& b, const std::vector<double>& exact) {
  const int n = b.rows;
  out.push_back({fam, fam + "/" + name + "/" + shape_name(n, n), b, exact});
  Mat tall(n + n / 2 + 1, n), wide(n, n + n / 2 + 1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) tall(i, j) = wide(i, j) = b(i, j);
  out.push_back({fam, fam + "/" + name + "/" + shape_name(tall.rows, n), tall, exact});
  out.push_back({fam, fam + "/" + name + "/" + shape_name(n, wide.cols), wide, exact});
}

// An m x n matrix from row-major runs of equal entries (value, count).
template <std::size_t N>
Mat from_runs(int m, int n, const std::pair<double, int> (&runs)[N]) {
  Mat a(m, n);
  std::size_t at = 0;
  for (const auto& [x, count] : runs)
    for (int i = 0; i < count; ++i) a.a.at(at++) = x;
  return a;
}

std::vector<int> square_sizes(int max_size) {
  std::vector<int> out;
  for (const int n : {1, 2, 3, 7, 16, 40, 64})
    if (n + n / 2 + 1 <= max_size) out.push_back(n);
  return out;
}

using Builder = std::function<void(std::vector<Case>&, int max_size)>;

void diag_family(std::vector<Case>& out, const std::string& fam, int max_size,
                 const std::function<std::vector<double>(int k)>& values) {
  for (const Shape s : shapes(max_size)) {
    svdtest::Rng rng(seed_of(fam + shape_name(s.m, s.n)));  // per case: independent of max_size
    const int k = std::min(s.m, s.n);
    const std::vector<double> d = values(k);
    out.push_back({fam, fam + "/" + shape_name(s.m, s.n), signed_diagonal(rng, s.m, s.n, d),
                   sorted_desc(d)});
  }
}

// U diag(s) V^T with random orthogonal factors for the spectra above, optionally scaled by
// 2^e (exact) into a range.
void spectrum_family(std::vector<Case>& out, const std::string& fam, int max_size, int e,
                     Range range, const std::vector<std::string>& only = {}) {
  for (const Spectrum& sp : spectra()) {
    if (!only.empty() && std::find(only.begin(), only.end(), sp.name) == only.end()) continue;
    for (const Shape s : shapes(max_size)) {
      svdtest::Rng rng(seed_of(fam + sp.name + shape_name(s.m, s.n)));
      const std::vector<double> sv = spectrum_values(sp, std::min(s.m, s.n));
      Case c{fam, fam + "/" + sp.name + "/" + shape_name(s.m, s.n),
             scaled(svdtest::with_spectrum(rng, s.m, s.n, sv), e), scaled(sorted_desc(sv), e)};
      c.range = range;
      out.push_back(std::move(c));
    }
  }
}

const std::vector<std::pair<std::string, Builder>>& builders() {
  static const std::vector<std::pair<std::string, Builder>> table = {
      {"zero",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size))
           out.push_back({"zero", "zero/" + shape_name(s.m, s.n), Mat(s.m, s.n),
                          std::vector<double>(static_cast<std::size_t>(std::min(s.m, s.n)), 0.0)});
       }},
      {"identity",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size)) {
           Mat a(s.m, s.n);
           for (int i = 0; i < std::min(s.m, s.n); ++i) a(i, i) = 1.0;
           out.push_back({"identity", "identity/" + shape_name(s.m, s.n), a,
                          std::vector<double>(static_cast<std::size_t>(std::min(s.m, s.n)), 1.0)});
         }
       }},
      {"diag-even",
       [](std::vector<Case>& out, int max_size) {
         diag_family(out, "diag-even", max_size, [](int k) {
           std::vector<double> d;
           for (int i = 0; i < k; ++i) d.push_back(static_cast<double>(k - i) / k);
           return d;
         });
       }},
      {"diag-geometric",
       [](std::vector<Case>& out, int max_size) {
         diag_family(out, "diag-geometric", max_size, [](int k) {
           std::vector<double> d;
           for (int i = 0; i < k; ++i) d.push_back(std::ldexp(1.0, -10 * i));  // down to 2^-990
           return d;
         });
       }},
      {"diag-clustered",
       [](std::vector<Case>& out, int max_size) {
         diag_family(out, "diag-clustered", max_size, [](int k) {
           std::vector<double> d(static_cast<std::size_t>(k), kEps);
           d[0] = 1.0;
           return d;
         });
       }},
      {"spectrum",
       [](std::vector<Case>& out, int max_size) {
         spectrum_family(out, "spectrum", max_size, 0, Range::normal);
       }},
      {"sqrt-overflow",
       [](std::vector<Case>& out, int max_size) {
         spectrum_family(out, "sqrt-overflow", max_size, 511, Range::sqrt_overflow,
                         {"even", "geom1e8", "rank-half"});
       }},
      {"sqrt-underflow",
       [](std::vector<Case>& out, int max_size) {
         spectrum_family(out, "sqrt-underflow", max_size, -511, Range::sqrt_underflow,
                         {"even", "geom1e8", "rank-half"});
       }},
      {"extreme",
       [](std::vector<Case>& out, int max_size) {
         // 2^1000 ~ 1e301, 2^-1000 ~ 1e-301, largest entry 2^1023 (next to DBL_MAX), and
         // every entry subnormal (largest about 2^-1040, some 10 significant bits).
         spectrum_family(out, "extreme", max_size, 1000, Range::extreme, {"even", "rank-half"});
         spectrum_family(out, "extreme", max_size, -1000, Range::extreme, {"geom1e8"});
         spectrum_family(out, "extreme", max_size, 1023, Range::extreme, {"cond1"});
         std::vector<Case> sub;
         spectrum_family(sub, "extreme", max_size, -1040, Range::extreme, {"even"});
         for (Case& c : sub) {
           c.name += "/subnormal";
           c.exact.clear();  // the entries are rounded to few bits: values no longer known
           out.push_back(std::move(c));
         }
         // Names must be unique: the four scalings share spectrum names.
         for (std::size_t i = 0; i < out.size(); ++i) out[i].name += "/" + std::to_string(i);
       }},
      {"hilbert",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size)) {
           Mat a(s.m, s.n);
           for (int i = 0; i < s.m; ++i)
             for (int j = 0; j < s.n; ++j) a(i, j) = 1.0 / (i + j + 1);
           out.push_back({"hilbert", "hilbert/" + shape_name(s.m, s.n), a, {}});
         }
       }},
      {"vandermonde",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size)) {
           Mat a(s.m, s.n);
           for (int i = 0; i < s.m; ++i) {
             const double x = s.m == 1 ? 0.5 : -1.0 + 2.0 * i / (s.m - 1);
             double p = 1.0;
             for (int j = 0; j < s.n; ++j, p *= x) a(i, j) = p;
           }
           out.push_back({"vandermonde", "vandermonde/" + shape_name(s.m, s.n), a, {}});
         }
       }},
      {"kahan",
       [](std::vector<Case>& out, int max_size) {
         // K = diag(1, s, s^2, ...) (I - c N), N strictly upper triangular ones, c = cos 1.2.
         const double c = std::cos(1.2), sn = std::sin(1.2);
         for (const Shape s : shapes(max_size)) {
           Mat a(s.m, s.n);
           double row = 1.0;
           for (int i = 0; i < s.m; ++i, row *= sn)
             for (int j = i; j < s.n; ++j) a(i, j) = j == i ? row : -c * row;
           out.push_back({"kahan", "kahan/" + shape_name(s.m, s.n), a, {}});
         }
       }},
      {"graded",
       [](std::vector<Case>& out, int max_size) {
         const char* kinds[] = {"rows", "cols", "both"};
         for (int kind = 0; kind < 3; ++kind)
           for (const Shape s : shapes(max_size)) {
             svdtest::Rng rng(seed_of(std::string("graded") + kinds[kind] + shape_name(s.m, s.n)));
             Mat a = svdtest::random_matrix(rng, s.m, s.n);
             for (int i = 0; i < s.m; ++i)
               for (int j = 0; j < s.n; ++j) {
                 const int e = kind == 0 ? i : kind == 1 ? j : (i + j) / 2;
                 a(i, j) *= std::pow(10.0, -e);
               }
             out.push_back({"graded", std::string("graded/") + kinds[kind] + "/" +
                                          shape_name(s.m, s.n), a, {}});
           }
       }},
      {"bidiagonal",
       [](std::vector<Case>& out, int max_size) {
         for (const int n : square_sizes(max_size)) {
           // All ones on the diagonal and superdiagonal: B B^T is tridiag(1, 2, 1) with
           // last diagonal entry 1, so the values are 2 cos(j pi / (2n + 1)), j = 1..n.
           Mat ones(n, n);
           std::vector<double> exact;
           for (int i = 0; i < n; ++i) {
             ones(i, i) = 1.0;
             if (i + 1 < n) ones(i, i + 1) = 1.0;
             exact.push_back(2.0 * std::cos((i + 1) * kPi / (2 * n + 1)));
           }
           add_padded(out, "bidiagonal", "ones", ones, exact);
           // Wilkinson type: diagonal |i - (n-1)/2| (pairs of nearly equal values, a zero
           // in the middle for odd n), superdiagonal ones.
           Mat wil(n, n);
           for (int i = 0; i < n; ++i) {
             wil(i, i) = std::fabs(i - (n - 1) / 2.0);
             if (i + 1 < n) wil(i, i + 1) = 1.0;
           }
           add_padded(out, "bidiagonal", "wilkinson", wil, {});
           // Zero diagonal: every step of the diagonalisation starts from a negligible
           // diagonal entry; the values are the superdiagonal's magnitudes and one zero.
           Mat zd(n, n);
           std::vector<double> zexact{0.0};
           for (int i = 0; i + 1 < n; ++i) {
             zd(i, i + 1) = (i % 2 ? -1.0 : 1.0) * std::sqrt(static_cast<double>((i + 1) * (n - i - 1)));
             zexact.push_back(std::fabs(zd(i, i + 1)));
           }
           add_padded(out, "bidiagonal", "zero-diagonal", zd, sorted_desc(zexact));
         }
       }},
      {"clement",
       [](std::vector<Case>& out, int max_size) {
         // Tridiagonal, zero diagonal, off-diagonal sqrt(i (n - i)): eigenvalues
         // n-1, n-3, ..., -(n-1), so the values are |n - 1 - 2j|.
         for (const int n : square_sizes(max_size)) {
           Mat a(n, n);
           std::vector<double> exact;
           for (int i = 0; i + 1 < n; ++i)
             a(i, i + 1) = a(i + 1, i) = std::sqrt(static_cast<double>((i + 1) * (n - i - 1)));
           for (int j = 0; j < n; ++j) exact.push_back(std::fabs(static_cast<double>(n - 1 - 2 * j)));
           add_padded(out, "clement", "sym", a, sorted_desc(exact));
         }
       }},
      {"ones",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size)) {
           std::vector<double> exact(static_cast<std::size_t>(std::min(s.m, s.n)), 0.0);
           exact[0] = std::sqrt(static_cast<double>(s.m) * s.n);
           out.push_back({"ones", "ones/" + shape_name(s.m, s.n), Mat(s.m, s.n, 1.0), exact});
         }
       }},
      {"one-column",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size)) {
           svdtest::Rng rng(seed_of("one-column" + shape_name(s.m, s.n)));
           Mat a(s.m, s.n);
           double ss = 0.0;
           for (int i = 0; i < s.m; ++i) {
             a(i, s.n / 2) = rng.uniform(-1.0, 1.0);
             ss += a(i, s.n / 2) * a(i, s.n / 2);
           }
           std::vector<double> exact(static_cast<std::size_t>(std::min(s.m, s.n)), 0.0);
           exact[0] = std::sqrt(ss);
           out.push_back({"one-column", "one-column/" + shape_name(s.m, s.n), a, exact});
         }
       }},
      {"subnormal",
       [](std::vector<Case>& out, int max_size) {
         for (const Shape s : shapes(max_size)) {
           svdtest::Rng rng(seed_of("subnormal" + shape_name(s.m, s.n)));
           // A random matrix with about a quarter of its entries replaced by subnormals.
           Mat a = svdtest::random_matrix(rng, s.m, s.n);
           for (double& x : a.a)
             if (rng.below(4) == 0) x = std::ldexp(rng.uniform(-1.0, 1.0), -1060);
           out.push_back({"subnormal", "subnormal/mixed/" + shape_name(s.m, s.n), a, {}});
           // A diagonal whose values run from 1 down into the subnormal range.
           const int k = std::min(s.m, s.n);
           std::vector<double> d;
           for (int i = 0; i < k; ++i) d.push_back(i == 0 ? 1.0 : std::ldexp(1.0, -1030 - i % 40));
           out.push_back({"subnormal", "subnormal/diagonal/" + shape_name(s.m, s.n),
                          signed_diagonal(rng, s.m, s.n, d), sorted_desc(d)});
         }
       }},
      {"subnormal-column",
       [](std::vector<Case>& out, int) {
         // A column of subnormal entries beside a moderate one: its reflector is built of
         // subnormal data (found by the subnormal family in an earlier draw).
         Mat a(2, 2);
         a.a = {-6.5735434179177853e-320, -1.4505767361898999e-320, 5.2474712244798795e-320,
                -0.81122836648005681};
         out.push_back({"subnormal-column", "subnormal/column/2x2", a, {}});
       }},
      {"fuzz-found",
       [](std::vector<Case>& out, int) {
         // Inputs found by the fuzz targets, kept as regression cases, with their
         // transposes. Rows of subnormal entries under rows of moderate ones: reflectors
         // built of subnormal data (V not orthogonal, 1.4e6, in the API before it was
         // mended).
         Mat a(4, 6);
         a.a = {1.0, 2.0, 3.0, 4.0, 5.0, 2.075297e-317,
                2.076309e-317, 2.076815e-317, 2.0773207e-317, 5.30519680475e-313, 2.075297e-317, 2.076562e-317,
                2.0000000018671926, 6.000000000005684, 9.0, 12.0, 0.0, 5.31276046e-315,
                5.315350785e-315, 5.31664595e-315, 5.31794111e-315, 1.3581303820158e-310, 5.31276046e-315, 5.315998367e-315};
         out.push_back({"fuzz-found", "fuzz-found/subnormal-rows/4x6", a, {}});
         out.push_back({"fuzz-found", "fuzz-found/subnormal-rows/6x4", svdtest::transpose(a), {}});
         // A block of ones (nearly rank one) over rows of subnormal entries: at the top of
         // the safe range U and V still lose their orthogonality (4.2e14); the API takes
         // the entries far below the largest as zero.
         out.push_back({"fuzz-found", "fuzz-found/ones-over-subnormal/16x16",
                        svdtest::ones_over_subnormal(), {}});
         // Entries from 2e140 down to 8e-320 (row-major runs of equal values): the
         // subnormal steps damage the vectors of a value at noise level, 2^404 against a
         // largest of 2^458 at the top of the range (U not orthogonal: 8.5e5).
         const std::pair<double, int> runs[] = {
             {1.0, 8}, {0.0, 1}, {8.087e-320, 4}, {-0.12400817871116465, 1},
             {-0.12401960784313724, 14}, {1.9418451098432524e-295, 1}, {6.55352714e-316, 1},
             {0.0, 2}, {6.953355807835e-310, 1}, {8.087e-320, 1}, {2.0052744479387893e+140, 1},
             {7.924424325905073e-123, 1}, {-5.735876101506071e+90, 1}, {-0.5665403981672171, 1},
             {-4.7698034573703536e-05, 1}, {2.057892e-317, 1}, {2.070238e-317, 1},
             {8.087e-320, 51}, {3.47328271065196e-310, 75}, {1.35675105885e-312, 18},
             {2.070238e-317, 2}, {7.66716523e-316, 1}, {2.070238e-317, 30}, {0.0, 38}};
         const Mat c = from_runs(16, 16, runs);
         out.push_back({"fuzz-found", "fuzz-found/noise-value-vectors/16x16", c, {}});
         out.push_back({"fuzz-found", "fuzz-found/noise-value-vectors/16x16-transposed",
                        svdtest::transpose(c), {}});
         // Entries from 8.5e218 down to 2.5e-323: scaled to the top of the range, rows of
         // entries near 5.6e-241 become subnormal, and the right reflector built from them
         // cost V its orthogonality in the columns of the two largest values (7e12).
         const std::pair<double, int> wide[] = {
             {2.5e-323, 1}, {2.3934345283195666e-259, 1}, {2.3934345283290238e-259, 4},
             {2.4264e-319, 1}, {-4310085580896.0, 1}, {6.393567602515739e+218, 1},
             {6.393567602541404e+218, 3}, {2.4263e-319, 1}, {0.0, 1},
             {-1.1514769632347964e-90, 1}, {-8.503218990309286e+218, 1},
             {-8.503218990360617e+218, 2}, {2.4262e-319, 1}, {0.0, 2},
             {5.6341574421135286e-241, 1}, {5.634155089066723e-241, 7},
             {1.954574683551424e-308, 1}, {0.0, 6}};
         // Near the top of the range: for the API only, like the extreme family.
         const Mat e = from_runs(6, 6, wide);
         out.push_back({"fuzz-found", "fuzz-found/subnormal-after-scaling/6x6", e, {}, Range::extreme});
         out.push_back({"fuzz-found", "fuzz-found/subnormal-after-scaling/6x6-transposed",
                        svdtest::transpose(e), {}, Range::extreme});
       }},
      {"exhaustive-2x2",
       [](std::vector<Case>& out, int) {
         for (int code = 0; code < 625; ++code) {
           Mat a(2, 2);
           int c = code;
           for (double& x : a.a) {
             x = c % 5 - 2;
             c /= 5;
           }
           Case cs{"exhaustive-2x2", "exhaustive-2x2/" + std::to_string(code), a, {}};
           cs.exact_invariants = true;
           out.push_back(std::move(cs));
         }
       }},
      {"exhaustive-3x3",
       [](std::vector<Case>& out, int) {
         for (int code = 0; code < 512; ++code) {
           Mat a(3, 3);
           for (int b = 0; b < 9; ++b) a.a[static_cast<std::size_t>(b)] = (code >> b) & 1;
           Case cs{"exhaustive-3x3", "exhaustive-3x3/" + std::to_string(code), a, {}};
           cs.exact_invariants = true;
           out.push_back(std::move(cs));
         }
       }},
  };
  return table;
}

double vnorm1(const std::vector<double>& x) {
  double s = 0.0;
  for (const double v : x) s += std::fabs(v);
  return s;
}
double vnorm2(const std::vector<double>& x) {
  double s = 0.0;
  for (const double v : x) s += v * v;
  return std::sqrt(s);
}

// y = A x and y = A^T x.
std::vector<double> mul(const Mat& a, const std::vector<double>& x) {
  std::vector<double> y(static_cast<std::size_t>(a.rows), 0.0);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) y[static_cast<std::size_t>(i)] += a(i, j) * x[static_cast<std::size_t>(j)];
  return y;
}
std::vector<double> mul_t(const Mat& a, const std::vector<double>& x) {
  std::vector<double> y(static_cast<std::size_t>(a.cols), 0.0);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) y[static_cast<std::size_t>(j)] += a(i, j) * x[static_cast<std::size_t>(i)];
  return y;
}

// The exponent e with max|a_ij| * 2^-e in [0.5, 1); 0 for a zero matrix.
int scale_exponent(const Mat& a) {
  double big = 0.0;
  for (const double x : a.a) big = std::max(big, std::fabs(x));
  if (big == 0.0 || !std::isfinite(big)) return 0;
  int e = 0;
  std::frexp(big, &e);
  return e;
}

double det_small(const Mat& a) {
  if (a.rows == 1) return a(0, 0);
  if (a.rows == 2) return a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
  return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
         a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
         a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
}

}  // namespace

int default_max_size() {
#ifdef SVDGALLERY_MAX_SIZE
  return SVDGALLERY_MAX_SIZE;
#else
  return 100;
#endif
}

const std::vector<std::string>& family_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& b : builders()) n.push_back(b.first);
    return n;
  }();
  return names;
}

std::vector<Case> family(const std::string& name, int max_size) {
  std::vector<Case> out;
  for (const auto& b : builders())
    if (b.first == name) b.second(out, max_size);
  return out;
}

bool all_finite(const Mat& a) {
  return std::all_of(a.a.begin(), a.a.end(), [](double x) { return std::isfinite(x); });
}

double Measures::worst() const {
  if (!finite || !nonnegative) return kInf;
  return std::max({recon, orth_u, orth_v, values, invariants, ls_normal, ls_minnorm});
}

Measures measure(const Case& c, const Result& r) {
  Measures out;
  const int m = c.a.rows, n = c.a.cols, k = std::min(m, n);
  const auto cols = static_cast<int>(r.w.size());
  out.finite = all_finite(r.u) && all_finite(r.v) &&
               std::all_of(r.w.begin(), r.w.end(), [](double x) { return std::isfinite(x); });
  if (!out.finite) {
    out.recon = out.orth_u = out.orth_v = kInf;
    return out;
  }
  for (int i = 0; i < cols; ++i) {
    if (r.w[static_cast<std::size_t>(i)] < 0.0) out.nonnegative = false;
    if (i > 0 && r.w[static_cast<std::size_t>(i)] > r.w[static_cast<std::size_t>(i - 1)]) out.decreasing = false;
  }
  const int e = scale_exponent(c.a);
  const Mat as = scaled(c.a, -e);
  const std::vector<double> ws = scaled(r.w, r.w_exponent - e);
  out.recon = svdtest::reconstruction_ratio(as, r.u, ws, r.v);
  out.orth_v = svdtest::orthogonality_ratio(r.v);

  // Columns of U: the k that carry the largest values. Values below the noise level
  // 30 max(m,n) eps max(w) are ranked by the length of their column instead, so that
  // among equal negligible values the orthonormal columns are chosen; the others (only
  // when there are more than k columns) must be negligible.
  const double wmax = ws.empty() ? 0.0 : *std::max_element(ws.begin(), ws.end());
  const double noise = 30.0 * std::max(m, n) * kEps * wmax;
  std::vector<double> len(static_cast<std::size_t>(cols), 0.0);
  for (int j = 0; j < cols; ++j) {
    double s = 0.0;
    for (int i = 0; i < m; ++i) s += r.u(i, j) * r.u(i, j);
    len[static_cast<std::size_t>(j)] = std::sqrt(s);
  }
  std::vector<int> order(static_cast<std::size_t>(cols));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
    const double wx = ws[static_cast<std::size_t>(x)], wy = ws[static_cast<std::size_t>(y)];
    const bool nx = wx <= noise, ny = wy <= noise;
    if (nx != ny) return ny;
    if (!nx) return wx > wy;
    return len[static_cast<std::size_t>(x)] > len[static_cast<std::size_t>(y)];
  });
  const std::vector<int> kept(order.begin(), order.begin() + std::min(k, cols));
  out.orth_u = r.u_full.rows > 0 ? svdtest::orthogonality_ratio(r.u_full)
                                 : svdtest::orthogonality_ratio(r.u, kept);
  for (std::size_t i = kept.size(); i < order.size() && r.u_full.rows == 0; ++i) {
    const auto j = static_cast<std::size_t>(order[i]);
    out.orth_u = std::max(out.orth_u, len[j] / (std::max(m, n) * kEps));
    if (ws[j] > noise) out.orth_u = kInf;  // a non-negligible value without a column
  }

  if (!c.exact.empty()) {
    out.has_values = true;
    const std::vector<double> got = sorted_desc(ws);
    std::vector<double> want = scaled(c.exact, -e);
    want.resize(got.size(), 0.0);
    const double top = want.empty() ? 0.0 : want[0];
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    out.values = worst == 0.0 ? 0.0 : top > 0.0 ? worst / (std::max(m, n) * kEps * top) : kInf;
  }
  if (c.exact_invariants) {
    double f2 = 0.0, w2 = 0.0, prod = 1.0, top = 0.0;
    for (const double x : c.a.a) f2 += x * x;
    for (const double x : r.w) {
      w2 += x * x;
      top = std::max(top, x);
    }
    const double unit = std::max(m, n) * kEps;
    out.invariants = f2 == 0.0 ? (w2 == 0.0 ? 0.0 : kInf) : std::fabs(w2 - f2) / (unit * f2);
    if (m == n && top > 0.0) {
      const std::vector<double> w = sorted_desc(r.w);
      for (int i = 0; i < k; ++i) prod *= w[static_cast<std::size_t>(i)];
      out.invariants = std::max(out.invariants, std::fabs(prod - std::fabs(det_small(c.a))) /
                                                    (unit * std::pow(top, k)));
    }
  }
  return out;
}

SolveProbe solve_probe(const Case& c) {
  SolveProbe p;
  const int m = c.a.rows, n = c.a.cols;
  const int e = scale_exponent(c.a);
  svdtest::Rng rng(seed_of(c.name) ^ 0x5eed);
  for (int i = 0; i < m; ++i) p.b_random.push_back(std::ldexp(rng.uniform(-1.0, 1.0), e - 1));
  // The minimum-norm comparison needs the rank to be clear from the known values.
  // b = A x0 must stay finite and normal when scaled back.
  if (c.exact.empty() || c.exact[0] == 0.0 || e < -900 || e > 900) return p;
  double smallest = c.exact[0];
  for (const double s : c.exact) {
    if (s != 0.0 && s < 1e-8 * c.exact[0]) return p;
    if (s != 0.0) smallest = std::min(smallest, s);
  }
  p.kappa = c.exact[0] / smallest;
  const Mat as = scaled(c.a, -e);
  std::vector<double> y;
  for (int i = 0; i < m; ++i) y.push_back(rng.uniform(-1.0, 1.0));
  p.x0 = mul_t(as, y);
  if (vnorm2(p.x0) == 0.0) return p;
  p.b_rowspace = scaled(mul(as, p.x0), e);  // = A x0, since A = 2^e As
  p.minnorm_applies = n > 0;
  return p;
}

void score_solve(const Case& c, const SolveProbe& p, const std::vector<double>& x_random,
                 const std::vector<double>& x_rowspace, Measures& out) {
  const int m = c.a.rows, n = c.a.cols;
  const double unit = std::max(m, n) * kEps;
  if (!std::all_of(x_random.begin(), x_random.end(), [](double x) { return std::isfinite(x); })) {
    out.ls_normal = kInf;
    out.finite = false;
    return;
  }
  // Normal equations in the scaled problem: A x = b is unchanged when both sides are
  // multiplied by 2^-e.
  const int e = scale_exponent(c.a);
  const Mat as = scaled(c.a, -e);
  const std::vector<double> bs = scaled(p.b_random, -e);
  std::vector<double> r = mul(as, x_random);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = bs[i] - r[i];
  const double g = vnorm1(mul_t(as, r));
  const double an = std::max(svdtest::norm1(as), svdtest::norm1(svdtest::transpose(as)));
  const double denom = an * (an * vnorm1(x_random) + vnorm1(bs)) * unit;
  out.ls_normal = g == 0.0 ? 0.0 : denom > 0.0 ? g / denom : kInf;
  if (p.minnorm_applies) {
    out.has_minnorm = true;
    std::vector<double> d = x_rowspace;
    for (std::size_t j = 0; j < d.size(); ++j) d[j] -= p.x0[j];
    const double err = vnorm2(d);
    out.ls_minnorm = !std::isfinite(err) ? kInf : err / (vnorm2(p.x0) * p.kappa * unit);
  }
  (void)n;
}

void Summary::add(const Measures& m) {
  ++cases;
  worst.recon = std::max(worst.recon, m.recon);
  worst.orth_u = std::max(worst.orth_u, m.orth_u);
  worst.orth_v = std::max(worst.orth_v, m.orth_v);
  worst.values = std::max(worst.values, m.values);
  worst.invariants = std::max(worst.invariants, m.invariants);
  worst.ls_normal = std::max(worst.ls_normal, m.ls_normal);
  worst.ls_minnorm = std::max(worst.ls_minnorm, m.ls_minnorm);
}

void Summary::print() const {
  std::printf("gallery[%s] %-15s cases %4d  recon %6.2f  orth_u %6.2f  orth_v %6.2f  "
              "values %6.2f  invariants %6.2f  ls_normal %6.2f  ls_minnorm %6.2f  "
              "pass-limit %d  expected-failures %d\n",
              impl.c_str(), fam.c_str(), cases, worst.recon, worst.orth_u, worst.orth_v,
              worst.values, worst.invariants, worst.ls_normal, worst.ls_minnorm, pass_limit,
              expected_failures);
  std::fflush(stdout);
}

}  // namespace svdgallery
