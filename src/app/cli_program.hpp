#pragma once
// What `orv` does with a parsed command: the subnet commands on the data root's stores, the
// others as a brain of the broker on the named socket. The outcome carries what goes to
// standard output and standard error, so the program's main only writes it; a failure is the
// broker's (or the store's) text on standard error with a non-zero status.

#include <string>
#include <vector>

#include "app/cli_options.hpp"

namespace orv::app {

struct CliOutcome {
  int status = 0;  // 0 done, 1 the command failed, 2 the command line is wrong
  std::string out;
  std::string err;
};

// Parses and runs `args` (the words after the program's name).
CliOutcome run_cli(const std::vector<std::string>& args);

// Runs a parsed command.
CliOutcome run_command(const CliCommand& command);

}  // namespace orv::app
