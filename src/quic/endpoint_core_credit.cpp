// The receiving side's flow-control credit, all of it: the windows a connection starts with and
// how credit goes back to the peer.
//
// Connection credit goes back as bytes arrive, stream credit as the stream's reader takes them.
// So a stream whose reader has paused (its subscriber reads slowly) keeps its unread bytes within
// its own window and holds none of the connection's: the peer goes on sending on the other
// streams, while the paused stream's sender waits for its reader, as flow control means it to.
// The connection window then bounds only the bytes in flight; what a connection holds unread is
// at most each stream's window, summed over its open streams.
//
// That holds only while the endpoint has room: once all its connections together hold more
// unread than ENDPOINT_UNREAD_BOUND, the connection credit of bytes arriving is held back and
// goes back only as the connection's readers take bytes (all of it once the endpoint is below
// the bound again), and a stream taken gives the peer no new one until then. So what the
// endpoint holds unread is at most the bound plus one connection window for each connection:
// many paused streams, or a member opening streams without end, meet pushback, not memory.
//
// A connection held until it is admitted (TransportConfig::admit_incoming) is the exception: a
// peer that has proven nothing yet may open one stream and have UNADMITTED_CONN_WINDOW bytes in
// flight or unread, since its connection credit goes back only as a reader takes bytes. A second
// stream would exceed the stream count it was given, a protocol violation on which ngtcp2 closes
// the connection, so nothing is buffered on any other stream. Admission gives the credit held
// back and raises the window and the stream count to what a connection never held has.

#include <algorithm>
#include <utility>

#include "quic/endpoint_core.hpp"

namespace orv::quic::detail {

void set_receive_windows(ngtcp2_settings& settings) {
  settings.max_window = MAX_CONN_WINDOW;
  settings.max_stream_window = MAX_STREAM_WINDOW;
}

void set_receive_windows(ngtcp2_transport_params& params) {
  params.initial_max_stream_data_bidi_local = INITIAL_STREAM_WINDOW;
  params.initial_max_stream_data_bidi_remote = INITIAL_STREAM_WINDOW;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = INITIAL_CONN_WINDOW;
}

void hold_until_admitted(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  params.initial_max_data = UNADMITTED_CONN_WINDOW;
  params.initial_max_streams_bidi = std::min<std::uint64_t>(params.initial_max_streams_bidi, 1);
  // ngtcp2 widens a window from where it started, adding what it widens by to the credit: from
  // the held window, by as much as it would widen a connection that was never held, so that
  // once admitted (which adds the difference of the two windows) the bound is the same. While
  // held it widens only as a reader keeps taking bytes, and an admission exchange's reader
  // takes only its few bounded frames.
  settings.max_window = MAX_CONN_WINDOW - INITIAL_CONN_WINDOW + UNADMITTED_CONN_WINDOW;
}

std::size_t unread_of(const StreamCore& s) {
  std::size_t n = 0;
  for (const auto& frame : s.frames) n += frame.size();
  return n - std::min(n, s.front_pos);
}

void ConnCore::count_buffered(std::size_t n) {
  unread += n;
  if (ep) ep->unread += n;
}

void ConnCore::count_dropped(std::size_t n) {
  n = std::min<std::uint64_t>(n, unread);
  unread -= n;
  if (ep) ep->unread -= std::min<std::uint64_t>(n, ep->unread);
}

bool ConnCore::endpoint_full() const { return ep && ep->unread > ENDPOINT_UNREAD_BOUND; }

void ConnCore::give_deferred(std::uint64_t read) {
  if (deferred_conn_credit == 0 && deferred_streams == 0) return;
  const bool full = endpoint_full();
  const std::uint64_t credit = full ? std::min(deferred_conn_credit, read) : deferred_conn_credit;
  deferred_conn_credit -= credit;
  if (in_io) {
    // Inside ngtcp2's callbacks: the credit goes with the rest after them; the streams wait for
    // the next read.
    conn_credit += credit;
    return;
  }
  if (!alive()) return;
  if (credit > 0) ngtcp2_conn_extend_max_offset(conn, credit);
  if (!full && deferred_streams > 0)
    ngtcp2_conn_extend_max_streams_bidi(conn, static_cast<std::size_t>(std::exchange(deferred_streams, 0)));
  schedule_flush();
}

void ConnCore::credit_arrival(std::size_t n) {
  if (n == 0) return;
  if (!admitted) {
    held_conn_credit += n;
    return;
  }
  if (endpoint_full()) {
    deferred_conn_credit += n;
    return;
  }
  // Called from ngtcp2's receive callback, where ngtcp2 must not be called again.
  if (in_io) {
    conn_credit += n;
    return;
  }
  if (alive()) {
    ngtcp2_conn_extend_max_offset(conn, n);
    schedule_flush();
  }
}

void ConnCore::credit_read(StreamCore& s, std::size_t n) {
  count_dropped(n);
  if (!conn || n == 0) return;
  give_deferred(n);
  if (!admitted) {
    // Read bytes arrived first, so they are among the held ones.
    const std::uint64_t taken = std::min<std::uint64_t>(n, held_conn_credit);
    held_conn_credit -= taken;
    if (in_io) {
      conn_credit += taken;
    } else if (alive()) {
      ngtcp2_conn_extend_max_offset(conn, taken);
    }
  }
  if (in_io) {
    stream_credits.emplace_back(s.id, n);
    return;
  }
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  schedule_flush();
}

void ConnCore::apply_credits() {
  if (!alive()) {
    conn_credit = 0;
    stream_credits.clear();
    return;
  }
  if (conn_credit > 0) ngtcp2_conn_extend_max_offset(conn, std::exchange(conn_credit, 0));
  for (auto [id, n] : stream_credits) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
  stream_credits.clear();
}

void ConnCore::credit_stream_taken() {
  if (!admitted) {
    ++held_streams;
    return;
  }
  if (endpoint_full()) {
    ++deferred_streams;
    return;
  }
  if (!alive()) return;
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  schedule_flush();
}

void ConnCore::admit() {
  if (admitted) return;
  admitted = true;
  if (!alive() || !ep) return;
  ngtcp2_conn_extend_max_offset(
      conn, std::exchange(held_conn_credit, 0) + INITIAL_CONN_WINDOW - UNADMITTED_CONN_WINDOW);
  // The held connection was given one stream where the endpoint gives max_bidi_streams.
  const std::uint64_t full = ep->transport.max_bidi_streams;
  const std::uint64_t more = std::exchange(held_streams, 0) + full - std::min<std::uint64_t>(full, 1);
  if (more > 0) ngtcp2_conn_extend_max_streams_bidi(conn, static_cast<std::size_t>(more));
  schedule_flush();
}

}  // namespace orv::quic::detail
