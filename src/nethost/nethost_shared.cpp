#include "nethost/nethost_shared.hpp"

#include <asio/this_coro.hpp>
#include <vector>

#include "base/diag.hpp"
#include "proto/identity.hpp"

namespace orv::nethost {

namespace {

asio::awaitable<void> watch_connection(quic::Connection conn, std::string remote_id_hex,
                                       std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
  (void)co_await conn.closed();
  shared->conns.with([&](NetShared::ConnTable& conns) { conns.erase(conn_id); });
  shared->publish("disconnected", conn_id, std::move(remote_id_hex));
}

asio::awaitable<void> accept_streams(quic::Connection conn, std::string remote_id_hex,
                                     std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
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

struct TaskCount {
  explicit TaskCount(std::shared_ptr<NetShared> s) : shared(std::move(s)) { shared->live_tasks.fetch_add(1); }
  ~TaskCount() {
    if (shared->live_tasks.fetch_sub(1) == 1) shared->tell_tasks_ended();
  }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  std::shared_ptr<NetShared> shared;
};

asio::awaitable<void> counted(std::unique_ptr<TaskCount> count, asio::awaitable<void> task) {
  (void)count;  // held by the frame: counts the task until the frame is destroyed
  co_await std::move(task);
}

}  // namespace

void spawn_host_task(const std::shared_ptr<NetShared>& shared, asio::awaitable<void> task, std::string what) {
  base::spawn_detached(shared->ex, counted(std::make_unique<TaskCount>(shared), std::move(task)),
                       std::move(what));
}

void NetShared::tell_tasks_ended() {
  base::MutexLock lock(tasks_mutex_);
  tasks_ended_.notify_all();
}

void NetShared::wait_for_tasks(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(tasks_mutex_);
  tasks_ended_.wait_until(lock.native(), deadline, [&] { return live_tasks.load() == 0; });
}

void NetShared::publish(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  presence.with([&](PresenceHub& hub) { hub.publish(std::move(kind), conn_id, std::move(remote_id_hex)); });
}

std::shared_ptr<StreamRecord> NetShared::find_stream(std::uint64_t stream_id) {
  return streams.with([&](StreamTable& streams) -> std::shared_ptr<StreamRecord> {
    auto it = streams.find(stream_id);
    return it == streams.end() ? nullptr : it->second;
  });
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              std::string remote_id_hex, SendHalf send, RecvHalf recv, bool initiated_locally,
                              std::optional<quic::Connection> accepted_on) {
  const std::uint64_t stream_id = shared->take_stream_id();
  auto ring = std::make_shared<RingCell>(stream_id, shared->ring_capacity);
  auto record = std::make_shared<StreamRecord>(shared->ex, remote_id_hex, ring, conn_id, std::move(send),
                                               initiated_locally);
  PumpTarget target{shared, std::move(ring), std::move(remote_id_hex), record, std::move(accepted_on)};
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
  shared->publish("connected", conn_id, remote_id_hex);
  spawn_host_task(shared, watch_connection(conn, remote_id_hex, shared, conn_id), "connection watcher");
  spawn_host_task(shared, accept_streams(conn, remote_id_hex, shared, conn_id), "stream acceptor");
  return {conn_id, std::move(remote_id_hex)};
}

// A subscriber that reads more slowly than its stream delivers: the pump lets the writer's queue
// drain before it reads on, so the stream's own flow control holds the peer back instead of
// the queue overflowing. The writer's thread wakes the pump once its queue has drained below
// the mark (or it broke) by posting to the pump's strand, so no worker blocks and nothing
// polls; a subscriber that stopped reading is cut off by its writer's bound, and the pump goes
// on without it.
constexpr std::size_t SUBSCRIBER_BACKLOG = ipc::ConnWriter::QUEUE_BYTES / 4;

asio::awaitable<void> wait_for_subscriber_room(RingCell& cell) {
  const ipc::ConnWriterHandle subscriber = cell.ring.with([](StreamRing& ring) { return ring.subscriber(); });
  if (!subscriber || subscriber->broken() || subscriber->queued_bytes() < SUBSCRIBER_BACKLOG) co_return;
  const auto strand = co_await asio::this_coro::executor;
  auto drained = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  // The watch is withdrawn before the frame, and with it the timer, goes; the hook holds
  // neither the timer nor the writer.
  const auto watch = subscriber->watch_room(SUBSCRIBER_BACKLOG, [strand, weak = std::weak_ptr(drained)] {
    asio::post(strand, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  });
  // Woken by the hook or by the pump's own cancellation; either way the pump reads on, and a
  // cancelled read ends it.
  (void)co_await drained->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

namespace {

// Sends the end of the sending half. A QUIC stream's end is the last thing sent on it, so once
// it is queued the half lets go of the stream: the stream's state then goes with the peer's
// last acknowledgement instead of staying as long as the host's table row. The empty handle
// left behind answers a later write or finish as the stream would.
asio::awaitable<base::Status> finish_sending(SendHalf& send) {
  if (auto* q = std::get_if<quic::SendStream>(&send.half)) {
    if (!q->valid()) co_return quic::stream_finished_error();
    ORV_CO_TRY(co_await q->finish());
    *q = quic::SendStream();
  } else {
    ORV_CO_TRY(std::get<base::PipeWriter>(send.half).shutdown());
  }
  send.finished = true;
  co_return base::ok();
}

// Sends the end of a peer's stream that the host has not sent on, once the reply window has
// passed (or at once when the connection is gone), so the stream can close at both ends and
// leaves nothing open for ever.
asio::awaitable<void> end_unused_reply(PumpTarget& target) {
  const bool closed = co_await base::with_timeout_void(target.shared->reply_window,
                                                       [](quic::Connection conn) -> asio::awaitable<void> {
                                                         (void)co_await conn.closed();
                                                       }(*target.accepted_on));
  if (closed) co_return;
  auto record = target.record.lock();
  if (!record) co_return;
  auto guard = co_await record->send_mu.lock();
  if (!guard.ok()) co_return;
  SendHalf& send = record->send;
  if (send.used || send.broken || send.finished) co_return;
  (void)co_await finish_sending(send);
}

}  // namespace

namespace {

// An application, the peer's or this one, closed the connection with code 0: the streams it
// cut short end as if finished.
bool orderly_close(const base::Error& error) {
  const auto* close = base::detail_of<quic::CloseInfo>(error);
  if (!close || close->code != 0) return false;
  return close->kind == quic::CloseInfo::Kind::ApplicationClose ||
         close->kind == quic::CloseInfo::Kind::LocallyClosed;
}

}  // namespace

asio::awaitable<void> pump_inbound_stream(RecvHalf recv, PumpTarget target) {
  std::shared_ptr<RingCell>& ring = target.ring;
  std::optional<std::string> failure;
  if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
    for (;;) {
      co_await wait_for_subscriber_room(*ring);
      // Everything buffered at once: one hop to the connection's strand, one lock of the ring
      // and one write to the subscriber for many frames, each still its own entry.
      auto chunks = co_await quic_recv->read_frames(PUMP_READ_MAX, PUMP_BATCH_FRAMES);
      if (!chunks.ok()) {
        if (!orderly_close(chunks.error())) failure = chunks.error().message;
        break;
      }
      if (!chunks->has_value()) break;
      ring->ring.with([&](StreamRing& entries) { entries.push_all(std::move(**chunks)); });
    }
  } else {
    auto& pipe = std::get<base::PipeReader>(recv);
    for (;;) {
      co_await wait_for_subscriber_room(*ring);
      // Read into the entry's own bytes: a pump waiting on a quiet stream holds no buffer.
      auto chunk = co_await pipe.read_chunk(PUMP_READ_MAX);
      if (!chunk.ok()) {
        failure = chunk.error().message;
        break;
      }
      if (chunk->empty()) break;
      ring->ring.with([&](StreamRing& entries) { entries.push(std::move(*chunk)); });
    }
  }
  if (failure && !target.shared->closing.load()) {
    base::diag_line("NET_STREAM_READ_FAIL: ", "network stream " + std::to_string(ring->stream_id) +
                                                  " from peer " + target.remote_id_hex +
                                                  " ended by an error: " + *failure);
  }
  // A subscriber sees the same end either way (brains rely on it); the listing tells a
  // stream cut short from one the peer ended.
  ring->ring.with([&](StreamRing& entries) { entries.finish(!failure); });
  if (target.accepted_on) co_await end_unused_reply(target);
}

namespace {

asio::awaitable<base::Status> write_to(SendHalf& send, base::Bytes bytes, SendUntil until) {
  if (auto* q = std::get_if<quic::SendStream>(&send.half)) {
    if (!q->valid()) co_return quic::stream_finished_error();  // its end was sent (finish_sending)
    if (until == SendUntil::Accepted) co_return co_await q->write_queued(std::move(bytes));
    co_return co_await q->write_all(std::move(bytes));
  }
  co_return co_await std::get<base::PipeWriter>(send.half).write_all(bytes);
}

}  // namespace

asio::awaitable<base::Status> send_on_stream(std::shared_ptr<StreamRecord> record, std::uint64_t stream_id,
                                             base::Bytes bytes, bool finish, SendUntil until) {
  ORV_CO_TRY_ASSIGN(auto guard, co_await record->send_mu.lock());
  SendHalf& send = record->send;
  if (!bytes.empty() || finish) send.used = true;
  if (send.broken) {
    co_return base::other_error("stream " + std::to_string(stream_id) +
                                " cannot send: an earlier send on it was abandoned part-way");
  }
  if (!bytes.empty()) {
    // Set until the write completes: a write cut off by the bound leaves the peer holding a
    // fragment of unknown length, so the stream must not carry anything after it.
    send.broken = true;
    // A QUIC write that need not be acknowledged is taken whole or not at all.
    const bool whole = until == SendUntil::Accepted && std::holds_alternative<quic::SendStream>(send.half);
    base::Status written = co_await write_to(send, std::move(bytes), until);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (written.ok() || whole || cancelled == asio::cancellation_type::none) send.broken = false;
    ORV_CO_TRY(written);
  }
  if (finish) ORV_CO_TRY(co_await finish_sending(send));
  co_return base::ok();
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms >= 1000) {
    std::string text = std::to_string(ms / 1000);
    if (auto frac = ms % 1000; frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, 3 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + "s";
  }
  return std::to_string(ms) + "ms";
}

std::string op_bound_message(std::chrono::milliseconds bound) {
  return "broker QUIC op exceeded the " + duration_text(bound) +
         " bound (peer unresponsive) \u2014 failing as an ordinary per-peer error";
}

base::Error no_such_conn(std::uint64_t conn_id) {
  return base::make_error(base::ErrorKind::NotFound, "no such conn " + std::to_string(conn_id));
}

base::Error no_such_stream(std::uint64_t stream_id) {
  return base::make_error(base::ErrorKind::NotFound, "no such stream " + std::to_string(stream_id));
}

}  // namespace orv::nethost
