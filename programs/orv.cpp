// orv: subnets and brain commands from the shell (see src/app/cli_options.hpp).

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli_program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const orv::app::CliOutcome outcome = orv::app::run_cli(args);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.status;
}
