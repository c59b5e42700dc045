// A program cannot freeze its own session, and a killed session leaves no thread behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "broker_fixture.hpp"
#include "ipc/msg.hpp"
#include "platform/thread_count.hpp"
#include "platform/thread_priority.hpp"
#include "support/thread_count.hpp"

namespace orv::broker::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How many of the process's threads run at `nice`.
std::size_t threads_at_nice(int nice) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    // After the name: state, then fifteen numbers up to the priority, then the nice value.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int i = 0; i < 17 && fields >> field; ++i) {
    }
    if (fields && field == std::to_string(nice)) ++n;
  }
  return n;
}

// A session's output reader gives way to the threads that answer commands, so a busy session
// cannot hold a command's reply up for long.
TEST_F(BrokerFixture, OutputThreadsRunBelowTheCommandThreads) {
  auto base_nice = platform::thread_nice();
  ASSERT_TRUE(base_nice.ok());
  const int bulk = std::min(*base_nice + platform::BULK_THREAD_NICE, 19);
  // A process already at the lowest priority (nice 19) has no lower one to give its output.
  if (bulk == *base_nice) GTEST_SKIP() << "already at the lowest priority";
  const std::size_t before = threads_at_nice(bulk);
  auto controller = brain(30s);
  const auto id = spawn(controller, "while :; do echo busy; sleep 0.01; done");
  EXPECT_TRUE(testsupport::eventually([&] { return threads_at_nice(bulk) >= before + 1; }))
      << threads_at_nice(bulk) - before << " threads at nice " << bulk;
  // Commands are still served at the process's own priority.
  ASSERT_TRUE(controller.send_request("sessions", nullptr).ok());
  (void)next_of<ipc::BrainEvent::Sessions>(controller);
  auto own = platform::thread_nice();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, *base_nice);
  ASSERT_TRUE(controller.send_request("kill", base::Json{{"session_id", id}}).ok());
}

// The program asks for the cursor position without ever reading the answers, so the
// terminal's input queue fills up with them.
TEST_F(BrokerFixture, CursorQueryFloodKeepsOutputFlowingAndKillFreesItsThreads) {
  auto b = brain(30s);
  auto monitor = brain(30s);
  // The connections' own threads are running once a reply came back.
  for (auto* client : {&b, &monitor}) {
    ASSERT_TRUE(client->send_request("sessions", nullptr).ok());
    (void)next_of<ipc::BrainEvent::Sessions>(*client);
  }
  const std::size_t baseline = platform::process_thread_count();

  ASSERT_TRUE(
      b.send_request("spawn", spawn_payload("stty raw -echo; while :; do printf '\\033[6n'; done")).ok());
  std::uint64_t id = 0;
  std::size_t received = 0;
  // Far beyond what fits in the input queue's answers (about 10 KB), so a flood cut there shows.
  constexpr std::size_t WANTED = 512 * 1024;
  while (received < WANTED) {
    auto envelope = b.read_envelope(std::nullopt);
    ASSERT_TRUE(envelope.ok()) << "output stopped after " << received
                               << " bytes: " << envelope.error().message;
    if (envelope->kind == "spawned") id = base::read_json<ipc::Spawned>(envelope->payload)->session_id;
    if (envelope->kind == "output")
      received += base::b64_decode(base::read_json<ipc::OutputEvent>(envelope->payload)->data_b64)->size();
    ASSERT_NE(envelope->kind, "exit");
    ASSERT_NE(envelope->kind, "error") << envelope->payload.dump();
  }
  ASSERT_NE(id, 0u);

  const auto killed = Clock::now();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  // A loaded machine may read the flood so slowly that the controller's queue stays full past
  // the stall bound: the controller is then dropped and gets no "exit". Either way the session
  // must leave the table.
  for (;;) {
    auto envelope = b.read_envelope(std::nullopt);
    if (!envelope.ok() || envelope->kind == "exit") break;
  }
  EXPECT_TRUE(testsupport::eventually([&] {
    if (!monitor.send_request("sessions", nullptr).ok()) return false;
    const auto listed = next_of<ipc::BrainEvent::Sessions>(monitor).sessions;
    return std::none_of(listed.begin(), listed.end(),
                        [&](const ipc::SessionInfo& s) { return s.session_id == id; });
  })) << "the killed session is still listed";
  // Every thread of the session (output reader, input writer, exit watcher) ends.
  auto freed = testsupport::wait_for_threads_at_most(baseline, 20s);
  ASSERT_TRUE(freed.has_value()) << platform::process_thread_count() << " threads still run, " << baseline
                                 << " before the spawn";
  std::cout << "threads freed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()
            << " ms after the kill\n";
}

}  // namespace
}  // namespace orv::broker::testing
