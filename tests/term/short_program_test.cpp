// Programs that write and exit at once: every byte they wrote reaches the output reader's sink
// before the reader reports the end of output, however fast the program ends.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/short_programs.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace orv::term {
namespace {

using namespace std::chrono_literals;

using testsupport::short_programs;
using testsupport::ShortProgram;

// Runs the program once under a new terminal and returns what reached the sink by the end of
// output; an empty optional when the reader did not finish in time.
std::optional<std::string> run_once(const ShortProgram& p) {
  auto session = spawn_pty(p.program, p.args, pty_size(24, 80), std::nullopt, {});
  if (!session.ok()) {
    ADD_FAILURE() << session.error().message;
    return std::nullopt;
  }
  auto mutex = std::make_shared<std::mutex>();
  auto text = std::make_shared<std::string>();
  auto reader = start_reader(**session, [mutex, text](base::ByteView chunk) {
    std::lock_guard lock(*mutex);
    text->append(base::as_text(chunk));
  });
  if (!reader.ok()) {
    ADD_FAILURE() << reader.error().message;
    return std::nullopt;
  }
  auto status = (*session)->wait();
  EXPECT_TRUE(status.ok());
  if (!reader->wait_finished_for(30s)) return std::nullopt;
  std::lock_guard lock(*mutex);
  return *text;
}

TEST(ShortPrograms, EveryByteReachesTheSink) {
  constexpr int ROUNDS = 60;
  constexpr int WORKERS = 4;
  const auto programs = short_programs();
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < ROUNDS; ++round) {
        const auto& p = programs[static_cast<std::size_t>(round + w) % programs.size()];
        auto got = run_once(p);
        if (got && *got == p.expected) continue;
        std::lock_guard lock(failures_mutex);
        failures.push_back(p.program + " " + (p.args.empty() ? "" : p.args.back()) + ": got " +
                           (got ? std::to_string(got->size()) + " bytes" : "no end of output"));
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << ROUNDS * WORKERS
                                << " runs lost output, first: " << failures.front();
}

}  // namespace
}  // namespace orv::term
