#include "nethost/nethost_pump.hpp"

#include <asio/this_coro.hpp>

#include "base/diag.hpp"
#include "nethost/nethost_send.hpp"

namespace orv::nethost {

namespace {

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

// A replay that holds the pump (StreamRing::replay_holds_pump): the pump reads on once the
// writer has pulled more of it, once any ring's replay wrote what it owed, or once its writer
// broke, so what the stream brings meanwhile neither pushes unreplayed chunks out of the ring nor
// crowds the host's budget with owed bytes.
asio::awaitable<void> wait_for_replay(RingCell& cell, RetainedBytes& retained) {
  const auto strand = co_await asio::this_coro::executor;
  auto moved = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  auto wake = [strand, weak = std::weak_ptr(moved)] {
    asio::post(strand, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  ipc::ConnWriterHandle subscriber;
  const auto holds = [&] {
    return cell.ring.with([&](StreamRing& ring) { return ring.replay_holds_pump(PUMP_READ_MAX); });
  };
  if (!holds()) co_return;
  // Then looked at again, so a fall between the look and the wait is not missed.
  retained.on_owed_fall(wake);
  const bool held = cell.ring.with([&](StreamRing& ring) {
    if (!ring.replay_holds_pump(PUMP_READ_MAX)) return false;
    subscriber = ring.subscriber();
    ring.on_replay_progress(wake);
    return true;
  });
  if (!held) co_return;
  // A watch below nothing runs only once the writer broke.
  const auto watch = subscriber->watch_room(0, wake);
  (void)co_await moved->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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

asio::awaitable<void> pump_inbound_stream(RecvHalf recv, PumpTarget target) {
  std::shared_ptr<RingCell>& ring = target.ring;
  std::optional<std::string> failure;
  if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
    for (;;) {
      co_await wait_for_replay(*ring, *target.shared->retained);
      co_await wait_for_subscriber_room(*ring);
      // Everything buffered at once: one hop to the connection's strand, one lock of the ring
      // and one write to the subscriber for many frames, each still its own entry.
      auto chunks = co_await quic_recv->read_frames(PUMP_READ_MAX, PUMP_BATCH_FRAMES);
      // The stream's end is its peer's FIN with every byte before it taken; a read fails only
      // short of that, so a connection closed first, whatever its code, cut the stream short.
      if (!chunks.ok()) {
        failure = chunks.error().message;
        break;
      }
      if (!chunks->has_value()) break;
      std::uint64_t incoming = 0;
      for (const auto& bytes : **chunks) incoming += bytes.size();
      target.shared->make_room_for(incoming);
      ring->ring.with([&](StreamRing& entries) { entries.push_all(std::move(**chunks)); });
    }
  } else {
    auto& pipe = std::get<base::PipeReader>(recv);
    for (;;) {
      co_await wait_for_replay(*ring, *target.shared->retained);
      co_await wait_for_subscriber_room(*ring);
      // Read into the entry's own bytes: a pump waiting on a quiet stream holds no buffer.
      auto chunk = co_await pipe.read_chunk(PUMP_READ_MAX);
      if (!chunk.ok()) {
        failure = chunk.error().message;
        break;
      }
      if (chunk->empty()) break;
      target.shared->make_room_for(chunk->size());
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

}  // namespace orv::nethost
