/*
 * Translates between the system's own settings, keys and errors and those of the QUIC layer.
 * bind_endpoint turns the choices of relay, sockets and lookup into one layer configuration;
 * connect_endpoint dials from the endpoint that results, and accept_incoming waits on it. Failures
 * of binding and dialing both pass through endpoint_error, so callers can tell the steps apart by
 * its detail. The remaining functions convert addresses and identities and keep no state.
 */
#include "net/endpoint.hpp"

#include "base/diag.hpp"

namespace orv::net {

base::Error endpoint_error(EndpointError::Step step, std::string_view text) {
  std::string message = step == EndpointError::Step::Bind ? "endpoint bind failed: " : "connect failed: ";
  message += text;
  return base::with_detail(base::other_error(std::move(message)), EndpointError{step});
}

base::Json peer_address_to_json(const PeerAddress& addr) { return quic::addr_to_json(addr); }

base::Result<PeerAddress> peer_address_from_json_text(std::string_view text) {
  return quic::addr_from_json_text(text);
}

base::Result<PeerAddress> peer_address_from_json(const base::Json& value) {
  return quic::addr_from_json(value);
}

std::string peer_address_debug(const PeerAddress& addr) {
  std::string text = quic::addr_debug(addr);
  // The layer names the record after itself; diagnostic lines use the system's name.
  static constexpr std::string_view layer_name = "EndpointAddr";
  // Only a leading name is replaced, and a text shorter than the name simply does not match.
  if (text.compare(0, layer_name.size(), layer_name) == 0) text.replace(0, layer_name.size(), "PeerAddress");
  return text;
}

std::shared_ptr<const quic::TransportConfig> transport_config() {
  auto config = std::make_shared<quic::TransportConfig>();
  // The keep-alive interval is a quarter of the idle timeout, so a connection with nothing to say
  // still sends well before 60 s of silence have passed. Keep it clearly below the timeout when
  // changing either value.
  config->keep_alive = std::chrono::seconds(15);
  config->idle_timeout = std::chrono::seconds(60);
  // A peer that connects gets only what the exchange on its first stream needs (the seed proof,
  // a pairing ceremony, a meet probe) until its acceptor admits it (quic::Connection::admit).
  config->admit_incoming = false;
  // Holds for the constant above; it stops the process if an edit ever makes the timeout zero or
  // negative.
  if (config->idle_timeout <= std::chrono::milliseconds::zero())
    base::fatal("60s is a valid QUIC idle timeout");
  return config;
}

// The key comes by reference and is read when the coroutine first runs, not when it is called, so
// it must live until the result is awaited. The other arguments are held by value.
asio::awaitable<base::Result<quic::Endpoint>> bind_endpoint(asio::any_io_executor ex,
                                                            const proto::SigningKey& secret_key,
                                                            RelayChoice relay, bool no_address_lookup,
                                                            std::vector<std::string> alpns, BindMode bind) {
  quic::EndpointConfig config;
  config.secret_key = proto::secret_key_bytes(secret_key);
  config.alpns = std::move(alpns);
  config.transport = *transport_config();
  switch (bind.tag) {
    case BindMode::Tag::Default:
      // Port 0 lets the operating system pick a free port.
      config.bind = quic::BindAddrs::wildcard(0);
      break;
    case BindMode::Tag::Loopback:
      config.bind = quic::BindAddrs::loopback();
      break;
    case BindMode::Tag::Port:
      // Here the caller's port is used as given; bind.port is ignored in the other two modes.
      config.bind = quic::BindAddrs::wildcard(bind.port);
      break;
  }
  switch (relay.tag) {
    case RelayChoice::Tag::Default:
      config.relay.kind = quic::RelayMode::Kind::Default;
      break;
    case RelayChoice::Tag::Custom:
      config.relay.kind = quic::RelayMode::Kind::Custom;
      // A custom choice without a map keeps the Custom kind and leaves the URL list as the
      // configuration was created.
      if (relay.map) config.relay.custom_urls = relay.map->urls;
      break;
    case RelayChoice::Tag::Disabled:
      config.relay.kind = quic::RelayMode::Kind::Disabled;
      break;
  }
  // Unless switched off, the endpoint advertises itself on the local network and asks it when a
  // dial has no address; the machine-local lookup stays on either way.
  config.no_address_lookup = no_address_lookup;
  auto bound = co_await quic::Endpoint::bind(std::move(ex), std::move(config));
  // Only the message of the layer's error is carried over; the kind becomes the one endpoint_error
  // gives, with the step as detail.
  if (!bound) co_return endpoint_error(EndpointError::Step::Bind, bound.error().message);
  co_return std::move(bound).value();
}

asio::awaitable<base::Result<quic::Connection>> connect_endpoint(quic::Endpoint endpoint, PeerAddress peer,
                                                                 std::string alpn) {
  auto conn = co_await endpoint.connect(std::move(peer), std::move(alpn));
  if (!conn) co_return endpoint_error(EndpointError::Step::Connect, conn.error().message);
  co_return std::move(conn).value();
}

asio::awaitable<base::Result<quic::Connection>> connect_net(quic::Endpoint endpoint, PeerAddress peer) {
  // Not a coroutine itself: it hands back connect_endpoint's awaitable. That works because the
  // arguments are moved into by-value parameters, which the inner coroutine keeps, and the
  // protocol name is copied into a string of its own.
  return connect_endpoint(std::move(endpoint), std::move(peer), std::string(NET_ALPN));
}

asio::awaitable<std::optional<quic::Incoming>> accept_incoming(quic::Endpoint endpoint) {
  co_return co_await endpoint.accept();
}

PeerAddress endpoint_addr(const quic::Endpoint& endpoint) { return endpoint.addr(); }

PeerAddress remote_endpoint_addr(const quic::Connection& conn) {
  PeerAddress out;
  out.id = conn.remote_id();
  // Closed paths are skipped, so a connection whose paths have all closed yields the peer's id
  // with no address from here.
  for (const auto& path : conn.paths())
    if (!path.closed) out.add(path.remote);
  return out;
}

proto::PublicKey endpoint_public_key(const quic::Endpoint& endpoint) {
  auto key = proto::public_key_from_bytes(endpoint.id());
  // An id that does not decode as a key ends the process rather than returning an error, and
  // endpoint_id_hex inherits this because it goes through here.
  if (!key) base::fatal("endpoint id is not a valid ed25519 public key: " + key.error().message);
  return std::move(key).value();
}

std::string endpoint_id_hex(const quic::Endpoint& endpoint) {
  return proto::public_key_hex(endpoint_public_key(endpoint));
}

quic::Endpoint endpoint_clone(const quic::Endpoint& endpoint) { return endpoint; }

}  // namespace orv::net
