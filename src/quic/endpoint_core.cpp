// The endpoint engine: sockets, datagram routing by connection id, new connections.

#include "quic/endpoint_core.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/free_heap.hpp"

namespace orv::quic::detail {

namespace {

// UDP payload bytes per packet when the remote address is loopback, well under the 64 KiB such an
// interface carries.
constexpr std::size_t LOOPBACK_PAYLOAD = 8192;

// Lets ngtcp2's TLS glue find the connection behind a session. It relies on user_data being the
// ConnCore that setup_tls stored there.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

// Null while the session has no reference attached; setup_tls attaches it before installing the
// check that calls this.
PeerCheck* check_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? &static_cast<ConnCore*>(ref->user_data)->check : nullptr;
}

ngtcp2_settings make_settings(const TransportConfig& t, const IpAddr& remote) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  // The loopback interface carries 64 KiB packets; larger packets there cut the per-packet
  // work several times over. Other paths start at what fits an Ethernet frame.
  s.max_tx_udp_payload_size = remote.address().is_loopback() ? LOOPBACK_PAYLOAD : 1452;
  // With shaping off, ngtcp2 fills the size above from the first packet. Elsewhere it keeps to its
  // own smaller default until path MTU discovery raises it, with 1452 as the ceiling.
  s.no_tx_udp_payload_size_shaping = remote.address().is_loopback() ? 1 : 0;
  set_receive_windows(s);
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.handshake_timeout).count());
  return s;
}

ngtcp2_transport_params make_params(const TransportConfig& t) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  set_receive_windows(p);
  p.initial_max_streams_bidi = t.max_bidi_streams;
  // Zero means the peer may not open unidirectional streams at all; only bidirectional ones get
  // credit.
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.active_connection_id_limit = 7;
  return p;
}

// The length is not checked against the fixed array inside ngtcp2_cid, so it must not exceed
// NGTCP2_MAX_CIDLEN (20). Callers here pass 16 and 18.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

// Built from pointer and length, so zero bytes inside a random id stay part of the key.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Needs c.conn to exist already, because the last step hands the TLS session to it. The session
// keeps a pointer to c.ref, and c.ref one to c, so the ConnCore must stay at its address while the
// session lives.
base::Status setup_tls(ConnCore& c, const EndpointCore& ep, const std::vector<std::string>& alpns) {
  unsigned flags = (c.is_client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (!c.is_client) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) return base::other_error(std::string("tls session: ") + gnutls_strerror(rv));
  rv = c.is_client ? ngtcp2_crypto_gnutls_configure_client_session(c.tls)
                   : ngtcp2_crypto_gnutls_configure_server_session(c.tls);
  if (rv != 0) return base::other_error("tls session: QUIC configuration failed");
  ORV_TRY(configure_session(c.tls, ep.identity, c.is_client, c.is_client && ep.omit_client_cert, alpns));
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  install_peer_check(c.tls, check_of);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return base::ok();
}

}  // namespace

// Connections hold a plain pointer back to the endpoint, and others may still share them, so each
// is detached before the endpoint's memory goes. The set is moved to a local so that the loop does
// not walk a member.
EndpointCore::~EndpointCore() {
  by_cid.clear();
  incoming.clear();
  accept_waiters.clear();
  auto all = std::move(conns);
  for (auto& c : all) c->detach();
}

// The last handle may go on any thread, so the close is posted to the strand. The strand is copied
// first because the lambda takes core away, and the lambda then keeps the endpoint alive until
// do_close has run.
EndpointOwner::~EndpointOwner() {
  auto strand = core->strand;
  asio::post(strand, [c = std::move(core)] { c->do_close(); });
}

// Picks the first socket of the destination's address family: with an IPv4 socket at 0 and an IPv6
// one at 1, an IPv6 destination gives 1. Without a match it gives -1, which callers must test
// before indexing.
int EndpointCore::socket_for(const IpAddr& to) const {
  for (std::size_t i = 0; i < sockets.size(); ++i)
    if (sockets[i]->local.address().is_v6() == to.address().is_v6()) return static_cast<int>(i);
  return -1;
}

// Returns 0 without a system call when the endpoint or socket is closed, the index is out of range
// or there is no destination.
int EndpointCore::send(ConnCore& c, const sockaddr* to, socklen_t tolen, const std::uint8_t* data,
                       std::size_t len, std::size_t segment) {
  if (closed || c.sock_index >= sockets.size() || !to || tolen == 0) return 0;
  auto& s = *sockets[c.sock_index];
  if (!s.sock.is_open()) return 0;
  return send_udp(s.sock.native_handle(), to, tolen, data, len, segment, s.features);
}

// All connections stalled on one socket share a single wait: the first call starts it and later
// ones only join the list. The list holds weak pointers, so waiting does not keep a connection
// alive.
void EndpointCore::wait_writable(std::size_t index, const std::shared_ptr<ConnCore>& c) {
  auto& s = *sockets[index];
  s.write_waiters.push_back(c);
  if (s.write_wait || closed || !s.sock.is_open()) return;
  s.write_wait = true;
  s.sock.async_wait(asio::ip::udp::socket::wait_write,
                    [self = shared_from_this(), index](asio::error_code ec) {
                      auto& sock = *self->sockets[index];
                      sock.write_wait = false;
                      if (ec || self->closed) return;
                      // Taken out before the loop, with write_wait already false, so a connection
                      // that stalls again can register and start a new wait without changing the
                      // list being walked.
                      auto waiters = std::move(sock.write_waiters);
                      sock.write_waiters.clear();
                      for (auto& w : waiters)
                        if (auto c = w.lock()) c->retry_pending();
                    });
}

// The wait fires once, so on_readable calls back here to arm the next one. The handler's shared
// pointer keeps the endpoint alive until the wait ends.
void EndpointCore::start_reading(std::size_t index) {
  auto& s = *sockets[index];
  if (closed || !s.sock.is_open()) return;
  s.sock.async_wait(asio::ip::udp::socket::wait_read,
                    [self = shared_from_this(), index](asio::error_code ec) {
                      if (ec || self->closed) return;
                      self->on_readable(index);
                    });
}

// Reads at most eight batches before going back to the wait, so one busy socket cannot hold the
// strand. Data left over makes the next wait complete promptly.
void EndpointCore::on_readable(std::size_t index) {
  auto& s = *sockets[index];
  for (int round = 0; round < 8; ++round) {
    int n = batch.receive(s.sock.native_handle(), s.features);
    if (n <= 0) break;
    for (auto& d : batch.datagrams()) {
      // A segment of 0 marks a buffer holding one datagram; otherwise the system joined several of
      // equal size.
      if (d.segment == 0) {
        on_datagram(index, reinterpret_cast<const sockaddr*>(&d.from), d.fromlen, d.data, d.len);
        continue;
      }
      // Only the last piece may be shorter: 3000 bytes with a segment of 1200 give pieces of 1200,
      // 1200 and 600.
      for (std::size_t off = 0; off < d.len; off += d.segment)
        on_datagram(index, reinterpret_cast<const sockaddr*>(&d.from), d.fromlen, d.data + off,
                    std::min(d.segment, d.len - off));
    }
    // Acknowledge each batch at once: late acknowledgements on a path with a tiny round
    // trip look like losses to the sender.
    end_batch();
    if (closed) break;
  }
  start_reading(index);
}

// A connection appears in the list once however many datagrams it received, so it answers the
// whole batch in one go.
void EndpointCore::end_batch() {
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) c->after_io();
  // The batch is answered (its acknowledgements went out with the flush): only now does the
  // thread ready the heap its next frames grow into, so no sender waits for that.
  platform::keep_arena_ahead();
}

void EndpointCore::on_datagram(std::size_t index, const sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                               std::size_t len) {
  // Whatever arrives is outside input: ngtcp2 asserts that a datagram is not empty instead of
  // refusing it, and everything else it cannot take it refuses with an error.
  if (closed || len == 0) return;
  ngtcp2_version_cid vc;
  // Short headers do not carry the length of their connection id, so it is given here. This works
  // only while every id we issue is CID_LEN bytes long.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) return answer_unknown_version(index, from, fromlen, vc);
  if (rv != 0) return;
  sockaddr_storage local{};
  socklen_t locallen = from_ip_addr(sockets[index]->local, local);
  // The path points at this call's stack and the receive buffer, so it is valid only until the
  // call returns.
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = locallen;
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from));
  path.remote.addrlen = fromlen;
  std::shared_ptr<ConnCore> c;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // The copied pointer keeps the connection alive through on_packet even if its routing entry is
    // removed there.
    c = it->second;
    c->on_packet(path, data, len);
  } else {
    // An unknown id may open a new connection; null means the datagram was refused and is dropped
    // without an answer.
    c = accept_initial(index, path, data, len);
  }
  if (c && !c->touched) {
    c->touched = true;
    touched.push_back(std::move(c));
  }
}

void EndpointCore::answer_unknown_version(std::size_t index, const sockaddr* from, socklen_t fromlen,
                                          const ngtcp2_version_cid& vc) {
  // ngtcp2 asks for this only for a datagram large enough to open a connection, so the answer
  // is always the smaller one.
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  // Sized for the longest ids a foreign version can carry, 255 bytes each with a length byte: 1 +
  // 4 + 512 + 4 = 521 bytes.
  std::array<std::uint8_t, 1 + 4 + 2 * (1 + 255) + sizeof versions> out{};
  // The sender's ids go back swapped: its source id becomes the destination of the answer.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions, std::size(versions));
  auto& s = *sockets[index];
  if (n <= 0 || !s.sock.is_open()) return;
  send_udp(s.sock.native_handle(), from, fromlen, out.data(), static_cast<std::size_t>(n), 0, s.features);
}

// Builds a server connection for a client's first packet, makes it routable, feeds it that packet
// and only then offers it to accept. Null means refused or already failed.
std::shared_ptr<ConnCore> EndpointCore::accept_initial(std::size_t index, const ngtcp2_path& path,
                                                       const std::uint8_t* data, std::size_t len) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  // Bound the connections that nobody has accepted yet.
  if (incoming.size() >= 256) return nullptr;
  auto c = std::make_shared<ConnCore>(this, false);
  c->sock_index = index;
  c->locallen = path.local.addrlen;
  std::memcpy(&c->local, path.local.addr, path.local.addrlen);
  c->remotelen = path.remote.addrlen;
  std::memcpy(&c->remote, path.remote.addr, path.remote.addrlen);
  // Points at the connection's own copies of the addresses, not at the caller's stack.
  ngtcp2_path own{};
  own.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local);
  own.local.addrlen = c->locallen;
  own.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote);
  own.remote.addrlen = c->remotelen;
  ngtcp2_cid scid = random_cid(CID_LEN);
  auto callbacks = make_callbacks(false);
  auto settings = make_settings(transport, to_ip_addr(path.remote.addr));
  auto params = make_params(transport);
  // The client compares this with the id it first chose and gives up the handshake if they differ.
  params.original_dcid = hd.dcid;
  // Must come before the connection is created, since the limits are handed over in that call.
  if (!transport.admit_incoming) {
    hold_until_admitted(settings, params);
    c->admitted = false;
  }
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &own, hd.version, &callbacks, &settings, &params,
                             nullptr, c.get()) != 0)
    return nullptr;
  if (!setup_tls(*c, *this, alpns)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(transport.keep_alive).count()));
  // The client keeps addressing the id it made up until it learns ours, so both keys lead here.
  // Without the second, a repeated first packet would open another connection.
  for (auto key : {cid_key(scid.data, scid.datalen), cid_key(hd.dcid.data, hd.dcid.datalen)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  conns.insert(c);
  c->on_packet(path, data, len);
  if (c->state == ConnCore::State::Gone) return nullptr;
  incoming.push_back(std::make_shared<ConnOwner>(c));
  serve_accept_waiters();
  return c;
}

// Returns as soon as the first packet has been written; the handshake is still under way, and its
// outcome arrives through the connection's waiters.
base::Result<std::shared_ptr<ConnCore>> EndpointCore::start_client(const IpAddr& to,
                                                                   const EndpointId& expected,
                                                                   const std::string& alpn) {
  if (closed) return base::other_error("endpoint closed");
  int index = socket_for(to);
  if (index < 0) return base::other_error("no socket for the address family of " + ip_addr_text(to));
  auto c = std::make_shared<ConnCore>(this, true);
  c->sock_index = static_cast<std::size_t>(index);
  c->locallen = from_ip_addr(sockets[c->sock_index]->local, c->local);
  c->remotelen = from_ip_addr(to, c->remote);
  c->check.is_client = true;
  // Set before anything is sent, so the key check has the expected id when the server's key
  // arrives.
  c->check.expected = expected;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local);
  path.local.addrlen = c->locallen;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote);
  path.remote.addrlen = c->remotelen;
  // A made-up destination that serves until the server names its own id. Replies come to scid, so
  // only that one is registered for routing.
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(CID_LEN);
  auto callbacks = make_callbacks(true);
  auto settings = make_settings(transport, to);
  auto params = make_params(transport);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return base::other_error(std::string("connection setup: ") + ngtcp2_strerror(rv));
  std::vector<std::string> offer{alpn};
  ORV_TRY(setup_tls(*c, *this, offer));
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(transport.keep_alive).count()));
  std::string key = cid_key(scid.data, scid.datalen);
  // Registered before the flush so that the reply finds its connection.
  by_cid[key] = c;
  c->cids.push_back(key);
  conns.insert(c);
  c->flush();
  return c;
}

void EndpointCore::serve_accept_waiters() {
  while (!accept_waiters.empty() && !incoming.empty()) {
    auto w = accept_waiters.front();
    accept_waiters.pop_front();
    // Claimed before an attempt is taken from the queue: a waiter that is already finished is
    // skipped and the attempt stays for the next one.
    if (!w->claim()) continue;
    auto owner = std::move(incoming.front());
    incoming.pop_front();
    w->post(std::optional<Incoming>(Incoming(std::move(owner))));
  }
}

void EndpointCore::do_close() {
  // Runs once, though both an explicit close and the last handle may ask for it. The separate
  // closed flag is set later because send gives up as soon as it is true.
  if (shut_down) return;
  shut_down = true;
  lookup.withdraw();
  if (mdns) mdns->stop();
  if (mdns_sockets) mdns_sockets->close();
  // Peers hear of the close while the sockets are still open.
  auto all = conns;
  // Walks a copy, which keeps each connection alive and the loop valid if finalizing one removes
  // it from conns.
  for (auto& c : all) {
    c->app_close(0, {}, CloseInfo::Kind::EndpointClosed);
    c->finalize();
  }
  closed = true;
  incoming.clear();
  // An empty result tells a pending accept that the endpoint is closed.
  for (auto& w : accept_waiters) w->complete(std::optional<Incoming>());
  accept_waiters.clear();
  // Closing a socket also ends its pending read and write waits with an error, which releases the
  // endpoint references their handlers hold.
  for (auto& s : sockets) {
    asio::error_code ignored;
    s->sock.close(ignored);
  }
  by_cid.clear();
}

}  // namespace orv::quic::detail
