#pragma once
// The seed-proof exchange on a QUIC connection of the network protocol: the entry point the
// network host calls right after its own dial connects (as dialer) and for each accepted
// connection (as acceptor), before it registers the connection.

#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "net/mesh/membership.hpp"
#include "net/mesh/seed_exchange.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"

namespace orv::net::mesh {

// Runs this side's exchange on `conn`. The dialer opens the proof stream, the acceptor takes
// the peer's first stream; the acceptor's whole side, accepting the stream included, is
// bounded by ACCEPTOR_BOUND. None means: not admitted, drop the connection. The proof stream
// is released before this returns, so it never becomes a data stream.
asio::awaitable<std::optional<SubnetSet>> run_seed_proof(quic::Connection conn, proto::PublicKey own_key,
                                                         SeedProofRole role, std::vector<SubnetKey> keys,
                                                         std::optional<MeshHooks> hooks,
                                                         base::Json own_addr_json);

}  // namespace orv::net::mesh
