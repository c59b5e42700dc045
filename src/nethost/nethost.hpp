#pragma once
// The broker's peer-to-peer side: a QUIC endpoint addressed by the host's ed25519 key, the
// connections and streams made through it, numbered stream rings and the presence feed.
//
// The broker calls a host from its connection threads, never from the host's own runtime:
// dial, stream open and send run their work on the host's runtime and block the caller until
// done or until the per-peer operation bound (10000 ms) elapses. Table calls only take the
// host's locks. The host never calls the broker; it writes stream and presence events
// straight into the connection writers handed to it.
//
//   ORV_TRY_ASSIGN(auto host, NetHost::start(std::move(config)));   // shared_ptr<NetHost>
//   ORV_TRY_ASSIGN(auto dialed, host->dial(peer_addr));
//   ORV_TRY_ASSIGN(auto stream_id, host->open_stream(dialed.conn_id));
//   ORV_TRY(host->send(stream_id, std::move(bytes), /*finish=*/false));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/thread_safety.hpp"
#include "ipc/conn_writer.hpp"
#include "ipc/msg.hpp"
#include "net/endpoint.hpp"
#include "net/mesh/membership.hpp"
#include "net/pairing/pairhost.hpp"
#include "nethost/nethost_config.hpp"
#include "nethost/nethost_op_ids.hpp"
#include "nethost/nethost_send_until.hpp"
#include "proto/identity.hpp"
#include "quic/endpoint.hpp"

namespace orv::nethost {

inline constexpr std::chrono::milliseconds DEFAULT_OP_TIMEOUT{10000};

// The host's tables (nethost_shared.hpp), reached from outside the library only through
// nethost_internal.hpp.
struct NetShared;

struct DialedConn {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// The line a host prints at start when it can be reached from other machines and admits any
// peer (no membership source); none for a loopback host or one with a membership source.
std::optional<base::DiagLine> open_admission_notice(const net::BindMode& bind,
                                                    const net::mesh::MembershipSource* membership,
                                                    const quic::Endpoint& endpoint);

class NetHost {
 public:
  // Starts the runtime (2 workers, "orv-broker-net"), binds the endpoint and starts the accept
  // loop. Must not be called from a runtime worker. A bind failure shuts the runtime down and
  // returns the endpoint's error text (kind other).
  static base::Result<std::shared_ptr<NetHost>> start(NetHostConfig config);

  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  std::uint64_t conn_count() const;
  std::string node_id_hex() const;
  // Our own endpoint address as JSON, or null when it does not convert.
  base::Json addr() const;

  // Connects with "orv-core/net/0" under the operation bound and registers the connection
  // (publishing "connected").
  base::Result<DialedConn> dial(const net::PeerAddress& peer);
  // The host's one connection to itself, made on first use; never fails.
  DialedConn dial_loopback() EXCLUDES(loopback_mutex_);
  // "no such conn {}" for an unknown connection. On the loopback connection both ends of an
  // in-memory pipe become streams (the far end first); the near end's id is returned.
  base::Result<std::uint64_t> open_stream(std::uint64_t conn_id);
  // Writes all bytes, then finishes the sending side when asked, under the operation bound.
  // `acknowledged`: success means the peer acknowledged the bytes. `accepted`: success means
  // the stream took them in order within its flow-control window; a failure to deliver them
  // shows in a later send or in the end of the stream.
  base::Status send(std::uint64_t stream_id, base::Bytes bytes, bool finish,
                    SendUntil until = SendUntil::Acknowledged);
  std::vector<ipc::NetStreamInfo> list_streams() const;

  // Connection and stream ids this host must never hand out (the broker passes those its
  // journal names). Ids already handed out stay as they are, so the broker calls it at bind.
  void set_aside_ids(const std::vector<std::uint64_t>& conn_ids,
                     const std::vector<std::uint64_t>& stream_ids);

  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) const { return dial_ops_.find(op_id); }
  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) { dial_ops_.record(op_id, conn_id); }
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) const { return open_ops_.find(op_id); }
  void record_open_op(std::uint64_t op_id, std::uint64_t stream_id) { open_ops_.record(op_id, stream_id); }

  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const;
  // The peer's current address as JSON; null for the loopback connection, an unknown id or a
  // peer without a known transport address.
  base::Json conn_remote_addr(std::uint64_t conn_id) const;

  // "no such stream {}" for an unknown stream; otherwise hands `writer` the replay as a feed,
  // which its writer pulls as its room allows (StreamRing::subscribe).
  base::Status subscribe_stream(std::uint64_t stream_id, ipc::ConnWriterHandle writer,
                                std::uint64_t from_seq);
  void unsubscribe_stream(std::uint64_t stream_id, const ipc::ConnWriterHandle& writer);
  void subscribe_presence(ipc::ConnWriterHandle writer, std::uint64_t from_seq);
  void unsubscribe_presence(const ipc::ConnWriterHandle& writer);

  // The joiner side of pairing, run on the host's runtime; blocks the calling thread.
  base::Result<std::string> pair_join(const std::string& subnet, const std::string& code,
                                      const std::optional<net::PeerAddress>& responder);

  std::chrono::milliseconds op_timeout() const {
    return std::chrono::milliseconds(op_timeout_ms_.load(std::memory_order_relaxed));
  }
  const proto::PublicKey& public_key() const { return public_key_; }

 private:
  friend NetShared& internal_tables(const NetHost& host);

  // The mesh hooks, shared with the accept loop, which takes a copy for each incoming
  // connection.
  using HooksSlot = base::Guarded<std::optional<net::mesh::MeshHooks>>;

  NetHost() = default;
  std::optional<net::mesh::MeshHooks> copy_hooks() const;
  base::Json own_addr_json() const;

  std::unique_ptr<base::Runtime> runtime_;
  quic::Endpoint endpoint_;
  std::shared_ptr<NetShared> shared_;
  std::shared_ptr<HooksSlot> hooks_;
  OpIds dial_ops_;
  OpIds open_ops_;
  proto::PublicKey public_key_;
  std::shared_ptr<net::mesh::MembershipSource> membership_;
  // Held while the loopback connection is made, so two first uses make one.
  base::Mutex loopback_mutex_;
  std::optional<std::uint64_t> loopback_conn_ GUARDED_BY(loopback_mutex_);
  std::atomic<std::uint64_t> op_timeout_ms_{static_cast<std::uint64_t>(DEFAULT_OP_TIMEOUT.count())};
};

}  // namespace orv::nethost
