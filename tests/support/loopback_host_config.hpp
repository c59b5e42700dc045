#pragma once
// What a test starts a network host with: a fresh identity, bound to loopback, no relay and no
// address lookup, so the host reaches nothing past this machine and starts the same anywhere. A
// test sets what it varies (bounds, membership) on the copy it gets.
//
//   auto config = testsupport::loopback_host_config();
//   config.op_timeout = 300ms;
//   auto host = nethost::NetHost::start(std::move(config));

#include "net/endpoint.hpp"
#include "nethost/nethost_config.hpp"
#include "proto/identity.hpp"

namespace orv::testsupport {

inline nethost::NetHostConfig loopback_host_config() {
  nethost::NetHostConfig config;
  config.relay = net::RelayChoice::disabled();
  config.secret_key = proto::generate_signing_key();
  config.bind = net::BindMode::loopback();
  config.no_address_lookup = true;
  return config;
}

}  // namespace orv::testsupport
