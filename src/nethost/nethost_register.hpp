#pragma once
// How connections and streams enter a network host's tables: registration gives each its id and
// table entry and starts the tasks that serve it (the close watcher and the stream acceptor of a
// connection, the pump of a stream).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/mesh/membership.hpp"
#include "nethost/nethost_shared.hpp"
#include "quic/endpoint.hpp"

namespace orv::nethost {

// Gives the stream an id and a fresh ring, enters it in the table and starts its pump.
// `accepted_on` is the connection of a stream the peer opened: once the peer's side has ended,
// the host's side is ended too unless the host sends on it within the reply window.
std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              std::string remote_id_hex, SendHalf send, RecvHalf recv, bool initiated_locally,
                              std::optional<quic::Connection> accepted_on = std::nullopt);

// Gives an admitted QUIC connection its id and table entry, publishes "connected" and starts
// the close watcher and the stream acceptor. Returns (conn_id, remote_id_hex).
std::pair<std::uint64_t, std::string> register_connection(const std::shared_ptr<NetShared>& shared,
                                                          quic::Connection conn,
                                                          net::mesh::SubnetSet admitted);

}  // namespace orv::nethost
