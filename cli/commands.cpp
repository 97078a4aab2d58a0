#include "commands.hpp"

#include <svdkit/svdkit.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file.hpp"
#include "format.hpp"
#include "input.hpp"
#include "output.hpp"
#include "plot.hpp"
#include "progress.hpp"

namespace svdkit::cli {
namespace {

struct Input {
  std::string source;
  Array a;
};

Input load(const std::string& path, const Limits& limits, const Args& args) {
  const InputFile file = read_input(path, limits);
  Input in{file.name, parse_matrix(file.bytes(), limits, args.index_column)};
  if (!args.quiet && !in.a.note.empty()) {
    const std::string line = "svdkit: " + in.a.note + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return in;
}

auto pd(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

// Storage for views: the library refuses a null pointer even for a batch of no matrices,
// so empty storage is given a valid address that is never read.
const double* storage(const Values& v) {
  static const double none = 0.0;
  return v.empty() ? &none : v.data();
}

// An array over n doubles at p that `owner` keeps alive.
template <class Owner>
Array borrowed(std::vector<std::size_t> shape, const double* p, std::size_t n,
               const std::shared_ptr<Owner>& owner) {
  Array a;
  a.shape = std::move(shape);
  a.data = Values::borrow(p, n, owner);
  return a;
}

Array owned(std::vector<std::size_t> shape, Values v) {
  Array a;
  a.shape = std::move(shape);
  a.data = std::move(v);
  return a;
}

Field field_w(Array v) { return {"w", "singular_values", "singular values", std::move(v), false}; }
Field field_u(Array v) { return {"U", "U", "U", std::move(v), false}; }
Field field_v(Array v) { return {"V", "V", "V", std::move(v), false}; }
Field field_x(Array v) { return {"X", "X", "X", std::move(v), false}; }
Field field_pinv(Array v) { return {"pinv", "pinv", "pinv", std::move(v), false}; }
Field field_rank(Array v) { return {"rank", "rank", "rank", std::move(v), true}; }
Field field_cond(Array v) { return {"cond", "cond", "cond", std::move(v), false}; }

// A batch member's failure, reported with the matrix index.
void check_batch(const status* s, const std::string& source) {
  if (s == nullptr) return;
  const std::string where = source + ": matrix " + std::to_string(s->index) + ": ";
  if (s->code == errc::no_convergence || s->code == errc::numerical_failure)
    throw failure{1, where + s->message};
  throw failure{2, where + s->message};
}

void check_batch(const std::vector<status>& failures, const std::string& source) {
  check_batch(failures.empty() ? nullptr : &failures.front(), source);
}

}  // namespace

// What a command works on: A (one matrix, or a batch of count), B for solve, the options.
struct Job {
  Job(const Args& a, Input in) : args(a), A(std::move(in)) {}

  const Args& args;
  options opts;
  Input A;
  bool batch = false;
  std::size_t count = 1, m = 0, n = 0, k = 0;
  Input B;
  bool b_vector = false;  // B given as one column
  bool b_shared = false;  // one 2-D B for every matrix of a batch
  std::size_t r = 0;      // columns of B
  Progress* progress = nullptr;
  // top: the number of triplets, and A when it was a coordinate Matrix Market file (kept
  // sparse; A.a is then empty).
  std::size_t top_k = 0;
  std::optional<SparseMatrix> sparse;

  bool plot() const { return !args.plot.empty(); }
  // A as the library reads it: in place, row-major or (a Fortran .npy) column-major.
  const_matrix_view a2() const {
    if (A.a.strides.empty()) return {storage(A.a.data), pd(m), pd(n)};
    return {storage(A.a.data), {pd(m), pd(n)}, {A.a.strides[0], A.a.strides[1]}};
  }
  const_batch_view a3() const {
    if (A.a.strides.empty()) return {storage(A.a.data), pd(count), pd(m), pd(n)};
    return {storage(A.a.data), {pd(count), pd(m), pd(n)},
            {A.a.strides[0], A.a.strides[1], A.a.strides[2]}};
  }
  std::vector<std::size_t> with_lead(std::vector<std::size_t> s) const {
    if (batch) s.insert(s.begin(), count);
    return s;
  }
};

// What a command gives: its result arrays and, for --plot, the decomposition whose
// spectrum is drawn.
struct Outcome {
  std::vector<Field> fields;
  std::shared_ptr<const decomposition> spectrum;
};

namespace {

std::shared_ptr<const decomposition> shared(decomposition r) {
  return std::make_shared<const decomposition>(std::move(r));
}

Field values_field(const std::shared_ptr<const decomposition>& s) {
  const std::span<const double> w = s->values();
  return field_w(borrowed({w.size()}, w.data(), w.size(), s));
}

// ---------------------------------------------------------------- the commands

Outcome values(const Job& j) {
  Outcome o;
  if (j.batch) {
    Values w = Values::uninitialized(j.count * j.k);
    std::vector<status> failures;
    throw_if_error(svd_batch_into(j.a3(), job::values, matrix_view(w.mutable_data(), pd(j.count), pd(j.k)),
                                  {}, {}, {}, failures, j.opts));
    check_batch(failures, j.A.source);
    o.fields.push_back(field_w(owned({j.count, j.k}, std::move(w))));
    return o;
  }
  o.spectrum = shared(svd_values(j.a2(), j.opts));
  o.fields.push_back(values_field(o.spectrum));
  return o;
}

Outcome decompose(const Job& j) {
  Outcome o;
  if (j.plot()) {
    // The plot needs the decomposition itself (its cutoff).
    o.spectrum = shared(svd(j.a2(), j.opts));
    const auto& s = o.spectrum;
    o.fields.push_back(values_field(s));
    // The decomposition's factors are row-major and contiguous.
    o.fields.push_back(field_u(borrowed({j.m, j.k}, s->u().data_handle(), j.m * j.k, s)));
    o.fields.push_back(field_v(borrowed({j.n, j.k}, s->v().data_handle(), j.n * j.k, s)));
    return o;
  }
  // Written in full by the library: no zero-filling.
  Values w = Values::uninitialized(j.count * j.k);
  Values u = Values::uninitialized(j.count * j.m * j.k);
  Values v = Values::uninitialized(j.count * j.n * j.k);
  if (j.batch) {
    std::vector<status> failures;
    throw_if_error(svd_batch_into(j.a3(), job::thin, matrix_view(w.mutable_data(), pd(j.count), pd(j.k)),
                                  batch_view(u.mutable_data(), pd(j.count), pd(j.m), pd(j.k)),
                                  batch_view(v.mutable_data(), pd(j.count), pd(j.n), pd(j.k)), {},
                                  failures, j.opts));
    check_batch(failures, j.A.source);
  } else {
    // The library's workspace, uninitialised (it is written before it is read).
    const std::size_t bytes = svd_workspace_bytes(pd(j.m), pd(j.n), job::thin, j.opts);
    const auto ws = std::make_unique_for_overwrite<std::byte[]>(bytes);
    throw_if_error(svd_into(j.a2(), {w.mutable_data(), w.size()},
                            matrix_view(u.mutable_data(), pd(j.m), pd(j.k)),
                            matrix_view(v.mutable_data(), pd(j.n), pd(j.k)), {ws.get(), bytes}, j.opts));
  }
  o.fields.push_back(field_w(owned(j.with_lead({j.k}), std::move(w))));
  o.fields.push_back(field_u(owned(j.with_lead({j.m, j.k}), std::move(u))));
  o.fields.push_back(field_v(owned(j.with_lead({j.n, j.k}), std::move(v))));
  return o;
}

Outcome solve(const Job& j) {
  Outcome o;
  const std::vector<std::size_t> xshape =
      j.b_vector ? std::vector<std::size_t>{j.n} : std::vector<std::size_t>{j.n, j.r};
  if (j.batch) {
    // One B after another, or one 2-D B for every matrix (a matrix stride of 0).
    const const_matrix_view b0(storage(j.B.a.data), pd(j.m), pd(j.r));
    auto x = std::make_shared<const batch_solve_result>(lstsq_batch(
        j.a3(), const_batch_view(b0, pd(j.count), j.b_shared ? 0 : pd(j.m * j.r)), j.opts));
    check_batch(x->first_error(), j.A.source);
    o.fields.push_back(field_x(borrowed(j.with_lead(xshape), x->x.data(), x->x.size(), x)));
    return o;
  }
  const const_matrix_view b2(storage(j.B.a.data), pd(j.m), pd(j.r));
  std::shared_ptr<const matrix> x;
  if (j.plot()) {
    o.spectrum = shared(svd(j.a2(), j.opts));
    x = std::make_shared<const matrix>(o.spectrum->solve(b2, j.opts));
  } else {
    x = std::make_shared<const matrix>(lstsq(j.a2(), b2, j.opts));
  }
  o.fields.push_back(field_x(borrowed(xshape, x->data(), x->values().size(), x)));
  return o;
}

Outcome pseudo_inverse(const Job& j) {
  Outcome o;
  if (j.batch) {
    auto x = std::make_shared<const batch_solve_result>(pinv_batch(j.a3(), j.opts));
    check_batch(x->first_error(), j.A.source);
    o.fields.push_back(field_pinv(borrowed({j.count, j.n, j.m}, x->x.data(), x->x.size(), x)));
    return o;
  }
  auto p = std::make_shared<const matrix>(pinv(j.a2(), j.opts));
  o.fields.push_back(field_pinv(borrowed({j.n, j.m}, p->data(), p->values().size(), p)));
  if (j.plot()) o.spectrum = shared(svd_values(j.a2(), j.opts));
  return o;
}

Outcome rank_and_cond(const Job& j) {
  Outcome o;
  std::vector<double> ranks, conds;
  std::shared_ptr<const decomposition> spectrum;
  if (j.batch) {
    const batch_rank_result r = rank_batch(j.a3(), j.opts);
    check_batch(r.first_error(), j.A.source);
    ranks.assign(r.rank.begin(), r.rank.end());
    conds = r.cond;
  } else {
    spectrum = shared(svd_values(j.a2(), j.opts));
    ranks.push_back(static_cast<double>(spectrum->rank(j.opts)));
    conds.push_back(spectrum->cond());
  }
  if (!j.batch) o.spectrum = spectrum;
  const std::vector<std::size_t> lead = j.with_lead({});
  o.fields.push_back(field_rank(owned(lead, std::move(ranks))));
  o.fields.push_back(field_cond(owned(lead, std::move(conds))));
  return o;
}

// The k largest triplets by the library's randomized method (svds.hpp), of A held dense or,
// for a coordinate Matrix Market file, sparse (CSR): the same bits either way.
Outcome top(const Job& j) {
  Outcome o;
  svds_options so;
  so.decomposition = j.opts;
  if (j.args.seed) so.seed = *j.args.seed;
  if (j.args.power_iter) so.n_power_iter = *j.args.power_iter;
  if (j.args.oversamples) so.n_oversamples = *j.args.oversamples;
  so.tol = j.args.tol;
  svds_result r;
  const auto k = pd(j.top_k);
  if (j.sparse) {
    const SparseMatrix& a = *j.sparse;
    const sparse_view<std::int64_t> v{pd(a.rows), pd(a.cols), sparse_layout::csr, a.indptr.data(),
                                      a.indices.data(), a.values.data()};
    throw_if_error(svds(v, k, r, so));
  } else {
    throw_if_error(svds(j.a2(), k, r, so));
  }
  if (!r.info.converged) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "svdkit: warning: after %d power iterations the estimated error %.3g exceeds --tol %.3g "
                  "times w_1 = %.3g; the result is written as it is\n",
                  r.info.power_iterations, r.info.error_estimate.value_or(0.0), *so.tol, r.s[0]);
    std::fwrite(line, 1, std::strlen(line), stderr);
  }
  auto res = std::make_shared<const svds_result>(std::move(r));
  o.fields.push_back(field_w(borrowed({j.top_k}, res->s.data(), res->s.size(), res)));
  o.fields.push_back(field_u(borrowed({j.m, j.top_k}, res->u.data(), res->u.values().size(), res)));
  o.fields.push_back(field_v(borrowed({j.n, j.top_k}, res->v.data(), res->v.values().size(), res)));
  return o;
}

constexpr CommandSpec kCommands[] = {
    {"values", "A", "singular values, decreasing",
     "The singular values w of A, decreasing (--unsorted: in the order the decomposition\n"
     "finishes them); k = min(m, n) of them. A batch (count x m x n) gives count x k.",
     false, false, "decomposing", values},
    {"decompose", "A", "w, U (m x k) and V (n x k), k = min(m, n)",
     "The thin decomposition A = U diag(w) V^T: the singular values w (k, decreasing),\n"
     "U (m x k) and V (n x k) with orthonormal columns, k = min(m, n). Three arrays:\n"
     "--format npz, json, text or csv, not npy. A batch gives count x k, count x m x k\n"
     "and count x n x k.",
     true, true, "decomposing", decompose},
    {"solve", "A B", "minimum-norm least-squares X (n x r) with A X ~ B (B: m x r;\n"
     "a single column may be given as one value per line)",
     "The minimum-norm least-squares solution X (n x r) of A X ~ B, B m x r; singular\n"
     "values <= rcond * max(w) count as zero. B given as m values, one per line, is a\n"
     "single column and gives X as n values. With a batch A (count x m x n), B is\n"
     "count x m x r (one per matrix) or m x r (shared by all), and X count x n x r.",
     true, false, "solving", solve},
    {"pinv", "A", "pseudo-inverse (n x m)",
     "The pseudo-inverse of A (n x m); singular values <= rcond * max(w) count as zero.\n"
     "A batch gives count x n x m.",
     true, false, "inverting", pseudo_inverse},
    {"rank", "A", "numerical rank and 2-norm condition number",
     "The numerical rank of A (how many singular values exceed rcond * max(w)) and its\n"
     "2-norm condition number max(w) / min(w) (inf when min(w) is 0). Two arrays:\n"
     "--format npz, json, text or csv, not npy. A batch gives count of each.",
     false, true, "decomposing", rank_and_cond},
    {"top", "K A", "the K largest singular triplets of a large dense or sparse A:\n"
     "w (K), U (m x K), V (n x K)",
     "The K largest singular values w (decreasing) and their vectors U (m x K) and\n"
     "V (n x K), 1 <= K <= min(m, n), by a randomized range finder (--oversamples\n"
     "extra columns, default 10; --power-iter iterations, default 4; --seed, default 0;\n"
     "--tol: iterate until the estimated error is at most tol * w_1) and the\n"
     "decomposition of the small projected matrix. The same options give the same bits.\n"
     "A coordinate Matrix Market file is kept sparse (never densified); every format\n"
     "gives the same bits for the same matrix. K >= min(m, n) / 2 is better done by\n"
     "decompose. Three arrays: --format npz, json, text or csv, not npy.",
     true, true, "computing the top triplets", top},
};

}  // namespace

std::span<const CommandSpec> commands() { return kCommands; }

namespace {

// ---------------------------------------------------------------- the run

// Phase timings on standard error when SVDKIT_TIMING is set in the environment: how much
// of a run the library call is, next to reading, encoding and writing.
class PhaseTimer {
 public:
  PhaseTimer() : on_(std::getenv("SVDKIT_TIMING") != nullptr), last_(clock::now()) {}
  void mark(const char* phase) {
    if (!on_) return;
    const auto now = clock::now();
    text_ += std::string(text_.empty() ? "" : ", ") + phase + " " +
             std::to_string(std::chrono::duration<double, std::milli>(now - last_).count()) + " ms";
    last_ = now;
  }
  ~PhaseTimer() {
    if (on_ && !text_.empty()) {
      const std::string line = "svdkit: timing: " + text_ + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

 private:
  using clock = std::chrono::steady_clock;
  bool on_;
  clock::time_point last_;
  std::string text_;
};

// Reads B for solve and checks it against A: m x r; a 1-D array is one column; 3-D only
// with a batch A (one B per matrix); a 2-D B with a batch A is shared by every matrix.
void load_b(Job& j, const Limits& limits) {
  j.B = load(j.args.inputs[1], limits, j.args);
  j.B.a = row_major(j.B.a);  // B is small next to A, and read as rows below
  Array& b = j.B.a;
  const std::size_t bd = b.ndim();
  if (bd == 1) {
    j.b_vector = true;
    b.shape.push_back(1);
  }
  if (bd == 0 || bd > 3 || (bd == 3 && !j.batch))
    throw failure{2, j.B.source + ": expected B as " +
                         std::string(j.batch ? "count x m x r, m x r or m" : "m x r or m") +
                         ", found an array of shape " + shape_text(b.shape)};
  j.b_shared = j.batch && b.ndim() == 2;
  const std::size_t rows = b.dim(b.ndim() == 3 ? 1 : 0);
  j.r = b.dim(b.ndim() == 3 ? 2 : 1);
  if (rows != j.m)
    throw failure{2, j.B.source + ": B has " + std::to_string(rows) + " rows, expected " +
                         std::to_string(j.m) + " (the rows of A in " + j.A.source + ")"};
  if (b.ndim() == 3 && b.dim(0) != j.count)
    throw failure{2, j.B.source + ": B holds " + std::to_string(b.dim(0)) +
                         " matrices, A in " + j.A.source + " holds " + std::to_string(j.count)};
}

// top's operands: K, a positive integer, and A, read sparse when it is a coordinate Matrix
// Market file.
Job load_top(const Args& args, const Limits& limits) {
  const std::string& word = args.inputs[0];
  std::size_t k = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), k);
  if (ec != std::errc() || ptr != word.data() + word.size() || k == 0)
    throw usage_error("K must be a positive integer (the number of singular triplets), not '" + word + "'");
  const InputFile file = read_input(args.inputs[1], limits);
  std::optional<SparseMatrix> sparse = parse_matrix_market_sparse(file.bytes(), limits);
  Job j(args, sparse ? Input{file.name, Array{}} : Input{file.name, parse_matrix(file.bytes(), limits, args.index_column)});
  j.top_k = k;
  if (sparse) {
    j.m = sparse->rows;
    j.n = sparse->cols;
    j.sparse = std::move(sparse);
  } else {
    if (j.A.a.ndim() != 2)
      throw failure{2, j.A.source + ": expected a 2-D matrix, found an array of shape " + shape_text(j.A.a.shape)};
    j.m = j.A.a.dim(0);
    j.n = j.A.a.dim(1);
  }
  j.k = std::min(j.m, j.n);
  if (k > j.k)
    throw failure{2, "K = " + std::to_string(k) + " exceeds min(m, n) = " + std::to_string(j.k) + " of the " +
                         std::to_string(j.m) + " x " + std::to_string(j.n) + " matrix in " + j.A.source};
  if (2 * k >= j.k && !args.quiet) {
    const std::string line = "svdkit: warning: K = " + std::to_string(k) + " is at least half of min(m, n) = " +
                             std::to_string(j.k) + "; 'svdkit decompose' is the better tool\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return j;
}

int run_checked(const Args& args) {
  PhaseTimer timer;
  const Limits limits = default_limits();
  const bool top_command = args.command->run == &top;
  Job j = top_command ? load_top(args, limits) : Job(args, load(args.inputs[0], limits, args));
  const Array& a = j.A.a;
  if (top_command) {
    // shape and K checked by load_top
  } else if (a.ndim() != 2 && a.ndim() != 3)
    throw failure{2, j.A.source + ": expected a 2-D matrix or a 3-D stack of matrices "
                                  "(count x m x n), found an array of shape " +
                         shape_text(a.shape)};
  if (!top_command) {
    j.batch = a.ndim() == 3;
    j.count = j.batch ? a.dim(0) : 1;
    j.m = a.dim(j.batch ? 1 : 0);
    j.n = a.dim(j.batch ? 2 : 1);
    j.k = std::min(j.m, j.n);
  }
  if (j.batch && j.plot())
    throw usage_error("--plot draws one matrix's spectrum; " + j.A.source + " is a batch of " +
                      std::to_string(j.count));
  if (args.command->inputs() > 1 && !top_command) load_b(j, limits);
  timer.mark("read");

  Progress progress(!args.quiet);
  j.progress = &progress;
  j.opts.algorithm = args.blocked_algorithm ? algorithm::blocked : algorithm::classic;
  j.opts.engine = args.reference_engine ? backend::reference : backend::fast;
  j.opts.threads = args.threads;
  j.opts.sorted = !args.unsorted;
  j.opts.rcond = args.rcond;
  if (progress.active()) {
    const std::string_view label = j.batch ? "decomposing the batch" : args.command->working;
    j.opts.progress = [&progress, label](const progress_report& r) {
      progress.update({to_string(r.stage), r.stage_fraction, r.fraction, r.remaining_seconds}, label);
      return true;
    };
  }

  Outcome outcome = args.command->run(j);
  timer.mark("library");

  progress.update("writing", -1);
  Result res;
  res.m = j.m;
  res.n = j.n;
  res.batch = j.batch;
  res.count = j.count;
  res.columns = j.A.a.columns;
  res.fields = std::move(outcome.fields);
  const Document doc = encode(res, args.format);
  timer.mark("encode");
  Destination out(args.output.empty() ? "-" : args.output);
  out.stage(doc);
  std::optional<Destination> plot;
  if (j.plot() && outcome.spectrum) {
    PlotInfo info;
    info.source = j.A.source;
    info.m = j.m;
    info.n = j.n;
    info.cutoff = outcome.spectrum->cutoff(j.opts);
    info.rcond = effective_rcond(pd(j.m), pd(j.n), j.opts);
    plot.emplace(args.plot);
    const std::span<const double> w = outcome.spectrum->values();
    plot->stage(spectrum_svg(std::vector<double>(w.begin(), w.end()), info));
  }
  progress.clear();
  // Writes that can still fail on a device go first; renames are the last step.
  if (plot && plot->in_place()) plot->commit();
  if (out.in_place()) out.commit();
  if (plot && !plot->in_place()) plot->commit();
  if (!out.in_place()) out.commit();
  timer.mark("write");
  return 0;
}

}  // namespace

int run(const Args& args) {
  try {
    return run_checked(args);
  } catch (const numerical_failure& e) {
    throw failure{1, e.what()};
  } catch (const error& e) {
    throw failure{2, e.what()};
  }
}

std::string version_text() { return std::string("svdkit ") + svdkit::version() + "\n"; }

}  // namespace svdkit::cli
