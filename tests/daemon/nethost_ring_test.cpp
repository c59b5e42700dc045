/*
 * Drives the stream ring and the presence hub through their bounded history. Entries are numbered
 * from 0, the oldest are dropped once the capacity is reached, and subscribing replays what is
 * still held from the requested seq before new entries follow live. A FrameSink takes the place of
 * a subscriber's connection and collects the frames sent to its writer. A ring serves one writer
 * at a time, so the order of subscribe and unsubscribe calls decides who receives.
 */
#include "daemon/nethost_ring.hpp"

#include <gtest/gtest.h>

#include "support/nethost_frames.hpp"

namespace orv::daemon {
namespace {

using testsupport::FrameSink;

base::Bytes chunk(std::uint64_t i) {
  std::string s = "c" + std::to_string(i);
  return base::Bytes(s.begin(), s.end());
}

TEST(StreamRing, KeepsTheNewest4096AndReplaysFromThere) {
  StreamRing ring(3, kNetRingCapacity);
  // 5000 pushes into 4096 places drop seqs 0 to 903, leaving 904 to 4999.
  for (std::uint64_t i = 0; i < 5000; ++i) ring.push(chunk(i));
  EXPECT_EQ(ring.next_seq(), 5000u);
  ASSERT_EQ(ring.entries().size(), 4096u);
  EXPECT_EQ(ring.entries().front().first, 904u);
  EXPECT_EQ(ring.entries().back().first, 4999u);

  FrameSink sink;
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

TEST(StreamRing, FinishedRingReplaysThenOneEof) {
  StreamRing ring(1, 16);
  ring.push(chunk(0));
  ring.push(chunk(1));
  ring.finish();  // no subscriber: nothing written
  FrameSink sink;
  ring.subscribe(sink.writer, 0);
  auto frames = sink.wait_for(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["payload"]["seq"], 0);
  EXPECT_EQ(frames[1]["payload"]["seq"], 1);
  EXPECT_EQ(frames[2]["kind"], "net-stream-eof");
  EXPECT_EQ(frames[2]["payload"].dump(), R"({"stream_id":1,"next_seq":2})");
  // Two data frames and one eof, with no second eof trailing in later.
  EXPECT_EQ(sink.settle().size(), 3u);

  // From above the newest seq: nothing replayed, the end still reported.
  FrameSink late;
  ring.subscribe(late.writer, 10);
  auto f2 = late.wait_for(1);
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_EQ(f2[0]["kind"], "net-stream-eof");
}

TEST(StreamRing, SecondWriterTakesOverAndStaleUnsubscribeLeavesIt) {
  StreamRing ring(1, 16);
  FrameSink first, second;
  ring.subscribe(first.writer, 0);
  ring.push(chunk(0));
  ring.subscribe(second.writer, 0);  // replays seq 0 to the second
  ring.push(chunk(1));
  // The second writer has already replaced this one, so the call must leave the subscription
  // alone; otherwise seq 2 would not reach the second sink.
  ring.unsubscribe(first.writer);
  ring.push(chunk(2));
  EXPECT_EQ(second.wait_for(3).size(), 3u);
  EXPECT_EQ(first.settle().size(), 1u);
  EXPECT_TRUE(same_writer(ring.subscriber(), second.writer));
  ring.unsubscribe(second.writer);
  EXPECT_EQ(ring.subscriber(), nullptr);

  // The same writer subscribing again replays again.
  ring.subscribe(second.writer, 1);
  // The sink's frames accumulate: three from before plus the replay of seqs 1 and 2, which
  // therefore sit at indexes 3 and 4.
  auto frames = second.wait_for(5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[3]["payload"]["seq"], 1);
  EXPECT_EQ(frames[4]["payload"]["seq"], 2);
}

TEST(PresenceHub, NumbersEventsAndForgetsTheOldest) {
  PresenceHub hub(kNetRingCapacity);
  std::string key(64, 'a');
  // One event more than fits: seq 0 is dropped, and the oldest left is i = 1, a "disconnected"
  // with conn_id 2.
  for (std::uint64_t i = 0; i < 4097; ++i) hub.publish(i % 2 ? "disconnected" : "connected", i + 1, key);
  EXPECT_EQ(hub.next_seq(), 4097u);
  FrameSink sink;
  hub.subscribe(sink.writer, 0);
  auto frames = sink.wait_for(4096);
  ASSERT_EQ(frames.size(), 4096u);
  EXPECT_EQ(frames.front()["kind"], "net-presence-event");
  EXPECT_EQ(frames.front()["payload"]["seq"], 1);
  EXPECT_EQ(frames.front()["payload"].dump(),
            R"({"seq":1,"kind":"disconnected","conn_id":2,"remote_id_hex":")" + key + R"("})");
  hub.publish("connected", 9, key);
  auto more = sink.wait_for(4097);
  ASSERT_EQ(more.size(), 4097u);
  EXPECT_EQ(more.back()["payload"]["seq"], 4097);
}

}  // namespace
}  // namespace orv::daemon
