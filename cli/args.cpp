#include "args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace svdkit::cli {
namespace {

// The length test comes first because the subtraction would wrap around for a string shorter than
// the suffix. Case matters: ".CSV" does not match ".csv".
bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

OutFormat format_named(const std::string& v) {
  if (v == "text") return OutFormat::text;
  if (v == "csv") return OutFormat::csv;
  if (v == "json") return OutFormat::json;
  if (v == "npy") return OutFormat::npy;
  if (v == "npz") return OutFormat::npz;
  throw usage_error("--format: expected text, csv, json, npy or npz, found '" + v + "'");
}

// The commands' names separated by ", ", with `last` before the last one.
std::string command_list(std::span<const CommandSpec> commands, std::string_view last) {
  std::string s;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    if (c > 0) s += c + 1 == commands.size() ? last : ", ";
    s += commands[c].name;
  }
  return s;
}

const CommandSpec* command_named(std::span<const CommandSpec> commands, std::string_view name) {
  for (const CommandSpec& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

// The option at argv[i]: "--name=value" or "--name value"; "-o FILE" or "-oFILE".
// take() consumes the value, from the same argument or the next one.
class OptionReader {
 public:
  OptionReader(const std::vector<std::string>& argv, std::size_t& i) : argv_(argv), i_(i), name_(argv[i]) {
    const std::string& s = argv[i];
    if (s.rfind("--", 0) == 0) {
      const auto eq = s.find('=');
      if (eq != std::string::npos) {
        name_ = s.substr(0, eq);
        value_ = s.substr(eq + 1);
        has_value_ = true;
      }
    } else if (s.size() > 2 && s[1] == 'o') {
      name_ = "-o";
      value_ = s.substr(2);
      has_value_ = true;
    }
  }
  const std::string& name() const { return name_; }
  const std::string& argument() const { return argv_[i_]; }
  std::string take() {
    if (has_value_) return value_;
    if (i_ + 1 >= argv_.size()) throw usage_error(name_ + ": missing value");
    return argv_[++i_];
  }
  // An option that takes no value.
  void flag() const {
    if (has_value_) throw usage_error(name_ + " takes no value");
  }

 private:
  const std::vector<std::string>& argv_;
  std::size_t& i_;
  std::string name_, value_;
  bool has_value_ = false;
};

double rcond_value(const std::string& v) {
  double r = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(r) || r < 0)
    throw usage_error("--rcond: expected a finite number >= 0, found '" + v + "'");
  return r;
}

int threads_value(const std::string& v) {
  int t = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
  if (ec != std::errc() || p != v.data() + v.size() || t < 0 || t > 4096)
    throw usage_error("--threads: expected an integer from 0 (automatic) to 4096, found '" + v + "'");
  return t;
}

// A decimal integer in [lo, hi], all of v.
template <class T>
T integer_value(const std::string& name, const std::string& v, T lo, T hi, const char* what) {
  T x{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size() || x < lo || x > hi)
    throw usage_error(name + ": expected " + what + ", found '" + v + "'");
  return x;
}

double tol_value(const std::string& v) {
  double t = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(t) || !(t > 0))
    throw usage_error("--tol: expected a finite number > 0, found '" + v + "'");
  return t;
}

void apply_option(Args& a, OptionReader& o) {
  const std::string& name = o.name();
  if (name == "--rcond") {
    a.rcond = rcond_value(o.take());
  } else if (name == "--unsorted") {
    o.flag();
    a.unsorted = true;
  } else if (name == "--format") {
    a.format = format_named(o.take());
    a.format_given = true;
  } else if (name == "-o" || name == "--output") {
    a.output = o.take();
    if (a.output.empty()) throw usage_error(name + ": empty file name");
  } else if (name == "--plot") {
    a.plot = o.take();
    if (a.plot.empty()) throw usage_error("--plot: empty file name");
  } else if (name == "--engine") {
    const std::string v = o.take();
    if (v == "fast") a.reference_engine = false;
    else if (v == "reference") a.reference_engine = true;
    else throw usage_error("--engine: expected fast or reference, found '" + v + "'");
  } else if (name == "--algorithm") {
    const std::string v = o.take();
    if (v == "classic") a.blocked_algorithm = false;
    else if (v == "blocked") a.blocked_algorithm = true;
    else throw usage_error("--algorithm: expected classic or blocked, found '" + v + "'");
  } else if (name == "--threads") {
    a.threads = threads_value(o.take());
  } else if (name == "--index-column") {
    const std::string v = o.take();
    if (v == "drop") a.index_column = IndexColumn::drop;
    else if (v == "keep") a.index_column = IndexColumn::keep;
    else throw usage_error("--index-column: expected drop or keep, found '" + v + "'");
  } else if (name == "--seed") {
    a.seed = integer_value<std::uint64_t>(name, o.take(), 0, UINT64_MAX, "an integer from 0 to 2^64 - 1");
  } else if (name == "--power-iter") {
    a.power_iter = integer_value<int>(name, o.take(), 0, 1000, "an integer from 0 to 1000");
  } else if (name == "--oversamples") {
    a.oversamples = integer_value<std::ptrdiff_t>(name, o.take(), 0, 1 << 20, "an integer from 0 to 1048576");
  } else if (name == "--tol") {
    a.tol = tol_value(o.take());
  } else if (name == "-q" || name == "--quiet") {
    o.flag();
    a.quiet = true;
  } else {
    throw usage_error("unknown option '" + o.argument() + "'");
  }
}

// The operands: as many files as the command names, standard input at most once.
void check_inputs(const Args& a) {
  const std::size_t want = a.command->inputs();
  const std::string name(a.command->name);
  if (a.inputs.size() < want)
    throw usage_error(name + ": missing input file " + std::string(a.command->operands.substr(2 * a.inputs.size(), 1)));
  if (a.inputs.size() > want) throw usage_error(name + ": unexpected argument '" + a.inputs[want] + "'");
  for (std::size_t i = 0; i < a.inputs.size(); ++i)
    for (std::size_t j = i + 1; j < a.inputs.size(); ++j)
      if (a.inputs[i] == "-" && a.inputs[j] == "-")
        throw usage_error(name + ": standard input can be only one of " + std::string(a.command->operands.substr(2 * i, 1)) +
                          " and " + std::string(a.command->operands.substr(2 * j, 1)));
}

// The destinations and the output format, which -o's extension selects when not given.
void check_outputs(Args& a) {
  if (a.plot == "-" && (a.output.empty() || a.output == "-"))
    throw usage_error("--plot -: standard output already carries the results; give -o FILE");
  if (!a.plot.empty() && a.plot == a.output) throw usage_error("--plot and --output name the same file");
  if (!a.format_given) {
    if (ends_with(a.output, ".csv")) a.format = OutFormat::csv;
    else if (ends_with(a.output, ".json")) a.format = OutFormat::json;
    else if (ends_with(a.output, ".npy")) a.format = OutFormat::npy;
    else if (ends_with(a.output, ".npz")) a.format = OutFormat::npz;
  }
  if (a.format == OutFormat::npy && a.command->several_arrays)
    throw usage_error(std::string(a.command->name) + " gives several arrays; use --format npz (or json, text, csv)");
}

}  // namespace

Args parse_args(const std::vector<std::string>& argv, std::span<const CommandSpec> commands) {
  Args a;
  for (const std::string& s : argv) {
    if (s == "--") break;
    if (s == "-h" || s == "--help") a.help = true;
    if (s == "--version") a.version = true;
  }
  if (!argv.empty()) a.command = command_named(commands, argv[0]);
  if (a.help || a.version) return a;
  if (argv.empty()) throw usage_error("missing command (" + command_list(commands, ", ") + ")");
  if (a.command == nullptr)
    throw usage_error("unknown command '" + argv[0] + "' (expected " + command_list(commands, " or ") + ")");

  bool only_files = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (only_files || s == "-" || s.empty() || s[0] != '-') {
      a.inputs.push_back(s);
    } else if (s == "--") {
      only_files = true;
    } else {
      OptionReader option(argv, i);
      apply_option(a, option);
    }
  }
  check_inputs(a);
  check_outputs(a);
  if (a.command->name != "top") {
    const char* only = a.seed ? "--seed" : a.power_iter ? "--power-iter" : a.oversamples ? "--oversamples"
                                                                         : a.tol       ? "--tol"
                                                                                       : nullptr;
    if (only != nullptr) throw usage_error(std::string(only) + " applies to top only");
  }
  return a;
}

namespace {

constexpr std::string_view kGeneralIntro = R"(Usage: svdkit COMMAND [options] A [B]

Singular value decomposition A = U diag(w) V^T and minimum-norm least squares.

Commands (svdkit COMMAND --help describes one):
)";

constexpr std::string_view kFormats = R"(
A and B are file paths, or - for standard input. The input format is detected
from the content:
  NumPy .npy      float, integer or bool dtypes, C or Fortran order, versions
                  1-3; 2-D (m x n), or 3-D (count x m x n) for a batch
  Matrix Market   %%MatrixMarket matrix array|coordinate real|integer
                  general|symmetric (also pattern, skew-symmetric)
  text, CSV       one row per line, entries separated by spaces and/or
                  commas; lines starting with # and blank lines are ignored;
                  a header line of column names, "quoted" numbers, a UTF-8
                  byte-order mark, CRLF line ends and pandas' default index
                  column are understood (json output then has "columns")
)";

constexpr std::string_view kOptions = R"(
Options:
  --rcond R          values <= R * max(w) count as zero in solve, pinv and rank
                     (default: machine epsilon * max(m, n))
  --unsorted         keep the order in which the decomposition finishes values
  --format F         text (default; 17 significant digits), csv, json, npy
                     (one-array results) or npz (every array, e.g. w, U, V);
                     without --format, -o FILE.csv/.json/.npy/.npz selects it
  -o, --output FILE  write there instead of standard output; a regular file is
                     replaced only when everything succeeded
  --plot FILE.svg    draw the singular-value spectrum (log scale, cutoff line)
  --algorithm A      classic (default) or blocked (QR first, blocked
                     bidiagonalisation, divide and conquer); each gives bits of
                     its own, the same on every machine and thread count
  --engine E         classic: fast (default) or reference; the same bits on
                     x86-64
  --threads N        threads for large matrices and batches (0: automatic)
  --index-column C   text and CSV: the first column is an index to leave out
                     (drop, with a note) or data (keep); without it, a first
                     column that looks like an index but is not pandas' default
                     one is refused
  --oversamples P    top: extra columns of the random test matrix (default 10)
  --power-iter Q     top: power iterations (default 4; 0 to 1000)
  --tol T            top: iterate (up to 32 in all, or Q) until the estimated
                     error ||A - U diag(w) V^T||_2 is at most T * w_1; a warning
                     when it is not met
  --seed N           top: the test matrix's seed (default 0; 0 to 2^64 - 1)
  -q, --quiet        no progress line
  -h, --help         show this help
  --version          show the version
)";

constexpr std::string_view kBatch = R"(
Batch: a 3-D .npy input (count x m x n) decomposes every matrix and writes 3-D
results (text and csv: a "# matrix i" line before each matrix). For solve, B
is 3-D (count x m x r, one per matrix) or 2-D (m x r, shared by all).
)";

constexpr std::string_view kExit = R"(
Exit status: 0 success, 1 no convergence, 2 usage error or bad input.
)";

std::string padded(std::string_view s, std::size_t width) {
  std::string out(s);
  out.resize(std::max(width, s.size() + 1), ' ');
  return out;
}

// "  name      A B     summary", the summary's further lines under its first.
std::string command_row(const CommandSpec& c) {
  std::string row = "  " + padded(c.name, 10) + padded(c.operands, 8);
  for (const char ch : c.summary) row += ch == '\n' ? "\n" + std::string(20, ' ') : std::string(1, ch);
  return row + "\n";
}

std::string command_help(const CommandSpec& c) {
  std::string s = "Usage: svdkit " + std::string(c.name) + " [options] " + std::string(c.operands) + "\n\n";
  s += std::string(c.details) + "\n";
  // K (a count, as top's) is not a file.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c.operands.size(); i += 2)
    if (c.operands[i] != 'K') names.emplace_back(c.operands.substr(i, 1));
  const bool several = names.size() > 1;
  std::string files;
  for (std::size_t i = 0; i < names.size(); ++i)
    files += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  s += "\n" + files + (several ? " are file paths" : " is a file path") +
       ", or - for standard input; the format is detected\nfrom the content (svdkit --help lists the formats).\n";
  return s + std::string(kOptions) + std::string(kExit);
}

}  // namespace

std::string help_text(std::span<const CommandSpec> commands, const CommandSpec* command) {
  if (command != nullptr) return command_help(*command);
  std::string s(kGeneralIntro);
  for (const CommandSpec& c : commands) s += command_row(c);
  return s + std::string(kFormats) + std::string(kOptions) + std::string(kBatch) + std::string(kExit);
}

}  // namespace svdkit::cli
