// The svdkit command-line tool: parses the command line, runs the command and turns every
// error into one line on standard error and an exit status. It computes nothing itself.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "args.hpp"
#include "commands.hpp"
#include "input.hpp"
#include "output.hpp"

namespace {

void message(const std::string& text) {
  const std::string line = "svdkit: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace svdkit::cli;
  try {
    const Args args = parse_args(std::vector<std::string>(argv + 1, argv + argc), commands());
    if (args.help || args.version) {
      Destination out("-");
      out.stage(args.help ? help_text(commands(), args.command) : version_text());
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
  } catch (const std::bad_alloc&) {
    message("out of memory");
    return 2;
  } catch (const std::exception& e) {
    message(e.what());
    return 2;
  }
}
