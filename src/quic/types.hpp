#pragma once
// Plain records of the QUIC endpoint layer: identities, transport addresses, endpoint
// configuration, path and close information. No ngtcp2 or GnuTLS type appears here.

#include <array>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace orv::quic {

// The 32-byte ed25519 seed an endpoint is bound from.
using SecretKey = std::array<std::uint8_t, 32>;
// An endpoint id: the ed25519 public key of its secret key.
using EndpointId = std::array<std::uint8_t, 32>;

// Derives the public key (endpoint id) of a secret key.
EndpointId endpoint_id_of(const SecretKey& secret);
// True when the 32 bytes are a usable ed25519 public key (a point of the main subgroup).
bool is_valid_endpoint_id(const EndpointId& id);

std::string id_hex(const EndpointId& id);
std::optional<EndpointId> id_from_hex(std::string_view hex);

// A transport address of an endpoint.
struct RelayUrl {
  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};
struct CustomAddr {
  std::uint64_t id = 0;
  base::Bytes data;
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};
using IpAddr = asio::ip::udp::endpoint;
using TransportAddr = std::variant<IpAddr, RelayUrl, CustomAddr>;

// An endpoint's address record: its id and an ordered set of transport addresses (no
// duplicates; add() keeps it so).
struct EndpointAddr {
  EndpointId id{};
  std::vector<TransportAddr> addrs;

  void add(TransportAddr addr);
  std::vector<IpAddr> ip_addrs() const;
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// Text of one socket address: "a.b.c.d:p" or "[v6]:p".
std::string ip_addr_text(const IpAddr& addr);
std::optional<IpAddr> parse_ip_addr(std::string_view text);

// Relay servers are accepted and kept for the caller to read back; this layer has no relay
// transport and never contacts one.
struct RelayMode {
  enum class Kind { Default, Custom, Disabled };
  Kind kind = Kind::Default;
  std::vector<std::string> custom_urls;  // the relay map of Kind::Custom
  friend bool operator==(const RelayMode&, const RelayMode&) = default;
};

struct TransportConfig {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // Our own bound on a dial's handshake (the QUIC library has none that covers it).
  std::chrono::milliseconds handshake_timeout{10'000};
  // Streams the peer may have open at once; the credit is extended as streams close.
  std::uint64_t max_bidi_streams = 1024;
  // Whether a connection this endpoint accepts gets the limits above and the full receive
  // windows from its start. When false, the peer may open one bidirectional stream and have at
  // most 128 KiB that its reader has not taken until the connection is admitted
  // (Connection::admit): what an exchange that decides admission needs, and nothing a peer that
  // never passes it could pile up meanwhile. Connections this endpoint dials are not held.
  bool admit_incoming = true;
};

// What a bind asks for: the socket addresses to bind. An IPv6 address that the host cannot
// bind because it has no IPv6 is skipped when some other socket bound; any other refusal
// fails the bind with the OS text.
struct BindAddrs {
  std::vector<IpAddr> addrs;
  static BindAddrs wildcard(std::uint16_t port = 0);  // 0.0.0.0:p and [::]:p
  static BindAddrs loopback();                        // 127.0.0.1:0 and [::1]:0
};

struct EndpointConfig {
  SecretKey secret_key{};
  std::vector<std::string> alpns;  // in order of preference
  TransportConfig transport;
  BindAddrs bind = BindAddrs::wildcard();
  RelayMode relay;
  // Turns off the local-network lookup (multicast DNS, mdns_agent.hpp): the endpoint neither
  // advertises its addresses on the local network nor asks it when dialing by id. The
  // machine-local lookup stays on either way. An endpoint bound to loopback addresses only never
  // has the local-network lookup, nor has any endpoint while ORV_QUIC_MDNS is "off".
  bool no_address_lookup = false;
  // Publishes this endpoint in the machine-local lookup (so peers on this machine can dial
  // it by id alone).
  bool publish_local = true;
  // Test hook: the endpoint's client side presents no certificate, which a peer must refuse.
  bool test_omit_client_certificate = false;
};

// A network path of a connection.
struct PathInfo {
  IpAddr remote;
  bool closed = false;
};

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    LocallyClosed,     // close() here, or the last handle dropped
    ApplicationClose,  // the peer's application closed with code and reason
    TransportError,    // a protocol or handshake failure (either side)
    TimedOut,          // idle timeout or handshake timeout
    EndpointClosed,    // our endpoint went away
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;

  // Display text, e.g. "closed by peer: 7 (bye)".
  std::string message() const;
  friend bool operator==(const CloseInfo&, const CloseInfo&) = default;
};

}  // namespace orv::quic
