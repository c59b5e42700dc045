#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "ipc/feed_set.hpp"
#include "ipc/frame.hpp"
#include "nethost/nethost.hpp"
#include "support/eventually.hpp"
#include "support/flowing_stream.hpp"
#include "support/loopback_host_config.hpp"
#include "support/nethost_frames.hpp"

namespace orv::nethost {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FrameSink;

constexpr auto REPLAY_DEADLINE = 180s;  // a generous bound for "it did not hang"

std::shared_ptr<NetHost> start_host() {
  auto host = NetHost::start(testsupport::loopback_host_config());
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

bool finished(NetHost& host, std::uint64_t stream_id) {
  for (const auto& row : host.list_streams())
    if (row.stream_id == stream_id) return row.finished;
  return false;
}

// The receiving end of a new loopback stream sent `total` bytes in sends of `piece`, finished.
std::uint64_t finished_stream(NetHost& host, std::uint64_t conn_id, std::size_t total, std::size_t piece) {
  auto near = host.open_stream(conn_id);
  EXPECT_TRUE(near.ok());
  if (!near.ok()) return 0;
  for (std::size_t sent = 0; sent < total; sent += piece)
    EXPECT_TRUE(host.send(*near, base::Bytes(piece, 'p'), sent + piece >= total).ok());
  const std::uint64_t far = *near - 1;
  EXPECT_TRUE(eventually([&] { return finished(host, far); }, REPLAY_DEADLINE));
  return far;
}

struct Received {
  std::uint64_t bytes = 0;
  std::size_t eofs = 0;
};

Received received(const std::vector<FrameSink::Json>& frames) {
  Received got;
  for (const auto& frame : frames) {
    if (frame["kind"] == "net-stream-eof") ++got.eofs;
    if (frame["kind"] != "net-stream-data") continue;
    auto bytes = base::b64_decode(frame["payload"]["data_b64"].get<std::string>());
    EXPECT_TRUE(bytes.ok());
    if (bytes.ok()) got.bytes += bytes->size();
  }
  return got;
}

Received wait_for_eofs(FrameSink& sink, std::size_t eofs) {
  Received got;
  (void)eventually(
      [&] {
        got = received(sink.frames());
        return got.eofs >= eofs || sink.writer->broken();
      },
      REPLAY_DEADLINE);
  return got;
}

// A replay far larger than what a connection's writer queues at most reaches a brain that reads
// it all, and leaves its connection up.
TEST(StreamReplay, OneStreamHoldingMoreThanTheWritersQueue) {
  constexpr std::size_t TOTAL = 40u << 20;
  auto host = start_host();
  ASSERT_TRUE(host);
  const auto conn = host->dial_loopback();
  const std::uint64_t stream = finished_stream(*host, conn.conn_id, TOTAL, 1u << 20);
  FrameSink sink;
  ASSERT_TRUE(host->subscribe_stream(stream, sink.writer, 0).ok());
  const Received got = wait_for_eofs(sink, 1);
  EXPECT_FALSE(sink.writer->broken()) << "cut after " << got.bytes << " bytes";
  EXPECT_EQ(got.bytes, TOTAL);
  EXPECT_EQ(got.eofs, 1u);
}

// The same for many subscriptions of one connection, replayed together.
TEST(StreamReplay, ManyStreamsOnOneConnection) {
  constexpr std::size_t STREAMS = 300;
  constexpr std::size_t EACH = 160u * 1024u;
  auto host = start_host();
  ASSERT_TRUE(host);
  const auto conn = host->dial_loopback();
  std::vector<std::uint64_t> streams;
  for (std::size_t i = 0; i < STREAMS; ++i)
    streams.push_back(finished_stream(*host, conn.conn_id, EACH, EACH));
  FrameSink sink;
  for (auto id : streams) ASSERT_TRUE(host->subscribe_stream(id, sink.writer, 0).ok());
  const Received got = wait_for_eofs(sink, STREAMS);
  EXPECT_FALSE(sink.writer->broken()) << "cut after " << got.bytes << " bytes and " << got.eofs << " eofs";
  EXPECT_EQ(got.bytes, STREAMS * EACH);
  EXPECT_EQ(got.eofs, STREAMS);
}

// The replays a brain subscribes to come before whatever its connection is sent next, as if they
// had been written before the subscription returned: a brain may take its next command's reply
// as the end of the replay.
TEST(StreamReplay, TheReplaysComeBeforeWhatTheConnectionIsSentNext) {
  auto host = start_host();
  ASSERT_TRUE(host);
  const auto conn = host->dial_loopback();
  const std::uint64_t stream = finished_stream(*host, conn.conn_id, 4u << 20, 64u * 1024u);
  FrameSink sink;
  ASSERT_TRUE(host->subscribe_stream(stream, sink.writer, 0).ok());
  ASSERT_TRUE(sink.writer->send(ipc::make_envelope("after-stream", ipc::Json::object())));
  host->subscribe_presence(sink.writer, 0);
  ASSERT_TRUE(sink.writer->send(ipc::make_envelope("after-presence", ipc::Json::object())));
  const auto frames = sink.wait_for_kind("after-presence", REPLAY_DEADLINE);
  std::vector<std::string> kinds;
  for (const auto& frame : frames) kinds.push_back(frame["kind"].get<std::string>());
  const auto at = [&](const std::string& kind) {
    return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
  };
  ASSERT_LT(at("after-presence"), static_cast<std::ptrdiff_t>(kinds.size()));
  EXPECT_EQ(received(frames).bytes, 4u << 20) << "the replay is all before the next frame";
  EXPECT_EQ(at("net-stream-eof") + 1, at("after-stream"));
  EXPECT_LT(at("after-stream"), at("net-presence-event")) << "the presence replay after the frame before it";
  EXPECT_EQ(kinds.back(), "after-presence");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "net-presence-event"),
            at("after-presence") - at("after-stream") - 1);
}

std::uint64_t next_seq(NetHost& host, std::uint64_t stream_id) {
  for (const auto& row : host.list_streams())
    if (row.stream_id == stream_id) return row.next_seq;
  return 0;
}

// The kinds of the frames, and where the first of `kind` is (their count when there is none).
std::ptrdiff_t first_of(const std::vector<FrameSink::Json>& frames, const std::string& kind) {
  const auto it =
      std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f["kind"] == kind; });
  return it - frames.begin();
}

// A brain subscribes from seq 0 to a stream that keeps flowing while it reads more slowly than
// the sender could send, and at once sends its next command: the reply comes once the replay
// gave what the ring held when the subscription was made, while the stream still flows, not
// with the stream's end; the chunks before it follow one another from seq 0. A session the same
// brain controls (a feed on the same connection) keeps its share meanwhile: all its output
// arrives, none of it waits for the stream to end.
TEST(StreamReplay, AReplyAfterSubscribingToAFlowingStreamComesAtTheReplaysBoundary) {
  constexpr std::size_t CHUNK = 4096;
  constexpr std::size_t HELD = 1400;
  auto host = start_host();
  ASSERT_TRUE(host);
  const auto conn = host->dial_loopback();
  const auto near = host->open_stream(conn.conn_id);
  ASSERT_TRUE(near.ok());
  const std::uint64_t far = *near - 1;
  for (std::size_t i = 0; i < HELD; ++i) ASSERT_TRUE(host->send(*near, base::Bytes(CHUNK, 'h'), false).ok());
  ASSERT_TRUE(eventually([&] { return next_seq(*host, far) > 0; }, REPLAY_DEADLINE));
  testsupport::FlowingStream flowing(*host, *near, CHUNK, 170s);
  // About 2 MB/s.
  FrameSink sink(FrameSink::Pace{.piece = 4096, .pause = std::chrono::microseconds(2000)});
  const std::uint64_t held = next_seq(*host, far);
  const auto subscribed = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->subscribe_stream(far, sink.writer, 0).ok());
  ASSERT_TRUE(sink.writer->send(ipc::make_envelope("sessions-reply", ipc::Json::object())));
  // A session spawned now: its controller's output, a frame at each pull until it gave all.
  constexpr int OUTPUT_FRAMES = 200;
  auto given = std::make_shared<int>(0);
  ASSERT_TRUE(sink.writer->add_feed([given](ipc::FeedBatch& out) {
    const auto frame = ipc::encode_envelope_frame(ipc::make_envelope("session-output", ipc::Json::object()));
    if (frame.ok()) out.frames = *frame;
    return ++*given < OUTPUT_FRAMES ? ipc::FeedStep::More : ipc::FeedStep::Finished;
  }));
  const auto frames = sink.wait_for_kind("sessions-reply", REPLAY_DEADLINE);
  const auto replied = std::chrono::steady_clock::now();
  const auto outputs = [&] {
    const auto now = sink.frames();
    return std::count_if(now.begin(), now.end(), [](const auto& f) { return f["kind"] == "session-output"; });
  };
  EXPECT_TRUE(
      eventually([&] { return outputs() == OUTPUT_FRAMES || finished(*host, far); }, REPLAY_DEADLINE));
  const bool flowing_still = !finished(*host, far);
  flowing.stop();
  const std::ptrdiff_t reply = first_of(frames, "sessions-reply");
  ASSERT_LT(reply, static_cast<std::ptrdiff_t>(frames.size())) << "no reply";
  EXPECT_TRUE(flowing_still) << "the reply or the session's output came only once the stream ended";
  EXPECT_LT(reply, first_of(frames, "net-stream-eof")) << "the reply came with the stream's end";
  std::uint64_t seq = 0;
  for (std::ptrdiff_t i = 0; i < reply; ++i) {
    const auto& frame = frames[static_cast<std::size_t>(i)];
    if (frame["kind"] != "net-stream-data") continue;
    EXPECT_EQ(frame["payload"]["seq"].get<std::uint64_t>(), seq) << "a gap before the reply";
    seq = frame["payload"]["seq"].get<std::uint64_t>() + 1;
  }
  EXPECT_GE(seq, held) << "the reply came before the replay gave what the ring held";
  EXPECT_EQ(outputs(), OUTPUT_FRAMES);
  std::cout << "held " << held << " chunks at the subscription; the reply came after chunk " << seq << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(replied - subscribed).count()
            << " ms after it\n";
  EXPECT_FALSE(sink.writer->broken());
}

}  // namespace
}  // namespace orv::nethost
