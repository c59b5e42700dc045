// One client cannot hold the frame budget for long: a frame that trickles in ends at the frame
// bound, so a brain's large command waiting for room is answered once the bound has passed,
// whatever the trickling clients go on doing; a large command is not kept out by clients that
// keep starting frames of the read buffer's size; and callers that hang up while they wait for
// room give back their threads and descriptors at once, not when room comes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "broker_fixture.hpp"
#include "ipc/frame_budget.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/msg.hpp"
#include "ipc/transport.hpp"
#include "platform/fd_io.hpp"
#include "platform/thread_count.hpp"
#include "support/process_usage.hpp"
#include "support/stall_support.hpp"

namespace orv::broker::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t FRAME = 4u << 20;  // the announced length of each holder's frame

// The room such a frame holds in the budget while it arrives and is decoded.
std::size_t frame_room() { return ipc::FrameReader::room_for(FRAME); }

// The start of a frame of FRAME bytes: its length and the first `body` bytes of its body.
base::Bytes frame_start(std::size_t body) {
  base::Bytes start{static_cast<std::uint8_t>(FRAME >> 24), static_cast<std::uint8_t>(FRAME >> 16),
                    static_cast<std::uint8_t>(FRAME >> 8), static_cast<std::uint8_t>(FRAME)};
  start.resize(4 + body, ' ');
  return start;
}

// A client that says hello, sends the start of a large frame and then one more byte every
// `pace` from a thread of its own, until the broker closes the connection or the test ends.
struct Trickler {
  Trickler(platform::LocalStream s, std::chrono::milliseconds pace) : stream(std::move(s)) {
    EXPECT_TRUE(ipc::send_hello(stream, ipc::Role::Brain).ok());
    EXPECT_TRUE(platform::write_all(stream.fd(), frame_start(1u << 20)).ok());
    thread = std::thread([this, pace] {
      const std::uint8_t byte = ' ';
      while (!stop.load()) {
        std::this_thread::sleep_for(pace);
        if (!platform::write_all(stream.fd(), base::ByteView(&byte, 1)).ok()) {
          closed = true;
          return;
        }
      }
    });
  }
  ~Trickler() {
    stop = true;
    thread.join();
  }

  platform::LocalStream stream;
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};  // a byte could no longer be sent
  std::thread thread;
};

TEST_F(BrokerFixture, ALargeInputIsAnsweredOnceTricklingFramesHaveReachedTheFrameBound) {
  constexpr int HOLDERS = 4;
  constexpr std::chrono::milliseconds BOUND = 4s;
  broker_->frame_budget().set_limit(HOLDERS * frame_room());
  broker_->set_frame_bound(BOUND);
  auto b = brain(3 * BOUND + 60s);
  const auto id = spawn(b, "exec cat >/dev/null");

  // Each holder keeps sending, a byte at a time, far more often than the bound.
  std::vector<std::unique_ptr<Trickler>> holders;
  for (int i = 0; i < HOLDERS; ++i) holders.push_back(std::make_unique<Trickler>(raw(), BOUND / 8));
  ASSERT_TRUE(testsupport::eventually([&] {
    return broker_->frame_budget().held() == HOLDERS * frame_room();
  })) << broker_->frame_budget().held();
  // The brain's frame begins well after the holders' did: one that began with theirs would end
  // with them, at the same bound.
  std::this_thread::sleep_until(Clock::now() + BOUND / 2);

  const std::string data(300 * 1024, 'x');
  const auto sent = Clock::now();
  ASSERT_TRUE(b.send_request("input", base::Json{{"session_id", id},
                                                 {"data_b64", base::b64_encode(base::as_bytes(data))},
                                                 {"op_id", 1},
                                                 {"ack", true}})
                  .ok());
  EXPECT_EQ(next_of<ipc::AppliedEvent>(b), (ipc::AppliedEvent{id, 1, true}));
  const auto answered = Clock::now() - sent;
  std::cout << "[hold] a 300 KiB input behind " << HOLDERS << " trickling frames was answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms (frame bound "
            << std::chrono::duration_cast<std::chrono::milliseconds>(BOUND).count() << " ms)\n";

  // The holders were closed and gave their room back.
  for (const auto& holder : holders)
    EXPECT_TRUE(testsupport::eventually([&] { return testsupport::peer_hung_up(holder->stream, 0ms); }));
  EXPECT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().held() == 0; }))
      << broker_->frame_budget().held();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
}

// A connection that said hello and announced a frame of the read buffer's size, with one byte of
// its body: it holds that frame's room in the budget, or waits for it, until it hangs up.
platform::LocalStream small_holder(platform::LocalStream stream) {
  constexpr std::size_t LENGTH = ipc::FrameReader::READ_BYTES - 4;
  EXPECT_TRUE(ipc::send_hello(stream, ipc::Role::Brain).ok());
  const base::Bytes start{static_cast<std::uint8_t>(LENGTH >> 24), static_cast<std::uint8_t>(LENGTH >> 16),
                          static_cast<std::uint8_t>(LENGTH >> 8), static_cast<std::uint8_t>(LENGTH), ' '};
  EXPECT_TRUE(platform::write_all(stream.fd(), start).ok());
  return stream;
}

TEST_F(BrokerFixture, ALargeInputGetsTheRoomEarlierHoldersGiveBackBeforeLaterSmallFrames) {
  const std::size_t SMALL = ipc::FrameReader::room_for(ipc::FrameReader::READ_BYTES - 4);
  constexpr int HOLDERS = 8;
  broker_->frame_budget().set_limit(HOLDERS * SMALL, 2 * SMALL);
  broker_->set_frame_bound(10min);
  auto b = brain(60s);
  const auto id = spawn(b, "exec cat >/dev/null");

  std::vector<platform::LocalStream> earlier;
  for (int i = 0; i < HOLDERS; ++i) earlier.push_back(small_holder(raw()));
  ASSERT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().held() == HOLDERS * SMALL; }));

  // The brain's input, of about 800 KiB, waits for room; its write waits for the broker to read.
  const std::string data(600 * 1024, 'x');
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    sent = b.send_request("input", base::Json{{"session_id", id},
                                              {"data_b64", base::b64_encode(base::as_bytes(data))},
                                              {"op_id", 1},
                                              {"ack", true}})
               .ok();
  });
  ASSERT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().waiting() == 1; }));
  // Clients that start after it, as many as the budget holds, and a command under the size a
  // connection reads without asking the budget, answered at once.
  std::vector<platform::LocalStream> later;
  for (int i = 0; i < HOLDERS; ++i) later.push_back(small_holder(raw()));
  ASSERT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().waiting() == HOLDERS + 1; }));
  auto other = brain();
  ASSERT_TRUE(other.send_request("sessions", nullptr).ok());
  EXPECT_EQ(next_of<ipc::BrainEvent::Sessions>(other).sessions.size(), 1u);

  // The earlier holders go: the later ones take the share, and the input the rest.
  earlier.clear();
  const bool let_in = testsupport::eventually([&] { return sent.load(); });
  EXPECT_TRUE(let_in) << broker_->frame_budget().held() << " bytes held, "
                      << broker_->frame_budget().waiting()
                      << " waiting: the later small frames took the room the input waited for";
  if (!let_in) b.stream().shutdown();
  sender.join();
  if (!let_in) return;
  EXPECT_EQ(next_of<ipc::AppliedEvent>(b), (ipc::AppliedEvent{id, 1, true}));
  // Once the input is done, the later holders have all the budget.
  EXPECT_TRUE(testsupport::eventually([&] {
    return broker_->frame_budget().waiting() == 0 && broker_->frame_budget().held() == HOLDERS * SMALL;
  })) << broker_->frame_budget().waiting();
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
}

TEST_F(BrokerFixture, CallersThatHangUpWhileWaitingForRoomLeaveNoThreadOrDescriptorBehind) {
  constexpr int HOLDERS = 2;
  constexpr int CALLERS = 150;
  broker_->frame_budget().set_limit(HOLDERS * frame_room());
  // The holders keep the budget full for the whole test.
  broker_->set_frame_bound(10min);
  std::vector<platform::LocalStream> holders;
  for (int i = 0; i < HOLDERS; ++i) {
    holders.push_back(raw());
    ASSERT_TRUE(ipc::send_hello(holders.back(), ipc::Role::Brain).ok());
    ASSERT_TRUE(platform::write_all(holders.back().fd(), frame_start(1u << 20)).ok());
  }
  ASSERT_TRUE(
      testsupport::eventually([&] { return broker_->frame_budget().held() == HOLDERS * frame_room(); }));
  auto monitor = brain();
  const std::size_t descriptors = testsupport::open_descriptors();
  const std::size_t threads = platform::process_thread_count();

  for (int i = 0; i < CALLERS; ++i) {
    auto caller = raw();
    ASSERT_TRUE(ipc::send_hello(caller, ipc::Role::Brain).ok());
    ASSERT_TRUE(platform::write_all(caller.fd(), frame_start(1024)).ok());
  }
  // Accepted in order: once a later brain is served, every caller has its connection.
  {
    auto later = brain();
    ASSERT_TRUE(later.send_request("sessions", nullptr).ok());
    (void)next_of<ipc::BrainEvent::Sessions>(later);
  }
  const auto hung_up = Clock::now();
  // Beside the later brain's connection, going as well: a few descriptors and threads of slack.
  const bool freed = testsupport::eventually([&] {
    return broker_->frame_budget().waiting() == 0 && testsupport::open_descriptors() <= descriptors + 6 &&
           platform::process_thread_count() <= threads + 3;
  });
  std::cout << "[hang-up] " << CALLERS << " callers hung up while waiting for room: "
            << static_cast<long long>(testsupport::open_descriptors()) - static_cast<long long>(descriptors)
            << " more descriptors and "
            << static_cast<long long>(platform::process_thread_count()) - static_cast<long long>(threads)
            << " more threads after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hung_up).count()
            << " ms\n";
  EXPECT_TRUE(freed) << testsupport::open_descriptors() << " descriptors (" << descriptors << " before), "
                     << platform::process_thread_count() << " threads (" << threads << " before), "
                     << broker_->frame_budget().waiting() << " waiting for room";
  // The holders still hold their room, and other brains are served.
  EXPECT_EQ(broker_->frame_budget().held(), HOLDERS * frame_room());
  ASSERT_TRUE(monitor.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(monitor).sessions.empty());
}

}  // namespace
}  // namespace orv::broker::testing
