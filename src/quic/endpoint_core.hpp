#pragma once
// Internal: the protocol state of an endpoint, its connections and streams. Every field
// below is touched only on the endpoint's strand, except where a comment says otherwise.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/guarded.hpp"
#include "quic/endpoint.hpp"
#include "quic/lookup.hpp"
#include "quic/mdns_agent.hpp"
#include "quic/mdns_socket.hpp"
#include "quic/op.hpp"
#include "quic/tls.hpp"
#include "quic/udp.hpp"

namespace orv::quic::detail {

base::Error aborted_error();

struct ConnCore;
struct EndpointCore;

// The receive window each endpoint grants a stream at first. A write that does not wait for
// acknowledgements is taken while the stream's unacknowledged bytes stay within it: the bytes
// a peer may hold for us are what the sender may hold for it.
inline constexpr std::uint64_t INITIAL_STREAM_WINDOW = 8u << 20;
inline constexpr std::uint64_t INITIAL_CONN_WINDOW = 16u << 20;
// How far ngtcp2 may widen the windows of a connection whose reader keeps up with the peer.
inline constexpr std::uint64_t MAX_CONN_WINDOW = 64u << 20;
inline constexpr std::uint64_t MAX_STREAM_WINDOW = 32u << 20;

// What all of an endpoint's connections may hold received and not yet taken by their readers
// before the credit they give back on arrival stops: past it, a connection's credit goes back
// only as its readers take bytes, and it is given no more streams, so a host that fills (its
// readers paused for slow subscribers, or a member opening streams without end) pushes its
// senders back instead of holding more for them.
inline constexpr std::uint64_t ENDPOINT_UNREAD_BOUND = 64u << 20;

// What a connection not yet admitted may send: the connection window of an admission exchange's
// few bounded frames (TransportConfig::admit_incoming).
inline constexpr std::uint64_t UNADMITTED_CONN_WINDOW = 128u << 10;

// The receive windows a connection starts with and how far they may grow
// (endpoint_core_credit.cpp, beside the credit the connection gives back).
void set_receive_windows(ngtcp2_settings& settings);
void set_receive_windows(ngtcp2_transport_params& params);
// The connection window and stream count of a connection held until it is admitted.
void hold_until_admitted(ngtcp2_settings& settings, ngtcp2_transport_params& params);

struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore(Strand s, std::weak_ptr<ConnCore> c, std::int64_t i)
      : strand(std::move(s)), conn(std::move(c)), id(i) {}

  Strand strand;                 // immutable
  std::weak_ptr<ConnCore> conn;  // immutable
  std::int64_t id;               // immutable

  // Send side. Chunks stay at a fixed address until acknowledged.
  struct Chunk {
    base::Bytes data;
    std::uint64_t offset = 0;
  };
  std::deque<Chunk> chunks;
  std::size_t unsent_chunk = 0;  // index of the first chunk not fully handed to ngtcp2
  std::size_t unsent_pos = 0;    // position inside it
  std::uint64_t queued_end = 0;  // offset after the last queued byte
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_done = false;  // reset, stopped by the peer or closed: no more writes
  std::string send_error;  // why writes fail once send_done or broken
  bool broken = false;     // a write was abandoned half-way
  bool in_ready = false;   // listed in the connection's send queue
  bool blocked = false;    // stream flow control exhausted
  std::vector<std::pair<std::uint64_t, WaiterPtr<base::Status>>> write_waiters;
  // Writes taken without waiting for acknowledgements that found the window full, in order:
  // each is queued (and completes) once the acknowledged bytes leave room for it.
  // A finish or an acknowledged write asked for behind them waits here too, to keep order.
  struct HeldWrite {
    base::Bytes data;
    bool fin = false;
    bool until_acked = false;  // completes when the peer acknowledged it, not when queued
    WaiterPtr<base::Status> waiter;
  };
  std::deque<HeldWrite> held_writes;

  // Receive side: received frames, in order, each kept whole.
  std::deque<base::Bytes> frames;
  std::size_t front_pos = 0;
  bool fin_received = false;
  bool recv_failed = false;
  base::Error recv_error;  // what a read gets once recv_failed; a close that cut it short is its detail
  bool read_stopped = false;
  // The pending read: up to `reader_frames` frames (the first perhaps in part) and
  // `reader_max` bytes of what is buffered; nullopt at the end.
  WaiterPtr<base::Result<std::optional<std::vector<base::Bytes>>>> reader;
  std::size_t reader_max = 0;
  std::size_t reader_frames = 1;

  bool closed = false;  // ngtcp2 has closed the stream
  bool send_handle = true;
  bool recv_handle = true;
};

// Cached for any-thread readers of a connection handle (behind its own lock: ConnCore::info).
struct ConnInfo {
  std::optional<PathInfo> path;
  std::chrono::nanoseconds rtt{0};
  std::optional<CloseInfo> close;
};

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(EndpointCore* ep, bool client);
  ~ConnCore();

  // The endpoint owns its connections; it detaches them before it goes.
  EndpointCore* ep;
  Strand strand;
  bool is_client;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  PeerCheck check;
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::size_t sock_index = 0;
  sockaddr_storage local{}, remote{};
  socklen_t locallen = 0, remotelen = 0;

  // Set before any handle sees the connection; immutable afterwards.
  EndpointId remote_id{};
  std::string alpn;

  enum class State { Handshaking, Established, Closing, Draining, Gone };
  State state = State::Handshaking;
  bool handshake_completed = false;
  bool handshake_reported = false;
  std::optional<CloseInfo> close;
  std::vector<std::uint8_t> close_packet;
  std::vector<std::string> cids;  // routing keys registered in the endpoint

  std::vector<WaiterPtr<base::Status>> handshake_waiters;
  std::vector<WaiterPtr<CloseInfo>> closed_waiters;
  std::deque<WaiterPtr<base::Result<BiStream>>> accept_waiters;
  std::deque<WaiterPtr<base::Result<BiStream>>> open_waiters;
  std::set<std::int64_t> incoming_streams;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> ready;
  // Credit earned inside ngtcp2's callbacks, given back in after_io().
  std::uint64_t conn_credit = 0;
  std::vector<std::pair<std::int64_t, std::uint64_t>> stream_credits;
  // Until admitted, connection credit goes back only as readers take bytes, and the peer's
  // stream count is not extended; what was held back is given at admission.
  bool admitted = true;
  std::uint64_t held_conn_credit = 0;
  std::uint64_t held_streams = 0;
  // Received bytes its readers have not taken, counted in the endpoint's too; and the credit
  // and streams held back while the endpoint held more than ENDPOINT_UNREAD_BOUND.
  std::uint64_t unread = 0;
  std::uint64_t deferred_conn_credit = 0;
  std::uint64_t deferred_streams = 0;
  bool touched = false;
  // Packets the socket buffer had no room for, sent first once it is writable again.
  struct PendingTx {
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
  };
  std::deque<PendingTx> pending_tx;
  sockaddr_storage pending_to{};
  socklen_t pending_tolen = 0;
  bool local_streams_extended = false;
  bool in_io = false;
  bool flush_posted = false;

  base::Guarded<ConnInfo> info;  // copied from the state above after each change

  // Protocol steps, all on the strand.
  void on_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len);
  void after_io();
  void flush();
  // flush's steps. A batch is packets of one size (the last may be shorter) at the start of the
  // endpoint's send buffer: `len` bytes in all, `segments` of them, each `segment` bytes.
  struct TxBatch {
    std::size_t len = 0, segments = 0, segment = 0;
  };
  // What one write_packet gave: a packet of `len` bytes at the destination; nothing to send now
  // (Idle); another try (a stream's bytes taken or a stream set aside, Retry); or the
  // connection's failure `liberr`.
  struct PacketOut {
    enum class Kind { Packet, Retry, Idle, Failed } kind;
    std::size_t len = 0;
    int liberr = 0;
  };
  std::shared_ptr<StreamCore> next_ready_stream();
  PacketOut write_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* dest,
                         std::size_t max_udp, ngtcp2_tstamp ts);
  // Adds the packet of `n` bytes just written after the batch; false when a send stalled.
  bool gather(TxBatch& batch, std::size_t n, std::size_t max_udp, const ngtcp2_path& path);
  // Sends the batch (if any) and empties it; false when the socket had no room.
  bool send_batch(TxBatch& batch, const ngtcp2_path& path);
  void probe_stopped();
  bool transmit(const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
                std::size_t segment);
  void retry_pending();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void app_close(std::uint64_t code, std::string_view reason, CloseInfo::Kind kind);
  void fail(int liberr);
  void enter_closed(CloseInfo info, bool draining);
  void finalize();
  // Drops everything without notifying anyone: the endpoint is being destroyed with its
  // runtime, so nobody is left to resume.
  void detach();
  void notify_closed();
  void update_info();
  bool alive() const { return conn && (state == State::Handshaking || state == State::Established); }
  std::string error_text() const;

  // Streams.
  std::shared_ptr<StreamCore> stream(std::int64_t id);
  BiStream make_bi(const std::shared_ptr<StreamCore>& s);
  void serve_accept_waiters();
  void serve_open_waiters();
  void deliver(StreamCore& s);
  void mark_ready(StreamCore& s);
  // Appends a write to the stream's send queue and schedules it; a write that waits for its
  // acknowledgement registers its waiter, any other completes now.
  void queue_write(StreamCore& s, StreamCore::HeldWrite write);
  // Queues the held writes, in order, as far as the window has room for them.
  void admit_held_writes(StreamCore& s);
  // `closed` is the connection's close when that is what ends the stream.
  void fail_stream(StreamCore& s, const std::string& why, bool send, bool recv,
                   const std::optional<CloseInfo>& closed = std::nullopt);
  void reset_stream(StreamCore& s, std::uint64_t code);
  void stop_stream(StreamCore& s, std::uint64_t code);
  bool has_work(const StreamCore& s) const;
  void advance(StreamCore& s, std::int64_t n, std::uint32_t flags);
  void write_close(const ngtcp2_connection_close_error& ccerr);
  void report_handshake();
  // Flow-control credit (endpoint_core_credit.cpp): the connection's for bytes that arrived,
  // a stream's for bytes its reader took, and the credit deferred out of a callback.
  void credit_arrival(std::size_t n);
  void credit_read(StreamCore& s, std::size_t n);
  void apply_credits();
  // One more stream for the peer for every one the application takes (held until admission).
  void credit_stream_taken();
  // Received bytes buffered for a reader, or gone from the buffer unread (a reset, a stop, the
  // connection's end).
  void count_buffered(std::size_t n);
  void count_dropped(std::size_t n);
  // Whether the endpoint holds more unread than ENDPOINT_UNREAD_BOUND.
  bool endpoint_full() const;
  // Gives back what was held back while the endpoint was full, as far as `read` allows.
  void give_deferred(std::uint64_t read);
  // Raises a held connection's windows and stream count to the endpoint's own.
  void admit();
};

struct ConnOwner {
  explicit ConnOwner(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnOwner();
  std::shared_ptr<ConnCore> core;
};

struct Socket {
  explicit Socket(Strand s) : sock(std::move(s)) {}
  asio::ip::udp::socket sock;
  IpAddr local;
  UdpFeatures features;
  bool reading = false;
  bool write_wait = false;
  std::vector<std::weak_ptr<ConnCore>> write_waiters;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(Strand s) : strand(std::move(s)) {}
  ~EndpointCore();

  Strand strand;
  // Immutable after bind.
  EndpointId id{};
  std::vector<std::string> alpns;
  TransportConfig transport;
  RelayMode relay;
  bool no_address_lookup = false;
  bool omit_client_cert = false;
  TlsIdentity identity;
  std::vector<IpAddr> bound;
  std::vector<std::unique_ptr<Socket>> sockets;

  std::atomic<bool> closed{false};
  bool shut_down = false;
  LookupEntry lookup;
  // The local-network lookup (none when it is off or the endpoint is bound to loopback only).
  std::shared_ptr<mdns::Agent> mdns;
  std::shared_ptr<mdns::Sockets> mdns_sockets;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::set<std::shared_ptr<ConnCore>> conns;
  // Received bytes that readers of all its connections have not taken.
  std::uint64_t unread = 0;
  std::deque<std::shared_ptr<ConnOwner>> incoming;
  std::deque<WaiterPtr<std::optional<Incoming>>> accept_waiters;
  RecvBatch batch{16};
  std::vector<std::uint8_t> send_buf;
  std::vector<std::shared_ptr<ConnCore>> touched;

  void start_reading(std::size_t index);
  void on_readable(std::size_t index);
  void on_datagram(std::size_t index, const sockaddr* from, socklen_t fromlen, std::uint8_t* data,
                   std::size_t len);
  // What every socket read ends with: the connections its datagrams touched answer them.
  void end_batch();
  // A version negotiation for a long header of a version ngtcp2 does not speak.
  void answer_unknown_version(std::size_t index, const sockaddr* from, socklen_t fromlen,
                              const ngtcp2_version_cid& vc);
  std::shared_ptr<ConnCore> accept_initial(std::size_t index, const ngtcp2_path& path,
                                           const std::uint8_t* data, std::size_t len);
  base::Result<std::shared_ptr<ConnCore>> start_client(const IpAddr& to, const EndpointId& expected,
                                                       const std::string& alpn);
  void serve_accept_waiters();
  void do_close();
  int socket_for(const IpAddr& to) const;
  int send(ConnCore& c, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
           std::size_t segment);
  void wait_writable(std::size_t index, const std::shared_ptr<ConnCore>& c);
};

struct EndpointOwner {
  explicit EndpointOwner(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointOwner();
  std::shared_ptr<EndpointCore> core;
};

ngtcp2_tstamp now_ts();
// Hands the waiting reader what is buffered; returns the bytes taken from the frames.
std::size_t deliver_to_reader(StreamCore& s);
// The bytes buffered for a stream's reader.
std::size_t unread_of(const StreamCore& s);
ngtcp2_callbacks make_callbacks(bool client);
constexpr std::size_t CID_LEN = 16;

}  // namespace orv::quic::detail
