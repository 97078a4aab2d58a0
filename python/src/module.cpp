// svdkit._svdkit: thin bindings over the library API for the Python package.
//
// Every function takes float64 NumPy arrays (the pure-Python layer converts other dtypes),
// reads them in place where the library's views can describe their layout (otherwise one
// C-ordered copy), releases the GIL around each library call (Ctrl-C stops it through the
// library's progress callback: `interruption`) and writes the results into freshly
// allocated NumPy arrays. Nothing numerical happens here: values, factors (complete ones
// too), solutions, residuals, ranks and condition numbers are the library's, bit for bit;
// the binding maps shapes, dtypes and the status's fields to Python's exceptions.
//
// A stack (..., M, N) is passed to the library as a batch of count = prod(...) matrices;
// the leading shape is kept only to shape the results and to name a failed matrix.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "svdkit/svdkit.hpp"

namespace py = pybind11;

namespace {

using index = std::ptrdiff_t;
using shape_t = std::vector<py::ssize_t>;

// svdkit.LinAlgError, a subclass of numpy.linalg.LinAlgError; set at import.
py::handle linalg_error;

// ---------------------------------------------------------------------------------------
// Memory: every size is computed before anything is allocated, saturating at SIZE_MAX
// (more than can be addressed), and a failed allocation is a MemoryError saying how many
// bytes were asked for and what for.

std::size_t add_bytes(std::size_t x, std::size_t y) {
  std::size_t r = 0;
  return __builtin_add_overflow(x, y, &r) ? SIZE_MAX : r;
}

// Bytes of the product of the extents (non-negative) in doubles.
std::size_t doubles(std::initializer_list<index> extents) {
  std::size_t r = sizeof(double);
  for (const index e : extents)
    if (__builtin_mul_overflow(r, static_cast<std::size_t>(e), &r)) return SIZE_MAX;
  return r;
}

std::string bytes_text(std::size_t bytes) {
  if (bytes == SIZE_MAX) return "more than " + std::to_string(SIZE_MAX) + " bytes";
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return std::to_string(bytes) + " bytes (" + gib + " GiB)";
}

// A failed allocation, thrown from code that runs without the GIL; MemoryError in Python.
class memory_error : public std::exception {
 public:
  memory_error(std::size_t bytes, const std::string& what)
      : message_("svdkit: out of memory: could not allocate " +
                 (bytes > 0 ? bytes_text(bytes) + " for " : std::string("the storage for ")) + what) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Runs f, turning a failed allocation (std::bad_alloc, or std::length_error from a
// container asked for more than it can hold) into memory_error for `bytes` of `what`.
template <class F>
decltype(auto) allocating(std::size_t bytes, const std::string& what, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw memory_error(bytes, what);
  } catch (const std::length_error&) {
    throw memory_error(bytes, what);
  }
}

// `count` zero-initialised elements of working storage.
template <class T>
std::vector<T> buffer(std::size_t count, const std::string& what) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, sizeof(T), &bytes)) bytes = SIZE_MAX;
  return allocating(bytes, what, [&] {
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    return std::vector<T>(count);
  });
}

// A result array (C-ordered float64 or int64) of the given shape; MemoryError naming the
// size when it cannot be had (NumPy's own when the allocation fails).
template <class T>
py::array_t<T> result_array(const shape_t& shape, const char* what) {
  std::size_t bytes = sizeof(T);
  for (const py::ssize_t e : shape)
    if (__builtin_mul_overflow(bytes, static_cast<std::size_t>(e), &bytes)) bytes = SIZE_MAX;
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX))
    throw memory_error(bytes, std::string("the result ") + what);
  return py::array_t<T>(shape);
}

// What the library allocates to decompose one m x n matrix into a decomposition object
// (its workspace, and the object's values and factors).
std::size_t decomposition_bytes(index m, index n, svdkit::job j, const svdkit::options& o) {
  const index k = std::min(m, n);
  const std::size_t storage = j == svdkit::job::thin
                                  ? add_bytes(doubles({3, k}), add_bytes(doubles({m, k}), doubles({n, k})))
                                  : doubles({3, k});
  return add_bytes(svdkit::svd_workspace_bytes(m, n, j, o), storage);
}

std::string shape_text(index m, index n) { return std::to_string(m) + " x " + std::to_string(n); }

// What a call needs from the library, for the message of its out_of_memory status.
struct memory_need {
  std::size_t bytes = 0;
  std::string what;
};

memory_need decomposing(index m, index n, svdkit::job j, const svdkit::options& o,
                        std::size_t extra = 0) {
  return {add_bytes(decomposition_bytes(m, n, j, o), extra),
          "decomposing a " + shape_text(m, n) + " matrix"};
}

// ---------------------------------------------------------------------------------------
// Errors

// The position in the leading axes `lead` of the matrix at `flat` in row-major order.
std::vector<index> unravel(index flat, const shape_t& lead) {
  std::vector<index> pos(lead.size());
  for (std::size_t d = lead.size(); d-- > 0;) {
    const auto extent = static_cast<index>(lead[d]);
    pos[d] = extent > 0 ? flat % extent : 0;
    flat = extent > 0 ? flat / extent : 0;
  }
  return pos;
}

// "(1, 2)" for a position in a stack of more than one leading axis, "5" for one axis.
std::string stack_position(index flat, const shape_t& lead) {
  const std::vector<index> pos = unravel(flat, lead);
  if (pos.size() == 1) return std::to_string(pos[0]);
  std::string s = "(";
  for (std::size_t d = 0; d < pos.size(); ++d) s += (d ? ", " : "") + std::to_string(pos[d]);
  return s + ")";
}

// Raises the Python exception for a failed status: LinAlgError for non-finite input and
// numerical failure (with the position as attributes), ValueError for invalid arguments,
// MemoryError for memory (saying what the call needed). In a stack the matrix is named by
// its position in the leading axes, from status::index, before the library's message (the
// matrix's own); a single matrix (no leading axes) is not named.
[[noreturn]] void raise_status(const svdkit::status& s, const shape_t& lead = {},
                               const memory_need& need = {}) {
  std::string message = s.message;
  py::object position = py::none();
  if (s.index >= 0 && !lead.empty()) {
    message = "matrix " + stack_position(s.index, lead) + ": " + message;
    const std::vector<index> pos = unravel(s.index, lead);
    if (pos.size() == 1) {
      position = py::int_(pos[0]);
    } else {
      py::tuple t(pos.size());
      for (std::size_t d = 0; d < pos.size(); ++d) t[d] = py::int_(pos[d]);
      position = t;
    }
  }
  switch (s.code) {
    case svdkit::errc::invalid_argument:
      throw py::value_error(message);
    case svdkit::errc::out_of_memory:
      throw memory_error(need.bytes, need.what.empty() ? std::string("the library's working storage")
                                                         : need.what);
    default: {
      py::object e = linalg_error(message);
      e.attr("code") = py::str(svdkit::to_string(s.code));
      e.attr("index") = position;
      if (s.code == svdkit::errc::non_finite_input) {
        e.attr("operand") = py::str(s.operand);
        e.attr("row") = py::int_(s.row);
        e.attr("col") = py::int_(s.col);
        e.attr("value") = py::float_(s.value);
      }
      PyErr_SetObject(linalg_error.ptr(), e.ptr());
      throw py::error_already_set();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Options

svdkit::algorithm algorithm_named(const std::string& algorithm) {
  if (algorithm == "classic") return svdkit::algorithm::classic;
  if (algorithm == "blocked") return svdkit::algorithm::blocked;
  throw py::value_error("algorithm must be 'classic' or 'blocked', not '" + algorithm + "'");
}

svdkit::options make_options(const std::string& algorithm, const std::string& engine, int threads,
                             bool sorted, std::optional<double> rcond = std::nullopt) {
  svdkit::options o;
  o.algorithm = algorithm_named(algorithm);
  if (engine == "fast") {
    o.engine = svdkit::backend::fast;
  } else if (engine == "reference") {
    o.engine = svdkit::backend::reference;
  } else {
    throw py::value_error("engine must be 'fast' or 'reference', not '" + engine + "'");
  }
  if (threads < 0) throw py::value_error("threads must be >= 0 (0: every core)");
  o.threads = threads;
  o.sorted = sorted;
  o.rcond = rcond;
  return o;
}

// Ctrl-C during a call made without the GIL. The call's options::progress, at most every
// 50 ms, takes the GIL on the calling thread and runs Python's signal handlers
// (PyErr_CheckSignals); when one raises (KeyboardInterrupt for SIGINT), it asks the call
// to stop, and check() raises that exception when the call has returned. Python runs
// signal handlers on its main thread only, so reports from the library's worker threads
// (solves, batches) are not checked: such a call stops at the calling thread's next report.
class interruption {
 public:
  explicit interruption(svdkit::options& o) : caller_(std::this_thread::get_id()) {
    o.progress = [this](const svdkit::progress_report&) { return poll(); };
  }
  interruption(const interruption&) = delete;
  interruption& operator=(const interruption&) = delete;
  // A signal handler raised; its exception is pending on the calling thread.
  bool raised() const noexcept { return raised_.load(); }

 private:
  bool poll() noexcept {
    if (raised_.load()) return false;
    if (std::this_thread::get_id() != caller_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return true;
    last_ = now;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(gil);
    raised_.store(raised);
    return !raised;
  }
  std::thread::id caller_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::atomic<bool> raised_{false};
};

// After a library call, with the GIL: the exception of an interrupting signal handler,
// else the call's status, else the first failed matrix of a batch.
void check(const svdkit::status& st, const std::vector<svdkit::status>& failures, const shape_t& lead,
           const memory_need& need, const interruption& stop) {
  if (stop.raised()) throw py::error_already_set();
  if (!st) raise_status(st, lead, need);
  if (!failures.empty()) raise_status(failures.front(), lead);
}

// ---------------------------------------------------------------------------------------
// Input: a float64 array (..., M, N) as a batch view of the library

struct stack {
  py::array keep;  // the array the view reads (the input itself, or its C-ordered copy)
  svdkit::const_batch_view view;
  shape_t lead;    // the leading shape (...)
  bool copied = false;
};

// float64 in the machine's byte order (dtype equality is NumPy's equivalence of types).
bool is_float64(const py::array& a) { return a.dtype().equal(py::dtype::of<double>()); }

// The view of `a` in place: the library reads any strides that are whole elements (0 and
// negative included), so only misaligned data, strides that are not multiples of the
// element size, and leading axes that do not collapse into one stride between matrices
// need a copy (std::nullopt).
std::optional<svdkit::const_batch_view> view_in_place(const py::array& a) {
  constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
  const auto nd = a.ndim();
  const auto m = static_cast<index>(a.shape(nd - 2));
  const auto n = static_cast<index>(a.shape(nd - 1));
  index count = 1;
  for (py::ssize_t d = 0; d < nd - 2; ++d) count *= static_cast<index>(a.shape(d));
  const auto* data = static_cast<const double*>(a.data());
  if (count == 0 || m == 0 || n == 0) return svdkit::const_batch_view{data, count, m, n};
  if ((reinterpret_cast<std::uintptr_t>(data) % alignof(double)) != 0) return std::nullopt;
  const auto elements = [&](py::ssize_t d, index& out) {
    const auto s = a.strides(d);
    if (s % item != 0) return false;
    out = static_cast<index>(s / item);
    return true;
  };
  index rs = 0, cs = 0;
  if (!elements(nd - 2, rs) || !elements(nd - 1, cs)) return std::nullopt;
  // Leading axes: one stride between consecutive matrices in flattened order.
  index stride = 0;
  bool have = false;
  index expected = 0;  // stride the next outer axis must have, in elements
  for (py::ssize_t d = nd - 3; d >= 0; --d) {
    if (a.shape(d) == 1) continue;
    index e = 0;
    if (!elements(d, e)) return std::nullopt;
    if (!have) {
      stride = e;
      have = true;
    } else if (e != expected) {
      return std::nullopt;
    }
    expected = e * static_cast<index>(a.shape(d));
  }
  return svdkit::const_batch_view{data, {count, m, n}, {stride, rs, cs}};
}

// The library's limit on a matrix's dimensions (its index arithmetic is in int), checked
// before anything is allocated for a call, with the library's message.
void check_dimensions(const py::array& a, const char* operand) {
  for (py::ssize_t d = a.ndim() - 2; d < a.ndim(); ++d)
    if (a.shape(d) > INT_MAX)
      throw py::value_error(std::string(operand) + ": dimension " + std::to_string(a.shape(d)) +
                            " exceeds the largest supported (" + std::to_string(INT_MAX) + ")");
}

stack read_stack(py::array a, const char* operand = "A") {
  if (!is_float64(a)) throw py::type_error("svdkit._svdkit expects float64 arrays");
  if (a.ndim() < 2)
    throw py::value_error(std::to_string(a.ndim()) + "-dimensional array given");
  check_dimensions(a, operand);
  stack s;
  s.lead.assign(a.shape(), a.shape() + a.ndim() - 2);
  if (auto v = view_in_place(a)) {
    s.view = *v;
    s.keep = std::move(a);
    return s;
  }
  // One C-ordered, aligned copy (numpy.array with copy=True allocates afresh).
  const py::object np_array = py::module_::import("numpy").attr("array");
  s.keep = np_array(a, py::arg("dtype") = py::dtype::of<double>(), py::arg("order") = "C",
                    py::arg("copy") = true);
  s.copied = true;
  const auto v = view_in_place(s.keep);
  if (!v) throw std::logic_error("svdkit: a C-ordered copy is not readable in place");
  s.view = *v;
  return s;
}

// The leading shapes of two stacks must agree, or the second must be one matrix.
void check_leads(const stack& a, const stack& b, const char* what) {
  if (b.lead.empty() || a.lead == b.lead) return;
  throw py::value_error(std::string(what) + ": the stacks' leading shapes differ");
}

shape_t with_tail(const shape_t& lead, std::initializer_list<index> tail) {
  shape_t s = lead;
  for (index t : tail) s.push_back(static_cast<py::ssize_t>(t));
  return s;
}

// ---------------------------------------------------------------------------------------
// svd

// Working storage of `bytes`, aligned for double.
class workspace {
 public:
  workspace(std::size_t bytes, const std::string& what)
      : buf_(buffer<double>(bytes / sizeof(double) + (bytes % sizeof(double) != 0), what)) {}
  std::span<std::byte> bytes() { return std::as_writable_bytes(std::span<double>(buf_)); }
  double* data() { return buf_.data(); }

 private:
  std::vector<double> buf_;
};

// What the library needs for a stack: one matrix's decomposition, or the batch's
// workspace per thread (each with one engine thread).
memory_need decomposing_stack(index count, index m, index n, svdkit::job j,
                              const svdkit::options& o) {
  if (count == 1) return decomposing(m, n, j, o);
  svdkit::options one = o;
  one.threads = 1;
  return {svdkit::svd_workspace_bytes(m, n, j, one),
          "decomposing " + std::to_string(count) + " matrices of " + shape_text(m, n) +
              " (the workspace of each thread)"};
}

// (u, s, vh) with s (..., K), K = min(M, N), and u (..., M, K), vh (..., K, N) or, with
// full_matrices, u (..., M, M) and vh (..., N, N): the library's complete factors (the
// thin ones completed to orthogonal matrices; their first K columns are the thin
// factors' bits). Or s alone. V is written as vh's transpose in place (column c of V is
// row c of vh). Shapes and sizes are checked before anything is allocated.
py::object svd(py::array a, bool full_matrices, bool compute_uv, const std::string& algorithm,
               const std::string& engine, int threads, bool sorted, int max_passes, int retry_passes) {
  svdkit::options opts = make_options(algorithm, engine, threads, sorted);
  opts.max_passes = max_passes;
  opts.retry_passes = retry_passes;
  stack in = read_stack(std::move(a));
  const index count = in.view.count(), m = in.view.rows(), n = in.view.cols(), k = std::min(m, n);
  const svdkit::job jb = !compute_uv     ? svdkit::job::values
                         : full_matrices ? svdkit::job::complete
                                         : svdkit::job::thin;
  const memory_need need = decomposing_stack(count, m, n, jb, opts);
  const index ucols = jb == svdkit::job::complete ? m : k;
  const index vrows = jb == svdkit::job::complete ? n : k;
  py::array_t<double> w = result_array<double>(with_tail(in.lead, {k}), "s");
  py::array_t<double> u = result_array<double>(with_tail(in.lead, {compute_uv ? m : 0, ucols}), "u");
  py::array_t<double> vh = result_array<double>(with_tail(in.lead, {vrows, compute_uv ? n : 0}), "vh");
  double* wp = w.mutable_data();
  const svdkit::batch_view uv = compute_uv ? svdkit::batch_view{u.mutable_data(), count, m, ucols}
                                           : svdkit::batch_view{};
  const svdkit::batch_view vv = compute_uv ? svdkit::strided(vh.mutable_data(), count, n, vrows, vrows * n, 1, n)
                                           : svdkit::batch_view{};
  svdkit::status st;
  std::vector<svdkit::status> failures;
  interruption stop(opts);
  {
    py::gil_scoped_release nogil;
    if (count == 1) {
      workspace ws(svdkit::svd_workspace_bytes(m, n, jb, opts), need.what);
      st = svdkit::svd_into(in.view[0], {wp, static_cast<std::size_t>(k)},
                            compute_uv ? uv[0] : svdkit::matrix_view{},
                            compute_uv ? vv[0] : svdkit::matrix_view{}, ws.bytes(), opts);
    } else {
      st = svdkit::svd_batch_into(in.view, jb, {wp, count, k}, uv, vv, {}, failures, opts);
    }
  }
  check(st, failures, in.lead, need, stop);
  if (!compute_uv) return w;
  return py::make_tuple(std::move(u), std::move(w), std::move(vh));
}

// ---------------------------------------------------------------------------------------
// Least squares, pseudo-inverse, rank and condition number

// One matrix of a float64 2-D array.
svdkit::const_matrix_view matrix_of(const stack& s) { return s.view[0]; }

stack read_matrix(py::array a, const char* what, const char* operand) {
  if (a.ndim() != 2)
    throw py::value_error(std::string(what) + " must be two-dimensional, not " +
                          std::to_string(a.ndim()) + "-dimensional");
  return read_stack(std::move(a), operand);
}

py::array_t<double> copy_out(const svdkit::matrix& x) {
  py::array_t<double> out({static_cast<py::ssize_t>(x.rows()), static_cast<py::ssize_t>(x.cols())});
  if (!x.values().empty()) std::memcpy(out.mutable_data(), x.data(), x.values().size() * sizeof(double));
  return out;
}

py::array_t<double> copy_out(std::span<const double> w) {
  py::array_t<double> out(static_cast<py::ssize_t>(w.size()));
  if (!w.empty()) std::memcpy(out.mutable_data(), w.data(), w.size() * sizeof(double));
  return out;
}

py::array_t<std::int64_t> ints_out(std::span<const std::ptrdiff_t> r, const shape_t& shape) {
  py::array_t<std::int64_t> out(shape);
  std::copy(r.begin(), r.end(), out.mutable_data());
  return out;
}

// (x (N, K), residuals, s (min(M, N),), rank) of the minimum-norm solution of a x ~ b,
// b (M, K): the library's least squares with NumPy's results beside x (residuals, the K
// sums of squares when rank == N < M, else empty).
py::tuple lstsq(py::array a, py::array b, std::optional<double> rcond, const std::string& algorithm,
                const std::string& engine, int threads) {
  svdkit::options opts = make_options(algorithm, engine, threads, true, rcond);
  stack sa = read_matrix(std::move(a), "a", "A");
  stack sb = read_matrix(std::move(b), "b", "B");
  const index m = sa.view.rows(), n = sa.view.cols(), nrhs = sb.view.cols();
  const memory_need need = decomposing(m, n, svdkit::job::thin, opts,
                                       add_bytes(doubles({n, nrhs}), doubles({m, nrhs})));
  svdkit::lstsq_result r;
  svdkit::status st;
  interruption stop(opts);
  {
    py::gil_scoped_release nogil;
    st = svdkit::lstsq(matrix_of(sa), matrix_of(sb), r, opts);
  }
  check(st, {}, {}, need, stop);
  return py::make_tuple(copy_out(r.x), copy_out(r.residuals), copy_out(r.values), r.rank);
}

// One cutoff for every matrix of a stack, or one per matrix (broadcast already).
void check_cutoff_count(const std::vector<double>& cutoff, index count, const char* name) {
  if (cutoff.size() > 1 && static_cast<index>(cutoff.size()) != count)
    throw py::value_error(std::string(name) + ": " + std::to_string(cutoff.size()) + " values for " +
                          std::to_string(count) + " matrices");
}

// Runs one(i, status&) for every matrix i of a stack whose matrices have cutoffs of their
// own, in order, stopping at the first failure (its index set for a stack).
template <class F>
svdkit::status per_matrix(const stack& in, F&& one) {
  for (index i = 0; i < in.view.count(); ++i) {
    svdkit::status st = one(i);
    if (!st) {
      st.index = i;
      return st;
    }
  }
  return {};
}

// Pseudo-inverses (..., N, M) of a stack (..., M, N): the library's batch with one cutoff
// for all, or matrix by matrix with one rcond each.
py::array_t<double> pinv(py::array a, const std::vector<double>& rcond, const std::string& algorithm,
                         const std::string& engine, int threads) {
  svdkit::options opts = make_options(algorithm, engine, threads, true);
  stack in = read_stack(std::move(a));
  const index count = in.view.count(), m = in.view.rows(), n = in.view.cols();
  check_cutoff_count(rcond, count, "rcond");
  py::array_t<double> out = result_array<double>(with_tail(in.lead, {n, m}), "pinv");
  double* op = out.mutable_data();
  const std::size_t solving = add_bytes(doubles({m, m}), doubles({count, n, m}));
  const memory_need need = {add_bytes(solving, decomposing_stack(count, m, n, svdkit::job::thin, opts).bytes),
                            "the pseudo-inverses of " + std::to_string(count) + " matrices of " + shape_text(m, n)};
  svdkit::status st;
  std::vector<svdkit::status> failures;
  interruption stop(opts);
  if (rcond.size() <= 1) {
    if (!rcond.empty()) opts.rcond = rcond[0];
    svdkit::batch_solve_result r;
    {
      py::gil_scoped_release nogil;
      st = svdkit::pinv_batch(in.view, r, opts);
      if (st && r.all_ok() && !r.x.empty()) std::copy(r.x.begin(), r.x.end(), op);
    }
    check(st, r.failures, in.lead, need, stop);
    return out;
  }
  {
    py::gil_scoped_release nogil;
    svdkit::matrix p;
    st = per_matrix(in, [&](index i) {
      opts.rcond = rcond[static_cast<std::size_t>(i)];
      svdkit::status s = svdkit::pinv(in.view[i], p, opts);
      if (s) std::copy(p.values().begin(), p.values().end(), op + i * n * m);
      return s;
    });
  }
  check(st, failures, in.lead, need, stop);
  return out;
}

// Rank and condition numbers of every matrix of a stack (...), by the library's batch:
// values > max(atol, rcond * max(values)) with one cutoff for the whole stack, or matrix
// by matrix with a cutoff each; `absolute` says whether the cutoffs are atol or rcond.
svdkit::batch_rank_result rank_and_cond(const stack& in, const std::vector<double>& cutoff,
                                        bool absolute, svdkit::options opts) {
  const index count = in.view.count();
  check_cutoff_count(cutoff, count, absolute ? "tol" : "rcond");
  const memory_need need = decomposing_stack(count, in.view.rows(), in.view.cols(), svdkit::job::values, opts);
  const auto set_cutoff = [&](double c) { (absolute ? opts.atol : opts.rcond) = c; };
  svdkit::batch_rank_result r;
  svdkit::status st;
  interruption stop(opts);
  if (cutoff.size() <= 1) {
    if (!cutoff.empty()) set_cutoff(cutoff[0]);
    py::gil_scoped_release nogil;
    st = svdkit::rank_batch(in.view, r, opts);
  } else {
    py::gil_scoped_release nogil;
    r.count = count;
    r.rank.resize(static_cast<std::size_t>(count));
    r.cond.resize(static_cast<std::size_t>(count));
    r.cond_inverse.resize(static_cast<std::size_t>(count));
    st = per_matrix(in, [&](index i) {
      set_cutoff(cutoff[static_cast<std::size_t>(i)]);
      return svdkit::rank(in.view[i], r.rank[static_cast<std::size_t>(i)], opts);
    });
  }
  check(st, r.failures, in.lead, need, stop);
  return r;
}

// Numerical rank of each matrix of a stack.
py::array_t<std::int64_t> rank(py::array a, const std::vector<double>& cutoff, bool absolute,
                               const std::string& algorithm, const std::string& engine, int threads) {
  const svdkit::options opts = make_options(algorithm, engine, threads, true);
  stack in = read_stack(std::move(a));
  const svdkit::batch_rank_result r = rank_and_cond(in, cutoff, absolute, opts);
  return ints_out(r.rank, in.lead);
}

// 2-norm condition number of each matrix of a stack: max(s) / min(s), or min(s) / max(s)
// when `inverse` (NumPy's p = -2).
py::array_t<double> cond(py::array a, bool inverse, const std::string& algorithm, const std::string& engine,
                         int threads) {
  const svdkit::options opts = make_options(algorithm, engine, threads, true);
  stack in = read_stack(std::move(a));
  const svdkit::batch_rank_result r = rank_and_cond(in, {}, false, opts);
  py::array_t<double> out(in.lead);
  const std::vector<double>& c = inverse ? r.cond_inverse : r.cond;
  std::copy(c.begin(), c.end(), out.mutable_data());
  return out;
}

// Minimum-norm least squares of every matrix of a stack a (..., M, N) with b (..., M, K),
// or one b (M, K) for all: (x (..., N, K), rank (...), s (..., min(M, N))), each matrix's
// bits those of lstsq on it: the library's batch solve, with each matrix's rank and values.
py::tuple lstsq_batch(py::array a, py::array b, std::optional<double> rcond, const std::string& algorithm,
                      const std::string& engine, int threads) {
  svdkit::options opts = make_options(algorithm, engine, threads, true, rcond);
  stack sa = read_stack(std::move(a));
  stack sb = read_stack(std::move(b), "B");
  check_leads(sa, sb, "lstsq_batch");
  const index count = sa.view.count(), m = sa.view.rows(), n = sa.view.cols();
  if (sb.view.rows() != m)
    throw py::value_error("lstsq_batch: a has " + std::to_string(m) + " rows, b " + std::to_string(sb.view.rows()));
  const index nrhs = sb.view.cols();
  const svdkit::const_batch_view bv = sb.lead.empty() ? svdkit::const_batch_view{sb.view[0], count, 0} : sb.view;
  const memory_need need = {add_bytes(doubles({count, n, nrhs}), decomposing_stack(count, m, n, svdkit::job::thin, opts).bytes),
                            "solving " + std::to_string(count) + " least-squares problems of " + shape_text(m, n)};
  svdkit::batch_solve_result r;
  svdkit::status st;
  interruption stop(opts);
  {
    py::gil_scoped_release nogil;
    st = svdkit::lstsq_batch(sa.view, bv, r, opts);
  }
  check(st, r.failures, sa.lead, need, stop);
  py::array_t<double> x = result_array<double>(with_tail(sa.lead, {n, nrhs}), "x");
  py::array_t<double> s = result_array<double>(with_tail(sa.lead, {r.k}), "s");
  std::copy(r.x.begin(), r.x.end(), x.mutable_data());
  std::copy(r.values.begin(), r.values.end(), s.mutable_data());
  return py::make_tuple(std::move(x), ints_out(r.rank, sa.lead), std::move(s));
}

// |d_j|^2 of each column of d (..., P, K), as the library sums them: (..., K).
py::array_t<double> column_sums_of_squares(py::array d) {
  stack in = read_stack(std::move(d), "D");
  const index cols = in.view.cols();
  py::array_t<double> out = result_array<double>(with_tail(in.lead, {cols}), "sums of squares");
  double* op = out.mutable_data();
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = per_matrix(in, [&](index i) {
      return svdkit::column_sums_of_squares(in.view[i], {op + i * cols, static_cast<std::size_t>(cols)});
    });
  }
  if (!st) raise_status(st, in.lead);
  return out;
}

// ---------------------------------------------------------------------------------------
// QR factorisation, orthonormal completion and the product (the steps of the tall-matrix
// reduction tree and of full_matrices=True); stacks are looped over in C++.


// (q (..., M, K), r (..., K, N)) with K = min(M, N), R's diagonal >= 0; r alone when
// want_q is false. The algorithm's QR (classic or blocked), blocked's on up to `threads`.
py::object qr(py::array a, bool want_q, const std::string& algorithm, int threads) {
  svdkit::options opts;
  opts.algorithm = algorithm_named(algorithm);
  if (threads < 0) throw py::value_error("threads must be >= 0 (0: every core)");
  opts.threads = threads;
  stack in = read_stack(std::move(a));
  const index count = in.view.count(), m = in.view.rows(), n = in.view.cols(), k = std::min(m, n);
  py::array_t<double> r = result_array<double>(with_tail(in.lead, {k, n}), "r");
  py::array_t<double> q = result_array<double>(with_tail(in.lead, {want_q ? m : 0, want_q ? k : 0}), "q");
  double* rp = r.mutable_data();
  double* qp = q.mutable_data();
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = [&]() -> svdkit::status {
      workspace work(svdkit::qr_workspace_bytes(m, n, opts), "the QR factorisation of " + shape_text(m, n));
      const auto ws = work.bytes();
      for (index i = 0; i < count; ++i) {
        const svdkit::matrix_view qv = want_q ? svdkit::matrix_view{qp + i * m * k, m, k} : svdkit::matrix_view{};
        svdkit::status s = svdkit::qr_into(in.view[i], qv, {rp + i * k * n, k, n}, ws, opts);
        if (!s) {
          s.index = in.lead.empty() ? -1 : i;
          return s;
        }
      }
      return {};
    }();
  }
  if (!st) raise_status(st, in.lead);
  if (!want_q) return r;
  return py::make_tuple(std::move(q), std::move(r));
}

// Q m for a = Q R (one matrix each), by the library's qr_multiply_into under the algorithm.
py::array_t<double> qr_multiply(py::array a, py::array m_factor, const std::string& algorithm, int threads) {
  svdkit::options opts;
  opts.algorithm = algorithm_named(algorithm);
  if (threads < 0) throw py::value_error("threads must be >= 0 (0: every core)");
  opts.threads = threads;
  stack in = read_matrix(std::move(a), "a", "A");
  stack mf = read_matrix(std::move(m_factor), "m", "M");
  const index m = in.view.rows(), n = in.view.cols(), p = mf.view.cols();
  py::array_t<double> out = result_array<double>({m, p}, "product");
  double* op = out.mutable_data();
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = [&]() -> svdkit::status {
      workspace work(svdkit::qr_multiply_workspace_bytes(m, n, p, opts), "Q M for the QR of " + shape_text(m, n));
      return svdkit::qr_multiply_into(in.view[0], mf.view[0], {op, m, p}, work.bytes(), opts);
    }();
  }
  if (!st) raise_status(st, in.lead);
  return out;
}

// (..., M, M) orthogonal, its first K columns those of q (..., M, K) bit for bit.
py::array_t<double> complete_orthonormal(py::array q) {
  stack in = read_stack(std::move(q), "Q");
  const index count = in.view.count(), m = in.view.rows(), k = in.view.cols();
  if (k > m)
    throw py::value_error("complete_orthonormal: " + std::to_string(m) + " x " + std::to_string(k) +
                          " has more columns than rows");
  py::array_t<double> out = result_array<double>(with_tail(in.lead, {m, m}), "q");
  double* op = out.mutable_data();
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = [&]() -> svdkit::status {
      workspace work(svdkit::complete_orthonormal_workspace_bytes(m, k),
                     "completing " + shape_text(m, k) + " to an orthogonal matrix");
      const auto ws = work.bytes();
      for (index i = 0; i < count; ++i) {
        svdkit::status s = svdkit::complete_orthonormal_into(in.view[i], {op + i * m * m, m, m}, ws);
        if (!s) {
          s.index = in.lead.empty() ? -1 : i;
          return s;
        }
      }
      return {};
    }();
  }
  if (!st) raise_status(st, in.lead);
  return out;
}

// a (..., M, P) times b (..., P, N), or times one b (P, N) for every matrix of a; sums in
// increasing order of the inner index.
py::array_t<double> multiply(py::array a, py::array b) {
  stack sa = read_stack(std::move(a));
  stack sb = read_stack(std::move(b), "B");
  check_leads(sa, sb, "multiply");
  const index count = sa.view.count(), m = sa.view.rows(), p = sa.view.cols(), n = sb.view.cols();
  if (sb.view.rows() != p)
    throw py::value_error("multiply: shapes (" + std::to_string(m) + ", " + std::to_string(p) +
                          ") and (" + std::to_string(sb.view.rows()) + ", " + std::to_string(n) +
                          ") do not align");
  py::array_t<double> out = result_array<double>(with_tail(sa.lead, {m, n}), "product");
  double* op = out.mutable_data();
  const bool shared_b = sb.lead.empty() || sb.view.count() == 1;
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    for (index i = 0; i < count && st; ++i) {
      st = svdkit::multiply_into(sa.view[i], sb.view[shared_b ? 0 : i], {op + i * m * n, m, n});
      if (!st) st.index = sa.lead.empty() ? -1 : i;
    }
  }
  if (!st) raise_status(st, sa.lead);
  return out;
}

// ---------------------------------------------------------------------------------------
// The decomposition object

py::array_t<double> read_only(py::array_t<double> a) {
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

class decomposition {
 public:
  decomposition(py::array a, const std::string& algorithm, const std::string& engine, int threads,
                bool sorted, int max_passes, int retry_passes)
      : opts_(make_options(algorithm, engine, threads, sorted)) {
    opts_.max_passes = max_passes;
    opts_.retry_passes = retry_passes;
    stack in = read_matrix(std::move(a), "a", "A");
    const memory_need need = decomposing(in.view.rows(), in.view.cols(), svdkit::job::thin, opts_);
    svdkit::options o = opts_;
    svdkit::status st;
    interruption stop(o);
    {
      py::gil_scoped_release nogil;
      st = svdkit::svd(matrix_of(in), r_, o);
    }
    check(st, {}, {}, need, stop);
    const index m = r_.m(), n = r_.n(), k = r_.k();
    s_ = read_only(copy_out(r_.values()));
    py::array_t<double> u({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    py::array_t<double> vh({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
    double* up = u.mutable_data();
    double* vhp = vh.mutable_data();
    for (index i = 0; i < m; ++i)
      for (index j = 0; j < k; ++j) up[i * k + j] = r_.u()(i, j);
    for (index i = 0; i < n; ++i)
      for (index j = 0; j < k; ++j) vhp[j * n + i] = r_.v()(i, j);
    u_ = read_only(u);
    vh_ = read_only(vh);
  }

  py::array_t<double> s() const { return s_; }
  py::array_t<double> u() const { return u_; }
  py::array_t<double> vh() const { return vh_; }
  py::tuple shape() const { return py::make_tuple(r_.m(), r_.n()); }

  py::array_t<double> solve(py::array b, std::optional<double> rcond) const {
    svdkit::options o = opts_;
    o.rcond = rcond;
    stack sb = read_matrix(std::move(b), "b", "B");
    svdkit::matrix x;
    svdkit::status st;
    interruption stop(o);
    {
      py::gil_scoped_release nogil;
      st = r_.solve(matrix_of(sb), x, o);
    }
    check(st, {}, {}, {doubles({r_.n(), sb.view.cols()}), "the solution"}, stop);
    return copy_out(x);
  }

  py::array_t<double> pinv(std::optional<double> rcond) const {
    svdkit::options o = opts_;
    o.rcond = rcond;
    svdkit::matrix x;
    svdkit::status st;
    interruption stop(o);
    {
      py::gil_scoped_release nogil;
      st = r_.pinv(x, o);
    }
    check(st, {}, {}, {add_bytes(doubles({r_.m(), r_.m()}), doubles({r_.n(), r_.m()})),
                                   "the pseudo-inverse of " + shape_text(r_.m(), r_.n())}, stop);
    return copy_out(x);
  }

  std::ptrdiff_t rank(std::optional<double> rcond) const {
    svdkit::options o = opts_;
    o.rcond = rcond;
    return r_.rank(o);
  }
  double cond() const { return r_.cond(); }
  double cutoff(std::optional<double> rcond) const {
    svdkit::options o = opts_;
    o.rcond = rcond;
    return r_.cutoff(o);
  }

  py::dict info() const {
    py::dict d;
    const svdkit::svd_info& info = r_.info();
    d["method"] = info.method == svdkit::method::qr           ? "qr"
                  : info.method == svdkit::method::qr_retried ? "qr_retried"
                                                              : "jacobi";
    d["scale_exponent"] = info.scale_exponent;
    d["zeroed_entries"] = info.zeroed_entries;
    d["algorithm"] = opts_.algorithm == svdkit::algorithm::blocked ? "blocked" : "classic";
    d["engine"] = opts_.engine == svdkit::backend::fast ? "fast" : "reference";
    d["sorted"] = opts_.sorted;
    return d;
  }

 private:
  svdkit::options opts_;
  svdkit::decomposition r_;
  py::array_t<double> s_, u_, vh_;
};


// ---------------------------------------------------------------------------------------
// svds: the top k triplets of a dense or compressed sparse matrix, and the method's pieces
// for svdkit.dask

py::dict svds_info_dict(const svdkit::svds_info& i) {
  py::dict d;
  d["power_iterations"] = i.power_iterations;
  d["oversamples"] = i.oversamples;
  d["error_estimate"] = i.error_estimate ? py::object(py::float_(*i.error_estimate)) : py::object(py::none());
  d["converged"] = i.converged;
  d["full_decomposition_advised"] = i.full_decomposition_advised;
  return d;
}

svdkit::svds_options svds_options_of(index p, int q, std::optional<double> tol, std::uint64_t seed, int threads,
                                     const std::string& engine) {
  svdkit::svds_options o;
  o.n_oversamples = p;
  o.n_power_iter = q;
  o.tol = tol;
  o.seed = seed;
  o.decomposition = make_options("classic", engine, threads, true);
  return o;
}

// (u (M, K), s (K,), vh (K, N), info) from the library's result; V is written as vh's
// transpose.
py::tuple svds_out(const svdkit::svds_result& r) {
  const index m = r.u.rows(), n = r.v.rows(), k = static_cast<index>(r.s.size());
  py::array_t<double> vh = result_array<double>({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)}, "vh");
  double* p = vh.mutable_data();
  for (index i = 0; i < n; ++i)
    for (index j = 0; j < k; ++j) p[j * n + i] = r.v(i, j);
  (void)m;
  return py::make_tuple(copy_out(r.u), copy_out(std::span<const double>(r.s)), vh, svds_info_dict(r.info));
}

memory_need svds_need(index m, index n, index k, const svdkit::svds_options& o) {
  return {svdkit::svds_workspace_bytes(m, n, k, o),
          "the top " + std::to_string(k) + " singular triplets of a " + shape_text(m, n) + " matrix"};
}

py::tuple svds_dense(py::array a, index k, index p, int q, std::optional<double> tol, std::uint64_t seed, int threads,
                     const std::string& engine) {
  svdkit::svds_options o = svds_options_of(p, q, tol, seed, threads, engine);
  stack in = read_matrix(std::move(a), "a", "A");
  const memory_need need = svds_need(in.view.rows(), in.view.cols(), k, o);
  svdkit::svds_result r;
  svdkit::status st;
  interruption stop(o.decomposition);
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds(matrix_of(in), k, r, o);
  }
  check(st, {}, {}, need, stop);
  return svds_out(r);
}

template <class I>
svdkit::status svds_sparse_as(const py::array& indptr, const py::array& indices, const py::array& data, index rows,
                              index cols, bool csr, index k, const svdkit::svds_options& o, svdkit::svds_result& r) {
  const svdkit::sparse_view<I> v{rows, cols, csr ? svdkit::sparse_layout::csr : svdkit::sparse_layout::csc,
                                 static_cast<const I*>(indptr.data()), static_cast<const I*>(indices.data()),
                                 static_cast<const double*>(data.data())};
  py::gil_scoped_release nogil;
  return svdkit::svds(v, k, r, o);
}

// indptr and indices: C-contiguous int32 or int64 of one dtype; data: C-contiguous float64
// (the package passes scipy.sparse's arrays as they are).
py::tuple svds_sparse(py::array indptr, py::array indices, py::array data, index rows, index cols, bool csr, index k,
                      index p, int q, std::optional<double> tol, std::uint64_t seed, int threads,
                      const std::string& engine) {
  svdkit::svds_options o = svds_options_of(p, q, tol, seed, threads, engine);
  const auto contiguous = [](const py::array& x) { return (x.flags() & py::array::c_style) != 0 && x.ndim() == 1; };
  if (!contiguous(indptr) || !contiguous(indices) || !contiguous(data) || !is_float64(data))
    throw py::type_error("svds_sparse expects one-dimensional C-contiguous index arrays and float64 data");
  const index outer = csr ? rows : cols;
  if (rows < 0 || cols < 0 || indptr.shape(0) != outer + 1)
    throw py::value_error("indptr must have " + std::to_string(outer + 1) + " entries, not " +
                          std::to_string(indptr.shape(0)));
  const bool i32 = indptr.dtype().equal(py::dtype::of<std::int32_t>()) && indices.dtype().equal(py::dtype::of<std::int32_t>());
  const bool i64 = indptr.dtype().equal(py::dtype::of<std::int64_t>()) && indices.dtype().equal(py::dtype::of<std::int64_t>());
  if (!i32 && !i64) throw py::type_error("indptr and indices must both be int32 or both int64");
  const index nnz = i32 ? static_cast<const std::int32_t*>(indptr.data())[outer]
                        : static_cast<index>(static_cast<const std::int64_t*>(indptr.data())[outer]);
  if (nnz < 0 || indices.shape(0) < nnz || data.shape(0) < nnz)
    throw py::value_error("indptr's last entry (" + std::to_string(nnz) + ") exceeds the stored entries (" +
                          std::to_string(std::min(indices.shape(0), data.shape(0))) + ")");
  const memory_need need = svds_need(rows, cols, k, o);
  svdkit::svds_result r;
  interruption stop(o.decomposition);
  const svdkit::status st = i32 ? svds_sparse_as<std::int32_t>(indptr, indices, data, rows, cols, csr, k, o, r)
                                : svds_sparse_as<std::int64_t>(indptr, indices, data, rows, cols, csr, k, o, r);
  check(st, {}, {}, need, stop);
  return svds_out(r);
}

// a x for a compressed sparse a (arrays as svds_sparse takes them): the dense product's bits.
py::array_t<double> svds_sparse_product(py::array indptr, py::array indices, py::array data, index rows, index cols,
                                        bool csr, py::array x, int threads) {
  const auto contiguous = [](const py::array& v) { return (v.flags() & py::array::c_style) != 0 && v.ndim() == 1; };
  if (!contiguous(indptr) || !contiguous(indices) || !contiguous(data) || !is_float64(data))
    throw py::type_error("svds_sparse_product expects one-dimensional C-contiguous index arrays and float64 data");
  if (rows < 0 || cols < 0 || indptr.shape(0) != (csr ? rows : cols) + 1)
    throw py::value_error("indptr does not match the shape");
  const bool i32 = indptr.dtype().equal(py::dtype::of<std::int32_t>()) && indices.dtype().equal(py::dtype::of<std::int32_t>());
  const bool i64 = indptr.dtype().equal(py::dtype::of<std::int64_t>()) && indices.dtype().equal(py::dtype::of<std::int64_t>());
  if (!i32 && !i64) throw py::type_error("indptr and indices must both be int32 or both int64");
  stack sx = read_matrix(std::move(x), "x", "X");
  py::array_t<double> y = result_array<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(sx.view.cols())}, "the product");
  const svdkit::matrix_view yv(y.mutable_data(), rows, sx.view.cols());
  const auto layout = csr ? svdkit::sparse_layout::csr : svdkit::sparse_layout::csc;
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    if (i32)
      st = svdkit::svds_product(svdkit::sparse_view32{rows, cols, layout, static_cast<const std::int32_t*>(indptr.data()),
                                                      static_cast<const std::int32_t*>(indices.data()),
                                                      static_cast<const double*>(data.data())},
                                matrix_of(sx), yv, threads);
    else
      st = svdkit::svds_product(svdkit::sparse_view64{rows, cols, layout, static_cast<const std::int64_t*>(indptr.data()),
                                                      static_cast<const std::int64_t*>(indices.data()),
                                                      static_cast<const double*>(data.data())},
                                matrix_of(sx), yv, threads);
  }
  if (!st) raise_status(st);
  return y;
}

std::size_t svds_bytes(index m, index n, index k, index p, int threads) {
  svdkit::svds_options o;
  o.n_oversamples = p;
  o.decomposition.threads = threads;
  return svdkit::svds_workspace_bytes(m, n, k, o);
}

py::array_t<double> new_matrix(index r, index c, const char* what) {
  return result_array<double>({static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)}, what);
}
svdkit::matrix_view out_view(py::array_t<double>& a) {
  return {a.mutable_data(), static_cast<index>(a.shape(0)), static_cast<index>(a.shape(1))};
}
// A C-ordered float64 copy of a 2-D array, written by the library in place.
py::array_t<double> writable_copy(const py::array& a, const char* what) {
  stack in = read_matrix(a, what, what);
  py::array_t<double> out = new_matrix(in.view.rows(), in.view.cols(), what);
  const svdkit::const_matrix_view v = matrix_of(in);
  double* p = out.mutable_data();
  for (index i = 0; i < v.rows(); ++i)
    for (index j = 0; j < v.cols(); ++j) p[i * v.cols() + j] = v(i, j);
  return out;
}

py::array_t<double> svds_test_matrix(std::uint64_t seed, std::uint64_t stream, index row0, index col0, index rows,
                                     index cols) {
  if (rows < 0 || cols < 0) throw py::value_error("negative shape");
  py::array_t<double> out = new_matrix(rows, cols, "the test matrix");
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_test_matrix(seed, stream, row0, col0, out_view(out));
  }
  if (!st) raise_status(st);
  return out;
}

// a x, or y + a x (the chains continued) when y is given.
// (largest, smallest non-zero, finite) of a block's |a_ij| (svds_measure).
py::tuple svds_measure(py::array a) {
  stack sa = read_matrix(std::move(a), "a", "A");
  svdkit::svds_magnitudes g;
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_measure(matrix_of(sa), g);
  }
  if (!st) raise_status(st);
  return py::make_tuple(g.largest, g.smallest, g.finite);
}

int svds_scale_exponent(double largest, double smallest) {
  svdkit::svds_magnitudes g;
  g.largest = largest;
  g.smallest = smallest;
  return svdkit::svds_scale_exponent(g);
}

py::array_t<double> svds_product(py::array a, py::array x, std::optional<py::array> y, int threads, int scale) {
  stack sa = read_matrix(std::move(a), "a", "A");
  stack sx = read_matrix(std::move(x), "x", "X");
  py::array_t<double> out = y ? writable_copy(*y, "y") : new_matrix(sa.view.rows(), sx.view.cols(), "the product");
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_product(matrix_of(sa), matrix_of(sx), out_view(out), y.has_value(), threads, scale);
  }
  if (!st) raise_status(st);
  return out;
}

py::array_t<double> svds_tile_partials(py::array a, py::array y, int threads, int scale) {
  stack sa = read_matrix(std::move(a), "a", "A");
  stack sy = read_matrix(std::move(y), "y", "Y");
  const index rows = sa.view.rows(), n = sa.view.cols();
  py::array_t<double> out = new_matrix((rows + svdkit::svds_row_tile - 1) / svdkit::svds_row_tile * n,
                                       sy.view.cols(), "the tile partials");
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_tile_partials(matrix_of(sa), matrix_of(sy), out_view(out), threads, scale);
  }
  if (!st) raise_status(st);
  return out;
}

// z folded with the partials p of `n` rows each; z None: the fold starts with p's first.
py::array_t<double> svds_fold(std::optional<py::array> z, py::array p, index n) {
  stack sp = read_matrix(std::move(p), "p", "P");
  py::array_t<double> out = z ? writable_copy(*z, "z") : new_matrix(n, sp.view.cols(), "the fold");
  if (out.shape(0) != n) throw py::value_error("z must have n rows");
  const svdkit::status st = svdkit::svds_fold(out_view(out), matrix_of(sp), !z.has_value());
  if (!st) raise_status(st);
  return out;
}

py::tuple svds_tile_factor(py::array y, bool tiled) {
  py::array_t<double> fact = writable_copy(y, "y");
  const index rows = fact.shape(0), l = fact.shape(1);
  const index pieces = tiled ? (rows + svdkit::svds_row_tile - 1) / svdkit::svds_row_tile : (rows > 0 ? 1 : 0);
  py::array_t<double> tf = new_matrix(pieces * svdkit::svds_tile_block, l, "the block factors");
  py::array_t<double> r = new_matrix(pieces * l, l, "the R factors");
  py::array_t<double> sign = new_matrix(pieces, l, "the signs");
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_tile_factor(out_view(fact), tiled, out_view(tf), out_view(r), out_view(sign));
  }
  if (!st) raise_status(st);
  return py::make_tuple(fact, tf, r, sign);
}

py::array_t<double> svds_tile_q(py::array fact, bool tiled, py::array tf, py::array sign, py::array s) {
  stack sf = read_matrix(std::move(fact), "fact", "Y");
  stack st_tf = read_matrix(std::move(tf), "tf", "TF");
  stack ss = read_matrix(std::move(sign), "sign", "sign");
  stack sS = read_matrix(std::move(s), "s", "S");
  py::array_t<double> q = new_matrix(sf.view.rows(), sf.view.cols(), "Q");
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_tile_q(matrix_of(sf), tiled, matrix_of(st_tf), matrix_of(ss), matrix_of(sS), out_view(q));
  }
  if (!st) raise_status(st);
  return q;
}

py::tuple svds_orth(py::array y, int threads) {
  py::array_t<double> w = writable_copy(y, "y");
  const index m = w.shape(0), l = w.shape(1);
  py::array_t<double> q = new_matrix(m, l, "Q");
  py::array_t<double> r = new_matrix(l, l, "R");
  svdkit::status st;
  {
    py::gil_scoped_release nogil;
    st = svdkit::svds_orth(out_view(w), out_view(q), out_view(r), threads);
  }
  if (!st) raise_status(st);
  return py::make_tuple(q, r);
}

}  // namespace

PYBIND11_MODULE(_svdkit, m) {
  m.doc() = "Bindings of the svdkit library; use the svdkit package, not this module.";
  py::module_ np_linalg = py::module_::import("numpy.linalg");
  static py::exception<svdkit::error> error_type(m, "LinAlgError", np_linalg.attr("LinAlgError"));
  linalg_error = error_type;
  m.attr("LinAlgError").attr("__doc__") =
      "Raised when a decomposition fails: non-finite input (the position is in the\n"
      "attributes operand, row, col and, in a stack, index) or no convergence.\n"
      "A subclass of numpy.linalg.LinAlgError.";
  m.attr("LinAlgError").attr("__module__") = "svdkit";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const memory_error& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });

  m.def("version", [] { return std::string(svdkit::version()); });
  m.def("svd", &svd, py::arg("a"), py::arg("full_matrices"), py::arg("compute_uv"),
        py::arg("algorithm"), py::arg("engine"), py::arg("threads"), py::arg("sorted"), py::arg("max_passes"),
        py::arg("retry_passes"));
  m.def("lstsq", &lstsq, py::arg("a"), py::arg("b"), py::arg("rcond"), py::arg("algorithm"), py::arg("engine"),
        py::arg("threads"));
  m.def("pinv", &pinv, py::arg("a"), py::arg("rcond"), py::arg("algorithm"), py::arg("engine"),
        py::arg("threads"));
  m.def("rank", &rank, py::arg("a"), py::arg("cutoff"), py::arg("absolute"), py::arg("algorithm"),
        py::arg("engine"), py::arg("threads"));
  m.def("cond", &cond, py::arg("a"), py::arg("inverse"), py::arg("algorithm"), py::arg("engine"),
        py::arg("threads"));
  m.def("lstsq_batch", &lstsq_batch, py::arg("a"), py::arg("b"), py::arg("rcond"), py::arg("algorithm"),
        py::arg("engine"), py::arg("threads"));
  m.def("column_sums_of_squares", &column_sums_of_squares, py::arg("d"));
  m.def("qr", &qr, py::arg("a"), py::arg("want_q"), py::arg("algorithm"), py::arg("threads"));
  m.def("complete_orthonormal", &complete_orthonormal, py::arg("q"));
  m.def("multiply", &multiply, py::arg("a"), py::arg("b"));
  m.def("qr_multiply", &qr_multiply, py::arg("a"), py::arg("m"), py::arg("algorithm"), py::arg("threads"));
  m.def(
      "qr_multiply_is_direct",
      [](std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t p, const std::string& algorithm) {
        svdkit::options opts;
        opts.algorithm = algorithm_named(algorithm);
        return svdkit::qr_multiply_is_direct(rows, cols, p, opts);
      },
      py::arg("m"), py::arg("n"), py::arg("p"), py::arg("algorithm"));

  m.def("svds_dense", &svds_dense, py::arg("a"), py::arg("k"), py::arg("n_oversamples"), py::arg("n_power_iter"),
        py::arg("tol"), py::arg("seed"), py::arg("threads"), py::arg("engine"));
  m.def("svds_sparse", &svds_sparse, py::arg("indptr"), py::arg("indices"), py::arg("data"), py::arg("rows"),
        py::arg("cols"), py::arg("csr"), py::arg("k"), py::arg("n_oversamples"), py::arg("n_power_iter"),
        py::arg("tol"), py::arg("seed"), py::arg("threads"), py::arg("engine"));
  m.def("svds_bytes", &svds_bytes, py::arg("m"), py::arg("n"), py::arg("k"), py::arg("n_oversamples"),
        py::arg("threads"));
  m.attr("svds_row_tile") = svdkit::svds_row_tile;
  m.def("svds_test_matrix", &svds_test_matrix, py::arg("seed"), py::arg("stream"), py::arg("row0"), py::arg("col0"),
        py::arg("rows"), py::arg("cols"));
  m.def("svds_measure", &svds_measure, py::arg("a"));
  m.def("svds_scale_exponent", &svds_scale_exponent, py::arg("largest"), py::arg("smallest"));
  m.def("svds_product", &svds_product, py::arg("a"), py::arg("x"), py::arg("y"), py::arg("threads"),
        py::arg("scale") = 0);
  m.def("svds_tile_partials", &svds_tile_partials, py::arg("a"), py::arg("y"), py::arg("threads"),
        py::arg("scale") = 0);
  m.def("svds_fold", &svds_fold, py::arg("z"), py::arg("p"), py::arg("n"));
  m.def("svds_tile_factor", &svds_tile_factor, py::arg("y"), py::arg("tiled"));
  m.def("svds_tile_q", &svds_tile_q, py::arg("fact"), py::arg("tiled"), py::arg("tf"), py::arg("sign"), py::arg("s"));
  m.def("svds_orth", &svds_orth, py::arg("y"), py::arg("threads"));
  m.def("svds_sparse_product", &svds_sparse_product, py::arg("indptr"), py::arg("indices"), py::arg("data"),
        py::arg("rows"), py::arg("cols"), py::arg("csr"), py::arg("x"), py::arg("threads"));

  py::class_<decomposition>(m, "Decomposition")
      .def(py::init<py::array, const std::string&, const std::string&, int, bool, int, int>(), py::arg("a"),
           py::arg("algorithm"), py::arg("engine"), py::arg("threads"), py::arg("sorted"), py::arg("max_passes"),
           py::arg("retry_passes"))
      .def_property_readonly("s", &decomposition::s)
      .def_property_readonly("u", &decomposition::u)
      .def_property_readonly("vh", &decomposition::vh)
      .def_property_readonly("shape", &decomposition::shape)
      .def_property_readonly("info", &decomposition::info)
      .def("solve", &decomposition::solve, py::arg("b"), py::arg("rcond"))
      .def("pinv", &decomposition::pinv, py::arg("rcond"))
      .def("rank", &decomposition::rank, py::arg("rcond"))
      .def("cond", &decomposition::cond)
      .def("cutoff", &decomposition::cutoff, py::arg("rcond"));
}
