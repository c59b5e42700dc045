/*
 * Turns an admitted QUIC connection or an open stream into a table row plus the tasks that serve
 * it. register_connection starts a watcher, which drops the row once the connection closes, and an
 * acceptor, which passes each stream the peer opens to register_stream; that in turn starts the
 * pump filling the stream's ring. The tasks share the tables through NetShared, so a row is
 * entered before the tasks that rely on it start.
 */
#include "nethost/nethost_register.hpp"

#include "base/diag.hpp"
#include "nethost/nethost_pump.hpp"
#include "proto/identity.hpp"

namespace orv::nethost {

namespace {

asio::awaitable<void> watch_connection(quic::Connection conn, std::string remote_id_hex,
                                       std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
  (void)co_await conn.closed();
  // Goes before the event, so whoever reacts to "disconnected" no longer finds the row. The rows
  // of the connection's streams are not touched here.
  shared->conns.with([&](NetShared::ConnTable& conns) { conns.erase(conn_id); });
  shared->publish("disconnected", conn_id, std::move(remote_id_hex));
}

asio::awaitable<void> accept_streams(quic::Connection conn, std::string remote_id_hex,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    // A failed accept ends the loop without an event; watch_connection reports the close.
    if (!bi.ok()) co_return;
    register_stream(shared, conn_id, remote_id_hex, SendHalf{std::move(bi->send)},
                    RecvHalf(std::move(bi->recv)), false, conn);
  }
}

std::string remote_hex_of(const quic::Connection& conn) {
  // The handshake proved the key, so a key that does not read is a broken invariant.
  auto key = proto::public_key_from_bytes(conn.remote_id());
  if (!key.ok()) base::fatal("connection remote id is not a public key: " + key.error().message);
  return proto::public_key_hex(*key);
}

}  // namespace

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              std::string remote_id_hex, SendHalf send, RecvHalf recv, bool initiated_locally,
                              std::optional<quic::Connection> accepted_on) {
  const std::uint64_t stream_id = shared->take_stream_id();
  auto ring = std::make_shared<RingCell>(stream_id, shared->ring_capacity, shared->retained);
  auto record = std::make_shared<StreamRecord>(shared->ex, remote_id_hex, ring, conn_id, std::move(send),
                                               initiated_locally);
  PumpTarget target{shared, std::move(ring), std::move(remote_id_hex), record, std::move(accepted_on)};
  // The pump's target holds the record only weakly, so this row must exist before the pump starts,
  // or the pump could find no record when it comes to end an unused reply.
  shared->streams.with(
      [&](NetShared::StreamTable& streams) { streams.emplace(stream_id, std::move(record)); });
  spawn_host_task(shared, pump_inbound_stream(std::move(recv), std::move(target)), "stream pump");
  return stream_id;
}

std::pair<std::uint64_t, std::string> register_connection(const std::shared_ptr<NetShared>& shared,
                                                          quic::Connection conn,
                                                          net::mesh::SubnetSet admitted) {
  std::string remote_id_hex = remote_hex_of(conn);
  const std::uint64_t conn_id = shared->take_conn_id();
  shared->conns.with([&](NetShared::ConnTable& conns) {
    conns[conn_id] = ConnRecord{remote_id_hex, conn, std::move(admitted)};
  });
  // Published before the watcher is spawned, so even a connection that has already closed yields
  // "connected" first and "disconnected" after it.
  shared->publish("connected", conn_id, remote_id_hex);
  spawn_host_task(shared, watch_connection(conn, remote_id_hex, shared, conn_id), "connection watcher");
  spawn_host_task(shared, accept_streams(conn, remote_id_hex, shared, conn_id), "stream acceptor");
  return {conn_id, std::move(remote_id_hex)};
}

}  // namespace orv::nethost
