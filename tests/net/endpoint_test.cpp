// The endpoint functions: binding by mode, own and remote addresses, dialing, ALPN,
// error texts, the address JSON form and the id conversions.

#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/quic_fixture.hpp"

namespace orv::net {
namespace {

using quic::testing::TestRuntime;
using namespace asio::experimental::awaitable_operators;

// Runs the bind coroutine to its end on the test runtime and unwraps the endpoint, with relays
// disabled. By default it offers both protocols, and a test that needs a narrower offer passes its
// own list.
quic::Endpoint bind_ok(TestRuntime& rt, const proto::SigningKey& key, BindMode mode,
                       std::vector<std::string> alpns = {"orv-core/net/0", "orv-core/pair/0"}) {
  auto ex = rt.executor();
  auto r = rt.run(bind_endpoint(ex, key, RelayChoice::disabled(), true, std::move(alpns), mode));
  // ADD_FAILURE only records the failure and ASSERT macros cannot be used in a function that
  // returns a value, so the abort is what keeps a caller from getting an endpoint that was never
  // bound.
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    std::abort();
  }
  return std::move(r).value();
}

// The accepting half of a dial: takes one incoming connection and completes it. An empty incoming
// becomes an error value, so the caller gets a Result either way.
asio::awaitable<base::Result<quic::Connection>> accept_net(quic::Endpoint ep) {
  auto incoming = co_await accept_incoming(ep);
  if (!incoming) co_return base::other_error("closed");
  co_return co_await incoming->accept();
}

TEST(NetEndpoint, LoopbackAddressListsOnlyLoopback) {
  TestRuntime rt;
  auto key = proto::generate_signing_key();
  auto ep = bind_ok(rt, key, BindMode::loopback());
  auto addr = endpoint_addr(ep);
  ASSERT_FALSE(addr.addrs.empty());
  for (auto& a : addr.addrs) {
    auto* ip = std::get_if<quic::IpAddr>(&a);
    // Stops the test before the pointer is used below, because get_if gives null for an address of
    // another kind.
    ASSERT_NE(ip, nullptr) << "a non-IP address was listed";
    EXPECT_TRUE(ip->address() == asio::ip::address_v4::loopback() ||
                ip->address() == asio::ip::address_v6::loopback());
    // Port 0 is only a request for a free port, so a listed address must carry the port really
    // bound.
    EXPECT_NE(ip->port(), 0);
  }
  EXPECT_EQ(endpoint_id_hex(ep), proto::public_key_hex(proto::public_key_of(key)));
  EXPECT_EQ(endpoint_public_key(ep), proto::public_key_of(key));
  EXPECT_EQ(ep.alpns(), (std::vector<std::string>{"orv-core/net/0", "orv-core/pair/0"}));
  auto clone = endpoint_clone(ep);
  EXPECT_EQ(clone.id(), ep.id());
}

TEST(NetEndpoint, TwoLoopbackEndpointsDialEachOther) {
  TestRuntime rt;
  auto a = bind_ok(rt, proto::generate_signing_key(), BindMode::loopback());
  auto b = bind_ok(rt, proto::generate_signing_key(), BindMode::loopback());
  EXPECT_NE(a.bound_addrs()[0].port(), b.bound_addrs()[0].port());
  // Dial and accept have to run at the same time, since the handshake needs both ends; awaiting
  // one before starting the other would leave it waiting. A failure comes back as a Result and not
  // as an exception, so it does not cancel the other half.
  auto run =
      [&]() -> asio::awaitable<std::tuple<base::Result<quic::Connection>, base::Result<quic::Connection>>> {
    co_return co_await (connect_net(a, endpoint_addr(b)) && accept_net(b));
  };
  auto [dialed, accepted] = rt.run(run());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  ASSERT_TRUE(accepted.ok());
  auto& conn = dialed.value();
  EXPECT_EQ(conn.alpn(), "orv-core/net/0");
  EXPECT_EQ(accepted->alpn(), "orv-core/net/0");
  auto remote = remote_endpoint_addr(conn);
  EXPECT_EQ(remote.id, b.id());
  ASSERT_EQ(remote.addrs.size(), 1u);
  EXPECT_TRUE(std::get<quic::IpAddr>(remote.addrs[0]).address().is_loopback());
  EXPECT_EQ(remote_endpoint_addr(*accepted).id, a.id());
  accepted->close(3, "done");
  // Waiting for the close here, and not just sending it, makes sure the dialer has seen it before
  // its address list is checked. The code 3 given by the accepting side arrives unchanged.
  auto info = rt.run(conn.closed());
  EXPECT_EQ(info.code, 3u);
  EXPECT_TRUE(remote_endpoint_addr(conn).addrs.empty());
}

// The listener offers only the pair protocol while connect_net asks for orv-core/net/0, so the two
// have no protocol in common and the handshake fails on both sides.
TEST(NetEndpoint, DialWithUnboundAlpnFailsWithConnect) {
  TestRuntime rt;
  auto a = bind_ok(rt, proto::generate_signing_key(), BindMode::loopback());
  auto b = bind_ok(rt, proto::generate_signing_key(), BindMode::loopback(), {"orv-core/pair/0"});
  auto run =
      [&]() -> asio::awaitable<std::tuple<base::Result<quic::Connection>, base::Result<quic::Connection>>> {
    co_return co_await (connect_net(a, endpoint_addr(b)) && accept_net(b));
  };
  auto [dialed, accepted] = rt.run(run());
  ASSERT_FALSE(dialed.ok());
  auto& err = dialed.error();
  ASSERT_NE(base::detail_of<EndpointError>(err), nullptr);
  EXPECT_EQ(base::detail_of<EndpointError>(err)->step, EndpointError::Step::Connect);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix.
  EXPECT_EQ(err.message.rfind("connect failed: ", 0), 0u) << err.message;
  EXPECT_FALSE(accepted.ok());
}

TEST(NetEndpoint, RefusedPortFailsWithBind) {
  TestRuntime rt;
  // Port 0 lets the system pick a free port, which the second bind then asks for by number. The
  // first endpoint must stay alive until then, or the port would be free again.
  auto first = bind_ok(rt, proto::generate_signing_key(), BindMode::fixed_port(0));
  auto port = first.bound_addrs()[0].port();
  auto second = rt.run(bind_endpoint(rt.executor(), proto::generate_signing_key(), RelayChoice::disabled(),
                                     true, {"orv-core/net/0"}, BindMode::fixed_port(port)));
  ASSERT_FALSE(second.ok());
  auto& err = second.error();
  ASSERT_NE(base::detail_of<EndpointError>(err), nullptr);
  EXPECT_EQ(base::detail_of<EndpointError>(err)->step, EndpointError::Step::Bind);
  EXPECT_EQ(err.message.rfind("endpoint bind failed: ", 0), 0u) << err.message;
  // The general kind does not tell a failed bind apart; the step in the error's detail does.
  EXPECT_EQ(err.kind, base::ErrorKind::Other);
}

TEST(NetEndpoint, RelayChoiceIsKept) {
  TestRuntime rt;
  auto map = std::make_shared<RelayMap>(RelayMap{{"https://relay.example/"}});
  auto r = rt.run(bind_endpoint(rt.executor(), proto::generate_signing_key(), RelayChoice::custom(map), false,
                                {"orv-core/net/0"}, BindMode::loopback()));
  ASSERT_TRUE(r.ok());
  auto& ep = r.value();
  EXPECT_EQ(ep.relay().kind, quic::RelayMode::Kind::Custom);
  EXPECT_EQ(ep.relay().custom_urls, map->urls);
  // The false passed to bind_endpoint above is read back here; bind_ok passes true in the same
  // place.
  EXPECT_FALSE(ep.no_address_lookup());
}

TEST(NetEndpoint, ErrorTextsAndTransportConfig) {
  EXPECT_EQ(endpoint_error(EndpointError::Step::Bind, "x").message, "endpoint bind failed: x");
  EXPECT_EQ(endpoint_error(EndpointError::Step::Connect, "y").message, "connect failed: y");
  auto cfg = transport_config();
  // With these values a quiet connection sends keep-alives at 15, 30 and 45 seconds, well before
  // the idle limit of 60 would end it.
  EXPECT_EQ(cfg->keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(cfg->idle_timeout, std::chrono::seconds(60));
}

// One address of each kind goes through JSON and back. The text itself is checked too, since a
// round trip alone would still pass if writer and reader changed the format together.
TEST(NetEndpoint, PeerAddressJsonRoundTripAndRefusals) {
  PeerAddress a;
  a.id = proto::public_key_of(proto::generate_signing_key()).bytes;
  a.add(*quic::parse_ip_addr("127.0.0.1:1234"));
  a.add(*quic::parse_ip_addr("[::1]:1235"));
  a.add(quic::RelayUrl{"https://relay.example/"});
  std::string text = peer_address_to_json(a).dump();
  EXPECT_EQ(text.rfind("{\"id\":\"", 0), 0u);
  EXPECT_NE(text.find("\"addrs\":[{\"Ip\":\"127.0.0.1:1234\"},{\"Ip\":\"[::1]:1235\"},{\"Relay\":"),
            std::string::npos)
      << text;
  auto back = peer_address_from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, a);
  // The refusals below reuse this valid id, so each text is refused for the one thing wrong with
  // it: no addrs, no id, a repeated id or an unknown address kind.
  auto hex = quic::id_hex(a.id);
  EXPECT_FALSE(peer_address_from_json_text("{\"id\":\"" + hex + "\"}").ok());
  EXPECT_FALSE(peer_address_from_json_text("{\"addrs\":[]}").ok());
  // Both copies of the id are equal, so it is the repetition itself that is refused; a parser that
  // quietly kept one of them would accept this text.
  EXPECT_FALSE(
      peer_address_from_json_text("{\"id\":\"" + hex + "\",\"id\":\"" + hex + "\",\"addrs\":[]}").ok());
  EXPECT_FALSE(peer_address_from_json_text("{\"id\":\"" + hex + "\",\"addrs\":[{\"Tor\":\"x\"}]}").ok());
  auto dbg = peer_address_debug(a);
  EXPECT_EQ(dbg.rfind("PeerAddress", 0), 0u) << dbg;
  EXPECT_NE(dbg.find(hex), std::string::npos);
  EXPECT_NE(dbg.find("127.0.0.1:1234"), std::string::npos);
}

}  // namespace
}  // namespace orv::net
