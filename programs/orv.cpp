// orv: subnets and brain commands from the shell (see src/app/cli_options.hpp).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  orv::app::CliIo io;
  io.read_input = [](std::span<std::uint8_t> buffer) -> orv::base::Result<std::size_t> {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stdin);
    // fread gives 0 both at the end of input and on a failed read, and only ferror tells them
    // apart. Without this test a failed read would pass for the end.
    if (n == 0 && std::ferror(stdin)) return orv::base::other_error("cannot read standard input");
    return n;
  };
  io.write_output = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // Flushed after each piece, so a reader on a pipe gets bytes as they come.
    std::fflush(stdout);
  };
  const orv::app::CliOutcome outcome = orv::app::run_cli(args, io);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  return outcome.status;
}
