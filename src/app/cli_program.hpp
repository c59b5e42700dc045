#pragma once
// What `orv` does with a parsed command: the subnet commands on the data root's stores, the
// others as a brain of the broker on the named socket. The outcome carries what goes to
// standard output and standard error, so the program's main only writes it; a failure is the
// broker's (or the store's) text on standard error with a non-zero status.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_options.hpp"

namespace orv::app {

struct CliOutcome {
  int status = 0;  // 0 done, 1 the command failed, 2 the command line is wrong
  std::string out;
  std::string err;
};

// The program's standard input and output for the commands that stream ("send" reads its
// input until the end, "receive" writes a stream's bytes as they come). Unset: no input, and
// the bytes go to the outcome's `out`.
struct CliIo {
  std::function<base::Result<std::size_t>(std::span<std::uint8_t>)> read_input;  // 0 at the end
  std::function<void(std::string_view)> write_output;
};

// Parses and runs `args` (the words after the program's name).
CliOutcome run_cli(const std::vector<std::string>& args, const CliIo& io = {});

// Runs a parsed command.
CliOutcome run_command(const CliCommand& command, const CliIo& io = {});

}  // namespace orv::app
