// write_final: the bytes and the end of the stream in one write, which completes once the peer
// has acknowledged them, on many streams at once and for writes larger than a stream's window;
// a peer that stops reading before it has everything fails it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;

// The bytes of stream `index`: its first four bytes are the index, so a reader knows which
// stream it has whatever the order the streams were opened in.
Bytes numbered(std::size_t n, std::uint32_t index) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + index * 7 + i / 251) & 0xff);
  for (std::size_t i = 0; i < 4 && i < n; ++i) b[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return b;
}

asio::awaitable<std::string> write_one(Connection conn, Bytes data) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return "open: " + bi.error().message;
  auto st = co_await bi->send.write_final(data);
  co_return st ? std::string() : st.error().message;
}

asio::awaitable<std::string> read_one(BiStream bi, std::size_t bytes) {
  auto got = co_await bi.recv.read_to_end(bytes + 1);
  if (!got) co_return "read: " + got.error().message;
  if (got->size() != bytes) co_return "read: " + std::to_string(got->size()) + " bytes";
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < 4; ++i) index |= std::uint32_t{(*got)[i]} << (8 * i);
  co_return *got == numbered(bytes, index) ? std::string() : "read: other bytes";
}

struct FinalWriteCase {
  std::size_t streams;
  std::size_t bytes;
};

class QuicFinalWrite : public ::testing::TestWithParam<FinalWriteCase> {};

TEST_P(QuicFinalWrite, CompletesOnceThePeerHasEveryByte) {
  const FinalWriteCase param = GetParam();
  Conns c;
  auto readers = [&]() -> asio::awaitable<std::vector<std::future<std::string>>> {
    std::vector<std::future<std::string>> out;
    for (std::size_t i = 0; i < param.streams; ++i) {
      auto bi = co_await c.server.accept_bi();
      if (!bi) break;
      out.push_back(asio::co_spawn(c.rt.strand(), read_one(std::move(*bi), param.bytes), asio::use_future));
    }
    co_return out;
  };
  auto reading = asio::co_spawn(c.rt.strand(), readers(), asio::use_future);
  std::vector<std::future<std::string>> writes;
  for (std::uint32_t i = 0; i < param.streams; ++i)
    writes.push_back(
        asio::co_spawn(c.rt.strand(), write_one(c.client, numbered(param.bytes, i)), asio::use_future));
  std::size_t ok = 0;
  std::string first_failure;
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(testsupport::PEER_DEADLINE), std::future_status::ready);
    std::string outcome = w.get();
    if (outcome.empty()) ++ok;
    if (!outcome.empty() && first_failure.empty()) first_failure = outcome;
  }
  EXPECT_EQ(ok, param.streams) << first_failure;
  ASSERT_EQ(reading.wait_for(testsupport::PEER_DEADLINE), std::future_status::ready);
  auto read = reading.get();
  ASSERT_EQ(read.size(), param.streams);
  std::size_t whole = 0;
  for (auto& r : read) {
    ASSERT_EQ(r.wait_for(testsupport::PEER_DEADLINE), std::future_status::ready);
    std::string outcome = r.get();
    if (outcome.empty()) ++whole;
    if (!outcome.empty() && first_failure.empty()) first_failure = outcome;
  }
  EXPECT_EQ(whole, param.streams) << first_failure;
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, QuicFinalWrite,
                         ::testing::Values(FinalWriteCase{300, 32 << 10}, FinalWriteCase{1, 4},
                                           FinalWriteCase{4, 6 << 20}));

// The peer lets go of its receive half before it has the bytes: the write can never be
// acknowledged in full, and fails with the peer's stop instead of waiting. `filled`: the
// stream's window is used up when the peer stops, so the write waits for credit that never comes.
class QuicFinalWriteStopped : public ::testing::TestWithParam<bool> {};

TEST_P(QuicFinalWriteStopped, FailsWhenThePeerStopsReading) {
  const bool filled = GetParam();
  Conns c;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return "open: " + bi.error().message;
    auto first = base::to_bytes("x");
    if (auto st = co_await bi->send.write_all(first); !st) co_return "first: " + st.error().message;
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return "accept: " + peer.error().message;
    // With the first byte, exactly the peer's window: acknowledged although nobody reads it.
    if (filled)
      if (auto st = co_await bi->send.write_all(Bytes((8 << 20) - 1, 2)); !st)
        co_return "fill: " + st.error().message;
    const Bytes last(filled ? 1 << 20 : 20 << 20, 1);
    auto stop = [&]() -> asio::awaitable<void> {
      peer->recv.stop(7);
      co_return;
    };
    // The write starts first and is under way when the stop is asked for.
    base::Status st = co_await (bi->send.write_final(last) && stop());
    co_return st ? std::string("completed") : st.error().message;
  };
  const std::string outcome = c.rt.run(run());
  EXPECT_EQ(outcome.rfind("stream stopped by peer", 0), 0u) << outcome;
}

INSTANTIATE_TEST_SUITE_P(OpenOrFilledWindow, QuicFinalWriteStopped, ::testing::Bool());

}  // namespace
}  // namespace orv::quic
