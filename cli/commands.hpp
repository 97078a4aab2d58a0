// The tool's commands and the one place where it calls the library: loading the inputs,
// the table of commands (each a function from the parsed inputs to named result arrays),
// encoding and the atomic writes. Library errors are mapped here to the tool's messages
// and exit statuses.
#pragma once

#include <span>
#include <string>

#include "args.hpp"

namespace svdkit::cli {

// A run that ends with a message and an exit status (1: no convergence or numerical
// failure, 2: bad input or usage).
struct failure {
  int status;
  std::string message;
};

// The table of commands: the tool's commands in the order its help lists them.
std::span<const CommandSpec> commands();

// Runs the command line's command; returns the exit status or throws failure,
// usage_error, input_error or output_error.
int run(const Args& args);

// "svdkit <version>\n".
std::string version_text();

}  // namespace svdkit::cli
