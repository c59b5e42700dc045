// orv-broker: a broker a user runs (see src/app/broker_options.hpp for its command line).

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/broker_options.hpp"
#include "app/broker_program.hpp"
#include "platform/stop_signals.hpp"

int main(int argc, char** argv) {
  // Before any thread: every thread the broker starts inherits the mask, and the signals wait
  // for the main thread's wait_stop_signal.
  orv::platform::block_stop_signals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = orv::app::parse_broker_options(args);
  if (!options.ok()) {
    std::fprintf(stderr, "orv-broker: %s\n%s", options.error().message.c_str(), orv::app::BROKER_USAGE);
    return 2;
  }
  if (options->help) {
    std::fputs(orv::app::BROKER_USAGE, stdout);
    return 0;
  }
  const auto error = orv::app::serve_broker(*options, [](std::string_view line) {
    std::fprintf(stdout, "orv-broker: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  });
  std::fprintf(stderr, "orv-broker: %s\n", error.message.c_str());
  return 1;
}
