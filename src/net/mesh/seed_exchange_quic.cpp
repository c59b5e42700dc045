/*
 * Bridges a QUIC connection to the stream-based exchange. The peer's key comes from the
 * connection's remote id, is packed with this side's inputs into one parameter object, and the
 * role then decides whether the stream is accepted or opened. A bad remote id, a stream that fails
 * to start and a timeout all give none.
 */
#include "net/mesh/seed_exchange_quic.hpp"

#include "base/runtime.hpp"
#include "net/byte_stream.hpp"

namespace orv::net::mesh {

namespace {

asio::awaitable<std::optional<SubnetSet>> accept_side(quic::Connection conn, SeedProofParams params) {
  auto stream = co_await conn.accept_bi();
  if (!stream.ok()) co_return std::nullopt;
  net::BiByteStream proof(std::move(*stream));
  co_return co_await run_seed_proof_on(proof, std::move(params));
}

}  // namespace

asio::awaitable<std::optional<SubnetSet>> run_seed_proof(quic::Connection conn, proto::PublicKey own_key,
                                                         SeedProofRole role, std::vector<SubnetKey> keys,
                                                         std::optional<MeshHooks> hooks,
                                                         base::Json own_addr_json) {
  auto peer = proto::public_key_from_bytes(conn.remote_id());
  if (!peer.ok()) co_return std::nullopt;

  SeedProofParams params;
  params.own_key = proto::public_key_bytes(own_key);
  params.peer_key = proto::public_key_bytes(*peer);
  params.role = role;
  params.keys = std::move(keys);
  params.hooks = std::move(hooks);
  params.own_addr_json = std::move(own_addr_json);

  if (role == SeedProofRole::Acceptor) {
    // Two layers of optional come back: the outer one is empty when the bound ran out, the inner
    // one is the exchange's own verdict and may be none too.
    auto outcome = co_await base::with_timeout(ACCEPTOR_BOUND, accept_side(conn, std::move(params)));
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
  }
  auto stream = co_await conn.open_bi();
  if (!stream.ok()) co_return std::nullopt;
  net::BiByteStream proof(std::move(*stream));
  co_return co_await run_seed_proof_on(proof, std::move(params));
}

}  // namespace orv::net::mesh
