// Dials race their addresses on loopback: dead addresses listed before the live one (a port
// nobody listens on, a socket that swallows every datagram) do not hold the dial up for a
// share of its bound; a dial of dead addresses only fails by its bound; a cancelled dial ends
// its attempts and leaves the endpoint usable.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A bound socket that never answers: datagrams to it vanish without an ICMP error.
struct BlackHole {
  asio::io_context ctx;
  asio::ip::udp::socket sock{ctx};
  // An IPv6 one where the host has IPv6, else an IPv4 one.
  explicit BlackHole(bool v6 = false) {
    asio::error_code ec;
    if (v6) {
      sock.open(asio::ip::udp::v6(), ec);
      if (!ec) sock.bind(IpAddr(asio::ip::address_v6::loopback(), 0), ec);
      if (!ec) return;
      sock.close(ec);
    }
    sock.open(asio::ip::udp::v4());
    sock.bind(IpAddr(asio::ip::address_v4::loopback(), 0));
  }
  IpAddr addr() const { return sock.local_endpoint(); }
};

// A loopback port nobody listens on.
IpAddr closed_port() {
  asio::io_context ctx;
  asio::ip::udp::socket s(ctx, IpAddr(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint();
}

enum class Dead { ClosedPort, BlackHoleV4, BlackHoleV6 };

// Connects within `limit` or reports that it did not.
asio::awaitable<base::Result<Connection>> connect_within(Endpoint client, EndpointAddr to,
                                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (client.connect(to, "test/0") ||
                     timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return base::other_error("the dial was still under way at the test's limit");
  co_return std::move(std::get<0>(r));
}

asio::awaitable<std::tuple<base::Result<Connection>, base::Result<Connection>>> dial_and_accept(
    Endpoint client, Endpoint server, EndpointAddr to, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (connect_within(client, to, limit) && accept_one(server));
}

// The dial's bound is twice the test's limit: a dial that gave each dead address its share of
// the bound in turn would still be waiting on them when the limit comes.
EndpointConfig patient_client() {
  auto cfg = loopback_config();
  cfg.transport.handshake_timeout = 2 * testsupport::PEER_DEADLINE;
  return cfg;
}

TEST(QuicDialRace, DeadAddressesFirstDoNotHoldTheDialUp) {
  const std::vector<std::vector<Dead>> cases = {
      {Dead::ClosedPort},
      {Dead::BlackHoleV4},
      {Dead::BlackHoleV6},
      {Dead::BlackHoleV4, Dead::BlackHoleV6, Dead::ClosedPort},
  };
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  auto client = bind_or_die(rt, patient_client());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::unique_ptr<BlackHole>> holes;
    EndpointAddr to;
    to.id = server.id();
    for (Dead d : cases[i]) {
      if (d == Dead::ClosedPort) {
        to.add(closed_port());
        continue;
      }
      holes.push_back(std::make_unique<BlackHole>(d == Dead::BlackHoleV6));
      to.add(holes.back()->addr());
    }
    for (const auto& a : server.addr().ip_addrs()) to.add(a);
    auto [c, s] = rt.run(dial_and_accept(client, server, to, testsupport::PEER_DEADLINE),
                         std::chrono::duration_cast<std::chrono::seconds>(2 * testsupport::PEER_DEADLINE));
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(c->remote_id(), server.id());
    EXPECT_EQ(s->remote_id(), client.id());
  }
}

TEST(QuicDialRace, OnlyDeadAddressesFailByTheBound) {
  TestRuntime rt;
  auto cfg = loopback_config();
  cfg.transport.handshake_timeout = 600ms;
  auto client = bind_or_die(rt, cfg);
  BlackHole hole;
  EndpointAddr to;
  to.id = endpoint_id_of(fresh_key());
  to.add(hole.addr());
  to.add(closed_port());
  auto r = rt.run(client.connect(to, "test/0"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "handshake timed out after 600ms");
}

TEST(QuicDialRace, CancelledDialEndsItsAttemptsAndTheEndpointStillDials) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  auto client = bind_or_die(rt, patient_client());
  BlackHole a, b;
  EndpointAddr dead;
  dead.id = server.id();
  dead.add(a.addr());
  dead.add(b.addr());
  auto cancelled = rt.run(connect_within(client, dead, 400ms));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().message.find("still under way"), std::string::npos)
      << cancelled.error().message;
  auto [c, s] = rt.run(dial_and_accept(client, server, server.addr(), testsupport::PEER_DEADLINE),
                       std::chrono::duration_cast<std::chrono::seconds>(2 * testsupport::PEER_DEADLINE));
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(s.ok());
}

}  // namespace
}  // namespace orv::quic
