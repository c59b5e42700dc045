// Frames that fit a connection's own read buffer hold the broker's one budget as well while they
// arrive: connections each stopped one byte short of such a frame hold no more than the budget
// together and the rest wait without reading; and large frames leave a share of the budget to
// them, so a command is answered at once however many large frames hold the rest.

#include <gtest/gtest.h>

#include <chrono>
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
#include "support/short_sender.hpp"

namespace orv::broker::testing {
namespace {

using namespace std::chrono_literals;

using testsupport::count_done;
using testsupport::sessions_request;
using testsupport::ShortSender;

TEST_F(BrokerFixture, FramesStoppedShortWithinTheReadBufferHoldTheBudgetAndTheRestWait) {
  constexpr std::size_t FRAME = ipc::FrameReader::READ_BYTES;      // the largest frame the buffer reads
  const std::size_t ROOM = ipc::FrameReader::room_for(FRAME - 4);  // what it holds of the budget
  constexpr int FIT = 24;
  constexpr int SENDERS = 80;
  broker_->frame_budget().set_limit(FIT * ROOM, ROOM);
  broker_->set_frame_bound(10min);
  const std::string request = sessions_request(FRAME);
  const base::ByteView all_but_last = base::as_bytes(request).first(request.size() - 1);
  const base::ByteView last = base::as_bytes(request).last(1);

  std::vector<std::unique_ptr<ShortSender>> senders;
  for (int i = 0; i < SENDERS; ++i) senders.push_back(std::make_unique<ShortSender>(raw(), all_but_last));
  const bool bounded = testsupport::eventually([&] {
    return count_done(senders) == FIT && broker_->frame_budget().held() == FIT * ROOM &&
           broker_->frame_budget().waiting() == static_cast<std::size_t>(SENDERS - FIT);
  });
  std::cout << "[small frames] " << SENDERS << " frames of " << FRAME
            << " bytes stopped one byte short: " << count_done(senders) << " sent whole but a byte, "
            << broker_->frame_budget().held() << " bytes held in the budget (limit " << FIT * ROOM << "), "
            << broker_->frame_budget().waiting() << " waiting for room\n";
  ASSERT_TRUE(bounded);

  // Other brains' commands are answered meanwhile.
  auto other = brain();
  ASSERT_TRUE(other.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(other).sessions.empty());

  // A frame that completes is served and gives its room back to one that waits, until all are.
  ASSERT_NO_FATAL_FAILURE(testsupport::serve_in_turn(senders, last));
  EXPECT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().held() == 0; }))
      << broker_->frame_budget().held();
}

TEST_F(BrokerFixture, ACommandIsAnsweredAtOnceWhileLargeFramesHoldAllTheyMay) {
  constexpr std::size_t LARGE = 1u << 20;  // each large frame, its length included
  const std::size_t SHARE = 2 * ipc::FrameReader::room_for(ipc::FrameReader::READ_BYTES - 4);
  constexpr int HOLDERS = 4;
  broker_->frame_budget().set_limit(HOLDERS * ipc::FrameReader::room_for(LARGE - 4) + SHARE, SHARE);
  // The holders keep their room for the whole test, and one more large frame waits for room.
  broker_->set_frame_bound(10min);
  const std::string large = sessions_request(LARGE);
  const base::ByteView large_but_last = base::as_bytes(large).first(large.size() - 1);
  std::vector<std::unique_ptr<ShortSender>> holders;
  for (int i = 0; i < HOLDERS + 1; ++i)
    holders.push_back(std::make_unique<ShortSender>(raw(), large_but_last));
  ASSERT_TRUE(testsupport::eventually([&] {
    return count_done(holders) == HOLDERS && broker_->frame_budget().waiting() == 1;
  })) << broker_->frame_budget().held()
      << " held, " << broker_->frame_budget().waiting() << " waiting";

  // A command of the read buffer's size, sent in two parts, and a short one: both answered from
  // the share the large frames leave, well before any frame bound.
  auto b = brain(60s);
  const std::string command = sessions_request(ipc::FrameReader::READ_BYTES);
  const auto bytes = base::as_bytes(command);
  ASSERT_TRUE(platform::write_all(b.stream().fd(), bytes.first(bytes.size() / 2)).ok());
  ASSERT_TRUE(testsupport::eventually([&] { return broker_->frame_budget().waiting() == 1; }));
  ASSERT_TRUE(platform::write_all(b.stream().fd(), bytes.subspan(bytes.size() / 2)).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(b).sessions.empty());
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  EXPECT_TRUE(next_of<ipc::BrainEvent::Sessions>(b).sessions.empty());
  EXPECT_EQ(broker_->frame_budget().waiting(), 1u) << "the waiting large frame was let in";
}

}  // namespace
}  // namespace orv::broker::testing
