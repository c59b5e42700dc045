// What a network host lets go of when it goes: a subscription's writer goes with the host, on
// the host's thread, so the ring a writer's feed may hold last never takes the writer with it
// (a writer's thread cannot join itself).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ipc/conn_writer.hpp"
#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "support/eventually.hpp"
#include "support/loopback_host_config.hpp"
#include "support/nethost_frames.hpp"

namespace orv::nethost {
namespace {

using testsupport::FrameSink;

std::shared_ptr<NetHost> start_teardown_host() {
  auto host = NetHost::start(testsupport::loopback_host_config());
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

// The order a busy machine makes now and then: the brain's handle on its writer and the host
// are gone while the writer's thread still holds a stream's ring, which it then lets go last.
// Here the writer's own feed holds the ring and lets go of it when pulled.
TEST(NetHostTeardown, RingLetGoLastOnItsWritersThreadLeavesTheWriterToItsOwner) {
  auto host = start_teardown_host();
  ASSERT_TRUE(host);
  auto conn = host->dial_loopback();
  auto near = host->open_stream(conn.conn_id);
  ASSERT_TRUE(near.ok()) << near.error().message;
  const std::uint64_t far = *near - 1;
  FrameSink sink;
  ASSERT_TRUE(host->subscribe_stream(far, sink.writer, 0).ok());
  auto record = internal_tables(*host).find_stream(far);
  ASSERT_TRUE(record);
  std::shared_ptr<RingCell> ring = record->ring;
  record.reset();
  const std::weak_ptr<RingCell> ring_seen = ring;
  const std::weak_ptr<ipc::ConnWriter> writer_seen = sink.writer;

  host.reset();
  auto hand_over = std::make_shared<std::atomic<bool>>(false);
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(sink.writer->add_feed([ring = std::move(ring), hand_over, let_go](ipc::FeedBatch&) mutable {
    if (!hand_over->load()) return ipc::FeedStep::Idle;
    ring.reset();
    let_go->store(true);
    return ipc::FeedStep::Finished;
  }));

  // The brain lets go of its writer: nothing the host had holds it any more, so it goes here,
  // and its thread, ending, drops the feed and the ring with it.
  sink.writer.reset();
  EXPECT_TRUE(writer_seen.expired());
  if (auto writer = writer_seen.lock()) {
    // The host left the writer in the ring: the ring, let go on the writer's thread, takes it.
    hand_over->store(true);
    writer->wake_feeds();
    writer.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return let_go->load(); }));
  }
  EXPECT_TRUE(ring_seen.expired());
}

// The same for the presence feed's subscriber and a stream's: once the host is gone, a brain's
// writer is held by nobody but the brain.
TEST(NetHostTeardown, GoneHostHoldsNoSubscriberWriter) {
  auto host = start_teardown_host();
  ASSERT_TRUE(host);
  auto conn = host->dial_loopback();
  auto near = host->open_stream(conn.conn_id);
  ASSERT_TRUE(near.ok()) << near.error().message;
  FrameSink presence, far_sink, near_sink;
  host->subscribe_presence(presence.writer, 0);
  ASSERT_TRUE(host->subscribe_stream(*near - 1, far_sink.writer, 0).ok());
  ASSERT_TRUE(host->subscribe_stream(*near, near_sink.writer, 0).ok());
  host.reset();
  EXPECT_EQ(presence.writer.use_count(), 1);
  EXPECT_EQ(far_sink.writer.use_count(), 1);
  EXPECT_EQ(near_sink.writer.use_count(), 1);
}

}  // namespace
}  // namespace orv::nethost
