// Identity and protocol selection: the handshake proves both keys, a dialer refuses the
// wrong server, a server refuses a client without a key, and ALPN must overlap.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <thread>

#include "quic/addr_json.hpp"
#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

TEST(QuicHandshake, MutualIdentityAndAlpn) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config({"orv-core/net/0", "orv-core/pair/0"}));
  // The client's own list lacks the protocol it dials with. The name passed to the dial decides
  // what is offered, so both ends must still report "orv-core/pair/0".
  auto client = bind_or_die(rt, loopback_config({"orv-core/net/0"}));
  auto pair = rt.run(connect_pair(client, server, "orv-core/pair/0"));
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  EXPECT_EQ(pair->client.remote_id(), server.id());
  EXPECT_EQ(pair->server.remote_id(), client.id());
  EXPECT_EQ(pair->client.alpn(), "orv-core/pair/0");
  EXPECT_EQ(pair->server.alpn(), "orv-core/pair/0");
  auto paths = pair->client.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_FALSE(paths[0].closed);
  EXPECT_TRUE(paths[0].remote.address().is_loopback());
}

// Only the id is replaced and the addresses stay those of the live server. The dial therefore gets
// an answer and has to fail on the identity check, not on a timeout.
TEST(QuicHandshake, WrongDialedIdIsRefused) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  auto client = bind_or_die(rt, loopback_config());
  auto addr = server.addr();
  addr.id = endpoint_id_of(fresh_key());
  auto run = [&]() -> asio::awaitable<std::tuple<base::Result<Connection>, base::Result<Connection>>> {
    // Both sides run concurrently. Failures come back as Result values, not exceptions, so && does
    // not cancel the other side when one fails: run() returns only once connect and accept_one
    // have both finished.
    co_return co_await (client.connect(addr, "test/0") && accept_one(server));
  };
  auto [c, s] = rt.run(run());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message.find("does not match the dialed endpoint id"), std::string::npos)
      << c.error().message;
  // The refusal has to reach the server too: its accept must not yield a connection the dialer has
  // rejected.
  EXPECT_FALSE(s.ok());
}

TEST(QuicHandshake, ClientWithoutKeyIsRefused) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  auto cfg = loopback_config();
  cfg.test_omit_client_certificate = true;
  auto client = bind_or_die(rt, cfg);
  auto run = [&]() -> asio::awaitable<std::tuple<base::Result<Connection>, base::Result<Connection>>> {
    co_return co_await (client.connect(server.addr(), "test/0") && accept_one(server));
  };
  auto [c, s] = rt.run(run());
  // In TLS 1.3 a client finishes its side of the handshake before the server has judged its
  // certificate. This holds connect() to reporting the server's refusal instead of an early
  // success.
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(s.ok());
  // EXPECT_FALSE above does not stop the test, so the guard keeps error() from being called on a
  // Result that holds a connection.
  if (!c.ok()) {
    EXPECT_NE(c.error().message.find("handshake failed"), std::string::npos) << c.error().message;
  }
}

TEST(QuicHandshake, AlpnMismatchFails) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config({"orv-core/net/0"}));
  auto client = bind_or_die(rt, loopback_config());
  auto run = [&]() -> asio::awaitable<std::tuple<base::Result<Connection>, base::Result<Connection>>> {
    // ALPN names match only as whole strings, so the "orv-core/" prefix shared with the server's
    // one protocol does not help.
    co_return co_await (client.connect(server.addr(), "orv-core/pair-meet/0") && accept_one(server));
  };
  auto [c, s] = rt.run(run());
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message.find("handshake failed"), std::string::npos) << c.error().message;
  EXPECT_FALSE(s.ok());
}

TEST(QuicHandshake, Ipv6LoopbackOnly) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  auto client = bind_or_die(rt, loopback_config());
  EndpointAddr v6;
  v6.id = server.id();
  for (auto& ip : server.addr().ip_addrs())
    if (ip.address().is_v6()) v6.add(ip);
  // Without an IPv6 address the dial would have nothing to try. GTEST_SKIP returns from the test
  // here.
  if (v6.addrs.empty()) GTEST_SKIP() << "no IPv6 loopback on this host";
  auto run = [&]() -> asio::awaitable<std::tuple<base::Result<Connection>, base::Result<Connection>>> {
    co_return co_await (client.connect(v6, "test/0") && accept_one(server));
  };
  auto [c, s] = rt.run(run());
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(c->paths().size(), 1u);
  EXPECT_EQ(c->paths()[0].remote.address(), asio::ip::address_v6::loopback());
}

TEST(QuicHandshake, ManyHandshakesAtOnce) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  std::vector<Endpoint> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(bind_or_die(rt, loopback_config()));
  // Takes attempts strictly one after another, so up to seven can queue behind the one being
  // accepted. A failed handshake adds 0 and the loop goes on; an empty accept() ends it early with
  // a lower count.
  auto acceptor = [&]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 8; ++i) {
      auto in = co_await server.accept();
      if (!in) break;
      // Handshakes proceed while earlier attempts wait to be accepted.
      auto c = co_await in->accept();
      ok += c.ok();
    }
    co_return ok;
  };
  // Dial all at once from their own tasks and accept them all.
  std::vector<std::thread> dialers;
  std::atomic<int> dialed{0};
  // Sized before the threads start and never resized: each dialer writes only its own slot, which
  // needs no lock. The slots also hold the connections until the test ends, so no dialer drops its
  // own while others are still being accepted.
  std::vector<std::optional<base::Result<Connection>>> kept(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i)
    dialers.emplace_back([&, i] {
      kept[i].emplace(rt.run(clients[i].connect(server.addr(), "test/0")));
      dialed += kept[i]->ok();
    });
  int accepted = rt.run(acceptor());
  // Joining comes before the counts are read, so every dial has been tallied. A std::thread
  // destroyed while still joinable would terminate the process.
  for (auto& t : dialers) t.join();
  EXPECT_EQ(dialed.load(), 8);
  EXPECT_EQ(accepted, 8);
}

TEST(QuicHandshake, UnreachablePeerTimesOut) {
  TestRuntime rt;
  auto cfg = loopback_config();
  cfg.transport.handshake_timeout = std::chrono::milliseconds(300);
  auto client = bind_or_die(rt, cfg);
  // A bound socket that never answers.
  auto silent = bind_or_die(rt, loopback_config());
  EndpointAddr addr;
  addr.id = endpoint_id_of(fresh_key());
  // A closed loopback port may provoke an ICMP error. The test passes only if the dial still ends
  // with the timeout message.
  addr.add(IpAddr(asio::ip::address_v4::loopback(), 9));
  auto c = rt.run(client.connect(addr, "test/0"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message.find("timed out"), std::string::npos) << c.error().message;
}

}  // namespace
}  // namespace orv::quic
