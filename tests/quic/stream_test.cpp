// Streams: bulk transfer, chunk boundaries, finish, exact and bounded reads, reset and
// stop-sending on dropped halves, stream credit.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using base::Bytes;

struct Conns {
  TestRuntime rt;
  Endpoint server_ep;
  Endpoint client_ep;
  Connection client;
  Connection server;
  explicit Conns(EndpointConfig server_cfg = loopback_config(), EndpointConfig client_cfg = loopback_config()) {
    server_ep = bind_or_die(rt, std::move(server_cfg));
    client_ep = bind_or_die(rt, std::move(client_cfg));
    auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
    if (!pair) {
      ADD_FAILURE() << pair.error().message;
      std::abort();
    }
    client = pair->client;
    server = pair->server;
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 7) & 0xff);
  return b;
}

asio::awaitable<bool> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

TEST(QuicStream, BulkTransferKeepsContentAndChunkLimit) {
  Conns c;
  const Bytes data = pattern(4 << 20);
  auto sender = [&]() -> asio::awaitable<base::Status> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return std::move(bi).error();
    for (std::size_t off = 0; off < data.size(); off += 300000) {
      std::size_t n = std::min<std::size_t>(300000, data.size() - off);
      auto st = co_await bi->send.write_all(base::ByteView(data.data() + off, n));
      if (!st) co_return st;
    }
    co_return co_await bi->send.finish();
  };
  auto receiver = [&]() -> asio::awaitable<base::Result<Bytes>> {
    auto bi = co_await c.server.accept_bi();
    if (!bi) co_return std::move(bi).error();
    Bytes got;
    for (;;) {
      auto chunk = co_await bi->recv.read_chunk(16384);
      if (!chunk) co_return std::move(chunk).error();
      if (!*chunk) break;
      if ((*chunk)->size() > 16384 || (*chunk)->empty()) co_return base::other_error("bad chunk size");
      got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
    }
    co_return got;
  };
  auto run = [&]() -> asio::awaitable<std::tuple<base::Status, base::Result<Bytes>>> {
    co_return co_await (sender() && receiver());
  };
  auto [sent, got] = c.rt.run(run());
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(*got == data);
  EXPECT_GT(c.client.rtt().count(), 0);
}

TEST(QuicStream, SeparateWritesArriveAsSeparateChunks) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return out;
    auto hello = base::to_bytes("alpha");
    auto world = base::to_bytes("beta");
    if (!co_await bi->send.write_all(hello)) co_return out;
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return out;
    if (!co_await bi->send.write_all(world)) co_return out;
    if (!co_await bi->send.finish()) co_return out;
    for (;;) {
      auto chunk = co_await peer->recv.read_chunk(1000);
      if (!chunk || !*chunk) break;
      out.emplace_back(base::as_text(**chunk));
    }
    co_return out;
  };
  auto chunks = c.rt.run(run());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "alpha");
  EXPECT_EQ(chunks[1], "beta");
}

TEST(QuicStream, ExactAndBoundedReads) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await c.client.open_bi();
      if (!bi) co_return out;
      auto ten = base::to_bytes("0123456789");
      (void)co_await bi->send.write_all(ten);
      (void)co_await bi->send.finish();
      auto twice = co_await bi->send.finish();
      out.push_back(twice ? "finish twice ok" : twice.error().message);
      auto peer = co_await c.server.accept_bi();
      if (!peer) co_return out;
      if (i == 0) {
        auto r = co_await peer->recv.read_exact(4);
        out.push_back(r ? std::string(base::as_text(*r)) : r.error().message);
        auto rest = co_await peer->recv.read_exact(20);
        out.push_back(rest ? "exact ok" : rest.error().kind == base::ErrorKind::unexpected_end ? "unexpected_end" : "other");
      } else if (i == 1) {
        auto r = co_await peer->recv.read_to_end(5);
        out.push_back(r ? "to_end ok" : r.error().message);
      } else {
        auto r = co_await peer->recv.read_to_end(10);
        out.push_back(r ? std::string(base::as_text(*r)) : r.error().message);
      }
    }
    co_return out;
  };
  auto out = c.rt.run(run());
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], "stream already finished");
  EXPECT_EQ(out[1], "0123");
  EXPECT_EQ(out[2], "unexpected_end");
  EXPECT_EQ(out[4], "stream longer than the limit of 5 bytes");
  EXPECT_EQ(out[6], "0123456789");
}

TEST(QuicStream, DroppedSendHalfResetsStream) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return "open failed";
    auto x = base::to_bytes("x");
    if (!co_await bi->send.write_all(x)) co_return "write failed";
    { auto dropped = std::move(bi->send); }
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return "accept failed";
    for (int i = 0; i < 10; ++i) {
      auto chunk = co_await peer->recv.read_chunk(100);
      if (!chunk) co_return chunk.error().message;
      if (!*chunk) co_return "clean end";
    }
    co_return "no end";
  };
  auto what = c.rt.run(run());
  EXPECT_NE(what.find("reset by peer"), std::string::npos) << what;
}

TEST(QuicStream, DroppedRecvHalfStopsPeer) {
  Conns c;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto bi = co_await c.client.open_bi();
    if (!bi) co_return "open failed";
    auto x = base::to_bytes("x");
    if (!co_await bi->send.write_all(x)) co_return "write failed";
    auto peer = co_await c.server.accept_bi();
    if (!peer) co_return "accept failed";
    { auto dropped = std::move(peer->recv); }
    for (int i = 0; i < 200; ++i) {
      auto st = co_await bi->send.write_all(x);
      if (!st) co_return st.error().message;
      co_await sleep_ms(5);
    }
    co_return "never stopped";
  };
  auto what = c.rt.run(run());
  EXPECT_NE(what.find("stopped by peer"), std::string::npos) << what;
}

TEST(QuicStream, StreamCreditIsExtendedAsStreamsClose) {
  auto server_cfg = loopback_config();
  server_cfg.transport.max_bidi_streams = 1;
  Conns c(std::move(server_cfg));
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await c.client.open_bi();
      if (!bi) co_return out.push_back(bi.error().message), out;
      auto x = base::to_bytes("ping");
      (void)co_await bi->send.write_all(x);
      (void)co_await bi->send.finish();
      auto peer = co_await c.server.accept_bi();
      if (!peer) co_return out;
      auto got = co_await peer->recv.read_to_end(100);
      (void)co_await peer->send.finish();
      auto end = co_await bi->recv.read_to_end(100);
      out.push_back(got && end ? std::string(base::as_text(*got)) : "failed");
    }
    co_return out;
  };
  auto out = c.rt.run(run());
  ASSERT_EQ(out.size(), 3u);
  for (auto& s : out) EXPECT_EQ(s, "ping");
}

}  // namespace
}  // namespace orv::quic
