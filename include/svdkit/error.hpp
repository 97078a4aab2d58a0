// Error reporting: one channel. Every operation is implemented once, as a noexcept
// function that returns svdkit::status (allocation failure included, as
// errc::out_of_memory). Its throwing form is generated from it by detail::or_throw below:
// the same conditions as an exception derived from svdkit::error, or std::bad_alloc for
// out_of_memory. The process is never ended and the caller's inputs are never modified.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace svdkit {

enum class errc {
  ok = 0,
  invalid_argument,  // bad dimensions, leading dimension, option value or output shape
  non_finite_input,  // NaN or ±Inf in an input matrix; found before any other work
  no_convergence,    // a singular value was not finished within the pass limit
  out_of_memory,     // only from the status-returning functions (else std::bad_alloc)
  numerical_failure, // no finite, orthonormal result, even by Jacobi rotations (svd.hpp)
  thread_start_failure, // the system refused a thread the call could not do without
  cancelled,         // options::progress asked the call to stop
};

// Outcome of one operation. For non_finite_input, `operand` names the input ("A" or "B"),
// `row` and `col` locate the FIRST non-finite entry in row-major order (0-based) and
// `value` is that entry. In a batch, `index` is the matrix's position (0-based); the
// message is the matrix's own, without it, for callers to word as they do.
struct status {
  errc code = errc::ok;
  std::string message;  // what and where, e.g. "non-finite value (nan) in A at row 3, column 7"
  std::string operand;
  std::ptrdiff_t row = -1;
  std::ptrdiff_t col = -1;
  double value = 0.0;
  std::ptrdiff_t index = -1;

  bool ok() const noexcept { return code == errc::ok; }
  explicit operator bool() const noexcept { return ok(); }
};

// Base of every exception the library throws (apart from std::bad_alloc). what() is the
// status message; info() the full status.
class error : public std::runtime_error {
 public:
  explicit error(status s);
  const status& info() const noexcept { return status_; }
  errc code() const noexcept { return status_.code; }

 private:
  status status_;
};

class invalid_argument : public error {
 public:
  using error::error;
};

// row() and col() are the 0-based position of the first non-finite entry in row-major order.
class non_finite_input : public error {
 public:
  using error::error;
  std::ptrdiff_t row() const noexcept { return info().row; }
  std::ptrdiff_t col() const noexcept { return info().col; }
  const std::string& operand() const noexcept { return info().operand; }
};

// The decomposition failed numerically (see svd.hpp for when). no_convergence is one kind.
class numerical_failure : public error {
 public:
  using error::error;
};

class no_convergence : public numerical_failure {
 public:
  using numerical_failure::numerical_failure;
};

// The system refused to start a thread (a process or thread limit reached). Work that can
// run on fewer threads does so, with the same bits, and never reports this; it is
// reported only where no thread at all could be had.
class thread_start_failure : public error {
 public:
  using error::error;
};

// options::progress returned false: the call stopped (progress.hpp).
class cancelled : public error {
 public:
  using error::error;
};

// Throws the exception that matches s.code (std::bad_alloc for out_of_memory); does
// nothing for errc::ok.
void throw_if_error(const status& s);

// Text of an error code, e.g. "non-finite input".
const char* to_string(errc code) noexcept;

namespace detail {
// The throwing form of a status-returning operation: f(out) fills out and returns the
// status; or_throw returns out or throws what throw_if_error throws.
template <class T, class F>
T or_throw(F&& f) {
  T out{};
  throw_if_error(f(out));
  return out;
}
}  // namespace detail

}  // namespace svdkit
