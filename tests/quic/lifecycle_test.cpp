// Close with code and reason, idle timeout, endpoint close, and prompt cancellation of
// connect, open, write, read and accept.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// Drives real connections between two loopback endpoints through their ways of ending, and through
// cancellation of operations that cannot finish. Each test builds its own runtime and endpoints,
// connects a pair, and hands coroutines to rt.run, which returns their result to the plain test
// body. The two helpers supply the timing: nap delays an action until another one is pending, and
// race shows that an operation was still waiting when a timer ran out. The tests read CloseInfo
// from both ends, because the side that closes and the side that is told report different kinds.
asio::awaitable<void> nap(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Runs `op` against a short timer; true when the timer won (the op was cancelled).
template <class T>
asio::awaitable<std::pair<bool, std::optional<T>>> race(asio::awaitable<T> op, int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  // The || operator cancels the loser and waits for it to finish, so an op that ignored
  // cancellation would hang here instead of returning. as_tuple turns the timer's own cancellation
  // into a value, so it does not throw when the op wins.
  auto r = co_await (std::move(op) || t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // Index 0 is the op. Its value travels in an optional, so T needs no default constructor for the
  // case where the timer wins.
  if (r.index() == 0) co_return std::make_pair(false, std::optional<T>(std::move(std::get<0>(r))));
  co_return std::make_pair(true, std::optional<T>());
}

TEST(QuicLifecycle, CloseCodeAndReasonReachPeer) {
  TestRuntime rt;
  auto server_ep = bind_or_die(rt, loopback_config());
  auto client_ep = bind_or_die(rt, loopback_config());
  auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  // The coroutine reaches its captures through this closure object, so the lambda is a named local
  // that outlives rt.run.
  auto run = [&]() -> asio::awaitable<std::tuple<CloseInfo, CloseInfo>> {
    pair->server.close(7, "bye now");
    // Two waits on the same connection at once: one close has to wake both of them, not just the
    // first.
    co_return co_await (pair->client.closed() && pair->client.closed());
  };
  auto [a, b] = rt.run(run());
  EXPECT_EQ(a.kind, CloseInfo::Kind::ApplicationClose);
  EXPECT_EQ(a.code, 7u);
  EXPECT_EQ(a.reason, "bye now");
  EXPECT_EQ(b.code, 7u);
  // This wait begins after the close has happened and must still complete. The closing side sees
  // LocallyClosed, while its peer saw ApplicationClose with the code.
  auto local = rt.run(pair->server.closed());
  EXPECT_EQ(local.kind, CloseInfo::Kind::LocallyClosed);
  EXPECT_TRUE(pair->client.paths().empty());
  ASSERT_TRUE(pair->client.close_info().has_value());
  auto after = rt.run(pair->client.open_bi());
  EXPECT_FALSE(after.ok());
}

TEST(QuicLifecycle, DroppingLastHandleClosesWithCodeZero) {
  TestRuntime rt;
  auto server_ep = bind_or_die(rt, loopback_config());
  auto client_ep = bind_or_die(rt, loopback_config());
  auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
  ASSERT_TRUE(pair.ok());
  auto server = pair->server;
  // Replaces the client handle in the pair while client_ep stays alive, so the close the server
  // sees comes from the dropped connection and not from an endpoint going away.
  pair->client = Connection();
  auto info = rt.run(server.closed());
  EXPECT_EQ(info.kind, CloseInfo::Kind::ApplicationClose);
  EXPECT_EQ(info.code, 0u);
}

TEST(QuicLifecycle, IdleTimeoutClosesBothSides) {
  TestRuntime rt;
  auto cfg_s = loopback_config();
  auto cfg_c = loopback_config();
  // Both sides get the same settings, since keep-alive traffic from either one would hold the
  // connection open for both.
  for (auto* cfg : {&cfg_s, &cfg_c}) {
    cfg->transport.idle_timeout = std::chrono::milliseconds(300);
    // Far longer than the 300 ms idle timeout, so no keep-alive is due before the connection times
    // out.
    cfg->transport.keep_alive = std::chrono::milliseconds(60'000);
  }
  auto server_ep = bind_or_die(rt, cfg_s);
  auto client_ep = bind_or_die(rt, cfg_c);
  auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
  ASSERT_TRUE(pair.ok());
  auto run = [&]() -> asio::awaitable<std::tuple<CloseInfo, CloseInfo>> {
    co_return co_await (pair->client.closed() && pair->server.closed());
  };
  auto [a, b] = rt.run(run());
  EXPECT_EQ(a.kind, CloseInfo::Kind::TimedOut);
  EXPECT_EQ(b.kind, CloseInfo::Kind::TimedOut);
}

TEST(QuicLifecycle, KeepAliveHoldsAnIdleConnection) {
  TestRuntime rt;
  auto cfg_s = loopback_config();
  auto cfg_c = loopback_config();
  for (auto* cfg : {&cfg_s, &cfg_c}) {
    cfg->transport.idle_timeout = std::chrono::milliseconds(400);
    cfg->transport.keep_alive = std::chrono::milliseconds(100);
  }
  auto server_ep = bind_or_die(rt, cfg_s);
  auto client_ep = bind_or_die(rt, cfg_c);
  auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
  ASSERT_TRUE(pair.ok());
  // 1200 ms is three idle timeouts of 400 ms, and a keep-alive is due every 100 ms. The timer
  // winning means closed() was still pending, so the connection outlived its idle limit.
  auto r = rt.run(race(pair->client.closed(), 1200));
  EXPECT_TRUE(r.first) << "closed: " << (r.second ? r.second->message() : "");
}

TEST(QuicLifecycle, EndpointCloseEndsAcceptAndConnections) {
  TestRuntime rt;
  auto server_ep = bind_or_die(rt, loopback_config());
  auto client_ep = bind_or_die(rt, loopback_config());
  auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
  ASSERT_TRUE(pair.ok());
  auto run = [&]() -> asio::awaitable<std::tuple<std::optional<Incoming>, CloseInfo, CloseInfo>> {
    auto close_soon = [&]() -> asio::awaitable<std::optional<Incoming>> {
      // Gives accept() time to start waiting, so the close has to wake a pending accept rather
      // than meet a later one.
      co_await nap(20);
      server_ep.close();
      co_return std::nullopt;
    };
    // Both halves must finish, so an accept that was not woken would keep this line from
    // completing.
    auto [a, ignored] = co_await (server_ep.accept() && close_soon());
    (void)ignored;
    auto [x, y] = co_await (pair->server.closed() && pair->client.closed());
    co_return std::make_tuple(std::move(a), x, y);
  };
  auto [incoming, local, remote] = rt.run(run());
  EXPECT_FALSE(incoming.has_value());
  EXPECT_TRUE(server_ep.is_closed());
  EXPECT_EQ(local.kind, CloseInfo::Kind::EndpointClosed);
  EXPECT_EQ(remote.kind, CloseInfo::Kind::ApplicationClose);
  // An accept started after the close also yields nullopt rather than waiting.
  auto again = rt.run(server_ep.accept());
  EXPECT_FALSE(again.has_value());
}

TEST(QuicLifecycle, CancellationIsPrompt) {
  TestRuntime rt;
  auto server_cfg = loopback_config();
  // A single stream of credit lets the first open_bi succeed and leaves the second one pending for
  // as long as the first stream is open.
  server_cfg.transport.max_bidi_streams = 1;
  auto server_ep = bind_or_die(rt, server_cfg);
  auto client_ep = bind_or_die(rt, loopback_config());
  auto pair = rt.run(connect_pair(client_ep, server_ep, "test/0"));
  ASSERT_TRUE(pair.ok());

  // connect to a silent address
  EndpointAddr silent;
  silent.id = endpoint_id_of(fresh_key());
  silent.add(IpAddr(asio::ip::address_v4::loopback(), 9));
  auto t0 = std::chrono::steady_clock::now();
  auto c = rt.run(race(client_ep.connect(silent, "test/0"), 50));
  EXPECT_TRUE(c.first);
  // The race itself lasts 50 ms. The wide bound tolerates a slow machine but still catches a
  // connect that runs on after being cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // read with nothing to read, accept with nothing incoming
  auto bi = rt.run(pair->client.open_bi());
  ASSERT_TRUE(bi.ok());
  EXPECT_TRUE(rt.run(race(bi->recv.read_chunk(100), 50)).first);
  // The client has opened a stream but written nothing. In QUIC the peer learns of a stream from
  // its first frame, so the server has nothing to accept yet.
  EXPECT_TRUE(rt.run(race(pair->server.accept_bi(), 50)).first);
  EXPECT_TRUE(rt.run(race(server_ep.accept(), 50)).first);
  EXPECT_TRUE(rt.run(race(pair->client.closed(), 50)).first);

  // open beyond the stream credit
  auto first_data = base::to_bytes("first");
  ASSERT_TRUE(rt.run(bi->send.write_all(first_data)).ok());
  EXPECT_TRUE(rt.run(race(pair->client.open_bi(), 50)).first);

  // a write the peer never reads beyond its window: cancelled, the half is broken
  base::Bytes big(24u << 20, 0x5a);
  EXPECT_TRUE(rt.run(race(bi->send.write_all(big), 200)).first);
  auto after = rt.run(bi->send.write_all(first_data));
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().message.find("abandoned"), std::string::npos) << after.error().message;

  // the stream still reads after a cancelled read
  auto peer = rt.run(pair->server.accept_bi());
  // The stream became visible with the write of "first"; the accept_bi cancelled earlier must not
  // have used it up.
  ASSERT_TRUE(peer.ok());
  // Asks for 5 bytes, the length of "first", so the chunk does not run on into the 0x5a bytes of
  // the cancelled write.
  auto chunk = rt.run(peer->recv.read_chunk(5));
  ASSERT_TRUE(chunk.ok());
  ASSERT_TRUE(chunk->has_value());
  EXPECT_EQ(base::as_text(**chunk), "first");
}

}  // namespace
}  // namespace orv::quic
