#pragma once
// The tables inside a running host (connections, streams and their rings, presence), for tests
// that look at a stream's record or a connection's QUIC handle directly. The broker reaches a
// host only through nethost.hpp, which keeps these tables out of sight.

#include "nethost/nethost.hpp"
#include "nethost/nethost_shared.hpp"

namespace orv::nethost {

NetShared& internal_tables(const NetHost& host);

}  // namespace orv::nethost
