#pragma once

namespace svdkit::core {

// sqrt(a^2 + b^2) without overflow or underflow in the squares: the larger magnitude is
// factored out (the second argument counts as the larger on a tie). Exactly 0 only for
// (±0, ±0); with one argument zero the result is the other's magnitude, unchanged.
double pythag(double a, double b);

}  // namespace svdkit::core
