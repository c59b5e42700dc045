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

#include "platform/free_heap.hpp"
#include "quic/endpoint_core.hpp"

namespace orv::quic::detail {

base::Error aborted_error() { return base::other_error("operation aborted"); }

// ngtcp2 gets its time from the steady clock in nanoseconds. arm_timer() turns an ngtcp2 expiry
// straight back into a steady_clock time point, so both must stay on this clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

namespace {

ConnCore* self_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

// QUIC carries a TLS alert as error code 0x100 plus the alert number, so 0x12a (298) gives alert
// 42. An alert takes precedence over the peer's reason text, and the bare number is the last
// resort.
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

// The strand is copied before core is moved into the handler, because the order in which post's
// arguments are evaluated is not fixed. Posting lets the last owner go away on any thread. If the
// connection has already closed, app_close() returns at once.
ConnOwner::~ConnOwner() {
  auto strand = core->strand;
  asio::post(strand, [c = std::move(core)] { c->app_close(0, {}, CloseInfo::Kind::LocallyClosed); });
}

// The text depends on handshake_reported: until it is set, any close counts as a failed handshake,
// and the verifier's own reason in check.failure is preferred to the close message.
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
  // Bytes for a stream that is stopped or has failed are dropped here; their connection credit was
  // already returned above.
  if (len > 0 && !s->read_stopped && !s->recv_failed) {
    s->frames.emplace_back(data, data + len);
    c->count_buffered(len);
    // A stream's ring may keep the frame: this thread's heap grows by it (EndpointCore::end_batch).
    platform::note_kept_block(len);
  }
  // A FIN can arrive with no bytes, so it is recorded, and deliver() runs, outside the length
  // test.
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
  // ngtcp2 keeps pointers into stream data for retransmission, so a chunk is freed only once it is
  // acknowledged to its last byte. With acked at 1500, a chunk covering 0 to 1499 goes and one
  // starting at 1500 stays. unsent_chunk is an index into chunks, so each pop at the front must
  // lower it by one, and the test against zero keeps chunks not yet fully sent.
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().data.size() <= s->acked &&
         s->unsent_chunk > 0) {
    s->chunks.pop_front();
    --s->unsent_chunk;
  }
  // Waiters are kept in order of the offset they wait for: the scan stops at the first one not
  // reached, and the finished ones are erased as one range.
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

// Only bidirectional streams opened by the peer are registered here. The stream gets a weak
// pointer to the connection, since the connection's map already owns the stream and a strong one
// would form a cycle.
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
  // A stream still listed in incoming_streams stays in the map, so one that the peer opened,
  // finished and closed early can still be handed out with its data. The local shared pointer
  // keeps the object valid across the erase.
  if (!c->incoming_streams.count(id)) c->streams.erase(it);
  return 0;
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = self_of(ud);
  auto s = c->stream(id);
  if (!s) return 0;
  // The unread bytes are counted off before the frames are cleared, while they can still be
  // measured. Clearing fin_received matters as well: a reset stream must not pass for one received
  // in full when stream_close or notify_closed looks at it later.
  c->count_dropped(unread_of(*s));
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
  // Opening a stream needs ngtcp2, which is still on the stack here, so only a flag is set;
  // after_io() serves the waiters.
  self_of(ud)->local_streams_extended = true;
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = self_of(ud);
  if (auto s = c->stream(id)) {
    // Undoes the blocked mark that write_packet() sets when the peer's stream window is used up,
    // and puts the stream back in line for sending.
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
  // The key is the raw id, which may contain zero bytes, hence the explicit length. by_cid holds a
  // strong reference to the connection, and cids records which entries to remove, so the two must
  // change together or finalize() would leave an entry that keeps the connection alive.
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  c->ep->by_cid[key] = c->shared_from_this();
  c->cids.push_back(std::move(key));
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->ep->by_cid.find(key);
  // The entry is erased only if it still points to this connection, so another connection
  // registered under the same id is left alone.
  if (it != c->ep->by_cid.end() && it->second.get() == c) c->ep->by_cid.erase(it);
  c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
  return 0;
}

}  // namespace cb

// The TLS and packet protection callbacks come from ngtcp2's crypto helper; stream, handshake and
// connection id events go to the cb functions. The two roles differ only in how the first Initial
// keys are set up and in Retry, which only a client receives. Callbacks not set here stay null.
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
  // in_io is true only while ngtcp2 is running and its callbacks may be on the stack;
  // write_packet() and on_timer() bracket their calls the same way.
  in_io = true;
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  in_io = false;
  // A successful read does not run after_io() itself. Work the callbacks flagged, and any reply,
  // waits for that call.
  if (rv == 0) return;
  // Draining means the peer has closed: its reason is read from ngtcp2 and no close is sent back.
  // A dropped connection has nothing to linger for, so it is finalized at once, but only after
  // enter_closed() has given the waiters their reason.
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
    // This must be cleared before enter_closed(), whose waiters get their text from error_text():
    // with it still set they would not be told that the handshake failed.
    handshake_reported = false;
    write_close(ccerr);
    enter_closed(CloseInfo{CloseInfo::Kind::TransportError, 0, check.failure}, false);
    return;
  }
  // The peer's identity, the protocol and the state are all in place before any waiter is
  // completed, so a resumed one finds them set.
  remote_id = check.seen;
  alpn = selected_alpn(tls);
  state = State::Established;
  for (auto& w : handshake_waiters) w->complete(base::ok());
  handshake_waiters.clear();
}

// The order matters. Credits are applied and waiters served before flush(), so that what they
// queue goes out in the same round, and the published info is refreshed last. Each step tests the
// state again because report_handshake() can either establish the connection or close it.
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

void ConnCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    // Cleared before flushing, so that a flush that uses up its budget can post the next one.
    self->flush_posted = false;
    self->flush();
  });
}

// The write path, cut as ngtcp2's example server cuts it: write_packet asks ngtcp2 for one
// packet, gather collects packets of one size into a batch in the endpoint's send buffer, and
// send_batch hands a batch to the socket in one offloaded send. A socket with no room stalls the
// loop (transmit keeps what it could not send); a budget of packets per call keeps one busy
// connection from holding the strand, and the rest goes out in a flush posted after it.
void ConnCore::flush() {
  // While unsent packets are pending, nothing new is written; retry_pending() calls flush() again
  // once they are gone.
  if (!alive() || !pending_tx.empty()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const ngtcp2_tstamp ts = now_ts();
  TxBatch batch;
  bool stalled = false;
  constexpr int BUDGET = 512;
  int packets = 0;
  while (packets < BUDGET && !stalled) {
    // The packet is written directly behind the current batch. A Retry leaves batch.len unchanged,
    // so the next call continues in the same place, as ngtcp2 requires while it is still filling a
    // packet.
    const PacketOut out = write_packet(ps, pi, ep->send_buf.data() + batch.len, max_udp, ts);
    if (out.kind == PacketOut::Kind::Retry) continue;
    if (out.kind == PacketOut::Kind::Failed) {
      // ngtcp2 already counts the batched packets as sent, so they go out before the close that
      // fail() writes.
      send_batch(batch, ps.path);
      fail(out.liberr);
      return;
    }
    if (out.kind == PacketOut::Kind::Idle) break;
    ++packets;
    stalled = !gather(batch, out.len, max_udp, ps.path);
  }
  if (!send_batch(batch, ps.path)) stalled = true;
  if (!stalled) probe_stopped();
  if (packets >= BUDGET && !stalled) schedule_flush();
  // Before the handshake completes the pacer would hold packets back by the initial RTT
  // estimate, which makes a loopback handshake much slower than it needs to be.
  if (packets > 0 && ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // Writing packets moves ngtcp2's loss and pacing deadlines, so the timer is set after the loop.
  arm_timer();
}

// Discards streams with no work from the front and returns the first that has some, leaving it
// queued. write_packet() relies on this when it pops the front for a stream ngtcp2 refuses.
// in_ready mirrors membership in the queue and changes with it.
std::shared_ptr<StreamCore> ConnCore::next_ready_stream() {
  while (!ready.empty()) {
    auto& front = ready.front();
    if (has_work(*front)) return front;
    front->in_ready = false;
    ready.pop_front();
  }
  return nullptr;
}

ConnCore::PacketOut ConnCore::write_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* dest,
                                           std::size_t max_udp, ngtcp2_tstamp ts) {
  std::shared_ptr<StreamCore> s = next_ready_stream();
  ngtcp2_vec vec{nullptr, 0};
  std::size_t veccnt = 0;
  // Stream id -1 asks for a packet without stream data, such as acknowledgements, and also
  // completes a packet that earlier calls began. The MORE flag lets ngtcp2 hold a packet open so
  // that data from several calls can share it.
  std::int64_t sid = -1;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (s) {
    sid = s->id;
    // Offers the unsent rest of one chunk: with 1200 of 4000 bytes sent, 2800 bytes from position
    // 1200. FIN is added only on the last chunk, and ngtcp2 sets it only if all the offered bytes
    // fit. With no chunk left, the remaining work is a bare FIN.
    if (s->unsent_chunk < s->chunks.size()) {
      auto& ch = s->chunks[s->unsent_chunk];
      vec.base = ch.data.data() + s->unsent_pos;
      vec.len = ch.data.size() - s->unsent_pos;
      veccnt = 1;
      if (s->fin_requested && s->unsent_chunk + 1 == s->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    } else {
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
  }
  // Stays at -1 when no stream frame was written. Zero is a real result, a frame carrying only
  // FIN, so the test below is for >= 0.
  ngtcp2_ssize ndatalen = -1;
  in_io = true;
  const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_udp, &ndatalen, flags,
                                                        sid, veccnt ? &vec : nullptr, veccnt, ts);
  in_io = false;
  if (nwrite == NGTCP2_ERR_WRITE_MORE) {
    advance(*s, ndatalen, flags);
    return {PacketOut::Kind::Retry};
  }
  // These errors concern one stream, not the connection. It leaves the queue, or the loop would
  // pick it again forever: a blocked one returns through extend_max_stream_data, the others have
  // their write side failed.
  if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
    s->in_ready = false;
    ready.pop_front();
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)
      s->blocked = true;
    else
      fail_stream(*s, "stream stopped by peer", true, false);
    return {PacketOut::Kind::Retry};
  }
  if (nwrite < 0) return {PacketOut::Kind::Failed, 0, static_cast<int>(nwrite)};
  if (s && ndatalen >= 0) advance(*s, ndatalen, flags);
  // Zero means there is nothing to send now, or that congestion control or pacing holds it back.
  if (nwrite == 0) return {PacketOut::Kind::Idle};
  return {PacketOut::Kind::Packet, static_cast<std::size_t>(nwrite)};
}

// Keeps the batch fit for segmentation offload: packets lie back to back and all but the last have
// the same size. Packets of 1200, 1200 and 700 bytes leave as 3100 bytes with segment size 1200.
// Returns false once the socket is full.
bool ConnCore::gather(TxBatch& batch, std::size_t n, std::size_t max_udp, const ngtcp2_path& path) {
  auto& buf = ep->send_buf;
  bool sent = true;
  if (batch.segments == 0) {
    batch = TxBatch{n, 1, n};
  } else if (n > batch.segment) {
    // A larger packet cannot join the batch: send the batch, keep this one as the next.
    const std::size_t start = batch.len;
    sent = send_batch(batch, path);
    // The next batch must start at the front of the buffer. The ranges can overlap, as when a
    // 1200-byte packet follows a batch of 100 bytes, so memmove is needed.
    std::memmove(buf.data(), buf.data() + start, n);
    batch = TxBatch{n, 1, n};
  } else {
    batch.len += n;
    ++batch.segments;
    // A shorter packet ends the batch: every segment but the last has the first one's size.
    if (n < batch.segment) sent = send_batch(batch, path);
  }
  // One offloaded send carries at most 64 KiB of UDP payload.
  if (batch.segments >= 64 || batch.len + max_udp > std::min<std::size_t>(buf.size(), 65000))
    sent = send_batch(batch, path) && sent;
  return sent;
}

bool ConnCore::send_batch(TxBatch& batch, const ngtcp2_path& path) {
  bool sent = true;
  if (batch.len > 0)
    sent = transmit(reinterpret_cast<const sockaddr*>(path.remote.addr), path.remote.addrlen,
                    ep->send_buf.data(), batch.len, batch.segment);
  // The batch is emptied even when the socket was full, because transmit() has then copied its
  // bytes.
  batch = TxBatch{};
  return sent;
}

bool ConnCore::transmit(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                        std::size_t segment) {
  // Later data queues behind what is already waiting, which keeps packets in order. This happens
  // when gather() stalls on sending a batch and flush() then sends the larger packet that started
  // the next one.
  if (!pending_tx.empty()) {
    pending_tx.push_back(PendingTx{std::vector<std::uint8_t>(data, data + len), segment});
    return false;
  }
  int err = ep->send(*this, to, tolen, data, len, segment);
  if (err != EAGAIN && err != EWOULDBLOCK) return true;  // other errors: lost, recovered by QUIC
  // The socket buffer is full: keep the packets instead of losing them, which would make the
  // congestion controller back off for no reason.
  pending_tx.push_back(PendingTx{std::vector<std::uint8_t>(data, data + len), segment});
  // The address is copied because the caller's path storage lives on the stack of flush(). This
  // one address serves every pending entry.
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
    // Still full: the entry stays at the head and the wait starts again. Any other result removes
    // it, since QUIC recovers lost packets.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      ep->wait_writable(sock_index, shared_from_this());
      return;
    }
    pending_tx.pop_front();
  }
  flush();
}

// ---- timers ----------------------------------------------------------------------------

void ConnCore::arm_timer() {
  if (!alive()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // armed holds the expiry the timer is already set for, which saves setting it again after every
  // flush. UINT64_MAX is ngtcp2's value for no deadline.
  if (expiry == armed) return;
  armed = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer.async_wait([self = shared_from_this(), expiry](asio::error_code ec) {
    // Moving the timer cancels the old wait, but a handler already queued still runs without an
    // error. Comparing its expiry with armed filters out such late ones.
    if (ec || self->armed != expiry) return;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  // The timer has fired, so armed is reset; otherwise arm_timer() would take an unchanged expiry
  // for one still being waited on.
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
  // Handling the expiry only updates ngtcp2's state; any probe or retransmission is written by the
  // flush in after_io().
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

// Turns an ngtcp2 error into a close for the peer and a readable reason for local waiters. For TLS
// errors the alert is sent, but check.failure, if set, is reported locally because it says more
// than the alert name.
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
  // The first close wins; later ones change neither the reason nor the timer.
  if (close) return;
  close = std::move(info);
  state = draining ? State::Draining : State::Closing;
  // Publish the close before waking anyone: a woken waiter may read paths() on another thread.
  update_info();
  notify_closed();
  // Linger for three probe timeouts so late packets meet our close instead of silence.
  ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  // A probe timeout of 100 ms gives 300 ms; 2 s would give 6 s and is cut to 3 s. Without a conn
  // the result is the minimum of 1 ms. Setting armed to 0 then makes a late handler from
  // arm_timer() ignore itself.
  auto linger = std::chrono::nanoseconds(std::clamp<ngtcp2_duration>(3 * pto, 1'000'000, 3'000'000'000));
  armed = 0;
  timer.expires_after(linger);
  timer.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (ec) return;
    self->finalize();
  });
}

// Requires close to be set, since it is dereferenced for the closed waiters, who receive the
// CloseInfo as a result while the others get an error. Streams received in full stay readable.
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
  // Erasing from by_cid and conns may drop the last other references, so this one keeps the object
  // alive to the end of the function.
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
  count_dropped(unread);
  // Handles elsewhere may still hold a stream, so each is marked closed before the map lets go of
  // it.
  for (auto& [id, s] : streams) s->closed = true;
  streams.clear();
  ready.clear();
  incoming_streams.clear();
  // The ngtcp2 connection uses the TLS session, so it is deleted first. Exchanging both for null
  // keeps the destructor from freeing them again.
  if (conn) ngtcp2_conn_del(std::exchange(conn, nullptr));
  if (tls) gnutls_deinit(std::exchange(tls, nullptr));
  update_info();
}

// Tears down without telling anyone: waiters are discarded, not completed, and the endpoint's maps
// are not touched, unlike in finalize(). Afterwards ep is null, so nothing that uses the endpoint
// may run.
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

// Refreshes the snapshot that other threads read. After a close the path is removed and the close
// published, while the last round-trip time remains. This branch comes first so that it also works
// once finalize() has deleted conn.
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

}  // namespace orv::quic::detail
