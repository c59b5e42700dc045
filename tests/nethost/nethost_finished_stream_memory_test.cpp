// What a finished stream keeps: its table row and the ring entries it holds, nothing more. Many
// streams, each sent 5 bytes and its end, on the loopback connection and over QUIC; once both
// ends of all have ended, the heap has grown by well under 2 KiB per stream end, whatever the
// stream once buffered (a loopback pipe's buffers, a pump's read buffer, the QUIC stream).

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "base/base64.hpp"
#include "nethost/nethost.hpp"
#include "support/allocated_bytes.hpp"
#include "support/eventually.hpp"
#include "support/host_addr.hpp"
#include "support/loopback_host_config.hpp"

namespace orv::nethost {
namespace {

using namespace std::chrono_literals;

NetHostConfig memory_host_config(std::chrono::milliseconds reply_window) {
  NetHostConfig c = testsupport::loopback_host_config();
  c.reply_window = reply_window;
  return c;
}

std::shared_ptr<NetHost> start_memory_host(std::chrono::milliseconds reply_window = 10000ms) {
  auto host = NetHost::start(memory_host_config(reply_window));
  EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
  return host.ok() ? std::move(*host) : nullptr;
}

std::size_t finished_rows(const NetHost& host) {
  std::size_t n = 0;
  for (const auto& row : host.list_streams()) n += row.finished ? 1 : 0;
  return n;
}

// Opens `count` streams on the connection and sends 5 bytes and the end on each. On the
// loopback connection the far end, the stream registered just before the near one, is ended
// too, so both ends finish.
void open_and_finish(NetHost& host, std::uint64_t conn_id, int count, bool loopback) {
  for (int i = 0; i < count; ++i) {
    auto stream = host.open_stream(conn_id);
    ASSERT_TRUE(stream.ok()) << stream.error().message;
    ASSERT_TRUE(host.send(*stream, base::to_bytes("hello"), true).ok()) << "send " << i;
    if (loopback) {
      ASSERT_TRUE(host.send(*stream - 1, {}, true).ok()) << "far end " << i;
    }
  }
}

// Three times what a finished stream end keeps in a sanitizer build (its row, its ring with at
// most one entry), below what one kept while it held the QUIC stream's state, and far below
// what one kept while it held a loopback pipe's 64 KiB buffers and a pump's 64 KiB buffer.
constexpr std::size_t PER_STREAM_END = 2 * 1024;

// Waits for the heap's growth since `before` to come down to `stream_ends` times the bound (the
// last streams' state goes a moment after their end); the growth per stream end.
double settled_growth(std::size_t before, int stream_ends) {
  std::size_t growth = 0;
  testsupport::eventually(
      [&] {
        const std::size_t now = *testsupport::allocated_bytes();
        growth = now > before ? now - before : 0;
        return growth < PER_STREAM_END * static_cast<std::size_t>(stream_ends);
      },
      20s, 20ms);
  return static_cast<double>(growth) / stream_ends;
}

TEST(FinishedStreamMemory, LoopbackStreamKeepsItsRowAndRingOnly) {
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "needs a sanitizer's allocator counts";
  auto host = start_memory_host();
  ASSERT_TRUE(host);
  const auto loop = host->dial_loopback();
  constexpr int WARM = 100, STREAMS = 1000;
  // The first streams grow the tables and the runtime's caches; they are not what is measured.
  open_and_finish(*host, loop.conn_id, WARM, true);
  ASSERT_TRUE(testsupport::eventually([&] { return finished_rows(*host) == 2 * WARM; }));
  const std::size_t before = *testsupport::allocated_bytes();
  open_and_finish(*host, loop.conn_id, STREAMS, true);
  // Each open makes two stream ends.
  ASSERT_TRUE(testsupport::eventually([&] { return finished_rows(*host) == 2 * (WARM + STREAMS); }));
  const double per_end = settled_growth(before, 2 * STREAMS);
  std::cout << "[memory] loopback: " << per_end << " bytes per stream end\n";
  EXPECT_LT(per_end, PER_STREAM_END);
}

TEST(FinishedStreamMemory, QuicStreamKeepsItsRowAndRingOnly) {
  if (!testsupport::allocated_bytes()) GTEST_SKIP() << "needs a sanitizer's allocator counts";
  // The receiving host ends its side of each stream at once, so both ends finish.
  auto a = start_memory_host();
  auto b = start_memory_host(0ms);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(testsupport::addr_of(*b));
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  constexpr int WARM = 50, STREAMS = 500;
  open_and_finish(*a, dialed->conn_id, WARM, false);
  ASSERT_TRUE(
      testsupport::eventually([&] { return finished_rows(*a) == WARM && finished_rows(*b) == WARM; }));
  const std::size_t before = *testsupport::allocated_bytes();
  open_and_finish(*a, dialed->conn_id, STREAMS, false);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return finished_rows(*a) == WARM + STREAMS && finished_rows(*b) == WARM + STREAMS; }));
  // Both hosts live in this process: two stream ends per stream.
  const double per_end = settled_growth(before, 2 * STREAMS);
  std::cout << "[memory] QUIC: " << per_end << " bytes per stream end\n";
  EXPECT_LT(per_end, PER_STREAM_END);
}

}  // namespace
}  // namespace orv::nethost
