// The svdkit command-line tool: parses the command line and the inputs, calls the library,
// formats and writes the results. It computes nothing itself.
#include <svdkit/svdkit.hpp>

#include <cstdio>
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "format.hpp"
#include "io.hpp"
#include "output.hpp"
#include "plot.hpp"
#include "progress.hpp"

namespace svdkit::cli {
namespace {

// A run that ends with a message and an exit status (1: no convergence, 2: bad input).
struct failure {
  int status;
  std::string message;
};

struct Input {
  std::string source;
  Array a;
};

Input load(const std::string& path, const Limits& limits) {
  Input in;
  in.source = source_name(path);
  const std::string bytes = read_input(path, limits);
  in.a = parse_matrix(bytes, in.source, limits);
  return in;
}

auto pd(std::size_t v) { return static_cast<std::ptrdiff_t>(v); }

// Storage for views: the library refuses a null pointer even for a batch of no matrices,
// so empty storage is given a valid address that is never read.
const double* storage(const std::vector<double>& v) {
  static const double none = 0.0;
  return v.empty() ? &none : v.data();
}

Array make(std::vector<std::size_t> shape, std::vector<double> data) {
  Array a;
  a.shape = std::move(shape);
  a.data = std::move(data);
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

const char* stage_label(std::string_view stage) {
  if (stage == "check") return "checking";
  if (stage == "decompose") return "decomposing";
  if (stage == "solve") return "solving";
  if (stage == "batch") return "decomposing the batch";
  return "working";
}

int run(const Args& args) {
  const Limits limits = default_limits();

  const Input A = load(args.inputs[0], limits);
  if (A.a.ndim() != 2 && A.a.ndim() != 3)
    throw failure{2, A.source + ": expected a 2-D matrix or a 3-D stack of matrices "
                                "(count x m x n), found an array of shape " +
                         shape_text(A.a.shape)};
  const bool batch = A.a.ndim() == 3;
  const std::size_t count = batch ? A.a.dim(0) : 1;
  const std::size_t m = A.a.dim(batch ? 1 : 0), n = A.a.dim(batch ? 2 : 1);
  const std::size_t k = std::min(m, n);
  if (batch && !args.plot.empty())
    throw usage_error("--plot draws one matrix's spectrum; " + A.source + " is a batch of " +
                      std::to_string(count));

  // B for solve: m x r; a 1-D array is one column; 3-D only with a batch A (one B per
  // matrix); a 2-D B with a batch A is shared by every matrix.
  Input B;
  bool b_vector = false, b_shared = false;
  std::size_t r = 0;
  if (args.command == Command::solve) {
    B = load(args.inputs[1], limits);
    const std::size_t bd = B.a.ndim();
    if (bd == 1) {
      b_vector = true;
      B.a.shape.push_back(1);
    }
    if (bd == 0 || bd > 3 || (bd == 3 && !batch))
      throw failure{2, B.source + ": expected B as " +
                           std::string(batch ? "count x m x r, m x r or m" : "m x r or m") +
                           ", found an array of shape " + shape_text(B.a.shape)};
    b_shared = batch && B.a.ndim() == 2;
    const std::size_t rows = B.a.dim(B.a.ndim() == 3 ? 1 : 0);
    r = B.a.dim(B.a.ndim() == 3 ? 2 : 1);
    if (rows != m)
      throw failure{2, B.source + ": B has " + std::to_string(rows) + " rows, expected " +
                           std::to_string(m) + " (the rows of A in " + A.source + ")"};
    if (B.a.ndim() == 3 && B.a.dim(0) != count)
      throw failure{2, B.source + ": B holds " + std::to_string(B.a.dim(0)) +
                           " matrices, A in " + A.source + " holds " + std::to_string(count)};
  }

  Progress progress(!args.quiet && work_is_long(count, m, n));
  options opts;
  opts.engine = args.reference_engine ? backend::reference : backend::fast;
  opts.threads = args.threads;
  opts.sorted = !args.unsorted;
  opts.rcond = args.rcond;
  if (progress.active())
    opts.progress = [&progress](std::string_view stage, double f) {
      progress.update(stage_label(stage), f);
    };

  Result res;
  res.m = m;
  res.n = n;
  res.batch = batch;
  res.count = count;
  svd_result spectrum;  // for the plot
  bool have_spectrum = false;

  const const_matrix_view a2(storage(A.a.data), pd(m), pd(n));
  const const_batch_view a3(storage(A.a.data), pd(count), pd(m), pd(n));
  std::vector<std::size_t> lead;
  if (batch) lead.push_back(count);
  auto with_lead = [&](std::vector<std::size_t> s) {
    s.insert(s.begin(), lead.begin(), lead.end());
    return s;
  };

  switch (args.command) {
    case Command::values:
      if (batch) {
        batch_svd_result b = svd_values_batch(a3, opts);
        check_batch(b.first_error(), A.source);
        res.fields.push_back(field_w(make({count, k}, std::move(b.w))));
      } else {
        spectrum = svd_values(a2, opts);
        have_spectrum = true;
        res.fields.push_back(field_w(make({k}, spectrum.w)));
      }
      break;
    case Command::decompose:
      if (batch) {
        batch_svd_result b = svd_batch(a3, opts);
        check_batch(b.first_error(), A.source);
        res.fields.push_back(field_w(make({count, k}, std::move(b.w))));
        res.fields.push_back(field_u(make({count, m, k}, std::move(b.u))));
        res.fields.push_back(field_v(make({count, n, k}, std::move(b.v))));
      } else {
        spectrum = svd(a2, opts);
        have_spectrum = true;
        res.fields.push_back(field_w(make({k}, spectrum.w)));
        res.fields.push_back(field_u(make({m, k}, spectrum.u.values())));
        res.fields.push_back(field_v(make({n, k}, spectrum.v.values())));
      }
      break;
    case Command::solve: {
      std::vector<std::size_t> xshape = b_vector ? std::vector<std::size_t>{n}
                                                 : std::vector<std::size_t>{n, r};
      if (batch) {
        std::vector<double> shared;
        const double* bdata = storage(B.a.data);
        if (b_shared) {
          // One copy of B per matrix: the batch interface takes a stack.
          shared.reserve(count * m * r);
          for (std::size_t i = 0; i < count; ++i)
            shared.insert(shared.end(), B.a.data.begin(), B.a.data.end());
          bdata = storage(shared);
        }
        batch_solve_result x =
            lstsq_batch(a3, const_batch_view(bdata, pd(count), pd(m), pd(r)), opts);
        check_batch(x.first_error(), A.source);
        res.fields.push_back(field_x(make(with_lead(xshape), std::move(x.x))));
      } else {
        const const_matrix_view b2(storage(B.a.data), pd(m), pd(r));
        matrix x;
        if (!args.plot.empty()) {
          spectrum = svd(a2, opts);
          have_spectrum = true;
          x = lstsq(spectrum, b2, opts);
        } else {
          x = lstsq(a2, b2, opts);
        }
        res.fields.push_back(field_x(make(xshape, x.values())));
      }
      break;
    }
    case Command::pinv:
      if (batch) {
        // pinv(A) is the least-squares solution for B = I, one identity per matrix.
        std::vector<double> eye(count * m * m, 0.0);
        for (std::size_t i = 0; i < count; ++i)
          for (std::size_t j = 0; j < m; ++j) eye[(i * m + j) * m + j] = 1.0;
        batch_solve_result x =
            lstsq_batch(a3, const_batch_view(storage(eye), pd(count), pd(m), pd(m)), opts);
        check_batch(x.first_error(), A.source);
        res.fields.push_back(field_pinv(make({count, n, m}, std::move(x.x))));
      } else {
        matrix p = pinv(a2, opts);
        res.fields.push_back(field_pinv(make({n, m}, p.values())));
        if (!args.plot.empty()) {
          spectrum = svd_values(a2, opts);
          have_spectrum = true;
        }
      }
      break;
    case Command::rank: {
      std::vector<double> ranks, conds;
      options one = opts;
      one.progress = nullptr;
      for (std::size_t i = 0; i < count; ++i) {
        if (batch) progress.update("computing ranks", static_cast<double>(i) / static_cast<double>(count));
        try {
          spectrum = svd_values(batch ? const_matrix_view(a3[pd(i)]) : a2, batch ? one : opts);
        } catch (const error& e) {
          if (!batch) throw;
          status s = e.info();
          s.index = pd(i);
          check_batch(&s, A.source);
        }
        ranks.push_back(static_cast<double>(svdkit::rank(spectrum, opts)));
        conds.push_back(svdkit::cond(spectrum));
      }
      have_spectrum = !batch;
      res.fields.push_back(field_rank(make(lead, std::move(ranks))));
      res.fields.push_back(field_cond(make(lead, std::move(conds))));
      break;
    }
  }

  progress.update("writing", -1);
  const std::string bytes = encode(res, args.format);
  Destination out(args.output.empty() ? "-" : args.output);
  out.stage(bytes);
  std::optional<Destination> plot;
  if (!args.plot.empty() && have_spectrum) {
    PlotInfo info;
    info.source = A.source;
    info.m = m;
    info.n = n;
    info.cutoff = svdkit::cutoff(spectrum, opts);
    info.rcond = effective_rcond(pd(m), pd(n), opts);
    plot.emplace(args.plot);
    plot->stage(spectrum_svg(spectrum.w, info));
  }
  progress.clear();
  // Writes that can still fail on a device go first; renames are the last step.
  if (plot && plot->in_place()) plot->commit();
  if (out.in_place()) out.commit();
  if (plot && !plot->in_place()) plot->commit();
  if (!out.in_place()) out.commit();
  return 0;
}

void message(const std::string& text) {
  const std::string line = "svdkit: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace
}  // namespace svdkit::cli

int main(int argc, char** argv) {
  using namespace svdkit::cli;
  try {
    const Args args = parse_args(std::vector<std::string>(argv + 1, argv + argc));
    if (args.help || args.version) {
      Destination out("-");
      out.stage(args.help ? help_text() : std::string("svdkit ") + svdkit::version() + "\n");
      out.commit();
      return 0;
    }
    return run(args);
  } catch (const usage_error& e) {
    message(std::string(e.what()) + " (see svdkit --help)");
    return 2;
  } catch (const failure& f) {
    message(f.message);
    return f.status;
  } catch (const input_error& e) {
    message(e.what());
    return 2;
  } catch (const output_error& e) {
    message(e.what());
    return 2;
  } catch (const svdkit::numerical_failure& e) {
    message(e.what());
    return 1;
  } catch (const svdkit::error& e) {
    message(e.what());
    return 2;
  } catch (const std::bad_alloc&) {
    message("out of memory");
    return 2;
  } catch (const std::exception& e) {
    message(e.what());
    return 2;
  }
}
