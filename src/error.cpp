#include "svdkit/error.hpp"

#include <new>
#include <utility>

#include "svdkit/matrix.hpp"
#include "svdkit/progress.hpp"
#include "svdkit/version.hpp"

namespace svdkit {

// The base copies s.message before status_ moves from s, since bases are initialised first.
error::error(status s) : std::runtime_error(s.message), status_(std::move(s)) {}

void throw_if_error(const status& s) {
  switch (s.code) {
    case errc::ok:
      return;
    case errc::invalid_argument:
      throw invalid_argument(s);
    case errc::non_finite_input:
      throw non_finite_input(s);
    case errc::no_convergence:
      throw no_convergence(s);
    case errc::out_of_memory:
      throw std::bad_alloc();
    case errc::numerical_failure:
      throw numerical_failure(s);
    case errc::thread_start_failure:
      throw thread_start_failure(s);
    case errc::cancelled:
      throw cancelled(s);
  }
  throw error(s);
}

const char* to_string(errc code) noexcept {
  switch (code) {
    case errc::ok:
      return "ok";
    case errc::invalid_argument:
      return "invalid argument";
    case errc::non_finite_input:
      return "non-finite input";
    case errc::no_convergence:
      return "no convergence";
    case errc::out_of_memory:
      return "out of memory";
    case errc::numerical_failure:
      return "numerical failure";
    case errc::thread_start_failure:
      return "thread start failure";
    case errc::cancelled:
      return "cancelled";
  }
  return "unknown error";
}

const char* to_string(stage s) noexcept {
  switch (s) {
    case stage::decompose: return "decompose";
    case stage::bidiagonalisation: return "bidiagonalisation";
    case stage::accumulation: return "accumulation";
    case stage::diagonalisation: return "diagonalisation";
    case stage::solve: return "solve";
    case stage::batch: return "batch";
    case stage::power_iteration: return "power_iteration";
  }
  return "unknown";
}

matrix::matrix(std::ptrdiff_t rows, std::ptrdiff_t cols, std::vector<double> values)
    : rows_(rows), cols_(cols), a_(std::move(values)) {
  // Reads a_ because values has been moved from. The sign tests matter: -1 x -1 converts to a
  // product that wraps to 1, which one value would match.
  if (rows < 0 || cols < 0 || a_.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
    status s;
    s.code = errc::invalid_argument;
    s.message = "matrix: " + std::to_string(a_.size()) + " values do not fill " +
                std::to_string(rows) + " x " + std::to_string(cols);
    throw invalid_argument(std::move(s));
  }
}

const char* version() noexcept { return SVDKIT_VERSION_STRING; }

}  // namespace svdkit
