#include "nethost/nethost_pump.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <optional>

#include "base/diag.hpp"
#include "nethost/nethost_send.hpp"

namespace orv::nethost {

namespace {

// A room watch with the writer it watches: the watch must go before its writer, and a brain's
// end may drop every other handle on that writer while the pump waits (members go in reverse
// order, so the watch goes first).
struct WriterWatch {
  ipc::ConnWriterHandle writer;
  std::optional<ipc::ConnWriter::RoomWatch> watch;
};

// Waits on the pump's strand until `arm` (given the wake-up) says a wait is armed, or at once
// when it says there is nothing to wait for. The wake-up only posts, so it may run under any
// lock; a wake-up of a wait already over is harmless.
template <class Arm>
asio::awaitable<void> wait_once(Arm arm) {
  const auto strand = co_await asio::this_coro::executor;
  auto woken = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  auto wake = [strand, weak = std::weak_ptr(woken)] {
    asio::post(strand, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  };
  WriterWatch watch;
  if (!arm(wake, watch)) co_return;
  // Woken by the hook or by the pump's own cancellation; either way the caller looks again.
  (void)co_await woken->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// What the next read may take: what the subscription is owed leaves of the stream's share of
// the budget and of the ring's capacity. Waits while that is nothing, for the subscriber to be
// sent more (or to go); each wake-up looks again, and the read takes at most what was found, so
// no wake-up lets a pump read more than fits. None once the host is going away.
asio::awaitable<PumpRoom> ring_room(PumpTarget& target) {
  RingCell& cell = *target.ring;
  for (;;) {
    if (target.shared->closing.load()) co_return PumpRoom{};
    const PumpRoom room = cell.ring.with([](StreamRing& ring) { return ring.pump_room(); });
    if (room.bytes > 0 && room.frames > 0)
      co_return PumpRoom{.bytes = std::min<std::uint64_t>(room.bytes, PUMP_READ_MAX),
                         .frames = std::min<std::uint64_t>(room.frames, PUMP_BATCH_FRAMES)};
    co_await wait_once([&](auto wake, WriterWatch& watch) {
      ipc::ConnWriterHandle subscriber;
      // Looked at again under the lock the hook is set under, so no progress is missed.
      const bool held = cell.ring.with([&](StreamRing& ring) {
        const PumpRoom now = ring.pump_room();
        if (now.bytes > 0 && now.frames > 0) return false;
        subscriber = ring.subscriber();
        ring.on_progress(wake);
        // A host going away sets `closing` before it runs the hooks, so this sees it or the
        // hook runs.
        return !target.shared->closing.load();
      });
      // A watch below nothing runs only once the writer broke.
      if (held && subscriber) {
        watch.writer = subscriber;
        watch.watch.emplace(subscriber->watch_room(0, wake));
      }
      return held;
    });
  }
}

// Takes `bytes` of the host's budget for what a read brought, once what nobody is owed made
// room for it: waits while what the rings hold leaves no room, so what they hold together
// never passes the budget. No reservation is held across a read, so a pump waiting on a quiet
// stream takes nothing from the others. False once the host is going away.
asio::awaitable<bool> host_room(PumpTarget& target, std::uint64_t bytes) {
  RetainedBytes& retained = *target.shared->retained;
  for (;;) {
    if (target.shared->closing.load()) co_return false;
    target.shared->make_room_for(bytes);
    if (retained.reserve_all(bytes)) co_return true;
    co_await wait_once([&](auto wake, WriterWatch&) {
      retained.on_room(wake);
      // Then looked at again, so a fall between the look and the wait is not missed.
      return !retained.fits(bytes) && !target.shared->closing.load();
    });
  }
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

asio::awaitable<void> pump_from(ChunkSource source, PumpTarget& target) {
  std::shared_ptr<RingCell>& ring = target.ring;
  std::optional<std::string> failure;
  for (;;) {
    const PumpRoom room = co_await ring_room(target);
    if (room.bytes == 0) {
      failure = "the network host is closing";
      break;
    }
    auto chunks = co_await source(room.bytes, room.frames);
    // The stream's end is its peer's FIN with every byte before it taken; a read fails only
    // short of that, so a connection closed first, whatever its code, cut the stream short.
    if (!chunks.ok()) {
      failure = chunks.error().message;
      break;
    }
    if (!chunks->has_value()) break;
    std::uint64_t bytes = 0;
    for (const auto& chunk : **chunks) bytes += chunk.size();
    if (!co_await host_room(target, bytes)) {
      failure = "the network host is closing";
      break;
    }
    ring->ring.with([&](StreamRing& entries) { entries.push_all(std::move(**chunks), &bytes); });
    target.shared->retained->release(bytes);
  }
  if (failure && !target.shared->closing.load()) {
    base::diag_line("NET_STREAM_READ_FAIL: ", "network stream " + std::to_string(ring->stream_id) +
                                                  " from peer " + target.remote_id_hex +
                                                  " ended by an error: " + *failure);
  }
  // The listing tells a stream cut short from one the peer ended, and so does what its
  // subscriber is sent at the end ("net-stream-cut" before the same "net-stream-eof").
  ring->ring.with([&](StreamRing& entries) { entries.finish(!failure, failure.value_or("")); });
}

asio::awaitable<void> pump_inbound_stream(RecvHalf recv, PumpTarget target) {
  ChunkSource source;
  if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
    // Everything buffered at once, up to the ring's room: one hop to the connection's strand,
    // one lock of the ring for many frames, each still its own entry.
    source = [quic_recv](std::size_t bytes, std::size_t frames) {
      return quic_recv->read_frames(bytes, frames);
    };
  } else {
    source = [pipe = &std::get<base::PipeReader>(recv)](std::size_t bytes,
                                                        std::size_t) -> asio::awaitable<ChunkRead> {
      // Read into the entry's own bytes: a pump waiting on a quiet stream holds no buffer.
      auto chunk = co_await pipe->read_chunk(bytes);
      if (!chunk.ok()) co_return std::move(chunk).error();
      if (chunk->empty()) co_return std::optional<std::vector<base::Bytes>>();
      std::vector<base::Bytes> one;
      one.push_back(std::move(*chunk));
      co_return std::optional<std::vector<base::Bytes>>(std::move(one));
    };
  }
  co_await pump_from(std::move(source), target);
  if (target.accepted_on) co_await end_unused_reply(target);
}

}  // namespace orv::nethost
