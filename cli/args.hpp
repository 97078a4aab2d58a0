// Command line of the svdkit tool. Parsing only; nothing is read or computed here.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "format.hpp"
#include "input.hpp"

namespace svdkit::cli {

// A command line that cannot be run; what() is the one-line explanation.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Command { values, decompose, solve, pinv, rank };

struct Args {
  bool help = false;
  bool version = false;
  Command command = Command::values;
  std::vector<std::string> inputs;  // A, then B for solve; "-" is standard input
  std::optional<double> rcond;
  bool unsorted = false;
  OutFormat format = OutFormat::text;
  bool format_given = false;
  std::string output;               // empty: standard output
  std::string plot;                 // empty: no plot
  bool reference_engine = false;
  int threads = 0;                  // 0: automatic
  bool quiet = false;
  IndexColumn index_column = IndexColumn::detect;  // text and CSV input
};

// argv without the program name. Throws usage_error. --help and --version win over any
// other problem on the line. Without --format, an -o file ending in .csv, .json, .npy or
// .npz selects that format.
Args parse_args(const std::vector<std::string>& argv);

const char* command_name(Command c);

// The --help text.
std::string help_text();

}  // namespace svdkit::cli
