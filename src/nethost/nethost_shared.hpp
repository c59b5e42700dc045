#pragma once
// The tables a network host shares with its background tasks: the records of its connections
// and streams, the presence feed, the id sources, and the count of the tasks still running.
// Connections and streams enter the tables in nethost_register, a stream's pump fills its ring
// (nethost_pump), and sends go out through nethost_send.
//
// Each table (`presence`, `conns`, `streams`, a ring) sits behind a lock of its own and is
// reached only through a callable run under it (base::Guarded). Their order (the budget's pass,
// then `streams` or `conns`, then one ring or `presence`, then a connection writer) is written,
// and checked in a debug build, as ranks in base/lock_rank.hpp. A callable is an ordinary
// function, so none of these locks is held across an await (only a stream's `send_mu`, which is
// an async mutex).

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/duplex.hpp"
#include "base/guarded.hpp"
#include "base/mutex.hpp"
#include "base/runtime.hpp"
#include "base/thread_safety.hpp"
#include "net/mesh/membership.hpp"
#include "nethost/nethost_ids.hpp"
#include "nethost/nethost_retained.hpp"
#include "nethost/nethost_ring.hpp"
#include "quic/endpoint.hpp"

namespace orv::nethost {

inline constexpr std::chrono::milliseconds DEFAULT_REPLY_WINDOW{10000};

// The sending half of a registered stream: a QUIC stream or the write half of an in-memory
// pipe (loopback). `broken` is set when a write was abandoned part-way (cancelled by the
// operation bound): the peer may hold a fragment, so nothing more is written after it.
struct SendHalf {
  std::variant<quic::SendStream, base::PipeWriter> half;
  bool broken = false;
  bool used = false;      // a send (bytes or a finish) was asked for on it
  bool finished = false;  // its end was sent
};

using RecvHalf = std::variant<quic::RecvStream, base::PipeReader>;

struct ConnRecord {
  std::string remote_id_hex;
  std::optional<quic::Connection> conn;  // absent for the loopback connection
  net::mesh::SubnetSet admitted_subnets;
};

struct StreamRecord {
  StreamRecord(const base::Executor& ex, std::string remote, std::shared_ptr<RingCell> r, std::uint64_t conn,
               SendHalf s, bool local)
      : remote_id_hex(std::move(remote)),
        ring(std::move(r)),
        conn_id(conn),
        send_mu(ex),
        send(std::move(s)),
        initiated_locally(local) {}

  std::string remote_id_hex;
  std::shared_ptr<RingCell> ring;
  std::uint64_t conn_id;
  // Held across the whole send, so sends on one stream run one after the other.
  base::AsyncMutex send_mu;
  SendHalf send;  // guarded by send_mu
  bool initiated_locally;
};

struct NetShared {
  explicit NetShared(base::Executor executor) : ex(std::move(executor)) {}

  using ConnTable = std::unordered_map<std::uint64_t, ConnRecord>;
  using StreamTable = std::unordered_map<std::uint64_t, std::shared_ptr<StreamRecord>>;

  base::Executor ex;  // the host runtime's executor; every task of the host runs on it

  base::Guarded<PresenceHub> presence{base::RankedBy{base::lock_rank::NET_RING}, NET_RING_CAPACITY};

  base::Guarded<IdSource> conn_ids;
  base::Guarded<ConnTable> conns{base::RankedBy{base::lock_rank::NET_TABLE}};

  base::Guarded<IdSource> stream_ids;
  base::Guarded<StreamTable> streams{base::RankedBy{base::lock_rank::NET_TABLE}};

  std::uint64_t ring_capacity = NET_RING_CAPACITY;
  // The budget of what all stream rings retain together, counted by each ring.
  std::shared_ptr<RetainedBytes> retained = std::make_shared<RetainedBytes>(retained_bytes_budget());
  // How long the send half of a peer's stream stays open for a reply after the peer's side
  // ended; if the host has not sent on it by then, its end is sent so the stream can close.
  std::chrono::milliseconds reply_window{DEFAULT_REPLY_WINDOW};
  // Set when the host goes away: the ends its streams meet then are not worth reporting.
  std::atomic<bool> closing{false};

  // Tasks of the host still running; a host going away waits (briefly) for them to unwind,
  // so their frames and the QUIC handles they hold are released rather than stranded.
  std::atomic<std::int64_t> live_tasks{0};

  // Tells a host waiting in wait_for_tasks that the last task ended.
  void tell_tasks_ended() EXCLUDES(tasks_mutex_);
  // Until `live_tasks` is 0 or the deadline passed.
  void wait_for_tasks(std::chrono::steady_clock::time_point deadline) EXCLUDES(tasks_mutex_);

  std::uint64_t take_conn_id() {
    return conn_ids.with([](IdSource& ids) { return ids.take(); });
  }
  std::uint64_t take_stream_id() {
    return stream_ids.with([](IdSource& ids) { return ids.take(); });
  }
  void publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex);
  std::shared_ptr<StreamRecord> find_stream(std::uint64_t stream_id);
  // Lets the oldest retained chunks go until `incoming` more bytes fit in the budget; called by
  // a pump before it puts them in its ring, with no lock held.
  void make_room_for(std::uint64_t incoming);

 private:
  // Taken around the telling, so a host checking the count under it cannot miss the end. It
  // guards no field: the count is an atomic, read by the wait's predicate.
  base::Mutex tasks_mutex_;
  std::condition_variable tasks_ended_;
};

// Spawns a task of the host, counted in `live_tasks` until its frame is gone.
void spawn_host_task(const std::shared_ptr<NetShared>& shared, asio::awaitable<void> task, std::string what);

}  // namespace orv::nethost
