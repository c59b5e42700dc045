// What a subscribed brain is sent of a stream between two hosts over QUIC, in the ways brains
// subscribe: once the stream is listed, from seq 0, reading more slowly than the stream
// arrives; many such streams under a small budget; a stream cut short, live and on replay.
// Each brain must get every chunk from where it started, in order, then an end that tells a
// cut stream from a whole one, while the host's rings stay within their budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "nethost/nethost.hpp"
#include "nethost/nethost_internal.hpp"
#include "platform/env.hpp"
#include "support/allocated_bytes.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"
#include "support/nethost_frames.hpp"

namespace orv::nethost::subscription {
namespace {

using namespace std::chrono_literals;
using testsupport::addr_of;
using testsupport::eventually;
using testsupport::FrameSink;

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// A host whose sends wait long for flow control, started with `budget` when given.
std::shared_ptr<NetHost> start_host(std::optional<std::uint64_t> budget = std::nullopt) {
  if (budget) platform::env_set("ORV_NET_RETAINED_BYTES", std::to_string(*budget));
  auto config = testsupport::loopback_host_config();
  config.op_timeout = 120s;
  auto host = NetHost::start(std::move(config));
  platform::env_set("ORV_NET_RETAINED_BYTES", std::nullopt);
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

base::Bytes chunk_of(std::size_t n, std::size_t index) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((index * 131 + i * 7) % 251);
  return out;
}

base::Bytes whole_of(std::size_t chunk, std::size_t count) {
  base::Bytes whole;
  for (std::size_t i = 0; i < count; ++i) {
    const base::Bytes c = chunk_of(chunk, i);
    whole.insert(whole.end(), c.begin(), c.end());
  }
  return whole;
}

// What one brain was sent of one stream.
struct Received {
  std::uint64_t first_seq = 0;
  std::uint64_t chunks = 0;
  std::uint64_t gaps = 0;     // places where a seq was skipped
  std::uint64_t missing = 0;  // chunks skipped in all
  base::Bytes bytes;
  bool eof = false;
  bool cut = false;
  std::uint64_t eof_next_seq = 0;
  std::uint64_t after_eof = 0;  // frames of the stream after its end
};

Received received_of(const std::vector<FrameSink::Json>& frames, std::uint64_t stream_id) {
  Received r;
  std::optional<std::uint64_t> next;
  for (const auto& frame : frames) {
    const auto& payload = frame["payload"];
    if (!payload.contains("stream_id") || payload["stream_id"] != stream_id) continue;
    if (r.eof) ++r.after_eof;
    const std::string kind = frame["kind"];
    if (kind == "net-stream-cut") r.cut = true;
    if (kind == "net-stream-eof") {
      r.eof = true;
      r.eof_next_seq = payload["next_seq"];
    }
    if (kind != "net-stream-data") continue;
    const std::uint64_t seq = payload["seq"];
    if (!next) r.first_seq = seq;
    if (next && seq != *next) {
      ++r.gaps;
      r.missing += seq > *next ? seq - *next : 0;
    }
    next = seq + 1;
    ++r.chunks;
    auto data = base::b64_decode(payload["data_b64"].get<std::string>());
    if (data.ok()) r.bytes.insert(r.bytes.end(), data->begin(), data->end());
  }
  return r;
}

std::optional<ipc::NetStreamInfo> row_of(NetHost& host, std::uint64_t stream_id) {
  for (const auto& row : host.list_streams())
    if (row.stream_id == stream_id) return row;
  return std::nullopt;
}

// A brain lists a busy stream, then subscribes from seq 0 (once the stream is listed, or once
// most of a ring's worth has arrived) and reads at a few MB/s, far below what the sender
// could send: it gets every chunk from seq 0 and then a plain end.
TEST(Subscription, AReplaySubscriberOfABusyStreamGetsEveryChunk) {
  constexpr std::size_t SEND = 256 * KIB;
  // 12 MiB: some 1,500 chunks of a loopback QUIC stream, past the receiving host's ring of 512
  // (a small ring, so a lag past it comes soon).
  constexpr std::size_t SENDS = 48;
  constexpr std::uint64_t RING = 512;
  for (const std::uint64_t listed_at : {std::uint64_t{1}, std::uint64_t{300}}) {
    SCOPED_TRACE("subscribed once " + std::to_string(listed_at) + " chunks were listed");
    auto a = start_host();
    auto b = start_host();
    ASSERT_TRUE(a && b);
    internal_tables(*b).ring_capacity = RING;
    auto dialed = a->dial(addr_of(*b));
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
    auto stream = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.ok());
    std::atomic<std::size_t> sent{0};
    std::jthread sender([&] {
      for (std::size_t i = 0; i < SENDS; ++i) {
        if (!a->send(*stream, chunk_of(SEND, i), i + 1 == SENDS).ok()) return;
        sent.store(i + 1);
      }
    });
    std::uint64_t at_b = 0;
    ASSERT_TRUE(eventually([&] {
      const auto rows = b->list_streams();
      if (rows.empty() || rows[0].next_seq < listed_at) return false;
      at_b = rows[0].stream_id;
      return true;
    }));
    // Some 3 MB/s of frames at most.
    FrameSink brain(FrameSink::Pace{.piece = 16 * KIB, .pause = 5ms});
    ASSERT_TRUE(b->subscribe_stream(at_b, brain.writer, 0).ok());
    const auto frames = brain.wait_for_kind("net-stream-eof", 240s);
    sender.join();
    EXPECT_EQ(sent.load(), SENDS);
    const Received got = received_of(frames, at_b);
    std::cout << "busy stream, subscribed at " << listed_at << ": " << got.bytes.size() << " of "
              << SEND * SENDS << " bytes, " << got.gaps << " gaps, " << got.missing << " chunks never sent\n";
    EXPECT_TRUE(got.eof);
    EXPECT_FALSE(got.cut);
    EXPECT_EQ(got.first_seq, 0u);
    EXPECT_EQ(got.gaps, 0u);
    EXPECT_EQ(got.missing, 0u);
    EXPECT_EQ(got.eof_next_seq, got.chunks);
    EXPECT_EQ(got.bytes.size(), SEND * SENDS);
    EXPECT_TRUE(got.bytes == whole_of(SEND, SENDS));
    EXPECT_EQ(internal_tables(*b).retained->owed(), 0u);
  }
}

// Many streams of one member under a small budget, each with a brain that subscribed from
// seq 0 when it was listed and reads slowly: what the host holds stays within its budget the
// whole time, and every brain gets its whole stream.
TEST(Subscription, ManyLaggingStreamsStayWithinTheBudgetAndLoseNothing) {
  constexpr std::uint64_t BUDGET = 4 * MIB;
  constexpr std::size_t STREAMS = 64;
  constexpr std::size_t SEND = 64 * KIB;
  constexpr std::size_t SENDS = 16;  // 1 MiB a stream, 64 MiB in all: 16 times the budget
  constexpr std::size_t FIRST = KIB;
  auto a = start_host();
  auto b = start_host(BUDGET);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  std::vector<std::uint64_t> near;
  std::vector<std::uint64_t> far;
  std::vector<std::unique_ptr<FrameSink>> brains;
  for (std::size_t s = 0; s < STREAMS; ++s) {
    auto stream = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.ok());
    near.push_back(*stream);
    // A first chunk so the stream is listed, then its brain subscribes from seq 0.
    ASSERT_TRUE(a->send(*stream, chunk_of(FIRST, 0), false).ok());
    std::uint64_t id = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& row : b->list_streams())
        if (std::find(far.begin(), far.end(), row.stream_id) == far.end() && row.next_seq > 0) {
          id = row.stream_id;
          return true;
        }
      return false;
    }));
    far.push_back(id);
    // About 1 MB/s each.
    brains.push_back(std::make_unique<FrameSink>(FrameSink::Pace{.piece = 4 * KIB, .pause = 4ms}));
    ASSERT_TRUE(b->subscribe_stream(id, brains.back()->writer, 0).ok());
  }
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> most_held{0};
  std::jthread watch([&] {
    while (!done.load()) {
      const std::uint64_t held = internal_tables(*b).retained->held();
      most_held.store(std::max(most_held.load(), held));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::jthread> senders;
  for (std::size_t s = 0; s < STREAMS; ++s)
    senders.emplace_back([&, s] {
      for (std::size_t i = 1; i < SENDS; ++i)
        if (!a->send(near[s], chunk_of(SEND, i), i + 1 == SENDS).ok()) return;
    });
  senders.clear();
  std::size_t whole = 0;
  std::uint64_t missing = 0;
  std::uint64_t late_starts = 0;
  base::Bytes want = chunk_of(FIRST, 0);
  for (std::size_t i = 1; i < SENDS; ++i) {
    const base::Bytes c = chunk_of(SEND, i);
    want.insert(want.end(), c.begin(), c.end());
  }
  for (std::size_t s = 0; s < STREAMS; ++s) {
    const Received got = received_of(brains[s]->wait_for_kind("net-stream-eof", 240s), far[s]);
    missing += got.missing;
    if (got.first_seq != 0) {
      ++late_starts;
      std::cout << "stream " << far[s] << " began at seq " << got.first_seq << "\n";
    }
    if (got.eof && !got.cut && got.first_seq == 0 && got.gaps == 0 && got.bytes == want) ++whole;
  }
  done.store(true);
  watch.join();
  std::cout << STREAMS << " lagging streams: " << whole << " whole, " << late_starts << " began past seq 0, "
            << missing << " chunks skipped; most held " << most_held.load() << " of a budget of " << BUDGET
            << "\n";
  EXPECT_EQ(whole, STREAMS);
  EXPECT_EQ(late_starts, 0u);
  EXPECT_EQ(missing, 0u);
  EXPECT_LE(most_held.load(), BUDGET);
  EXPECT_EQ(internal_tables(*b).retained->owed(), 0u);
}

// Many open streams of one member, all subscribed by one brain that reads slowly, under a small
// budget: what the receiving host holds for them stays within the budget plus what its
// endpoint may hold unread (its bound plus a connection's window), instead of growing by a
// stream's window with every stream, and every stream still arrives whole.
TEST(Subscription, ManyOpenStreamsStayWithinTheStatedTotal) {
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "measured by the sanitizer's allocator";
  constexpr std::uint64_t BUDGET = 4 * MIB;
  constexpr std::size_t STREAMS = 200;
  constexpr std::size_t SEND = 256 * KIB;
  constexpr std::size_t SENDS = 8;  // 2 MiB a stream, 400 MiB in all
  auto a = start_host();
  auto b = start_host(BUDGET);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  // Some 200 KB/s.
  FrameSink brain(FrameSink::Pace{.piece = 4 * KIB, .pause = 20ms});
  std::vector<std::uint64_t> near;
  for (std::size_t s = 0; s < STREAMS; ++s) {
    auto stream = a->open_stream(dialed->conn_id);
    ASSERT_TRUE(stream.ok());
    near.push_back(*stream);
    ASSERT_TRUE(a->send(*stream, base::Bytes(1, 'x'), false).ok());
  }
  ASSERT_TRUE(eventually([&] { return b->list_streams().size() == STREAMS; }));
  for (const auto& row : b->list_streams())
    ASSERT_TRUE(b->subscribe_stream(row.stream_id, brain.writer, 0).ok());
  const std::size_t base = *testsupport::allocated_bytes();
  std::atomic<std::size_t> sent{0};
  std::vector<std::jthread> senders;
  for (std::size_t s = 0; s < STREAMS; ++s)
    senders.emplace_back([&, s] {
      for (std::size_t i = 0; i < SENDS; ++i) {
        if (!a->send(near[s], base::Bytes(SEND, static_cast<std::uint8_t>(i)), false).ok()) return;
        sent.fetch_add(SEND);
      }
    });
  // Until the senders are held back (or sent everything), with the most allocated meanwhile.
  std::size_t most = 0;
  std::size_t last_sent = 0;
  int still = 0;
  (void)eventually(
      [&] {
        most = std::max(most, *testsupport::allocated_bytes());
        const std::size_t now = sent.load();
        still = now == last_sent ? still + 1 : 0;
        last_sent = now;
        return now == STREAMS * SENDS * SEND || still >= 20;
      },
      std::chrono::seconds(120));
  const std::size_t grew = most > base ? most - base : 0;
  std::cout << STREAMS << " open streams: the host grew by " << grew / MIB << " MiB (" << grew / STREAMS / KIB
            << " KiB a stream) with " << sent.load() / MIB << " MiB sent\n";
  // The budget, the endpoint's unread bound and a connection's widest window, with room for the
  // frames on their way to the brain and the senders' own buffers.
  EXPECT_LE(grew, BUDGET + (64 + 64 + 32) * MIB);
  // The brain unsubscribes (its connection goes): every stream then flows to its end.
  for (const auto& row : b->list_streams()) b->unsubscribe_stream(row.stream_id, brain.writer);
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(sent.load(), STREAMS * SENDS * SEND);
}

// A stream whose member's host ends before the stream's end: its brain, subscribed while it
// flowed or only after it was cut, is told the stream was cut ("net-stream-cut", then the same
// "net-stream-eof" a whole stream ends with), where a whole stream ends with the eof alone.
TEST(Subscription, ACutStreamEndsDifferentlyFromAWholeOne) {
  for (const bool cut : {true, false})
    for (const bool replayed : {false, true}) {
      SCOPED_TRACE(std::string(cut ? "cut" : "whole") + (replayed ? ", subscribed after the end" : ", live"));
      auto a = start_host();
      auto b = start_host();
      ASSERT_TRUE(a && b);
      auto dialed = a->dial(addr_of(*b));
      ASSERT_TRUE(dialed.ok()) << dialed.error().message;
      auto stream = a->open_stream(dialed->conn_id);
      ASSERT_TRUE(stream.ok());
      ASSERT_TRUE(a->send(*stream, chunk_of(1000, 0), !cut).ok());
      std::uint64_t at_b = 0;
      ASSERT_TRUE(eventually([&] {
        const auto rows = b->list_streams();
        if (rows.empty() || rows[0].next_seq == 0) return false;
        at_b = rows[0].stream_id;
        return true;
      }));
      FrameSink brain;
      if (!replayed) ASSERT_TRUE(b->subscribe_stream(at_b, brain.writer, 0).ok());
      ::testing::internal::CaptureStderr();
      if (cut) a.reset();  // its host ends in order, before the stream's end
      ASSERT_TRUE(eventually([&] {
        const auto row = row_of(*b, at_b);
        return row && (cut ? !row->finished && b->conn_count() == 0 : row->finished);
      }));
      if (replayed) ASSERT_TRUE(b->subscribe_stream(at_b, brain.writer, 0).ok());
      const auto frames = brain.wait_for_kind("net-stream-eof");
      (void)::testing::internal::GetCapturedStderr();
      const Received got = received_of(frames, at_b);
      EXPECT_TRUE(got.eof);
      EXPECT_EQ(got.cut, cut);
      EXPECT_EQ(got.chunks, 1u);
      EXPECT_EQ(got.eof_next_seq, 1u);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back()["payload"].dump(),
                R"({"stream_id":)" + std::to_string(at_b) + R"(,"next_seq":1})");
      if (cut) {
        ASSERT_GE(frames.size(), 2u);
        const auto& told = frames[frames.size() - 2];
        EXPECT_EQ(told["kind"], "net-stream-cut");
        EXPECT_EQ(told["payload"]["next_seq"], 1);
        EXPECT_FALSE(told["payload"]["cause"].get<std::string>().empty());
      }
      EXPECT_EQ(brain.settle().size(), frames.size()) << "nothing after the end";
    }
}

}  // namespace
}  // namespace orv::nethost::subscription
