#include "pythag.h"

#include <cmath>

namespace svdkit::core {
namespace {

// Scratch operand of sqr(); written on every call, never read back elsewhere.
thread_local double sqrarg;

// r*r, and exactly 0 for r == 0 without forming the product.
double sqr(double r) {
  sqrarg = r;
  return sqrarg == 0.0 ? 0.0 : sqrarg * sqrarg;
}

}  // namespace

double pythag(double a, double b) {
  const double absa = std::fabs(a);
  const double absb = std::fabs(b);
  if (absa > absb) return absa * std::sqrt(1.0 + sqr(absb / absa));
  return absb == 0.0 ? 0.0 : absb * std::sqrt(1.0 + sqr(absa / absb));
}

}  // namespace svdkit::core
