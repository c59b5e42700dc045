// A brain that replays a stream which keeps flowing, and meanwhile drives the broker: the
// replies to its next commands come once the replay gave what the ring held when it subscribed,
// not once the stream ends, and a session it spawns after the subscription gets all its output
// and its "exit" while the stream still flows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "broker/broker.hpp"
#include "broker/served_broker.hpp"
#include "broker_fixture.hpp"
#include "ipc/brain.hpp"
#include "nethost/nethost.hpp"
#include "support/brain_connect.hpp"
#include "support/eventually.hpp"
#include "support/flowing_stream.hpp"
#include "support/loopback_host_config.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time apart, and the counter keeps calls
// within one process apart: process 4242 gets a name ending in "-4242-0", then "-4242-1".
std::string replay_order_socket() {
  static std::atomic<int> counter{0};
  return "orv-replay-order-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

TEST(BrokerReplayOrder, RepliesAndASessionsOutputDoNotWaitForAFlowingStreamsEnd) {
  constexpr int LINES = 6000;
  testsupport::TempDir dir;
  testsupport::ScopedEnv home("ORV_HOME", dir.path().string());
  auto host = nethost::NetHost::start(testsupport::loopback_host_config());
  ASSERT_TRUE(host.ok()) << host.error().message;
  const std::string name = replay_order_socket();
  auto bound = Broker::bind(name, dir.path() / "effects.log", *host);
  ASSERT_TRUE(bound.ok()) << bound.error().message;
  ServedBroker broker(*bound);

  const auto loop = (*host)->dial_loopback();
  const auto near = (*host)->open_stream(loop.conn_id);
  ASSERT_TRUE(near.ok());
  // Bytes sent on `near` are read under the id one below it, so the brain subscribes to `far`
  // while the host keeps writing to `near`.
  const std::uint64_t far = *near - 1;
  // 1400 chunks of 4096 bytes, 5,734,400 in all, are sent before anyone subscribes, so the replay
  // from 0 starts with a backlog.
  for (int i = 0; i < 1400; ++i) ASSERT_TRUE((*host)->send(*near, base::Bytes(4096, 'h'), false).ok());
  // Started before the brain connects, so the stream already flows when the subscription arrives;
  // stop() is called only after the read loop.
  testsupport::FlowingStream flowing(**host, *near, 4096, 170s);

  auto brain = testsupport::connect_brain(name, testsupport::PEER_DEADLINE);
  const auto subscribed = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration replied{}, ended{};
  // The subscription goes first and nothing is read between the three requests, so both replies
  // and the session's output have to get past a replay already asked for.
  ASSERT_TRUE(brain.net_stream_subscribe(far, 0).ok());
  ASSERT_TRUE(brain.send_request("sessions", nullptr).ok());
  const std::string script =
      "i=0; while [ $i -lt " + std::to_string(LINES) + " ]; do printf 'line %d\\n' $i; i=$((i+1)); done";
  ASSERT_TRUE(brain.send_request("spawn", testing::spawn_payload(script)).ok());

  bool sessions = false, spawned = false, exited = false, eof = false;
  bool flowing_at_replies = false, flowing_at_exit = false;
  std::uint64_t output_seq = 0;
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  // The deadline is tested between events only; it does not cut short a next_event() that is
  // waiting.
  while (!(sessions && spawned && exited) && std::chrono::steady_clock::now() < deadline) {
    auto event = brain.next_event();
    ASSERT_TRUE(event.ok()) << event.error().message;
    if (event->is<ipc::BrainEvent::StreamData>()) {
      // A brain slower than the sender: the replay stays behind the stream's head.
      std::this_thread::sleep_for(2ms);
    } else if (event->is<ipc::NetStreamEof>()) {
      eof = true;
    } else if (event->is<ipc::BrainEvent::Sessions>()) {
      sessions = true;
      // This reply sets the verdict, and "spawned" can then only lower it: true stays true only if
      // the end of the stream has not been seen at that reply either.
      flowing_at_replies = !eof;
      replied = std::chrono::steady_clock::now() - subscribed;
    } else if (event->is<ipc::Spawned>()) {
      spawned = true;
      flowing_at_replies = flowing_at_replies && !eof;
    } else if (const auto* out = event->get<ipc::BrainEvent::Output>()) {
      // Chunk numbers start at 0 and rise by one. After a mismatch the count resumes from the
      // chunk received, so a single gap is reported once.
      EXPECT_EQ(out->seq, output_seq) << "a gap in the session's output";
      output_seq = out->seq + 1;
      output.append(out->data.begin(), out->data.end());
    } else if (event->is<ipc::ExitEvent>()) {
      exited = true;
      flowing_at_exit = !eof;
      ended = std::chrono::steady_clock::now() - subscribed;
    }
  }
  flowing.stop();
  EXPECT_TRUE(sessions && spawned) << "no reply";
  EXPECT_TRUE(flowing_at_replies) << "the replies came with the stream's end";
  ASSERT_TRUE(exited);
  EXPECT_TRUE(flowing_at_exit) << "the session's end came with the stream's end";
  std::string expected;
  // The terminal turns the script's "\n" into "\r\n". With 22,890 digits and 7 other bytes per
  // line, the 6000 lines come to 64,890 bytes.
  for (int i = 0; i < LINES; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(output.size(), expected.size()) << output_seq << " output chunks";
  // Compared inside EXPECT_TRUE so that a failure does not print both long strings.
  EXPECT_TRUE(output == expected) << "the session's output was cut or changed";
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "\"sessions\" answered " << ms(replied) << " ms after the subscription, \"exit\" after "
            << ms(ended) << " ms; session output: " << output.size() << " of " << expected.size()
            << " bytes in " << output_seq << " chunks\n";
}

}  // namespace
}  // namespace orv::broker
