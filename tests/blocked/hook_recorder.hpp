// A stop hook for the blocked algorithm's parts (the products by Q and P, the merges of
// the bidiagonal SVD): records each fraction it is called with and answers false at its
// stop_at-th call (never when stop_at < 1).
#pragma once

#include <vector>

namespace blocked_test {

struct hook_recorder {
  int calls = 0, stop_at = -1;
  std::vector<double> fractions;
  static bool call(void* context, double fraction) {
    auto& h = *static_cast<hook_recorder*>(context);
    h.fractions.push_back(fraction);
    return ++h.calls != h.stop_at;
  }
};

}  // namespace blocked_test
