// A connection's streams: their send queues as the packet writer takes from them, the probe
// that reveals a peer's STOP_SENDING, handing streams to the accept and open waiters, delivery
// to a reader, and a stream's failure, reset and stop. Runs only on the endpoint's strand, as
// the connection engine (endpoint_core_conn.cpp) that calls it.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include "quic/endpoint_core.hpp"

namespace orv::quic::detail {

// ---- send queues -----------------------------------------------------------------------

bool ConnCore::has_work(const StreamCore& s) const {
  if (s.send_done || s.blocked || s.closed) return false;
  return s.unsent_chunk < s.chunks.size() || (s.fin_requested && !s.fin_sent);
}

void ConnCore::mark_ready(StreamCore& s) {
  if (s.in_ready || !has_work(s)) return;
  auto it = streams.find(s.id);
  if (it == streams.end()) return;
  s.in_ready = true;
  ready.push_back(it->second);
}

void ConnCore::advance(StreamCore& s, std::int64_t n, std::uint32_t flags) {
  std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (left > 0 && s.unsent_chunk < s.chunks.size()) {
    auto& ch = s.chunks[s.unsent_chunk];
    std::size_t take = std::min(left, ch.data.size() - s.unsent_pos);
    s.unsent_pos += take;
    left -= take;
    if (s.unsent_pos == ch.data.size()) {
      ++s.unsent_chunk;
      s.unsent_pos = 0;
    }
  }
  if (n >= 0 && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s.unsent_chunk == s.chunks.size())
    s.fin_sent = true;
}

// A peer's STOP_SENDING makes ngtcp2 reset our sending side without telling us; a write
// waiting for acknowledgements, or for credit the peer will never give, would then wait for
// ever. Asking ngtcp2 to write on such a stream reveals the shutdown before anything is
// written. Only a stream that flush() does not write on is probed: one with nothing left to
// hand over, or one held back by the peer's stream window. A stream whose end has been handed
// over is shut for writing anyway, so ngtcp2's answer would tell nothing about the peer: its
// writes complete with the acknowledgement of their bytes (the end rides with the last of
// them), and fail with the stream's or the connection's close.
namespace {

bool needs_probe(const StreamCore& s) {
  if (s.send_done || s.fin_sent) return false;
  if (s.write_waiters.empty() && s.held_writes.empty()) return false;
  const bool nothing_to_hand = s.unsent_chunk == s.chunks.size() && !s.fin_requested;
  return nothing_to_hand || s.blocked;
}

}  // namespace

void ConnCore::probe_stopped() {
  if (!alive()) return;
  std::vector<std::shared_ptr<StreamCore>> probe;
  for (auto& [id, st] : streams)
    if (needs_probe(*st)) probe.push_back(st);
  for (auto& st : probe) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize ndatalen = -1;
    // No room for a packet: ngtcp2 checks the stream's state first and then writes nothing, so a
    // probe costs no packet (a packet would carry an empty stream frame, which the peer answers).
    std::uint8_t none = 0;
    in_io = true;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn, &ps.path, &pi, &none, 0, &ndatalen, 0, st->id, nullptr, 0, now_ts());
    in_io = false;
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      fail_stream(*st, "stream stopped by peer", true, false);
    } else if (n < 0 && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      fail(static_cast<int>(n));
      return;
    }
  }
}

// ---- streams ---------------------------------------------------------------------------

std::shared_ptr<StreamCore> ConnCore::stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second;
}

BiStream ConnCore::make_bi(const std::shared_ptr<StreamCore>& s) {
  return BiStream{SendStream(s, s->id), RecvStream(s, s->id)};
}

void ConnCore::serve_accept_waiters() {
  while (!accept_waiters.empty() && !incoming_streams.empty()) {
    auto w = accept_waiters.front();
    accept_waiters.pop_front();
    if (!w->claim()) continue;
    std::int64_t id = *incoming_streams.begin();
    incoming_streams.erase(incoming_streams.begin());
    auto s = stream(id);
    if (s && s->closed) streams.erase(id);
    // The peer may open one more stream for every one taken here, whether or not this one has
    // closed yet: a stream the application holds open must not use up the peer's credit.
    credit_stream_taken();
    if (!s) {
      w->post(base::other_error("stream vanished"));
      continue;
    }
    w->post(make_bi(s));
  }
}

void ConnCore::serve_open_waiters() {
  while (!open_waiters.empty() && alive()) {
    auto w = open_waiters.front();
    if (w->finished()) {
      open_waiters.pop_front();
      continue;
    }
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    open_waiters.pop_front();
    if (rv != 0) {
      w->complete(base::other_error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
      continue;
    }
    auto s = std::make_shared<StreamCore>(strand, weak_from_this(), id);
    streams.emplace(id, s);
    if (w->claim()) {
      w->post(make_bi(s));
    } else {
      // Opened for nobody: give the stream back at once.
      s->send_handle = s->recv_handle = false;
      ngtcp2_conn_shutdown_stream(conn, id, 0);
    }
  }
}

std::size_t deliver_to_reader(StreamCore& s) {
  if (!s.reader) return 0;
  if (s.reader->finished()) {
    s.reader.reset();
    return 0;
  }
  if (!s.frames.empty()) {
    std::vector<base::Bytes> out;
    std::size_t taken = 0;
    while (!s.frames.empty() && out.size() < s.reader_frames && taken < s.reader_max) {
      auto& front = s.frames.front();
      // Only the first frame is ever taken in part: the others wait whole for the next read.
      if (!out.empty() && front.size() - s.front_pos > s.reader_max - taken) break;
      const std::size_t take = std::min(front.size() - s.front_pos, s.reader_max - taken);
      if (s.front_pos == 0 && take == front.size()) {
        out.push_back(std::move(front));
        s.frames.pop_front();
      } else {
        out.emplace_back(front.begin() + static_cast<std::ptrdiff_t>(s.front_pos),
                         front.begin() + static_cast<std::ptrdiff_t>(s.front_pos + take));
        s.front_pos += take;
        if (s.front_pos == front.size()) {
          s.frames.pop_front();
          s.front_pos = 0;
        }
      }
      taken += take;
    }
    // The bytes are gone from the buffer either way, so they are credited either way.
    std::exchange(s.reader, nullptr)->complete(std::optional<std::vector<base::Bytes>>(std::move(out)));
    return taken;
  }
  if (s.fin_received) {
    std::exchange(s.reader, nullptr)->complete(std::optional<std::vector<base::Bytes>>());
  } else if (s.recv_failed) {
    std::exchange(s.reader, nullptr)->complete(s.recv_error);
  }
  return 0;
}

void ConnCore::deliver(StreamCore& s) { credit_read(s, deliver_to_reader(s)); }

void ConnCore::fail_stream(StreamCore& s, const std::string& why, bool send, bool recv,
                           const std::optional<CloseInfo>& closed) {
  if (send) {
    if (!s.send_done) {
      s.send_done = true;
      s.send_error = why;
    }
    for (auto& [target, w] : s.write_waiters) w->complete(base::other_error(why));
    s.write_waiters.clear();
    for (auto& held : s.held_writes) held.waiter->complete(base::other_error(why));
    s.held_writes.clear();
  }
  if (recv && !s.recv_failed && !s.fin_received) {
    s.recv_failed = true;
    s.recv_error = closed ? base::with_detail(base::other_error(why), *closed) : base::other_error(why);
  }
  deliver(s);
}

void ConnCore::queue_write(StreamCore& s, StreamCore::HeldWrite write) {
  if (!write.data.empty()) {
    const std::uint64_t offset = s.queued_end;
    s.queued_end += write.data.size();
    s.chunks.push_back(StreamCore::Chunk{std::move(write.data), offset});
  }
  // The end of the stream rides in the frame of the last bytes.
  if (write.fin) s.fin_requested = true;
  if (write.until_acked && s.acked < s.queued_end) {
    s.write_waiters.emplace_back(s.queued_end, write.waiter);
    // Weak: the waiter sits in the stream's own list.
    write.waiter->on_cancel = [weak = s.weak_from_this(), target = s.queued_end] {
      auto s = weak.lock();
      if (!s) return;
      if (s->acked < target) s->broken = true;
      std::erase_if(s->write_waiters, [&](auto& e) { return e.second->finished(); });
    };
  } else {
    write.waiter->complete(base::ok());
  }
  mark_ready(s);
  schedule_flush();
}

void ConnCore::admit_held_writes(StreamCore& s) {
  while (!s.held_writes.empty()) {
    auto& front = s.held_writes.front();
    if (front.waiter->finished()) {  // cancelled while held: it never reached the stream
      s.held_writes.pop_front();
      continue;
    }
    const std::uint64_t unacked = s.queued_end - s.acked;
    if (unacked > 0 && unacked + front.data.size() > INITIAL_STREAM_WINDOW) return;
    StreamCore::HeldWrite write = std::move(front);
    s.held_writes.pop_front();
    queue_write(s, std::move(write));
  }
}

void ConnCore::reset_stream(StreamCore& s, std::uint64_t code) {
  if (s.send_done || s.closed || !alive()) {
    s.send_done = true;
    return;
  }
  ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
  fail_stream(s, "stream reset", true, false);
  schedule_flush();
}

void ConnCore::stop_stream(StreamCore& s, std::uint64_t code) {
  if (s.read_stopped) return;
  s.read_stopped = true;
  // Their connection credit went back as they arrived (or goes back now, when it was held).
  const std::size_t dropped = unread_of(s);
  count_dropped(dropped);
  give_deferred(dropped);
  s.frames.clear();
  s.front_pos = 0;
  if (s.closed || !alive()) return;
  ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
  schedule_flush();
}

}  // namespace orv::quic::detail
