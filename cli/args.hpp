// Command line of the svdkit tool. Parsing only; nothing is read or computed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "format.hpp"
#include "input.hpp"

namespace svdkit::cli {

// A command line that cannot be run; what() is the one-line explanation.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Job;      // what a command works on (commands.cpp)
struct Outcome;  // what it gives (commands.cpp)

// One command of the tool. The table of them (commands() in commands.hpp) is the only
// place a command is declared: parsing, both kinds of help and dispatch are read from it.
struct CommandSpec {
  std::string_view name;
  std::string_view operands;  // the input files in order, e.g. "A B"; each a single letter
  std::string_view summary;   // the general help's description; '\n' continues it
  std::string_view details;   // the command's own help: what it computes and gives
  bool factors;               // computes U and V, not only the values
  bool several_arrays;        // gives more than one array (no --format npy)
  std::string_view working;   // the progress line's word for one matrix's work
  Outcome (*run)(const Job&);

  std::size_t inputs() const { return (operands.size() + 1) / 2; }
};

struct Args {
  bool help = false;
  bool version = false;
  const CommandSpec* command = nullptr;  // set unless help or version; with help: its help
  std::vector<std::string> inputs;  // in the order of the command's operands; "-" is standard input
  std::optional<double> rcond;
  bool unsorted = false;
  OutFormat format = OutFormat::text;
  bool format_given = false;
  std::string output;               // empty: standard output
  std::string plot;                 // empty: no plot
  bool reference_engine = false;
  bool blocked_algorithm = false;   // --algorithm blocked (default classic)
  int threads = 0;                  // 0: automatic
  bool quiet = false;
  IndexColumn index_column = IndexColumn::detect;  // text and CSV input
  // top's method (svds.hpp); unset: the library's defaults. Refused by other commands.
  std::optional<std::uint64_t> seed;
  std::optional<int> power_iter;
  std::optional<std::ptrdiff_t> oversamples;
  std::optional<double> tol;
};

// argv without the program name, for the given table of commands. Throws usage_error.
// --help and --version win over any other problem on the line; after a command's name,
// --help asks for that command's help. Without --format, an -o file ending in .csv,
// .json, .npy or .npz selects that format.
Args parse_args(const std::vector<std::string>& argv, std::span<const CommandSpec> commands);

// The --help text: the general one listing every command of the table, or, given a
// command, that command's.
std::string help_text(std::span<const CommandSpec> commands, const CommandSpec* command = nullptr);

}  // namespace svdkit::cli
