// Frames still arriving hold at most the broker's one budget: connections that each send most of
// a large frame and stop pin no more than that together, those whose frame does not fit wait
// without reading until a frame read by another gives room back, and meanwhile every other
// connection's commands are answered.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "ipc/frame_budget.hpp"
#include "ipc/frame_reader.hpp"
#include "ipc/transport.hpp"
#include "platform/fd_io.hpp"
#include "support/allocated_bytes.hpp"
#include "support/short_sender.hpp"

namespace orv::broker::testing {
namespace {

constexpr std::size_t FRAME = 4u << 20;  // body bytes of each large frame
// What the test's broker lets four of them hold together as they arrive and are decoded.
const std::size_t BUDGET = 4 * ipc::FrameReader::room_for(FRAME);
constexpr int SENDERS = 16;

using testsupport::count_done;
using testsupport::ShortSender;

TEST_F(BrokerFixture, HalfReadFramesStayWithinOneBudgetAndTheRestWaitWithoutReading) {
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "no allocator statistics in this build";
  broker_->frame_budget().set_limit(BUDGET);
  const std::string request = testsupport::sessions_request(4 + FRAME);
  const base::ByteView all_but_last = base::as_bytes(request).first(request.size() - 1);
  const base::ByteView last = base::as_bytes(request).last(1);

  const std::size_t before = *testsupport::allocated_bytes();
  std::vector<std::unique_ptr<ShortSender>> senders;
  for (int i = 0; i < SENDERS; ++i) {
    senders.push_back(std::make_unique<ShortSender>(raw(), all_but_last));
    ASSERT_TRUE(senders.back()->said_hello);
  }
  const auto done = [&] { return count_done(senders); };
  const int fit = static_cast<int>(BUDGET / ipc::FrameReader::room_for(FRAME));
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
  testsupport::serve_in_turn(senders, last);
}

}  // namespace
}  // namespace orv::broker::testing
