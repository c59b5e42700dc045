/*
 * Exercises the replay side of the network host without starting one: rings and a presence hub are
 * filled by hand, a writer is subscribed, and the JSON frames reaching that writer's sink are
 * checked. Chunks take consecutive seqs from 0 as they are pushed, and a subscription names the
 * seq to replay from, so most expectations are about which seqs arrive, how often and in what
 * order. Two table-driven tests instead compare frames written in place with those of the general
 * envelope encoder. Sinks collect frames from another party's writes, so tests wait for a count
 * before looking at contents.
 */
#include "nethost/nethost_ring.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "base/base64.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/msg.hpp"
#include "ipc/output_frame.hpp"
#include "ipc/stream_send_frame.hpp"
#include "nethost/nethost_events.hpp"
#include "support/nethost_frames.hpp"

namespace orv::nethost {
namespace {

using testsupport::FrameSink;

// The text carries the index, so a payload can be tied to its seq: chunk(4999) is the five bytes
// "c4999".
base::Bytes chunk(std::uint64_t i) {
  std::string s = "c" + std::to_string(i);
  return base::Bytes(s.begin(), s.end());
}

// A ring in a cell, as the host keeps it; `with` runs a callable on the ring under its lock.
struct Ring {
  Ring(std::uint64_t id, std::uint64_t capacity) : cell(std::make_shared<RingCell>(id, capacity)) {}
  // The plain auto return type hands results back by value, so a caller gets its own copy once the
  // lock is released.
  template <class F>
  auto with(F&& f) {
    return cell->ring.with(std::forward<F>(f));
  }
  void push(base::Bytes bytes) {
    with([&](StreamRing& ring) { ring.push(std::move(bytes)); });
  }
  // The shared guarded ring is passed on rather than a locked StreamRing, so this call is made
  // outside `with`, unlike push and unsubscribe.
  void subscribe(const ipc::ConnWriterHandle& writer, std::uint64_t from_seq) {
    subscribe_with_replay(ring_of(cell), writer, from_seq);
  }
  void unsubscribe(const ipc::ConnWriterHandle& writer) {
    with([&](StreamRing& ring) { ring.unsubscribe(writer); });
  }
  ipc::ConnWriterHandle subscriber() {
    return with([](StreamRing& ring) { return ring.subscriber(); });
  }
  std::shared_ptr<RingCell> cell;
};

TEST(StreamRing, KeepsTheNewest4096AndReplaysFromThere) {
  Ring ring(3, NET_RING_CAPACITY);
  // With 5000 pushes into 4096 places the first 904 chunks fall out, leaving seqs 904 to 4999;
  // next_seq still counts every push.
  for (std::uint64_t i = 0; i < 5000; ++i) ring.push(chunk(i));
  ring.with([](StreamRing& r) {
    EXPECT_EQ(r.next_seq(), 5000u);
    ASSERT_EQ(r.entries().size(), 4096u);
    EXPECT_EQ(r.entries().front().seq, 904u);
    EXPECT_EQ(r.entries().back().seq, 4999u);
  });

  FrameSink sink;
  // Seq 0 is long gone; asking for it is no error, and the replay starts at the oldest chunk held,
  // 904.
  ring.subscribe(sink.writer, 0);
  auto frames = sink.wait_for(4096);
  ASSERT_EQ(frames.size(), 4096u);
  EXPECT_EQ(frames.front()["kind"], "net-stream-data");
  EXPECT_EQ(frames.front()["protocol_version"], 1);
  EXPECT_EQ(frames.front()["payload"]["stream_id"], 3);
  EXPECT_EQ(frames.front()["payload"]["seq"], 904);
  EXPECT_EQ(frames.back()["payload"]["seq"], 4999);
  // "c4999" in base64
  EXPECT_EQ(frames.back()["payload"]["data_b64"], "YzQ5OTk=");
}

// A received chunk's frame is written in place; it is the record encoder's frame byte for byte,
// for every base64 tail length, large numbers, an empty chunk and a whole read.
TEST(StreamRing, DataFrameMatchesTheEnvelopeEncoder) {
  // The largest 64-bit value has 20 decimal digits, the longest id or seq a frame can need.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t stream_id, seq;
    std::size_t size;
  } cases[] = {{1, 0, 0}, {1, 1, 1}, {7, 2, 2}, {7, 3, 3}, {42, 4096, 8192}, {big, big, 8191}, {3, 9, 65536}};
  for (const auto& c : cases) {
    base::Bytes bytes(c.size);
    // Since 131 is odd, the low byte runs through all 256 values before repeating, so the larger
    // cases encode every byte value.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    auto want = encode_envelope_frame(ipc::net_stream_data_envelope(c.stream_id, c.seq, bytes));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(stream_data_frame(c.stream_id, c.seq, bytes), *want) << "size " << c.size;
  }
}

// A brain's stream send is written in place too, byte for byte the record encoder's frame.
TEST(StreamRing, SendFrameMatchesTheEnvelopeEncoder) {
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t stream_id;
    std::size_t size;
    // An absent op_id and an op_id of 0 are different requests, so the cases hold both.
    std::optional<std::uint64_t> op_id;
    bool finish;
  } cases[] = {
      {1, 0, std::nullopt, true}, {2, 1, 0, false}, {7, 2, big, true}, {big, 65536, std::nullopt, false}};
  for (const auto& c : cases) {
    base::Bytes bytes(c.size, 0xa5);
    auto want = encode_envelope_frame(ipc::make_envelope(
        "net-stream-send",
        base::write_json(ipc::NetStreamSendReq{c.stream_id, base::b64_encode(bytes), c.op_id, c.finish})));
    auto got = ipc::encode_stream_send_frame(c.stream_id, bytes, c.op_id, c.finish);
    ASSERT_TRUE(want.ok());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *want) << "size " << c.size;
  }
}

TEST(StreamRing, FinishedRingReplaysThenOneEof) {
  Ring ring(1, 16);
  ring.push(chunk(0));
  ring.push(chunk(1));
  ring.with([](StreamRing& r) { r.finish(); });  // no subscriber: nothing written
  FrameSink sink;
  ring.subscribe(sink.writer, 0);
  auto frames = sink.wait_for(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["payload"]["seq"], 0);
  EXPECT_EQ(frames[1]["payload"]["seq"], 1);
  EXPECT_EQ(frames[2]["kind"], "net-stream-eof");
  // Comparing the dumped text also pins the field order and rules out extra fields; next_seq is 2,
  // one past the last chunk's seq.
  EXPECT_EQ(frames[2]["payload"].dump(), R"({"stream_id":1,"next_seq":2})");
  // A repeated eof would show up as a fourth frame.
  EXPECT_EQ(sink.settle().size(), 3u);

  // From above the newest seq: nothing replayed, the end still reported.
  FrameSink late;
  ring.subscribe(late.writer, 10);
  auto f2 = late.wait_for(1);
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_EQ(f2[0]["kind"], "net-stream-eof");
}

TEST(StreamRing, SecondWriterTakesOverAndStaleUnsubscribeLeavesIt) {
  Ring ring(1, 16);
  FrameSink first, second;
  ring.subscribe(first.writer, 0);
  ring.push(chunk(0));
  // Seq 0 must reach the first writer before the second takes over, or the later count of exactly
  // one frame would depend on timing.
  ASSERT_EQ(first.wait_for(1).size(), 1u);
  ring.subscribe(second.writer, 0);  // replays seq 0 to the second
  ring.push(chunk(1));
  // The first writer no longer holds the subscription. If this call dropped whoever does, seq 2
  // would never reach the second writer.
  ring.unsubscribe(first.writer);
  ring.push(chunk(2));
  EXPECT_EQ(second.wait_for(3).size(), 3u);
  EXPECT_EQ(first.settle().size(), 1u);
  EXPECT_TRUE(same_writer(ring.subscriber(), second.writer));
  ring.unsubscribe(second.writer);
  EXPECT_EQ(ring.subscriber(), nullptr);

  // The same writer subscribing again replays again.
  ring.subscribe(second.writer, 1);
  // The sink keeps its earlier frames: three from before plus the replayed seqs 1 and 2 make five.
  auto frames = second.wait_for(5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[3]["payload"]["seq"], 1);
  EXPECT_EQ(frames[4]["payload"]["seq"], 2);
}

// What arrives while a replay is pulled follows it, and what arrives after it caught up goes to
// the subscriber as it comes: every seq once, in order.
TEST(StreamRing, ChunksArrivingDuringAReplayFollowItInOrder) {
  constexpr std::uint64_t HELD = 3000;
  constexpr std::uint64_t LATER = 3000;
  // Room for more than the 6000 chunks pushed, so a missing seq cannot be put down to the ring's
  // capacity.
  Ring ring(5, 8192);
  // About 3 MB before base64, to give the replay work while later chunks are pushed; the expected
  // result is the same whether or not they overlap.
  for (std::uint64_t i = 0; i < HELD; ++i) ring.push(base::Bytes(1000, 'h'));
  FrameSink sink;
  ring.subscribe(sink.writer, 0);
  for (std::uint64_t i = 0; i < LATER; ++i) ring.push(chunk(HELD + i));
  const auto frames = sink.wait_for(HELD + LATER);
  ASSERT_EQ(frames.size(), HELD + LATER);
  for (std::uint64_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i]["payload"]["seq"], i);
  EXPECT_FALSE(sink.writer->broken());
}

TEST(PresenceHub, NumbersEventsAndForgetsTheOldest) {
  std::string key(64, 'a');
  auto shared_hub = std::make_shared<base::Guarded<PresenceHub>>(NET_RING_CAPACITY);
  // One event more than the hub holds, so seq 0 is forgotten. The oldest left is i = 1: odd, hence
  // "disconnected", with conn_id 2.
  for (std::uint64_t i = 0; i < 4097; ++i)
    shared_hub->with([&](PresenceHub& h) { h.publish(i % 2 ? "disconnected" : "connected", i + 1, key); });
  shared_hub->with([](PresenceHub& h) { EXPECT_EQ(h.next_seq(), 4097u); });
  FrameSink sink;
  subscribe_with_replay(shared_hub, sink.writer, 0);
  auto frames = sink.wait_for(4096);
  ASSERT_EQ(frames.size(), 4096u);
  EXPECT_EQ(frames.front()["kind"], "net-presence-event");
  EXPECT_EQ(frames.front()["payload"]["seq"], 1);
  EXPECT_EQ(frames.front()["payload"].dump(),
            R"({"seq":1,"kind":"disconnected","conn_id":2,"remote_id_hex":")" + key + R"("})");
  // Published after the replay arrived, this event takes seq 4097 and must reach the sink without
  // a new subscription.
  shared_hub->with([&](PresenceHub& h) { h.publish("connected", 9, key); });
  auto more = sink.wait_for(4097);
  ASSERT_EQ(more.size(), 4097u);
  EXPECT_EQ(more.back()["payload"]["seq"], 4097);
}

}  // namespace
}  // namespace orv::nethost
