// A subscription that is withdrawn costs nothing from then on: its feed, with its queue, its
// replay and the ring's chunks it held, is let go at once on the withdrawing thread, however
// slowly its connection's brain reads; and a replay is read from the ring where it stands, never
// copied out of it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "broker/session_lock.hpp"
#include "broker/subscribe_commands.hpp"
#include "ipc/codec.hpp"
#include "ipc/msg.hpp"
#include "support/allocated_bytes.hpp"
#include "support/eventually.hpp"
#include "support/socket_pair.hpp"

namespace orv::broker {
namespace {

using namespace std::chrono_literals;

struct SlowConn {
  ipc::ConnWriterHandle writer;
  platform::LocalStream peer;
};

// A connection whose brain reads nothing yet: a frame larger than the socket holds fills its
// writer's room, so the writer pulls no feed until the brain reads.
SlowConn slow_conn() {
  auto [near, far] = testsupport::socket_pair();
  SlowConn c{ipc::make_conn_writer(platform::LocalStream(std::move(near)), 60s),
             platform::LocalStream(std::move(far))};
  EXPECT_TRUE(c.peer.set_receive_timeout(testsupport::PEER_DEADLINE).ok());
  EXPECT_TRUE(c.writer->send(ipc::make_envelope("pad", std::string(1 << 20, 'p'))));
  EXPECT_TRUE(
      testsupport::eventually([&] { return c.writer->queued_bytes() >= ipc::ConnWriter::ROOM_BYTES; }));
  return c;
}

// One subscription and its withdrawal, as a brain's commands make them.
struct ChurnCase {
  const char* name;
  void (*cycle)(Session& session, const ipc::ConnWriterHandle& writer);
};

void viewer_cycle(Session& session, const ipc::ConnWriterHandle& writer) REQUIRES(session.capability()) {
  (void)choose_subscribe_role(session, writer, 0, ipc::AttachIntent::Viewer, std::nullopt);
  detach_connection(session, writer);
}

void controller_cycle(Session& session, const ipc::ConnWriterHandle& writer) REQUIRES(session.capability()) {
  (void)choose_subscribe_role(session, writer, 0, ipc::AttachIntent::Control, std::string("a"));
  detach_connection(session, writer);
}

// Two labels taking the seat from each other: each take-over displaces the other's feed.
void take_over_cycle(Session& session, const ipc::ConnWriterHandle& writer) REQUIRES(session.capability()) {
  (void)choose_subscribe_role(session, writer, 0, ipc::AttachIntent::Take, std::string("a"));
  (void)choose_subscribe_role(session, writer, 0, ipc::AttachIntent::Take, std::string("b"));
}

// A withdrawn feed lets go of its copy of the replay (a reference per ring entry, about 100 KB
// for a full ring) at once, not when its writer next pulls, which a slow brain can put off
// indefinitely: 300 cycles would otherwise hold some 30 MB.
TEST(FeedRelease, WithdrawnSubscriptionsLetGoOfTheirMemoryAtOnce) {
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "no allocator statistics in this build";
  constexpr int CYCLES = 300;
  constexpr std::size_t BOUND = 4u << 20;
  const ChurnCase cases[] = {
      {"viewer", &viewer_cycle}, {"controller", &controller_cycle}, {"take-over", &take_over_cycle}};
  const base::Bytes line(1000, 'r');
  for (const auto& c : cases) {
    Session session(1, DEFAULT_RING_CAPACITY, "", 24, 80);
    {
      SessionLock lock(session);
      for (std::size_t i = 0; i < DEFAULT_RING_CAPACITY; ++i) (void)push_output(session, line);
    }
    SlowConn slow = slow_conn();
    {
      SessionLock lock(session);
      c.cycle(session, slow.writer);  // the first one's allocations are not the churn's
    }
    const std::size_t before = *testsupport::allocated_bytes();
    for (int i = 0; i < CYCLES; ++i) {
      SessionLock lock(session);
      c.cycle(session, slow.writer);
    }
    const std::size_t after = *testsupport::allocated_bytes();
    const std::size_t grown = after > before ? after - before : 0;
    std::cout << "[churn] " << c.name << ": " << CYCLES << " cycles grew the heap by " << grown << " bytes\n";
    EXPECT_LT(grown, BOUND) << c.name;
  }
}

// A feed taken back from a writer stuck on a brain that reads nothing is dropped before
// remove_feed returns, and never pulled again.
TEST(FeedRelease, ARemovedFeedIsDroppedAtOnceWhileItsWriterIsStuck) {
  SlowConn slow = slow_conn();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> alive = held;
  auto feed = slow.writer->add_feed([held = std::move(held)](ipc::FeedBatch&) {
    ADD_FAILURE() << "a writer without room pulled a feed";
    return ipc::FeedStep::Idle;
  });
  ASSERT_TRUE(feed.has_value());
  EXPECT_FALSE(alive.expired());
  slow.writer->remove_feed(*feed);
  EXPECT_TRUE(alive.expired());
  slow.writer->remove_feed(*feed);  // gone already: nothing happens
}

// The seqs of the "output" frames a peer reads, up to `last`.
std::vector<std::uint64_t> output_seqs_until(platform::LocalStream& peer, std::uint64_t last) {
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 100000; ++i) {
    auto envelope = ipc::read_frame(peer);
    if (!envelope.ok()) {
      ADD_FAILURE() << "read failed: " << envelope.error().message;
      break;
    }
    if (envelope->kind != "output") continue;
    seqs.push_back(envelope->payload.at("seq").get<std::uint64_t>());
    if (seqs.back() == last) break;
  }
  return seqs;
}

// A replay reads the ring where it stands when its turn comes: chunks the ring let go before
// then are passed over, and none comes twice. Here the ring moves on by its whole length while
// the subscribers' writers have no room: the replays find nothing left of what they asked for,
// and the queues bring what followed. The controller's resume cursor stays at the first chunk
// it missed, as for one its full queue refused.
TEST(FeedRelease, AReplayPassesOverWhatTheRingLetGoAndRepeatsNothing) {
  constexpr std::uint64_t RING = 8;
  Session session(1, RING, "", 24, 80);
  SlowConn controller = slow_conn();
  SlowConn viewer = slow_conn();
  {
    SessionLock lock(session);
    for (std::uint64_t i = 0; i < RING; ++i) (void)push_output(session, base::Bytes(10, 'a'));
    attach_subscriber(session, controller.writer, std::nullopt, 0);
    attach_viewer(session, viewer.writer, 0);
    for (std::uint64_t i = 0; i < RING; ++i) (void)push_output(session, base::Bytes(10, 'b'));
  }
  const std::vector<std::uint64_t> wanted = {8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(output_seqs_until(controller.peer, 2 * RING - 1), wanted);
  EXPECT_EQ(output_seqs_until(viewer.peer, 2 * RING - 1), wanted);
  // A batch's hook runs once it reached the socket, so before it could be read: this is final.
  EXPECT_EQ(session.resume_seq->load(), 0u);
}

}  // namespace
}  // namespace orv::broker
