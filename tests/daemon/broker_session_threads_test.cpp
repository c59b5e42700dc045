// A program cannot freeze its own session, and a killed session leaves no thread behind.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "broker_fixture.hpp"
#include "daemon/msg.hpp"

namespace orv::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Waits until the process runs at most `limit` threads; the time it took, or none.
std::optional<Clock::duration> wait_for_threads_at_most(std::size_t limit, Clock::duration deadline) {
  const auto start = Clock::now();
  while (thread_count() > limit) {
    if (Clock::now() - start > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return Clock::now() - start;
}

// The program asks for the cursor position without ever reading the answers, so the
// terminal's input queue fills up with them.
TEST_F(BrokerFixture, CursorQueryFloodKeepsOutputFlowingAndKillFreesItsThreads) {
  auto b = brain(30s);
  // The connection's own threads are running once a reply came back.
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  (void)next_of<BrainEvent::Sessions>(b);
  const std::size_t baseline = thread_count();

  ASSERT_TRUE(
      b.send_request("spawn", spawn_payload("stty raw -echo; while :; do printf '\\033[6n'; done")).ok());
  std::uint64_t id = 0;
  std::size_t received = 0;
  // Far beyond what fits in the input queue's answers (the flood used to stop at about 10 KB).
  constexpr std::size_t kWanted = 512 * 1024;
  while (received < kWanted) {
    auto envelope = read_frame(b.stream());
    ASSERT_TRUE(envelope.ok()) << "output stopped after " << received
                               << " bytes: " << envelope.error().message;
    if (envelope->kind == "spawned") id = base::read_json<Spawned>(envelope->payload)->session_id;
    if (envelope->kind == "output")
      received += base::b64_decode(base::read_json<OutputEvent>(envelope->payload)->data_b64)->size();
    ASSERT_NE(envelope->kind, "exit");
    ASSERT_NE(envelope->kind, "error") << envelope->payload.dump();
  }
  ASSERT_NE(id, 0u);

  const auto killed = Clock::now();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  for (;;) {
    auto envelope = read_frame(b.stream());
    ASSERT_TRUE(envelope.ok()) << "no exit after kill: " << envelope.error().message;
    if (envelope->kind == "exit") break;
  }
  // Every thread of the session (output reader, input writer, exit watcher, forwarder) ends.
  auto freed = wait_for_threads_at_most(baseline, 20s);
  ASSERT_TRUE(freed.has_value()) << thread_count() << " threads still run, " << baseline
                                 << " before the spawn";
  std::cout << "threads freed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
            << " ms after the kill\n";
}

}  // namespace
}  // namespace orv::daemon::testing
