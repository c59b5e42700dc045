// The connection engine: ngtcp2 callbacks, packet input, packet output, timers and close.
// Runs only on the endpoint's strand. Callbacks never call back into ngtcp2 and never
// resume a waiter inline: what needs ngtcp2 is deferred to after_io(), waiters are posted.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "quic/endpoint_core.hpp"

namespace orv::quic::detail {

base::Error aborted_error() { return base::other_error("operation aborted"); }

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

namespace {

ConnCore* self_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

std::string describe_transport(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    auto alert = static_cast<gnutls_alert_description_t>(cc.error_code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    std::string text = "peer refused the handshake: TLS alert " + std::to_string(cc.error_code - 0x100);
    if (name) text += std::string(" (") + name + ")";
    return text;
  }
  if (!reason.empty()) return reason;
  return "transport error " + std::to_string(cc.error_code);
}

CloseInfo remote_close_info(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  CloseInfo info;
  info.code = cc.error_code;
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      info.kind = CloseInfo::Kind::ApplicationClose;
      info.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      info.kind = CloseInfo::Kind::TimedOut;
      info.reason = "idle timeout";
      break;
    default:
      info.kind = CloseInfo::Kind::TransportError;
      info.reason = describe_transport(cc);
      break;
  }
  return info;
}

}  // namespace

ConnCore::ConnCore(EndpointCore* e, bool client)
    : ep(e), strand(ep->strand), is_client(client), timer(strand) {}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

ConnOwner::~ConnOwner() {
  auto strand = core->strand;
  asio::post(strand, [c = std::move(core)] { c->app_close(0, {}, CloseInfo::Kind::LocallyClosed); });
}

std::string ConnCore::error_text() const {
  if (!handshake_reported) {
    if (!check.failure.empty()) return "handshake failed: " + check.failure;
    if (close) return "handshake failed: " + close->message();
    return "handshake failed";
  }
  return close ? close->message() : std::string("connection closed");
}

// ---- callbacks -------------------------------------------------------------------------

namespace cb {

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = self_of(ud);
  // Whether or not anyone will read them, the bytes are here: the connection's credit for them
  // goes back now, so a stream nobody reads never holds up the others.
  c->credit_arrival(len);
  auto s = c->stream(id);
  if (!s) return 0;
  if (len > 0 && !s->read_stopped && !s->recv_failed) s->frames.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c->deliver(*s);
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                             void*) {
  auto* c = self_of(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().data.size() <= s->acked &&
         s->unsent_chunk > 0) {
    s->chunks.pop_front();
    --s->unsent_chunk;
  }
  auto& ws = s->write_waiters;
  std::size_t done = 0;
  while (done < ws.size() && ws[done].first <= s->acked) {
    ws[done].second->complete(base::ok());
    ++done;
  }
  ws.erase(ws.begin(), ws.begin() + static_cast<std::ptrdiff_t>(done));
  if (!s->held_writes.empty()) c->admit_held_writes(*s);
  return 0;
}

int stream_open(ngtcp2_conn* conn, std::int64_t id, void* ud) {
  auto* c = self_of(ud);
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return 0;
  auto s = std::make_shared<StreamCore>(c->strand, c->weak_from_this(), id);
  c->streams.emplace(id, s);
  c->incoming_streams.insert(id);
  return 0;
}

int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  s->closed = true;
  std::string why = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                        ? "stream closed by peer (code " + std::to_string(code) + ")"
                        : std::string("stream closed");
  // Data received in full stays readable; only what is missing fails.
  c->fail_stream(*s, why, true, !s->fin_received);
  if (!c->incoming_streams.count(id)) c->streams.erase(it);
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  s->frames.clear();
  s->front_pos = 0;
  s->fin_received = false;
  c->fail_stream(*s, "stream reset by peer (code " + std::to_string(code) + ")", false, true);
  return 0;
}

int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  c->fail_stream(*s, "stream stopped by peer (code " + std::to_string(code) + ")", true, false);
  return 0;
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->local_streams_extended = true;
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = self_of(ud);
  if (auto s = c->stream(id)) {
    s->blocked = false;
    c->mark_ready(*s);
  }
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  // A TLS 1.3 client completes before the server has checked the client's certificate;
  // the client waits for confirmation instead.
  if (!c->is_client) c->handshake_completed = true;
  return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = self_of(ud);
  if (c->is_client) c->handshake_completed = true;
  return 0;
}

void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = self_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c->ep->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->ep->by_cid.find(key);
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

}  // namespace cb

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks callbacks{};
  if (client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.recv_stream_data = cb::recv_stream_data;
  callbacks.acked_stream_data_offset = cb::acked_stream_data_offset;
  callbacks.stream_open = cb::stream_open;
  callbacks.stream_close = cb::stream_close;
  callbacks.stream_reset = cb::stream_reset;
  callbacks.stream_stop_sending = cb::stream_stop_sending;
  callbacks.extend_max_local_streams_bidi = cb::extend_max_local_streams_bidi;
  callbacks.extend_max_stream_data = cb::extend_max_stream_data;
  callbacks.handshake_completed = cb::handshake_completed;
  callbacks.handshake_confirmed = cb::handshake_confirmed;
  callbacks.rand = cb::rand;
  callbacks.get_new_connection_id = cb::get_new_connection_id;
  callbacks.remove_connection_id = cb::remove_connection_id;
  return callbacks;
}

// ---- input -----------------------------------------------------------------------------

void ConnCore::on_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  if (state == State::Closing) {
    // Answer a peer that has not seen our close yet.
    if (!close_packet.empty())
      ep->send(*this, reinterpret_cast<const sockaddr*>(&remote), remotelen, close_packet.data(),
               close_packet.size(), 0);
    return;
  }
  if (!alive()) return;
  ngtcp2_pkt_info pi{};
  in_io = true;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  in_io = false;
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_closed(remote_close_info(conn), true);
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    enter_closed(CloseInfo{CloseInfo::Kind::TransportError, 0, "connection dropped"}, true);
    finalize();
  } else {
    fail(rv);
  }
}

void ConnCore::report_handshake() {
  handshake_reported = true;
  if (!check.ok) {
    // Never let an unverified peer through, whatever the TLS stack concluded.
    check.failure = check.failure.empty() ? "peer key not verified" : check.failure;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, GNUTLS_A_BAD_CERTIFICATE, nullptr, 0);
    handshake_reported = false;
    write_close(ccerr);
    enter_closed(CloseInfo{CloseInfo::Kind::TransportError, 0, check.failure}, false);
    return;
  }
  remote_id = check.seen;
  alpn = selected_alpn(tls);
  state = State::Established;
  for (auto& w : handshake_waiters) w->complete(base::ok());
  handshake_waiters.clear();
}

void ConnCore::after_io() {
  touched = false;
  if (!conn || state == State::Gone) return;
  apply_credits();
  if (alive()) {
    if (state == State::Handshaking && handshake_completed && !handshake_reported) report_handshake();
  }
  if (alive() && state == State::Established) {
    if (local_streams_extended) {
      local_streams_extended = false;
      serve_open_waiters();
    }
    serve_accept_waiters();
  }
  flush();
  update_info();
}

// ---- output ----------------------------------------------------------------------------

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

void ConnCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnCore::flush() {
  if (!alive() || !pending_tx.empty()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  auto& buf = ep->send_buf;
  std::size_t off = 0, nseg = 0, seg = 0;
  const ngtcp2_tstamp ts = now_ts();
  bool stalled = false;
  auto send_batch = [&] {
    if (off > 0 && !transmit(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen,
                             buf.data(), off, seg))
      stalled = true;
    off = nseg = seg = 0;
  };
  constexpr int BUDGET = 512;
  int packets = 0;
  while (packets < BUDGET && !stalled) {
    std::shared_ptr<StreamCore> s;
    while (!ready.empty()) {
      auto& front = ready.front();
      if (has_work(*front)) {
        s = front;
        break;
      }
      front->in_ready = false;
      ready.pop_front();
    }
    ngtcp2_vec vec{nullptr, 0};
    std::size_t veccnt = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      if (s->unsent_chunk < s->chunks.size()) {
        auto& ch = s->chunks[s->unsent_chunk];
        vec.base = ch.data.data() + s->unsent_pos;
        vec.len = ch.data.size() - s->unsent_pos;
        veccnt = 1;
        if (s->fin_requested && s->unsent_chunk + 1 == s->chunks.size())
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    in_io = true;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + off, max_udp, &ndatalen,
                                                    flags, sid, veccnt ? &vec : nullptr, veccnt, ts);
    in_io = false;
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        advance(*s, ndatalen, flags);
        continue;
      }
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->in_ready = false;
        ready.pop_front();
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)
          s->blocked = true;
        else
          fail_stream(*s, "stream stopped by peer", true, false);
        continue;
      }
      send_batch();
      fail(static_cast<int>(nwrite));
      return;
    }
    if (s && ndatalen >= 0) advance(*s, ndatalen, flags);
    if (nwrite == 0) break;
    ++packets;
    std::size_t n = static_cast<std::size_t>(nwrite);
    if (nseg == 0) {
      seg = n;
      off = n;
      nseg = 1;
    } else if (n > seg) {
      // A larger packet cannot join the batch: send the batch, keep this one as the next.
      std::size_t start = off;
      if (!transmit(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen,
                    buf.data(), start, seg))
        stalled = true;
      std::memmove(buf.data(), buf.data() + start, n);
      off = n;
      seg = n;
      nseg = 1;
    } else {
      off += n;
      ++nseg;
      if (n < seg) send_batch();
    }
    // One offloaded send carries at most 64 KiB of UDP payload.
    if (nseg >= 64 || off + max_udp > std::min<std::size_t>(buf.size(), 65000)) send_batch();
  }
  send_batch();
  if (!stalled) probe_stopped();
  if (packets >= BUDGET && !stalled) schedule_flush();
  // Before the handshake completes the pacer would hold packets back by the initial RTT
  // estimate, which makes a loopback handshake much slower than it needs to be.
  if (packets > 0 && ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

bool ConnCore::transmit(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                        std::size_t segment) {
  if (!pending_tx.empty()) {
    pending_tx.push_back(PendingTx{std::vector<std::uint8_t>(data, data + len), segment});
    return false;
  }
  int err = ep->send(*this, to, tolen, data, len, segment);
  if (err != EAGAIN && err != EWOULDBLOCK) return true;  // other errors: lost, recovered by QUIC
  // The socket buffer is full: keep the packets instead of losing them, which would make the
  // congestion controller back off for no reason.
  pending_tx.push_back(PendingTx{std::vector<std::uint8_t>(data, data + len), segment});
  std::memcpy(&pending_to, to, tolen);
  pending_tolen = tolen;
  ep->wait_writable(sock_index, shared_from_this());
  return false;
}

void ConnCore::retry_pending() {
  if (!alive()) {
    pending_tx.clear();
    return;
  }
  while (!pending_tx.empty()) {
    auto& p = pending_tx.front();
    int err = ep->send(*this, reinterpret_cast<const sockaddr*>(&pending_to), pending_tolen, p.data.data(),
                       p.data.size(), p.segment);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ep->wait_writable(sock_index, shared_from_this());
      return;
    }
    pending_tx.pop_front();
  }
  flush();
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

// ---- timers ----------------------------------------------------------------------------

void ConnCore::arm_timer() {
  if (!alive()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == armed) return;
  armed = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([self = shared_from_this(), expiry](asio::error_code ec) {
    if (ec || self->armed != expiry) return;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  armed = UINT64_MAX;
  if (state == State::Closing || state == State::Draining) {
    finalize();
    return;
  }
  if (!alive()) return;
  in_io = true;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  in_io = false;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed(CloseInfo{CloseInfo::Kind::TimedOut, 0, "idle timeout"}, true);
    finalize();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_closed(CloseInfo{CloseInfo::Kind::TimedOut, 0, "handshake timed out"}, true);
    finalize();
    return;
  }
  if (rv != 0) {
    fail(rv);
    return;
  }
  after_io();
}

// ---- close -----------------------------------------------------------------------------

void ConnCore::write_close(const ngtcp2_connection_close_error& ccerr) {
  if (!conn) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> pkt(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ts());
  if (n <= 0) return;
  pkt.resize(static_cast<std::size_t>(n));
  ep->send(*this, reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen, pkt.data(),
           pkt.size(), 0);
  close_packet = std::move(pkt);
}

void ConnCore::app_close(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind) {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  write_close(ccerr);
  enter_closed(CloseInfo{kind, code, std::string(reason)}, false);
}

void ConnCore::fail(int liberr) {
  if (!alive()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string why;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    why = check.failure.empty()
              ? std::string("TLS failure: ") + (name ? name : "alert " + std::to_string(alert))
              : check.failure;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    why = std::string("protocol failure: ") + ngtcp2_strerror(liberr);
  }
  write_close(ccerr);
  enter_closed(CloseInfo{CloseInfo::Kind::TransportError, 0, why}, false);
}

void ConnCore::enter_closed(CloseInfo info, bool draining) {
  if (close) return;
  close = std::move(info);
  state = draining ? State::Draining : State::Closing;
  // Publish the close before waking anyone: a woken waiter may read paths() on another thread.
  update_info();
  notify_closed();
  // Linger for three probe timeouts so late packets meet our close instead of silence.
  ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  auto linger = std::chrono::nanoseconds(std::clamp<ngtcp2_duration>(3 * pto, 1'000'000, 3'000'000'000));
  armed = 0;
  timer.expires_after(linger);
  timer.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (ec) return;
    self->finalize();
  });
}

void ConnCore::notify_closed() {
  std::string text = error_text();
  for (auto& w : handshake_waiters) w->complete(base::other_error(text));
  handshake_waiters.clear();
  for (auto& w : accept_waiters) w->complete(base::other_error(text));
  accept_waiters.clear();
  for (auto& w : open_waiters) w->complete(base::other_error(text));
  open_waiters.clear();
  for (auto& [id, s] : streams) fail_stream(*s, text, true, !s->fin_received, close);
  for (auto& w : closed_waiters) w->complete(*close);
  closed_waiters.clear();
}

void ConnCore::finalize() {
  if (state == State::Gone) return;
  auto self = shared_from_this();
  if (!close) {
    close = CloseInfo{CloseInfo::Kind::EndpointClosed, 0, {}};
    update_info();
    notify_closed();
  }
  state = State::Gone;
  timer.cancel();
  for (auto& key : cids) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second == self) ep->by_cid.erase(it);
  }
  cids.clear();
  ep->conns.erase(self);
  for (auto& [id, s] : streams) s->closed = true;
  streams.clear();
  ready.clear();
  incoming_streams.clear();
  if (conn) ngtcp2_conn_del(std::exchange(conn, nullptr));
  if (tls) gnutls_deinit(std::exchange(tls, nullptr));
  update_info();
}

void ConnCore::detach() {
  state = State::Gone;
  handshake_waiters.clear();
  closed_waiters.clear();
  accept_waiters.clear();
  open_waiters.clear();
  for (auto& [id, st] : streams) {
    st->write_waiters.clear();
    st->held_writes.clear();
    st->reader.reset();
    st->closed = true;
  }
  streams.clear();
  ready.clear();
  cids.clear();
  if (conn) ngtcp2_conn_del(std::exchange(conn, nullptr));
  if (tls) gnutls_deinit(std::exchange(tls, nullptr));
  ep = nullptr;
}

void ConnCore::update_info() {
  info.with([this](ConnInfo& fields) {
    if (close) {
      fields.path.reset();
      fields.close = close;
      return;
    }
    if (!conn) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
    if (p && p->remote.addr) fields.path = PathInfo{to_ip_addr(p->remote.addr), false};
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    fields.rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
  });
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
  // Their connection credit went back as they arrived.
  s.frames.clear();
  s.front_pos = 0;
  if (s.closed || !alive()) return;
  ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
  schedule_flush();
}

}  // namespace orv::quic::detail
