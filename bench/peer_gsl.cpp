// GSL peer: gsl_linalg_SV_decomp (one-sided Golub-Reinsch), which needs rows >= columns;
// a wide input is decomposed as its transpose.
#include <algorithm>
#include <memory>

#include "peers.h"

#if defined(SVDKIT_BENCH_GSL)
#include <gsl/gsl_linalg.h>
#endif

namespace bench {

#if defined(SVDKIT_BENCH_GSL)
bool have_gsl() { return true; }

Run make_gsl(int m, int n, const std::vector<double>& a) {
  const bool wide = m < n;
  const int rows = wide ? n : m, cols = wide ? m : n;
  std::vector<double> input(a.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      // A wide input is stored transposed, with rows of length m: for 4 x 6, entry (1, 2) goes to
      // index 2 * 4 + 1 = 9.
      const double x = a[static_cast<std::size_t>(i) * n + j];
      if (wide)
        input[static_cast<std::size_t>(j) * m + i] = x;
      else
        input[static_cast<std::size_t>(i) * n + j] = x;
    }
  // Owns the GSL objects. std::function copies its closure, so the closure holds this through a
  // shared_ptr: copies share one set of buffers, freed once with the last copy, and must not run
  // at the same time.
  struct State {
    std::vector<double> input;
    gsl_matrix* a;
    gsl_matrix* v;
    gsl_vector* s;
    gsl_vector* work;
    ~State() {
      gsl_matrix_free(a);
      gsl_matrix_free(v);
      gsl_vector_free(s);
      gsl_vector_free(work);
    }
  };
  auto st = std::make_shared<State>();
  st->input = std::move(input);
  st->a = gsl_matrix_alloc(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
  st->v = gsl_matrix_alloc(static_cast<std::size_t>(cols), static_cast<std::size_t>(cols));
  st->s = gsl_vector_alloc(static_cast<std::size_t>(cols));
  st->work = gsl_vector_alloc(static_cast<std::size_t>(cols));
  return [st]() {
    // The decomposition overwrites a with U, so each run restores the input first. One flat copy
    // is enough because a freshly allocated gsl_matrix has no gap between rows.
    std::copy(st->input.begin(), st->input.end(), st->a->data);
    gsl_linalg_SV_decomp(st->a, st->v, st->s, st->work);
  };
}
#else
bool have_gsl() { return false; }
Run make_gsl(int, int, const std::vector<double>&) { return {}; }
#endif

}  // namespace bench
