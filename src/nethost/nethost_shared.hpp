#pragma once
// The tables a network host shares with its background tasks, and the life of connections
// and streams inside them: registration (ids, table entries, presence), the task that
// watches a connection until it closes, the task that takes the peer's streams, and the pump
// that reads a stream into its ring.
//
// Each table (`presence`, `conns`, `streams`, a ring) sits behind a lock of its own and is
// reached only through a callable run under it (base::Guarded). Lock order: `streams`, then
// one ring, then a connection writer; `presence`, then a connection writer. `conns` and
// `streams` are never held together. A callable is an ordinary function, so none of these
// locks is held across an await (only a stream's `send_mu`, which is an async mutex).

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/duplex.hpp"
#include "base/guarded.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/thread_safety.hpp"
#include "net/mesh/membership.hpp"
#include "nethost/nethost_ring.hpp"
#include "quic/endpoint.hpp"

namespace orv::nethost {

// What a send waits for before it completes.
enum class SendUntil { Acknowledged, Accepted };

// Largest chunk a stream pump takes from one received frame; each becomes one ring entry.
inline constexpr std::size_t PUMP_READ_MAX = 65536;
// A pump takes what the stream has buffered in one go, up to this many frames.
inline constexpr std::size_t PUMP_BATCH_FRAMES = 64;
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

// Hands out the ids of one table, from 1 up, passing over the ids set aside: those that a
// restarted broker's journal names, whose connections and streams died with an earlier process.
struct IdSource {
  std::uint64_t next = 1;
  std::unordered_set<std::uint64_t> set_aside;  // only ids not handed out yet

  std::uint64_t take() {
    while (set_aside.erase(next) > 0) ++next;
    return next++;
  }
  // Ids already handed out cannot be taken back and are not kept.
  void set_aside_ids(const std::unordered_set<std::uint64_t>& ids) {
    for (std::uint64_t id : ids)
      if (id >= next) set_aside.insert(id);
  }
};

struct NetShared {
  explicit NetShared(base::Executor executor) : ex(std::move(executor)) {}

  using ConnTable = std::unordered_map<std::uint64_t, ConnRecord>;
  using StreamTable = std::unordered_map<std::uint64_t, std::shared_ptr<StreamRecord>>;

  base::Executor ex;  // the host runtime's executor; every task of the host runs on it

  base::Guarded<PresenceHub> presence{NET_RING_CAPACITY};

  base::Guarded<IdSource> conn_ids;
  base::Guarded<ConnTable> conns;

  base::Guarded<IdSource> stream_ids;
  base::Guarded<StreamTable> streams;

  std::uint64_t ring_capacity = NET_RING_CAPACITY;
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

 private:
  // Taken around the telling, so a host checking the count under it cannot miss the end. It
  // guards no field: the count is an atomic, read by the wait's predicate.
  base::Mutex tasks_mutex_;
  std::condition_variable tasks_ended_;
};

// Spawns a task of the host, counted in `live_tasks` until its frame is gone.
void spawn_host_task(const std::shared_ptr<NetShared>& shared, asio::awaitable<void> task, std::string what);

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

// What a stream's pump works on besides the stream itself.
struct PumpTarget {
  std::shared_ptr<NetShared> shared;
  std::shared_ptr<RingCell> ring;
  std::string remote_id_hex;
  // Weak: the record of a loopback stream holds the writer of its partner's pipe.
  std::weak_ptr<StreamRecord> record;
  std::optional<quic::Connection> accepted_on;
};

// Reads the stream into its ring until its end or a failed read, then finishes the ring. A
// failed read leaves the ring unfinished-but-ended and writes one diagnostic line naming the
// stream, the peer and the error; an orderly close of the connection (by either side's
// application, code 0) ends the stream as its own end would, without a line.
asio::awaitable<void> pump_inbound_stream(RecvHalf recv, PumpTarget target);

// Writes all bytes and, when asked, finishes the sending side; holds the stream's send lock
// throughout. A QUIC write waits for the peer's acknowledgement or only until the stream took
// the bytes, as `until` says.
asio::awaitable<base::Status> send_on_stream(std::shared_ptr<StreamRecord> record, std::uint64_t stream_id,
                                             base::Bytes bytes, bool finish,
                                             SendUntil until = SendUntil::Acknowledged);

// The operation bound's text: "10s" for 10000 ms, "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d);
std::string op_bound_message(std::chrono::milliseconds bound);

// Races `body` against the bound; on expiry the body is abandoned where it stands and the
// bound message (kind other) is returned.
template <class T>
asio::awaitable<base::Result<T>> with_op_timeout(std::chrono::milliseconds bound,
                                                 asio::awaitable<base::Result<T>> body) {
  auto r = co_await base::with_timeout<base::Result<T>>(bound, std::move(body));
  if (!r) co_return base::other_error(op_bound_message(bound));
  co_return std::move(*r);
}

// "no such conn {}", "no such stream {}" (kind not found).
base::Error no_such_conn(std::uint64_t conn_id);
base::Error no_such_stream(std::uint64_t stream_id);

}  // namespace orv::nethost
