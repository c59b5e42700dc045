/*
 * Runs the host's QUIC side: it accepts and dials peers, has them prove subnet membership when a
 * source is configured, and keeps the resulting connections and streams in tables under numeric
 * ids. Public calls look a record up under a table's lock, copy out what they need, and then block
 * on a coroutine run by the host's own runtime. The tables live in a shared NetShared that the
 * background tasks hold too, so they can outlast a call but not need the host itself. Start builds
 * the parts in dependency order, and the destructor takes them down in a fixed order that ends
 * with the runtime.
 */
#include "nethost/nethost.hpp"

#include <utility>

#include "base/diag.hpp"
#include "base/duplex.hpp"
#include "net/mesh/seed_exchange_quic.hpp"
#include "net/pairing/meet.hpp"
#include "net/pairing/ntp.hpp"
#include "nethost/nethost_errors.hpp"
#include "nethost/nethost_internal.hpp"
#include "nethost/nethost_register.hpp"
#include "nethost/nethost_send.hpp"
#include "nethost/nethost_shared.hpp"

namespace orv::nethost {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr std::string_view RUNTIME_NAME = "orv-broker-net";

// A conversion that throws becomes null instead of passing through the caller. In the accept loop
// an escaping exception would end the loop, and with it all further accepting.
base::Json addr_json_or_null(const net::PeerAddress& addr) {
  try {
    return net::peer_address_to_json(addr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// An incoming connection: handshake, route by protocol, admit, register.
asio::awaitable<void> handle_incoming(quic::Incoming incoming, std::shared_ptr<NetShared> shared,
                                      proto::PublicKey public_key,
                                      std::shared_ptr<net::mesh::MembershipSource> membership,
                                      std::optional<net::mesh::MeshHooks> hooks, base::Json own_addr,
                                      net::pairing::PairingGuard guard) {
  auto conn = co_await incoming.accept();
  // A failed handshake ends just this task; nothing has been registered yet, so there is nothing
  // to undo.
  if (!conn.ok()) co_return;
  // Pairing connections never enter the connection table: the ceremony is all they carry.
  if (conn->alpn() == net::pairing::PAIR_ALPN) {
    co_await handle_pair_connection(std::move(*conn), public_key, std::move(guard));
    co_return;
  }
  // Until admitted, the peer has one stream (the proof's) and a small window.
  if (!membership || !*membership) {
    // A null pointer and an empty function both count as having no source. The peer is then
    // admitted without a proof and registered with an empty subnet set.
    conn->admit();
    register_connection(shared, *conn, {});
    co_return;
  }
  // A source may read files (the stores): it runs on the blocking thread, not on a worker.
  std::vector<net::mesh::SubnetKey> keys = co_await base::run_blocking([&] { return (*membership)(); });
  std::optional<net::mesh::SubnetSet> admitted =
      co_await run_seed_proof(*conn, public_key, net::mesh::SeedProofRole::Acceptor, std::move(keys),
                              std::move(hooks), std::move(own_addr));
  // Without a proven set the peer gets neither admit() nor a table entry, so no connection id ever
  // names it. The limits are lifted only after the proof, and registration follows that.
  if (!admitted) co_return;
  conn->admit();
  register_connection(shared, *conn, std::move(*admitted));
}

// Runs as a single task for the host's life and gives each incoming connection a task of its own,
// so a slow handshake or proof does not hold up the next peer.
asio::awaitable<void> accept_loop(quic::Endpoint endpoint, std::shared_ptr<NetShared> shared,
                                  std::function<std::optional<net::mesh::MeshHooks>()> copy_hooks,
                                  proto::PublicKey public_key,
                                  std::shared_ptr<net::mesh::MembershipSource> membership,
                                  net::pairing::PairingGuard guard) {
  for (;;) {
    // No value means the endpoint accepts nothing more, which is how closing it in the destructor
    // ends this loop.
    std::optional<quic::Incoming> incoming = co_await net::accept_incoming(endpoint);
    if (!incoming) break;
    base::Json own_addr = addr_json_or_null(net::endpoint_addr(endpoint));
    // The hooks are copied anew for each connection: a change to the slot reaches later
    // connections, while those under way keep the copy they began with.
    spawn_host_task(shared,
                    handle_incoming(std::move(*incoming), shared, public_key, membership, copy_hooks(),
                                    std::move(own_addr), guard),
                    "incoming connection");
  }
}

// Connects, proves membership, then registers. The arguments are taken by value so that the
// coroutine holds its own handles while it runs on the runtime.
asio::awaitable<Result<DialedConn>> dial_peer(quic::Endpoint endpoint, std::shared_ptr<NetShared> shared,
                                              net::PeerAddress peer, proto::PublicKey public_key,
                                              std::shared_ptr<net::mesh::MembershipSource> membership,
                                              std::optional<net::mesh::MeshHooks> hooks,
                                              base::Json own_addr) {
  auto connected =
      co_await net::connect_endpoint(std::move(endpoint), std::move(peer), std::string(net::NET_ALPN));
  if (!connected.ok()) co_return std::move(connected).error();
  // Points into `connected`, which lives in this coroutine's frame until the end, so the pointer
  // stays valid across the awaits below.
  quic::Connection* conn = &connected.value();
  net::mesh::SubnetSet admitted;
  if (membership && *membership) {
    // A source may read files (the stores): it runs on the blocking thread, not on a worker.
    std::vector<net::mesh::SubnetKey> keys = co_await base::run_blocking([&] { return (*membership)(); });
    std::optional<net::mesh::SubnetSet> proven =
        co_await run_seed_proof(*conn, public_key, net::mesh::SeedProofRole::Dialer, std::move(keys),
                                std::move(hooks), std::move(own_addr));
    if (!proven) {
      // The transport connection is already up at this point, so it is closed explicitly before
      // the error goes back to the caller.
      conn->close(0, "");
      co_return base::other_error("seed-proof failed: peer is not a subnet member");
    }
    admitted = std::move(*proven);
  }
  // Registration comes last, so a dial that fails earlier leaves no id in the table. Without a
  // membership source the set passed here is still empty.
  auto [conn_id, remote_id_hex] = register_connection(shared, *conn, std::move(admitted));
  co_return DialedConn{conn_id, std::move(remote_id_hex)};
}

// Works on its own connection handle, so the connection table is not locked while the stream is
// being opened. An error keeps only its message and becomes kind other.
asio::awaitable<Result<std::uint64_t>> open_quic_stream(quic::Connection conn,
                                                        std::shared_ptr<NetShared> shared,
                                                        std::uint64_t conn_id, std::string remote_id_hex) {
  auto bi = co_await conn.open_bi();
  if (!bi.ok()) co_return base::other_error(bi.error().message);
  co_return register_stream(shared, conn_id, std::move(remote_id_hex), SendHalf{std::move(bi->send)},
                            RecvHalf(std::move(bi->recv)), true);
}

// One in-memory pipe gives two stream records under the same connection id: what is written to one
// is read from the other. Nothing here awaits; it is a coroutine so that the registration runs on
// the host's runtime.
asio::awaitable<Result<std::uint64_t>> open_loopback_stream(std::shared_ptr<NetShared> shared,
                                                            std::uint64_t conn_id,
                                                            std::string remote_id_hex) {
  auto [a, b] = base::duplex_pipe(shared->ex, base::DUPLEX_CAPACITY);
  // The far end is registered first and takes a copy of the peer's hex id, because the near end
  // below moves the string away. Its own stream id is not returned; callers find it through
  // list_streams.
  register_stream(shared, conn_id, remote_id_hex, SendHalf{std::move(b.writer)},
                  RecvHalf(std::move(b.reader)), false);
  const std::uint64_t near =
      register_stream(shared, conn_id, std::move(remote_id_hex), SendHalf{std::move(a.writer)},
                      RecvHalf(std::move(a.reader)), true);
  co_return near;
}

void let_go_subscribers(NetShared& shared, const std::vector<std::shared_ptr<RingCell>>& rings) {
  // Once the host lets go of them, a ring or the presence hub may be held last by a feed pulling
  // on its writer's thread, and would take the writer with it: a thread left to join itself.
  // So every subscription ends here, while the host still holds its source, and its writer is
  // let go on this thread, after what the pumps gave last was offered to it.
  std::vector<ipc::ConnWriterHandle> writers;
  // Each handle is carried out of the ring's lock and kept in the vector. The handles are dropped
  // when this function returns, on the calling thread and with no ring or hub locked.
  for (const auto& cell : rings)
    writers.push_back(cell->ring.with([](StreamRing& ring) { return ring.release_subscriber(); }));
  writers.push_back(shared.presence.with([](PresenceHub& hub) { return hub.release_subscriber(); }));
}

}  // namespace

std::optional<base::DiagLine> open_admission_notice(const net::BindMode& bind,
                                                    const net::mesh::MembershipSource* membership,
                                                    const quic::Endpoint& endpoint) {
  // Tests the source the same way as the accept path does, so a pointer to an empty function still
  // counts as having none. A loopback bind gives no notice even without a source.
  if (bind == net::BindMode::loopback() || (membership && *membership)) return std::nullopt;
  std::string where;
  // Joins the bound addresses with commas: two addresses A and B read "A, B", with no separator
  // before the first.
  for (const auto& addr : endpoint.bound_addrs()) {
    if (!where.empty()) where += ", ";
    where += quic::ip_addr_text(addr);
  }
  return base::DiagLine{"OPEN_ADMISSION: ",
                        "network host bound to " + where +
                            " without a membership source: every peer that connects is accepted"};
}

Result<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig config) {
  // A loopback-only host pairs with nobody off this machine: its ceremony clock is the system
  // clock. Any other host has the time asked once, in the background, before it pairs.
  const net::pairing::CeremonyClock clock = net::pairing::ceremony_clock_for(config.bind);
  if (clock.corrected) net::pairing::start_ntp_refresh();
  ORV_TRY_ASSIGN(auto runtime, base::Runtime::start(std::string(RUNTIME_NAME), 2));

  // The config is passed by reference, which holds because block_on keeps this function waiting
  // until the bind is done. It must not be moved from here, since the key, the membership source
  // and other settings are read below.
  auto bound =
      runtime->block_on([](base::Executor ex, NetHostConfig& c) -> asio::awaitable<Result<quic::Endpoint>> {
        std::vector<std::string> alpns;
        // Both protocols share one endpoint; handle_incoming tells them apart by the negotiated
        // ALPN.
        alpns.emplace_back(net::NET_ALPN);
        alpns.emplace_back(net::pairing::PAIR_ALPN);
        co_return co_await net::bind_endpoint(ex, c.secret_key, c.relay, c.no_address_lookup,
                                              std::move(alpns), c.bind);
      }(runtime->executor(), config));
  // No NetHost exists yet whose destructor would stop the runtime, so it is shut down by hand.
  if (!bound.ok()) {
    runtime->shutdown();
    return std::move(bound).error();
  }

  // The constructor is private, which rules out make_shared. From here on, leaving early would run
  // the destructor, which checks for an endpoint, tables and runtime that are not set.
  std::shared_ptr<NetHost> host(new NetHost());
  host->runtime_ = std::move(runtime);
  host->endpoint_ = std::move(*bound);
  // Needs the executor of the runtime stored above, and must exist before any host task is
  // spawned, as spawn_host_task takes it.
  host->shared_ = std::make_shared<NetShared>(host->runtime_->executor());
  host->shared_->reply_window = config.reply_window;
  host->public_key_ = proto::public_key_of(config.secret_key);
  host->hooks_ = std::make_shared<HooksSlot>();
  host->membership_ = std::move(config.membership);
  // Stored as a plain millisecond count, so a bound of 10000 ms is kept as 10000 and op_timeout()
  // turns it back. Relaxed order is enough because no other data is published through it.
  host->op_timeout_ms_.store(static_cast<std::uint64_t>(config.op_timeout.count()),
                             std::memory_order_relaxed);

  // The lambda holds the hook slot and not the host. If the accept loop held the host, its last
  // reference could not go away while the loop ran, and the destructor that ends the loop would
  // never start.
  auto hooks = host->hooks_;
  auto copy_hooks = [hooks] { return hooks->copy(); };
  // Spawned only after the fields it copies are set. The pairing guard is made once here and
  // handed on to each incoming connection, rather than made anew per ceremony.
  spawn_host_task(host->shared_,
                  accept_loop(host->endpoint_, host->shared_, copy_hooks, host->public_key_,
                              host->membership_, make_pairing_guard(host->runtime_->executor(), clock)),
                  "accept loop");
  net::pairing::spawn_meet_publisher(host->runtime_->executor(), host->endpoint_, config.relay,
                                     config.no_address_lookup, config.bind);
  if (auto notice = open_admission_notice(config.bind, host->membership_.get(), host->endpoint_)) {
    base::diag_line(*notice);
  }
  // The secret key goes out of scope with `config`; only the endpoint keeps it.
  return host;
}

NetHost::~NetHost() {
  // Closing the endpoint ends the accept loop and every connection (their watchers publish
  // and end, their pumps see the end); dropping the streams ends the loopback pumps. The
  // workers stop once the tasks have unwound, or after a short grace period.
  if (shared_) shared_->closing.store(true);
  if (endpoint_.valid()) endpoint_.close();
  if (shared_) {
    NetShared::StreamTable streams;
    // The table is emptied by a swap, so the records are destroyed later on this thread without
    // the table's lock held.
    shared_->streams.with([&](NetShared::StreamTable& table) { streams.swap(table); });
    // Pumps waiting for their subscribers or for the budget look again, see the host closing
    // and end.
    std::vector<std::shared_ptr<RingCell>> rings;
    // The rings are kept apart from their records: the records go before the wait below, but the
    // rings' subscribers must be released after it.
    for (const auto& [id, record] : streams) {
      record->ring->ring.with([](StreamRing& ring) { ring.tell_progress(); });
      rings.push_back(record->ring);
    }
    shared_->retained->wake_all();
    streams.clear();
    NetShared::ConnTable conns;
    shared_->conns.with([&](NetShared::ConnTable& table) { conns.swap(table); });
    conns.clear();
    // Waits at most two seconds for the host's tasks. Releasing the subscribers before this would
    // cut off the last events the pumps still offer.
    shared_->wait_for_tasks(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    let_go_subscribers(*shared_, rings);
  }
  // The endpoint handle goes before the runtime, and the runtime stops last because the tasks
  // unwinding above still need its workers.
  endpoint_ = quic::Endpoint();
  if (runtime_) runtime_->shutdown();
}

std::optional<net::mesh::MeshHooks> NetHost::copy_hooks() const { return hooks_->copy(); }

base::Json NetHost::own_addr_json() const { return addr_json_or_null(net::endpoint_addr(endpoint_)); }

// Counts table entries, so the loopback connection is included once it has been made.
std::uint64_t NetHost::conn_count() const {
  return shared_->conns.with([](NetShared::ConnTable& conns) { return conns.size(); });
}

std::string NetHost::node_id_hex() const { return net::endpoint_id_hex(endpoint_); }

base::Json NetHost::addr() const { return own_addr_json(); }

// The operation bound wraps the whole of dial_peer, so connecting, reading the membership source
// and the proof share one time limit rather than getting one each.
Result<DialedConn> NetHost::dial(const net::PeerAddress& peer) {
  auto body = dial_peer(endpoint_, shared_, peer, public_key_, membership_, copy_hooks(), own_addr_json());
  return runtime_->block_on(with_op_timeout<DialedConn>(op_timeout(), std::move(body)));
}

// Connections and streams draw from separate id sources, so a number set aside for one kind can
// still be given out for the other.
void NetHost::set_aside_ids(const std::vector<std::uint64_t>& conn_ids,
                            const std::vector<std::uint64_t>& stream_ids) {
  shared_->conn_ids.with([&](IdSource& ids) { ids.set_aside_ids(conn_ids); });
  shared_->stream_ids.with([&](IdSource& ids) { ids.set_aside_ids(stream_ids); });
}

DialedConn NetHost::dial_loopback() {
  std::string own_hex = proto::public_key_hex(public_key_);
  base::MutexLock loop_lock(loopback_mutex_);
  // The check and the store below happen under one hold of the loopback mutex, so later callers
  // get the same id. The connection table's lock is taken inside it; keep that order.
  if (loopback_conn_) return DialedConn{*loopback_conn_, own_hex};
  const std::uint64_t conn_id = shared_->take_conn_id();
  shared_->conns.with([&](NetShared::ConnTable& conns) {
    // The missing QUIC connection is what marks this record as loopback: open_stream then makes a
    // pipe, and conn_remote_addr answers null. The entry goes straight into the table rather than
    // through register_connection.
    conns[conn_id] = ConnRecord{own_hex, std::nullopt, {}};
  });
  loopback_conn_ = conn_id;
  return DialedConn{conn_id, own_hex};
}

// Copies the connection handle and peer id out under the lock, so that waiting for the network
// does not block other users of the table.
Result<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  std::string remote_id_hex;
  const bool known = shared_->conns.with([&](NetShared::ConnTable& conns) {
    auto it = conns.find(conn_id);
    if (it == conns.end()) return false;
    conn = it->second.conn;
    remote_id_hex = it->second.remote_id_hex;
    return true;
  });
  if (!known) return no_such_conn(conn_id);
  // A known id without a QUIC connection is the loopback one. No operation bound is applied, as
  // making the pipe waits for no peer.
  if (!conn) return runtime_->block_on(open_loopback_stream(shared_, conn_id, std::move(remote_id_hex)));
  return runtime_->block_on(with_op_timeout<std::uint64_t>(
      op_timeout(), open_quic_stream(std::move(*conn), shared_, conn_id, std::move(remote_id_hex))));
}

Status NetHost::send(std::uint64_t stream_id, base::Bytes bytes, bool finish, SendUntil until) {
  // The lookup gives a shared record, which stays alive for the whole send even if the stream
  // leaves the table meanwhile.
  auto record = shared_->find_stream(stream_id);
  if (!record) return no_such_stream(stream_id);
  return runtime_->block_on(with_op_timeout<void>(
      op_timeout(), send_on_stream(std::move(record), stream_id, std::move(bytes), finish, until)));
}

std::vector<ipc::NetStreamInfo> NetHost::list_streams() const {
  std::vector<ipc::NetStreamInfo> out;
  shared_->streams.with([&](NetShared::StreamTable& streams) {
    out.reserve(streams.size());
    for (const auto& [stream_id, record] : streams) {
      ipc::NetStreamInfo row;
      row.stream_id = stream_id;
      row.conn_id = record->conn_id;
      row.remote_id_hex = record->remote_id_hex;
      row.initiated_locally = record->initiated_locally;
      // Each ring is locked while the stream table is still locked, so code that holds a ring must
      // not go on to lock the table. Reading both values under one hold keeps the sequence number
      // and the finished flag in step.
      record->ring->ring.with([&](StreamRing& ring) {
        row.next_seq = ring.next_seq();
        row.finished = ring.finished();
      });
      out.push_back(std::move(row));
    }
  });
  return out;
}

std::optional<std::string> NetHost::conn_remote_id_hex(std::uint64_t conn_id) const {
  // Returns a copy of the text, since a reference into the table would outlive the lock. The
  // return type is spelled out because the two returns differ in type.
  return shared_->conns.with([&](NetShared::ConnTable& conns) -> std::optional<std::string> {
    auto it = conns.find(conn_id);
    if (it == conns.end()) return std::nullopt;
    return it->second.remote_id_hex;
  });
}

base::Json NetHost::conn_remote_addr(std::uint64_t conn_id) const {
  std::optional<quic::Connection> conn;
  shared_->conns.with([&](NetShared::ConnTable& conns) {
    auto it = conns.find(conn_id);
    if (it != conns.end()) conn = it->second.conn;
  });
  // Covers both an unknown id and the loopback record. The address is then asked from the copied
  // handle outside the lock, and a failed conversion gives null as well.
  if (!conn) return nullptr;
  net::PeerAddress remote = net::remote_endpoint_addr(*conn);
  if (remote.addrs.empty()) return nullptr;
  return addr_json_or_null(remote);
}

Status NetHost::subscribe_stream(std::uint64_t stream_id, ipc::ConnWriterHandle writer,
                                 std::uint64_t from_seq) {
  auto record = shared_->find_stream(stream_id);
  if (!record) return no_such_stream(stream_id);
  subscribe_with_replay(ring_of(record->ring), writer, from_seq);
  return base::ok();
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const ipc::ConnWriterHandle& writer) {
  auto record = shared_->find_stream(stream_id);
  // An unknown stream has no subscription to end, so this is not an error, unlike in
  // subscribe_stream.
  if (!record) return;
  record->ring->ring.with([&](StreamRing& ring) { ring.unsubscribe(writer); });
}

void NetHost::subscribe_presence(ipc::ConnWriterHandle writer, std::uint64_t from_seq) {
  // This pointer names the presence hub but shares ownership of the whole NetShared, so a feed
  // that holds it keeps all the tables alive. That is why the destructor has to end the presence
  // subscription itself.
  subscribe_with_replay(std::shared_ptr<base::Guarded<PresenceHub>>(shared_, &shared_->presence), writer,
                        from_seq);
}

void NetHost::unsubscribe_presence(const ipc::ConnWriterHandle& writer) {
  shared_->presence.with([&](PresenceHub& hub) { hub.unsubscribe(writer); });
}

base::Result<std::string> NetHost::pair_join(const std::string& subnet, const std::string& code,
                                             const std::optional<net::PeerAddress>& responder) {
  // The host's operation bound is not applied here, so op_timeout() does not limit how long the
  // caller may wait.
  return net::pairing::pair_join_blocking(*runtime_, endpoint_, subnet, code, responder);
}

// The reference is valid only while the caller keeps the host alive.
NetShared& internal_tables(const NetHost& host) { return *host.shared_; }

}  // namespace orv::nethost
