// Bind modes and own addresses; the address record's JSON form.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/addr_json.hpp"
#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;

// Binding to port 0 lets the system choose a free port. The socket closes on return, so the caller
// can then bind that number itself.
std::uint16_t free_udp_port() {
  asio::io_context ctx;
  asio::ip::udp::socket s(ctx, IpAddr(asio::ip::address_v4::any(), 0));
  return s.local_endpoint().port();
}

TEST(QuicBind, LoopbackListsExactlyTheLoopbackSockets) {
  TestRuntime rt;
  auto a = bind_or_die(rt, loopback_config());
  auto b = bind_or_die(rt, loopback_config());
  auto addr = a.addr();
  EXPECT_EQ(addr.id, a.id());
  ASSERT_FALSE(addr.addrs.empty());
  for (auto& t : addr.addrs) {
    // An address entry may also be a relay or a custom one; a loopback endpoint without a relay
    // must list IP entries only.
    auto* ip = std::get_if<IpAddr>(&t);
    ASSERT_NE(ip, nullptr);
    EXPECT_TRUE(ip->address().is_loopback());
    // The config may ask for any port, but the record must carry the one really bound, or peers
    // could not dial it.
    EXPECT_NE(ip->port(), 0);
  }
  EXPECT_NE(a.bound_addrs()[0].port(), b.bound_addrs()[0].port());
  EXPECT_EQ(a.relay().kind, RelayMode::Kind::Disabled);
  // The listed addresses must also work: b dials a with nothing but its record.
  auto pair = rt.run(connect_pair(b, a, "test/0"));
  EXPECT_TRUE(pair.ok());
}

TEST(QuicBind, FixedPortBindsBothFamiliesAndRefusesReuse) {
  TestRuntime rt;
  auto port = free_udp_port();
  auto cfg = loopback_config();
  cfg.bind = BindAddrs::wildcard(port);
  auto ep = bind_or_die(rt, cfg);
  for (auto& b : ep.bound_addrs()) EXPECT_EQ(b.port(), port);
  auto again = loopback_config();
  again.bind = BindAddrs::wildcard(port);
  auto ex = rt.executor();
  // The first endpoint is still alive, so a second bind to its port must fail with an error and
  // not share the port.
  auto refused = rt.run(Endpoint::bind(ex, again));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("in use"), std::string::npos) << refused.error().message;
  // Reachable on loopback through the wildcard socket.
  auto client = bind_or_die(rt, loopback_config());
  // The target is written by hand because a wildcard endpoint does not list loopback addresses in
  // its own record.
  EndpointAddr to;
  to.id = ep.id();
  to.add(IpAddr(asio::ip::address_v4::loopback(), port));
  using namespace asio::experimental::awaitable_operators;
  // Neither side can finish alone, so connect and accept run together and && waits for both. The
  // lambda has a name because the coroutine uses its captures, so it must live until the run is
  // over.
  auto run = [&]() -> asio::awaitable<std::tuple<base::Result<Connection>, base::Result<Connection>>> {
    co_return co_await (client.connect(to, "test/0") && accept_one(ep));
  };
  auto [c, s] = rt.run(run());
  EXPECT_TRUE(c.ok()) << c.error().message;
  EXPECT_TRUE(s.ok());
}

TEST(QuicBind, WildcardAddressIsExpandedToInterfaces) {
  TestRuntime rt;
  auto cfg = loopback_config();
  cfg.bind = BindAddrs::wildcard(0);
  auto ep = bind_or_die(rt, cfg);
  auto addr = ep.addr();
  // What a peer can reach: neither loopback nor link-local addresses for a wildcard bind.
  for (auto& t : addr.addrs) {
    auto& ip = std::get<IpAddr>(t);
    // The unspecified address means "all interfaces" when binding but is no destination, so the
    // record must hold real interface addresses instead.
    EXPECT_FALSE(ip.address().is_unspecified());
    EXPECT_FALSE(ip.address().is_loopback()) << ip_addr_text(ip);
    EXPECT_FALSE(ip.address().is_v6() && ip.address().to_v6().is_link_local()) << ip_addr_text(ip);
  }
}

TEST(QuicBind, OwnRecordListsReachableAddressesBeforeLoopbackOnes) {
  TestRuntime rt;
  auto cfg = loopback_config();
  // One socket on loopback, one on all IPv6 interfaces: the loopback one goes last.
  cfg.bind.addrs = {IpAddr(asio::ip::address_v4::loopback(), 0), IpAddr(asio::ip::address_v6::any(), 0)};
  auto ep = bind_or_die(rt, cfg);
  auto ips = ep.addr().ip_addrs();
  ASSERT_FALSE(ips.empty());
  EXPECT_EQ(ips.back().address(), asio::ip::address(asio::ip::address_v4::loopback()));
  // Covers all entries but the last. On a host with no other address to list, only the loopback
  // entry is there and the loop does nothing.
  for (std::size_t i = 0; i + 1 < ips.size(); ++i) EXPECT_FALSE(ips[i].address().is_loopback());
}

TEST(QuicAddrJson, RoundTripKeepsEveryVariant) {
  // Holds an IPv4, an IPv6, a relay and a custom entry, so a variant lost in either direction
  // breaks the final comparison.
  EndpointAddr a;
  a.id = endpoint_id_of(fresh_key());
  a.add(*parse_ip_addr("127.0.0.1:4433"));
  a.add(*parse_ip_addr("[::1]:4434"));
  a.add(RelayUrl{"https://relay.example/"});
  a.add(CustomAddr{7, {1, 2, 3}});
  auto j = addr_to_json(a);
  std::string text = j.dump();
  // rfind with position 0 compares the beginning only. It fixes the order of the fields and the
  // form of the IP entries; the relay and custom entries are covered by the round trip below.
  EXPECT_EQ(text.rfind("{\"id\":\"" + id_hex(a.id) +
                           "\",\"addrs\":[{\"Ip\":\"127.0.0.1:4433\"},{\"Ip\":\"[::1]:4434\"}",
                       0),
            0u)
      << text;
  auto back = addr_from_json_text(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, a);
  // The parsed value is a second way in and must give the same record as the text.
  auto from_value = addr_from_json(j);
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, a);
}

TEST(QuicEndpointId, HexIsLowercaseBothWays) {
  const EndpointId id = endpoint_id_of(fresh_key());
  const std::string hex = id_hex(id);
  EXPECT_EQ(id_from_hex(hex), id);
  std::string upper = hex;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  // An id made of digits only has no letter to change and would rightly be accepted, so that rare
  // case is left out.
  if (upper != hex) {
    EXPECT_EQ(id_from_hex(upper), std::nullopt);
  }
  EXPECT_EQ(id_from_hex(hex.substr(1)), std::nullopt);
  // The length is right here, so only the digit g can cause the refusal; the line above tests 63
  // valid digits.
  EXPECT_EQ(id_from_hex(hex.substr(0, 63) + "g"), std::nullopt);
}

TEST(QuicAddrJson, RefusesMissingRepeatedAndUnknown) {
  auto id = id_hex(endpoint_id_of(fresh_key()));
  // Folds both outcomes into one string, so a case can compare the exact message or, where the
  // wording is left open, only require that it is not "accepted".
  auto refused = [](const std::string& text) {
    auto r = addr_from_json_text(text);
    return r.ok() ? std::string("accepted") : r.error().message;
  };
  EXPECT_EQ(refused("{\"id\":\"" + id + "\"}"), "missing field `addrs`");
  EXPECT_EQ(refused("{\"addrs\":[]}"), "missing field `id`");
  // Many JSON parsers quietly keep one of two equal keys. Here the repeat is an error even though
  // both values are the same.
  EXPECT_EQ(refused("{\"id\":\"" + id + "\",\"addrs\":[],\"addrs\":[]}"), "duplicate field `addrs`");
  EXPECT_EQ(refused("{\"id\":\"" + id + "\",\"addrs\":[{\"Smoke\":\"x\"}]}"),
            "unknown variant `Smoke`, expected one of `Relay`, `Ip`, `Custom`");
  EXPECT_NE(refused("{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"nonsense\"}]}"), "accepted");
  EXPECT_NE(refused("{\"id\":\"zz\",\"addrs\":[]}"), "accepted");
  EXPECT_NE(refused("[1,2]"), "accepted");
  // An empty list is valid, unlike a missing one: an id may be known without any address.
  auto empty = addr_from_json_text("{\"id\":\"" + id + "\",\"addrs\":[]}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->addrs.empty());
}

}  // namespace
}  // namespace orv::quic
