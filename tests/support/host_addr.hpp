#pragma once
// The address a test dials a network host at, from the host's own "addr" record.

#include <gtest/gtest.h>

#include "net/endpoint.hpp"
#include "nethost/nethost.hpp"

namespace orv::testsupport {

inline net::PeerAddress addr_of(const nethost::NetHost& host) {
  auto addr = net::peer_address_from_json(host.addr());
  EXPECT_TRUE(addr.ok());
  return addr.ok() ? *addr : net::PeerAddress{};
}

}  // namespace orv::testsupport
