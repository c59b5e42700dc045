#pragma once
// What a network host is started with.

#include <chrono>
#include <memory>

#include "daemon/membership.hpp"
#include "proto/identity.hpp"
#include "net/endpoint.hpp"

namespace orv::daemon {

struct NetHostConfig {
  net::RelayChoice relay;
  // The endpoint's identity; the host keeps only its public key.
  proto::SigningKey secret_key;
  // When present, every net connection must prove a common subnet before it is registered.
  std::shared_ptr<MembershipSource> membership;
  net::BindMode bind;
  bool no_address_lookup = false;
  // The per-peer bound on every dial, QUIC stream open and stream write. Tests shorten it.
  std::chrono::milliseconds op_timeout{10000};
};

}  // namespace orv::daemon
