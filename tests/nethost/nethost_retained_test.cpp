#include "nethost/nethost_retained.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "nethost/nethost_ring.hpp"
#include "platform/env.hpp"
#include "support/eventually.hpp"
#include "support/loopback_host_config.hpp"
#include "support/nethost_frames.hpp"
#include "support/ring_bytes.hpp"

namespace orv::nethost {
namespace {

using testsupport::eventually;
using testsupport::FrameSink;

constexpr std::uint64_t BUDGET = 1u << 20;
constexpr std::size_t SEND = 512u * 1024u;

// A loopback host started with the retained-bytes budget set through the environment.
std::shared_ptr<NetHost> start_host_with_budget(std::uint64_t budget) {
  platform::env_set("ORV_NET_RETAINED_BYTES", std::to_string(budget));
  auto host = NetHost::start(testsupport::loopback_host_config());
  platform::env_set("ORV_NET_RETAINED_BYTES", std::nullopt);
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

using testsupport::ring_bytes;

std::optional<ipc::NetStreamInfo> row_of(NetHost& host, std::uint64_t stream_id) {
  for (const auto& row : host.list_streams())
    if (row.stream_id == stream_id) return row;
  return std::nullopt;
}

// The receiving end of a new loopback stream that was sent `bytes` bytes, finished when asked.
std::uint64_t receive_on_new_stream(NetHost& host, std::uint64_t conn_id, std::size_t bytes, bool finish) {
  auto near = host.open_stream(conn_id);
  EXPECT_TRUE(near.ok());
  if (!near.ok()) return 0;
  EXPECT_TRUE(host.send(*near, base::Bytes(bytes, 's'), finish).ok());
  const std::uint64_t far = *near - 1;
  EXPECT_TRUE(eventually([&] {
    return row_of(host, far) && (finish ? row_of(host, far)->finished : row_of(host, far)->next_seq > 0);
  }));
  return far;
}

// Whatever many streams a host receives, what their rings keep stays within the host's budget;
// the oldest chunks of ended streams go first, the rows stay listed with their next_seq, and a
// replay from a seq already let go starts at the oldest held.
TEST(RetainedBytes, RingsOfAHostStayWithinItsBudgetEndedStreamsFirst) {
  auto host = start_host_with_budget(BUDGET);
  ASSERT_TRUE(host);
  const auto conn = host->dial_loopback();
  std::vector<std::uint64_t> ended;
  for (int i = 0; i < 4; ++i) ended.push_back(receive_on_new_stream(*host, conn.conn_id, SEND, true));
  std::size_t held = 0;
  for (auto id : ended) held += ring_bytes(*host, id);
  EXPECT_LE(held, BUDGET) << "bytes retained by four finished streams of " << SEND;

  // A stream still open keeps what it received; the ended ones made room for it.
  const std::uint64_t open = receive_on_new_stream(*host, conn.conn_id, SEND, false);
  ASSERT_TRUE(eventually([&] { return ring_bytes(*host, open) == SEND; }));
  held = ring_bytes(*host, open);
  for (auto id : ended) held += ring_bytes(*host, id);
  EXPECT_LE(held, BUDGET);
  EXPECT_EQ(ring_bytes(*host, ended.front()), 0u) << "the oldest ended stream went first";

  const auto row = row_of(*host, ended.front());
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->finished);
  EXPECT_GT(row->next_seq, 0u);
  FrameSink sink;
  ASSERT_TRUE(host->subscribe_stream(ended.front(), sink.writer, 0).ok());
  const auto frames = sink.wait_for_kind("net-stream-eof");
  ASSERT_EQ(frames.size(), 1u) << "a ring let go entirely replays only its end";
  EXPECT_EQ(frames.front()["payload"]["next_seq"], row->next_seq);
}

base::Bytes bytes_of(std::size_t n) { return base::Bytes(n, 'r'); }

// Rings of 16 entries under one budget of 100 bytes, pushed to as a pump does: room first.
struct BudgetedRings {
  explicit BudgetedRings(std::uint64_t count) {
    for (std::uint64_t id = 0; id < count; ++id)
      cells.push_back(std::make_shared<RingCell>(id, 16, retained));
  }
  void push(std::size_t cell, std::size_t n) {
    make_room(*retained, cells, n);
    cells[cell]->ring.with([&](StreamRing& ring) { ring.push(bytes_of(n)); });
  }
  std::size_t sizes(std::size_t cell) {
    return cells[cell]->ring.with([](StreamRing& r) { return r.entries().size(); });
  }

  std::shared_ptr<RetainedBytes> retained = std::make_shared<RetainedBytes>(100);
  std::vector<std::shared_ptr<RingCell>> cells;
};

base::Bytes chunk_of(std::size_t n, std::size_t index) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((index * 131 + i * 7) % 251);
  return out;
}

// The budget lets go the oldest chunks of ended streams first, then the oldest of the others,
// each ring's from its front, and counts what the rings hold.
TEST(RetainedBytes, LetsGoEndedStreamsFirstThenTheOldest) {
  BudgetedRings rings(3);
  rings.push(0, 30);  // the oldest, of a stream that stays open
  rings.push(1, 30);
  rings.push(1, 30);
  rings.cells[1]->ring.with([](StreamRing& ring) { ring.finish(); });
  EXPECT_EQ(rings.retained->held(), 90u);
  rings.push(2, 30);  // the ended stream's oldest goes, not the older one of the open stream
  EXPECT_EQ(rings.retained->held(), 90u);
  EXPECT_EQ(rings.sizes(0), 1u);
  EXPECT_EQ(rings.sizes(1), 1u);
  rings.push(2, 50);  // the rest of the ended stream, then the oldest open one
  EXPECT_EQ(rings.sizes(1), 0u);
  EXPECT_EQ(rings.sizes(0), 0u);
  EXPECT_EQ(rings.sizes(2), 2u);
  EXPECT_EQ(rings.retained->held(), 80u);
  rings.cells[1]->ring.with([](StreamRing& ring) { EXPECT_EQ(ring.next_seq(), 2u); });
  rings.cells.clear();
  EXPECT_EQ(rings.retained->held(), 0u) << "a ring gives back what it held as it goes";
}

// What a subscription has still to be sent is owed to it: the budget lets only chunks owed to
// nobody go, even past the budget, and a ring gives its pump no room while it is owed its
// share of the budget. Each fall of what is owed wakes those waiting for room.
TEST(RetainedBytes, NeverLetsGoWhatAReplayHasStillToWrite) {
  BudgetedRings rings(2);
  rings.push(0, 30);
  rings.push(0, 30);
  FrameSink sink;
  const std::uint64_t subscription =
      rings.cells[0]->ring.with([&](StreamRing& ring) { return ring.subscribe(sink.writer, 0); });
  EXPECT_EQ(rings.retained->owed(), 60u);
  rings.push(1, 30);
  rings.push(1, 30);  // the older chunks are owed: the other ring's oldest goes instead
  EXPECT_EQ(rings.sizes(0), 2u);
  EXPECT_EQ(rings.sizes(1), 1u);
  rings.push(1, 50);  // nothing else to let go: the budget is passed rather than a replay shorted
  EXPECT_EQ(rings.sizes(0), 2u);
  EXPECT_EQ(rings.sizes(1), 1u);
  EXPECT_EQ(rings.retained->held(), 110u);

  rings.cells[0]->ring.with([&](StreamRing& ring) {
    EXPECT_EQ(ring.pump_room().bytes, 0u) << "60 owed is past the share of 50 (100 over two streams)";
    EXPECT_EQ(ring.pump_room().frames, 14u) << "two of the 16 entries are owed";
  });
  rings.cells[1]->ring.with(
      [&](StreamRing& ring) { EXPECT_EQ(ring.pump_room().bytes, 50u) << "no subscriber: the whole share"; });
  EXPECT_FALSE(rings.retained->reserve_all(1)) << "the budget is passed: nothing more may go in";

  int woken = 0;
  rings.retained->on_room([&] { ++woken; });
  base::Bytes frames;
  rings.cells[0]->ring.with([&](StreamRing& ring) {
    EXPECT_EQ(ring.pull(subscription, frames), ipc::FeedStep::Idle);
    EXPECT_EQ(ring.pump_room().bytes, 50u);
  });
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rings.retained->owed(), 0u);
  rings.push(1, 30);  // written to the brain now: the replayed chunks go oldest first again
  EXPECT_EQ(rings.sizes(0), 0u);
  EXPECT_LE(rings.retained->held(), 100u);
}

// A brain that subscribes to a flooding stream early and reads more slowly than the stream
// arrives gets every chunk, in order and whole, however small the host's budget: the stream is
// held back at its pump, not let go.
TEST(RetainedBytes, ASlowSubscriberOfAFloodingStreamGetsEveryChunk) {
  constexpr std::size_t CHUNK = 64u * 1024u;
  constexpr std::size_t CHUNKS = 96;
  auto host = start_host_with_budget(BUDGET);
  ASSERT_TRUE(host);
  const auto conn = host->dial_loopback();
  auto stream = host->open_stream(conn.conn_id);
  ASSERT_TRUE(stream.ok());
  // The first chunks, fewer than the budget holds, are in the ring before the brain subscribes,
  // so nothing it asks for was let go; the flood starts as it subscribes, so its replay falls
  // behind at once.
  constexpr std::size_t FIRST = 4;
  for (std::size_t i = 0; i < FIRST; ++i) ASSERT_TRUE(host->send(*stream, chunk_of(CHUNK, i), false).ok());
  const std::uint64_t far = *stream - 1;
  ASSERT_TRUE(eventually([&] { return row_of(*host, far) && row_of(*host, far)->next_seq == FIRST; }));
  // Under 2 MB/s, far below what a loopback stream brings. The pipe's own bound is the stream's
  // flow control.
  FrameSink brain(FrameSink::Pace{.piece = 8u * 1024u, .pause = std::chrono::milliseconds(4)});
  ASSERT_TRUE(host->subscribe_stream(far, brain.writer, 0).ok());
  std::atomic<std::size_t> sent{FIRST};
  std::jthread flood([&] {
    for (std::size_t i = FIRST; i < CHUNKS; ++i) {
      if (!host->send(*stream, chunk_of(CHUNK, i), i + 1 == CHUNKS).ok()) return;
      sent.store(i + 1);
    }
  });
  flood.join();
  EXPECT_EQ(sent.load(), CHUNKS);

  const auto frames = brain.wait_for_kind("net-stream-eof", std::chrono::seconds(120));
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back()["kind"], "net-stream-eof");
  // The stream's bytes come in chunks as its frames brought them: every seq once, in order,
  // and all of them together the bytes sent.
  EXPECT_EQ(frames.back()["payload"]["next_seq"], frames.size() - 1);
  base::Bytes got;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["payload"]["seq"], i) << "frame " << i;
    auto data = base::b64_decode(frames[i]["payload"]["data_b64"].get<std::string>());
    ASSERT_TRUE(data.ok());
    got.insert(got.end(), data->begin(), data->end());
  }
  base::Bytes whole;
  for (std::size_t i = 0; i < CHUNKS; ++i) {
    const base::Bytes chunk = chunk_of(CHUNK, i);
    whole.insert(whole.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(got.size(), whole.size());
  EXPECT_TRUE(got == whole);
  EXPECT_EQ(internal_tables(*host).retained->owed(), 0u);
}

TEST(RetainedBytes, BudgetFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t budget;
  } cases[] = {{std::nullopt, DEFAULT_RETAINED_BYTES},
               {"0", DEFAULT_RETAINED_BYTES},
               {"abc", DEFAULT_RETAINED_BYTES},
               {"-5", DEFAULT_RETAINED_BYTES},
               {"1048576", 1048576},
               {"99999999999999999999999", DEFAULT_RETAINED_BYTES}};
  for (const auto& c : cases) {
    platform::env_set("ORV_NET_RETAINED_BYTES", c.value);
    EXPECT_EQ(retained_bytes_budget(), c.budget) << c.value.value_or("<unset>");
  }
  platform::env_set("ORV_NET_RETAINED_BYTES", std::nullopt);
  EXPECT_EQ(DEFAULT_RETAINED_BYTES, 256u << 20);
}

}  // namespace
}  // namespace orv::nethost
