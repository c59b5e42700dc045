#pragma once
// What a network host is started with.

#include <chrono>
#include <memory>

#include "net/endpoint.hpp"
#include "net/mesh/membership.hpp"
#include "proto/identity.hpp"

namespace orv::nethost {

struct NetHostConfig {
  net::RelayChoice relay;
  // The endpoint's identity; the host keeps only its public key.
  proto::SigningKey secret_key;
  // When present, every net connection must prove a common subnet before it is registered.
  std::shared_ptr<net::mesh::MembershipSource> membership;
  net::BindMode bind;
  // False: the host's endpoint and every meet endpoint advertise their addresses on the local
  // network and dials by id ask it (unless bound to loopback only); true: neither does.
  bool no_address_lookup = false;
  // The per-peer bound on every dial, QUIC stream open and stream write. Tests shorten it.
  std::chrono::milliseconds op_timeout{10000};
  // How long the host's side of a peer's stream stays open for a reply once the peer's side has
  // ended. Tests shorten it.
  std::chrono::milliseconds reply_window{10000};
};

}  // namespace orv::nethost
