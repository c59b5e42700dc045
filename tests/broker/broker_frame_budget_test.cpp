// Frames still arriving hold at most the broker's one budget: connections that each send most of
// a large frame and stop pin no more than that together, those whose frame does not fit wait
// without reading until a frame read by another gives room back, and meanwhile every other
// connection's commands are answered.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"
#include "ipc/frame_budget.hpp"
#include "ipc/transport.hpp"
#include "platform/fd_io.hpp"
#include "support/allocated_bytes.hpp"

namespace orv::broker::testing {
namespace {

constexpr std::size_t FRAME = 4u << 20;    // body bytes of each large frame
constexpr std::size_t BUDGET = 4 * FRAME;  // what the test's broker lets them hold together
constexpr int SENDERS = 16;

// A "sessions" request padded to FRAME bytes, with its length in front.
std::string large_request() {
  const std::string head = R"({"protocol_version":1,"kind":"sessions","payload":")";
  const std::string tail = "\"}";
  std::string body = head + std::string(FRAME - head.size() - tail.size(), 'x') + tail;
  std::string frame{static_cast<char>(FRAME >> 24), static_cast<char>(FRAME >> 16),
                    static_cast<char>(FRAME >> 8), static_cast<char>(FRAME)};
  return frame + body;
}

// A connection that said hello and sends all but the last byte of a large frame from a thread of
// its own (the write waits while the broker does not read); `done` once all of that went out.
struct HalfSender {
  ~HalfSender() {
    if (stream.valid()) stream.shutdown();  // ends a write the broker does not read
    if (thread.joinable()) thread.join();
  }

  platform::LocalStream stream;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST_F(BrokerFixture, HalfReadFramesStayWithinOneBudgetAndTheRestWaitWithoutReading) {
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "no allocator statistics in this build";
  broker_->frame_budget().set_limit(BUDGET);
  const std::string request = large_request();
  const base::ByteView all_but_last = base::as_bytes(request).first(request.size() - 1);
  const base::ByteView last = base::as_bytes(request).last(1);

  const std::size_t before = *testsupport::allocated_bytes();
  std::vector<std::unique_ptr<HalfSender>> senders;
  for (int i = 0; i < SENDERS; ++i) {
    auto sender = std::make_unique<HalfSender>();
    sender->stream = raw();
    ASSERT_TRUE(ipc::send_hello(sender->stream, ipc::Role::Brain).ok());
    sender->thread = std::thread([s = sender.get(), all_but_last] {
      if (platform::write_all(s->stream.fd(), all_but_last).ok()) s->done = true;
    });
    senders.push_back(std::move(sender));
  }
  const auto done = [&] {
    int n = 0;
    for (const auto& s : senders) n += s->done ? 1 : 0;
    return n;
  };
  const int fit = static_cast<int>(BUDGET / FRAME);
  ASSERT_TRUE(testsupport::eventually([&] {
    return done() == fit && broker_->frame_budget().waiting() == static_cast<std::size_t>(SENDERS - fit);
  })) << done()
      << " senders done";
  const std::size_t grown = *testsupport::allocated_bytes() - before;
  std::cout << "[budget] " << SENDERS << " half frames of " << FRAME << " bytes grew the heap by " << grown
            << " bytes (budget " << BUDGET << ")\n";
  // The budget, plus each connection's own read buffer and a little.
  EXPECT_LT(grown, BUDGET + SENDERS * (ipc::FrameReader::READ_BYTES + 64 * 1024) + (2u << 20));

  // Other brains are served as ever.
  auto other = brain();
  ASSERT_TRUE(other.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(other).sessions.empty());

  // A frame that completes is served and gives its room back to one that waits, until all are.
  for (int answered = 0; answered < SENDERS; ++answered) {
    HalfSender* ready = nullptr;
    ASSERT_TRUE(testsupport::eventually([&] {
      for (const auto& s : senders)
        if (s->done && s->stream.valid()) ready = s.get();
      return ready != nullptr;
    })) << answered
        << " answered, the others left waiting";
    ASSERT_TRUE(platform::write_all(ready->stream.fd(), last).ok());
    auto reply = ipc::read_frame(ready->stream);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->kind, "sessions-reply");
    ready->thread.join();
    ready->stream = platform::LocalStream();
  }
}

}  // namespace
}  // namespace orv::broker::testing
