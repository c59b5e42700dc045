// The receiving side's flow-control credit, all of it: the windows a connection starts with and
// how credit goes back to the peer.
//
// Connection credit goes back as bytes arrive, stream credit as the stream's reader takes them.
// So a stream whose reader has paused (its subscriber reads slowly) keeps its unread bytes within
// its own window and holds none of the connection's: the peer goes on sending on the other
// streams, while the paused stream's sender waits for its reader, as flow control means it to.
// The connection window then bounds only the bytes in flight; what a connection holds unread is
// at most each stream's window, summed over its open streams.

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

void ConnCore::credit_arrival(std::size_t n) {
  if (n == 0) return;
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
  if (!conn || n == 0) return;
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

}  // namespace orv::quic::detail
