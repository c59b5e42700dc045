// Datagrams that are no usable QUIC packet: an endpoint drops them, answers an unknown version
// with a version negotiation, and goes on serving connections.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <vector>

#include "quic_fixture.hpp"

namespace orv::quic {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// A long header: first byte, version, destination and source connection ids, then `rest`.
Bytes long_header(std::uint8_t first, std::uint32_t version, std::size_t dcidlen, std::size_t scidlen,
                  Bytes rest = {}) {
  Bytes out{first, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
            static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  out.push_back(static_cast<std::uint8_t>(dcidlen));
  out.insert(out.end(), dcidlen, 0xd1);
  out.push_back(static_cast<std::uint8_t>(scidlen));
  out.insert(out.end(), scidlen, 0x5c);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes padded(Bytes b, std::size_t size) {
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// Every shape of datagram that is not a packet the endpoint can take.
std::vector<Bytes> hostile_datagrams() {
  std::vector<Bytes> out;
  out.push_back({});                                                    // empty
  out.push_back({0xc0});                                                // one byte
  out.push_back({0x40});                                                // short header, no id
  out.push_back({0xc0, 0x00, 0x00, 0x00, 0x01});                        // cut after the version
  out.push_back({0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 0x01, 0x02});      // cut inside the id
  out.push_back(long_header(0xc0, 1, 21, 8));                           // id longer than 20
  out.push_back(padded(long_header(0xc0, 1, 255, 255), 1200));          // the longest ids
  out.push_back(padded(long_header(0xc0, 0x1a2a3a4a, 255, 0), 1200));   // unknown version, long id
  out.push_back(long_header(0xc0, 0x1a2a3a4a, 8, 8));                   // unknown version, too short
  out.push_back(long_header(0x80, 0, 8, 8, {0x00, 0x00, 0x00, 0x01}));  // a version negotiation
  out.push_back(long_header(0x80, 0, 0, 0));                            // an empty one
  out.push_back(padded(long_header(0xc0, 1, 8, 8, {0x00}), 1200));      // Initial, no token
  out.push_back(padded(long_header(0xc0, 1, 0, 0, {0x05, 1, 2, 3, 4, 5}), 1200));  // token, no id
  out.push_back(padded(long_header(0xc0, 1, 8, 8, {0x7f, 0xff}), 1200));           // token past the end
  out.push_back(padded(long_header(0xc0, 1, 8, 8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
                       1200));                                            // a 2^62-1 byte token
  out.push_back(padded(long_header(0xc0, 1, 8, 8, {0x44, 0xd0}), 1300));  // a token of 1232 bytes
  out.push_back(padded(long_header(0xd0, 1, 8, 8), 1200));                // 0-RTT to nobody
  out.push_back(padded(long_header(0xe0, 1, 8, 8), 1200));                // Handshake to nobody
  out.push_back(padded(long_header(0xf0, 1, 8, 8), 1200));                // Retry to a server
  out.push_back(Bytes(65527, 0xc3));  // the largest datagram (cut to the family's largest)
  out.push_back(Bytes(65527, 0x43));  // ... in a short header
  return out;
}

asio::ip::udp::endpoint target_of(const Endpoint& ep, bool v6 = false) {
  for (const auto& b : ep.bound_addrs())
    if (b.address().is_v6() == v6) return {b.address(), b.port()};
  return {};
}

// The largest UDP payload of the family: 65,507 bytes over IPv4, 65,527 over IPv6.
std::size_t max_payload(bool v6) { return v6 ? 65527 : 65507; }

TEST(QuicDatagrams, HostileDatagramsAreDroppedAndTheEndpointGoesOn) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  asio::io_context io;
  for (bool v6 : {false, true}) {
    auto to = target_of(server, v6);
    if (to.port() == 0) continue;  // no IPv6 loopback here
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(to.address(), 0));
    sock.set_option(asio::socket_base::send_buffer_size(1 << 20));
    for (auto d : hostile_datagrams()) {
      if (d.size() > max_payload(v6)) d.resize(max_payload(v6));
      asio::error_code ec;
      sock.send_to(asio::buffer(d), to, 0, ec);
      ASSERT_FALSE(ec) << "datagram of " << d.size() << " bytes: " << ec.message();
    }
  }
  // A connection after all of them, which also means the endpoint has read them all.
  auto client = bind_or_die(rt, loopback_config());
  auto pair = rt.run(connect_pair(client, server, "test/0"));
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  auto bi = rt.run(pair->client.open_bi());
  ASSERT_TRUE(bi.ok()) << bi.error().message;
  ASSERT_TRUE(rt.run(bi->send.write_final(base::to_bytes("still here"))).ok());
  auto peer = rt.run(pair->server.accept_bi());
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  auto text = rt.run(peer->recv.read_to_end(100));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(base::as_text(*text), "still here");
}

TEST(QuicDatagrams, UnknownVersionGetsAVersionNegotiation) {
  TestRuntime rt;
  auto server = bind_or_die(rt, loopback_config());
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  sock.non_blocking(true);
  Bytes probe = padded(long_header(0xc0, 0x1a2a3a4a, 8, 5), 1200);
  sock.send_to(asio::buffer(probe), target_of(server));
  Bytes reply(2048);
  std::size_t n = 0;
  ASSERT_TRUE(testsupport::eventually([&] {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    n = sock.receive_from(asio::buffer(reply), from, 0, ec);
    return !ec;
  }));
  reply.resize(n);
  // Long form, version 0, our source id as its destination id and the other way round, then
  // the versions the endpoint speaks: QUIC version 1 among them.
  ASSERT_GE(reply.size(), 7u + 5u + 8u + 4u);
  EXPECT_TRUE(reply[0] & 0x80);
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), Bytes(4, 0));
  EXPECT_EQ(reply[5], 5u);
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 11), Bytes(5, 0x5c));
  EXPECT_EQ(reply[11], 8u);
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 20), Bytes(8, 0xd1));
  bool v1 = false;
  for (std::size_t i = 20; i + 4 <= reply.size(); i += 4)
    v1 = v1 || Bytes(reply.begin() + static_cast<long>(i), reply.begin() + static_cast<long>(i) + 4) ==
                   Bytes{0, 0, 0, 1};
  EXPECT_TRUE(v1);
}

}  // namespace
}  // namespace orv::quic
