#pragma once
// How the system binds, dials and accepts on the QUIC endpoint layer: binding an endpoint for a
// list of protocol identifiers with the node's key and the relay, socket and lookup settings,
// dialing, accepting, and the conversions between the layer's identities and addresses and
// the system's forms (64-character lowercase hex keys, the address JSON form). The handles
// these steps yield (endpoint, connection, streams) are the layer's own types, used directly
// by whoever holds them.
//
// Every operation is a thin stateless step; the state lives in the endpoint and connection
// handles. The asynchronous ones are lazy coroutines: nothing happens until awaited. They
// take the endpoint handle by value (a shared reference), so the caller's handle need not
// outlive the call.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "proto/identity.hpp"
#include "quic/addr_json.hpp"
#include "quic/endpoint.hpp"

namespace orv::net {

inline constexpr std::string_view NET_ALPN = "orv-core/net/0";

// The relay servers an endpoint is told about (the layer keeps them, never dials them).
struct RelayMap {
  std::vector<std::string> urls;
  friend bool operator==(const RelayMap&, const RelayMap&) = default;
};

struct RelayChoice {
  enum class Tag { Default = 0, Custom = 1, Disabled = 2 };
  Tag tag = Tag::Default;
  std::shared_ptr<const RelayMap> map;  // Custom only

  static RelayChoice custom(std::shared_ptr<const RelayMap> m) { return {Tag::Custom, std::move(m)}; }
  static RelayChoice disabled() { return {Tag::Disabled, nullptr}; }
};

struct BindMode {
  enum class Tag : std::uint16_t { Default = 0, Loopback = 1, Port = 2 };
  Tag tag = Tag::Default;
  std::uint16_t port = 0;  // Port only

  static BindMode default_sockets() { return {}; }
  static BindMode loopback() { return {Tag::Loopback, 0}; }
  static BindMode fixed_port(std::uint16_t p) { return {Tag::Port, p}; }
  friend bool operator==(const BindMode&, const BindMode&) = default;
};

// The detail of a failed bind or connect, for callers that tell the two apart.
struct EndpointError {
  enum class Step { Bind = 0, Connect = 1 };
  Step step = Step::Bind;
  friend bool operator==(const EndpointError&, const EndpointError&) = default;
};
// Kind other, "endpoint bind failed: {text}" or "connect failed: {text}", with the step as detail.
base::Error endpoint_error(EndpointError::Step step, std::string_view text);

using PeerAddress = quic::EndpointAddr;

base::Json peer_address_to_json(const PeerAddress& addr);
// Both keys required, a repeated key and an unknown variant refused (text form).
base::Result<PeerAddress> peer_address_from_json_text(std::string_view text);
// From an already parsed value (repeated keys are no longer visible there).
base::Result<PeerAddress> peer_address_from_json(const base::Json& value);
// For diagnostic lines: the record name, the id's hex and the transport addresses.
std::string peer_address_debug(const PeerAddress& addr);

// A fresh transport configuration: keep-alive 15 s, idle timeout 60 s, incoming connections held
// until admitted.
std::shared_ptr<const quic::TransportConfig> transport_config();

asio::awaitable<base::Result<quic::Endpoint>> bind_endpoint(asio::any_io_executor ex,
                                                            const proto::SigningKey& secret_key,
                                                            RelayChoice relay, bool no_address_lookup,
                                                            std::vector<std::string> alpns, BindMode bind);
asio::awaitable<base::Result<quic::Connection>> connect_endpoint(quic::Endpoint endpoint, PeerAddress peer,
                                                                 std::string alpn);
asio::awaitable<base::Result<quic::Connection>> connect_net(quic::Endpoint endpoint, PeerAddress peer);
// The next incoming attempt (not yet handshaken); none once the endpoint is closed.
asio::awaitable<std::optional<quic::Incoming>> accept_incoming(quic::Endpoint endpoint);

PeerAddress endpoint_addr(const quic::Endpoint& endpoint);
// The peer's id and the remote addresses of the connection's open paths.
PeerAddress remote_endpoint_addr(const quic::Connection& conn);
proto::PublicKey endpoint_public_key(const quic::Endpoint& endpoint);
std::string endpoint_id_hex(const quic::Endpoint& endpoint);
quic::Endpoint endpoint_clone(const quic::Endpoint& endpoint);

}  // namespace orv::net
