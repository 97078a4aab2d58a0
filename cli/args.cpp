#include "args.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace svdkit::cli {
namespace {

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

}  // namespace

const char* command_name(Command c) {
  switch (c) {
    case Command::values: return "values";
    case Command::decompose: return "decompose";
    case Command::solve: return "solve";
    case Command::pinv: return "pinv";
    case Command::rank: return "rank";
  }
  return "";
}

Args parse_args(const std::vector<std::string>& argv) {
  Args a;
  for (const std::string& s : argv) {
    if (s == "--") break;
    if (s == "-h" || s == "--help") a.help = true;
    if (s == "--version") a.version = true;
  }
  if (a.help || a.version) return a;
  if (argv.empty()) throw usage_error("missing command (values, decompose, solve, pinv, rank)");

  const std::string& cmd = argv[0];
  if (cmd == "values") a.command = Command::values;
  else if (cmd == "decompose") a.command = Command::decompose;
  else if (cmd == "solve") a.command = Command::solve;
  else if (cmd == "pinv") a.command = Command::pinv;
  else if (cmd == "rank") a.command = Command::rank;
  else throw usage_error("unknown command '" + cmd + "' (expected values, decompose, solve, pinv or rank)");

  bool only_files = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (only_files || s == "-" || s.empty() || s[0] != '-') {
      a.inputs.push_back(s);
      continue;
    }
    if (s == "--") {
      only_files = true;
      continue;
    }
    // "--name=value" or "--name value"; "-o FILE" or "-oFILE".
    std::string name = s, value;
    bool has_value = false;
    if (s.rfind("--", 0) == 0) {
      const auto eq = s.find('=');
      if (eq != std::string::npos) {
        name = s.substr(0, eq);
        value = s.substr(eq + 1);
        has_value = true;
      }
    } else if (s.size() > 2 && s[1] == 'o') {
      name = "-o";
      value = s.substr(2);
      has_value = true;
    }
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argv.size()) throw usage_error(name + ": missing value");
      return argv[++i];
    };
    auto flag = [&]() {
      if (has_value) throw usage_error(name + " takes no value");
    };
    if (name == "--rcond") {
      const std::string v = take();
      double r = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
      if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(r) || r < 0)
        throw usage_error("--rcond: expected a finite number >= 0, found '" + v + "'");
      a.rcond = r;
    } else if (name == "--unsorted") {
      flag();
      a.unsorted = true;
    } else if (name == "--format") {
      a.format = format_named(take());
      a.format_given = true;
    } else if (name == "-o" || name == "--output") {
      a.output = take();
      if (a.output.empty()) throw usage_error(name + ": empty file name");
    } else if (name == "--plot") {
      a.plot = take();
      if (a.plot.empty()) throw usage_error("--plot: empty file name");
    } else if (name == "--engine") {
      const std::string v = take();
      if (v == "fast") a.reference_engine = false;
      else if (v == "reference") a.reference_engine = true;
      else throw usage_error("--engine: expected fast or reference, found '" + v + "'");
    } else if (name == "--threads") {
      const std::string v = take();
      int t = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
      if (ec != std::errc() || p != v.data() + v.size() || t < 0 || t > 4096)
        throw usage_error("--threads: expected an integer from 0 (automatic) to 4096, found '" + v + "'");
      a.threads = t;
    } else if (name == "--index-column") {
      const std::string v = take();
      if (v == "drop") a.index_column = IndexColumn::drop;
      else if (v == "keep") a.index_column = IndexColumn::keep;
      else throw usage_error("--index-column: expected drop or keep, found '" + v + "'");
    } else if (name == "-q" || name == "--quiet") {
      flag();
      a.quiet = true;
    } else {
      throw usage_error("unknown option '" + s + "'");
    }
  }

  const std::size_t want = a.command == Command::solve ? 2 : 1;
  if (a.inputs.size() < want)
    throw usage_error(std::string(command_name(a.command)) + ": missing input " +
                      (a.inputs.empty() ? "file A" : "file B"));
  if (a.inputs.size() > want)
    throw usage_error(std::string(command_name(a.command)) + ": unexpected argument '" +
                      a.inputs[want] + "'");
  if (want == 2 && a.inputs[0] == "-" && a.inputs[1] == "-")
    throw usage_error("solve: standard input can be only one of A and B");

  if (a.plot == "-" && (a.output.empty() || a.output == "-"))
    throw usage_error("--plot -: standard output already carries the results; give -o FILE");
  if (!a.plot.empty() && a.plot == a.output)
    throw usage_error("--plot and --output name the same file");
  if (!a.format_given) {
    if (ends_with(a.output, ".csv")) a.format = OutFormat::csv;
    else if (ends_with(a.output, ".json")) a.format = OutFormat::json;
    else if (ends_with(a.output, ".npy")) a.format = OutFormat::npy;
    else if (ends_with(a.output, ".npz")) a.format = OutFormat::npz;
  }
  if (a.format == OutFormat::npy && (a.command == Command::decompose || a.command == Command::rank))
    throw usage_error(std::string(command_name(a.command)) +
                      " gives several arrays; use --format npz (or json, text, csv)");
  return a;
}

std::string help_text() {
  return R"(Usage: svdkit COMMAND [options] A [B]

Singular value decomposition A = U diag(w) V^T and minimum-norm least squares.

Commands:
  values    A       singular values, decreasing
  decompose A       w, U (m x k) and V (n x k), k = min(m, n)
  solve     A B     minimum-norm least-squares X (n x r) with A X ~ B (B: m x r;
                    a single column may be given as one value per line)
  pinv      A       pseudo-inverse (n x m)
  rank      A       numerical rank and 2-norm condition number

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
  --engine E         fast (default) or reference; the same bits on x86-64
  --threads N        threads for large matrices and batches (0: automatic)
  --index-column C   text and CSV: the first column is an index to leave out
                     (drop, with a note) or data (keep); without it, a first
                     column that looks like an index but is not pandas' default
                     one is refused
  -q, --quiet        no progress line
  -h, --help         show this help
  --version          show the version

Batch: a 3-D .npy input (count x m x n) decomposes every matrix and writes 3-D
results (text and csv: a "# matrix i" line before each matrix). For solve, B
is 3-D (count x m x r, one per matrix) or 2-D (m x r, shared by all).

Exit status: 0 success, 1 no convergence, 2 usage error or bad input.
)";
}

}  // namespace svdkit::cli
