#pragma once
// Key-addressed QUIC endpoints: every endpoint is named by the ed25519 public key it was
// bound with, and every connection proves both keys in a mutual TLS 1.3 handshake.
//
// Usage (inside a coroutine on any executor; every call is a coroutine returning a Result):
//
//   quic::EndpointConfig cfg;
//   cfg.secret_key = seed32;                    // 32-byte ed25519 seed
//   cfg.alpns = {"orv-core/net/0"};
//   cfg.bind = quic::BindAddrs::loopback();
//   auto ep = co_await quic::Endpoint::bind(executor, cfg);       // Result<Endpoint>
//   quic::EndpointAddr addr = ep->addr();       // id + socket addresses; JSON in addr_json.hpp
//
//   // dialer: refuses a server whose key is not addr.id
//   auto conn = co_await ep->connect(peer_addr, "orv-core/net/0");  // Result<Connection>
//   auto bi = co_await conn->open_bi();          // Result<BiStream>
//   co_await bi->send.write_all(bytes);          // completes once the peer acknowledged
//   co_await bi->send.finish();
//
//   // acceptor
//   while (auto incoming = co_await ep->accept()) {             // nullopt once closed
//     auto conn = co_await incoming->accept();  // handshake done; conn->alpn(), remote_id()
//     auto bi = co_await conn->accept_bi();
//     auto chunk = co_await bi->recv.read_chunk(65536);  // optional<Bytes>, nullopt at end
//   }
//
// Handles are cheap to copy (Endpoint, Connection) or move-only owners (SendStream,
// RecvStream, Incoming). The last Endpoint handle closes the endpoint and its connections;
// the last Connection handle closes the connection with code 0; dropping an unfinished
// SendStream resets the stream, dropping an unread RecvStream asks the peer to stop.
//
// Threads: every handle may be used from any thread or coroutine; all protocol state of one
// endpoint lives on one strand. Every awaitable honours Asio cancellation (per-operation
// cancellation slots, as `||` from awaitable_operators uses) and then completes promptly
// with an error for which is_aborted() is true. A write abandoned half-way leaves its send
// half broken: later writes fail instead of continuing after a fragment.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "quic/types.hpp"

namespace orv::quic {

class Endpoint;

namespace detail {
struct EndpointCore;
struct EndpointOwner;
struct ConnCore;
struct ConnOwner;
struct StreamCore;
// The protocol state behind an endpoint handle (endpoint_core.hpp), for the layer's own tools.
std::shared_ptr<EndpointCore> core_of(const Endpoint& endpoint);
}  // namespace detail

template <class T>
using Result = base::Result<T>;
using Status = base::Status;

// True for the error an operation completes with when it was cancelled.
bool is_aborted(const base::Error& error);
// What a write or a finish gets on a stream whose end was already asked for.
base::Error stream_finished_error();

class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();

  // Sends all bytes in frames of their own and completes when the peer has acknowledged
  // them. Waits on flow control; fails once the stream or the connection is gone.
  asio::awaitable<Status> write_all(base::ByteView data);
  // The same, keeping the caller's buffer instead of copying it.
  asio::awaitable<Status> write_all(base::Bytes&& data);
  // Takes the bytes (kept, no copy) in frames of their own behind the earlier ones and
  // completes once they are queued, without waiting for acknowledgements: at once while the
  // stream's unacknowledged bytes stay within the peer's initial stream window (8 MiB),
  // otherwise when enough of them are acknowledged. A write given up while it waits for room
  // leaves nothing behind. Bytes taken but then lost (reset, stopped, closed) make a later
  // write or finish fail.
  asio::awaitable<Status> write_queued(base::Bytes&& data);
  // write_all and finish in one: the end of the stream goes out with the last bytes, and the
  // write completes when the peer has acknowledged the bytes.
  asio::awaitable<Status> write_final(base::ByteView data);
  // Sends the end of the stream (does not wait for its acknowledgement), after every write
  // asked for before it. Twice is an error.
  asio::awaitable<Status> finish();
  // Abandons the stream with an application error code.
  void reset(std::uint64_t code);

  std::int64_t id() const noexcept { return stream_id_; }
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  friend struct detail::ConnCore;
  SendStream(std::shared_ptr<detail::StreamCore> core, std::int64_t id)
      : core_(std::move(core)), stream_id_(id) {}
  void release();
  std::shared_ptr<detail::StreamCore> core_;
  std::int64_t stream_id_ = -1;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();

  // The next in-order chunk of at most `max` bytes (max > 0), taken from one received
  // frame; nullopt at the end of the stream; an error on reset or loss. When the connection's
  // close cut the stream short, that CloseInfo is the error's detail (base::detail_of).
  asio::awaitable<Result<std::optional<base::Bytes>>> read_chunk(std::size_t max);
  // What is buffered in one go: at least one chunk, each taken from one received frame as
  // read_chunk takes it, at most `frames` of them and `max` bytes in all; waits while nothing
  // is buffered; nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<std::vector<base::Bytes>>>> read_frames(std::size_t max,
                                                                               std::size_t frames);
  // Exactly n bytes; an end before that is an unexpected_end error.
  asio::awaitable<Result<base::Bytes>> read_exact(std::size_t n);
  // Everything up to the end; more than `limit` bytes is an error.
  asio::awaitable<Result<base::Bytes>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending, with an application error code.
  void stop(std::uint64_t code);

  std::int64_t id() const noexcept { return stream_id_; }
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  friend struct detail::ConnCore;
  RecvStream(std::shared_ptr<detail::StreamCore> core, std::int64_t id)
      : core_(std::move(core)), stream_id_(id) {}
  void release();
  std::shared_ptr<detail::StreamCore> core_;
  std::int64_t stream_id_ = -1;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  const EndpointId& remote_id() const;
  // The negotiated protocol identifier.
  const std::string& alpn() const;
  // The current path; none once the connection is closed.
  std::vector<PathInfo> paths() const;
  // Smoothed round-trip time.
  std::chrono::nanoseconds rtt() const;

  // Opens a bidirectional stream, waiting for stream credit if needed. The peer learns of
  // the stream with its first data.
  asio::awaitable<Result<BiStream>> open_bi();
  // The peer's next bidirectional stream, in stream-id order.
  asio::awaitable<Result<BiStream>> accept_bi();

  // Completes when the connection has closed for any reason; any number of waiters.
  asio::awaitable<CloseInfo> closed() const;
  // The close information once closed.
  std::optional<CloseInfo> close_info() const;
  // Closes with an application error code and reason.
  void close(std::uint64_t code, std::string_view reason);
  // Gives the peer of a connection accepted on an endpoint that holds its incoming connections
  // (TransportConfig::admit_incoming false) the endpoint's stream count and receive windows,
  // with the credit held back so far. Does nothing on a connection that has them already.
  void admit();

  bool valid() const noexcept { return owner_ != nullptr; }
  friend bool operator==(const Connection& a, const Connection& b) { return a.owner_ == b.owner_; }

  // Internal: wraps the layer's own connection state.
  static Connection from_owner(std::shared_ptr<detail::ConnOwner> owner) {
    return Connection(std::move(owner));
  }

 private:
  friend struct detail::EndpointCore;
  friend class Incoming;
  explicit Connection(std::shared_ptr<detail::ConnOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::ConnOwner> owner_;
};

// An incoming connection attempt whose handshake is under way. Dropping it unaccepted
// closes it.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming() = default;

  IpAddr remote() const;
  // Waits for the handshake (the client's key proven) and yields the connection.
  asio::awaitable<Result<Connection>> accept();

 private:
  friend struct detail::EndpointCore;
  explicit Incoming(std::shared_ptr<detail::ConnOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::ConnOwner> owner_;
};

class Endpoint {
 public:
  Endpoint() = default;

  // Binds the sockets and publishes the endpoint in the machine-local lookup and, unless
  // no_address_lookup, on the local network for as long as it lives. A refused socket address
  // fails with the OS text.
  static asio::awaitable<Result<Endpoint>> bind(asio::any_io_executor ex, EndpointConfig config);

  const EndpointId& id() const;
  // Our id and the bound sockets' addresses: wildcards expanded to the interfaces' addresses a
  // peer can reach (no loopback or IPv6 link-local ones), then the sockets bound to loopback.
  EndpointAddr addr() const;
  // The addresses the sockets are bound to, as bound.
  std::vector<IpAddr> bound_addrs() const;
  const std::vector<std::string>& alpns() const;
  const RelayMode& relay() const;
  bool no_address_lookup() const;

  // Dials `peer` offering the one protocol `alpn`. Its IP addresses are raced (dial_race.hpp:
  // the next one starts when the one before failed or after a quarter second); with none, the
  // machine-local lookup's addresses and those the local-network lookup finds are. Completes
  // once the handshake is confirmed; fails after the handshake timeout, lookup included.
  asio::awaitable<Result<Connection>> connect(EndpointAddr peer, std::string alpn);
  // The next incoming connection attempt; nullopt once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();

  // Closes every connection and the sockets, withdraws the lookup entry.
  void close();
  bool is_closed() const;

  bool valid() const noexcept { return owner_ != nullptr; }

 private:
  friend std::shared_ptr<detail::EndpointCore> detail::core_of(const Endpoint& endpoint);
  explicit Endpoint(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::EndpointOwner> owner_;
};

}  // namespace orv::quic
