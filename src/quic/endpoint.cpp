// The public handles: thin coroutines that hand their work to the endpoint's strand.
// Every coroutine takes its state by value (shared pointers), never `this`, so a handle may
// be dropped while its operation is still awaited.

#include <sodium.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>

#include "platform/env.hpp"
#include "platform/interface_addrs.hpp"
#include "quic/dial_race.hpp"
#include "quic/endpoint_core.hpp"

namespace orv::quic {

using detail::aborted_error;
using detail::ConnCore;
using detail::ConnInfo;
using detail::ConnOwner;
using detail::EndpointCore;
using detail::EndpointOwner;
using detail::StreamCore;
using detail::WaiterPtr;

// Compares by value with the error that AbortWith produces, so callers can tell a given-up
// operation from a failed one.
bool is_aborted(const base::Error& error) { return error == aborted_error(); }

base::Error stream_finished_error() { return base::other_error("stream already finished"); }

namespace {

// Supplies the result of an operation that was given up, built from the one abort error for
// whichever result type the operation returns.
template <class T>
struct AbortWith {
  T operator()() const { return T(aborted_error()); }
};

// ---- streams ---------------------------------------------------------------------------

// The end was asked for, queued or held behind writes waiting for room.
bool fin_asked(const StreamCore& s) {
  // Looking at the last held write is enough: refuse_write() turns away whatever comes after an
  // end, so an end can only be at the back.
  return s.fin_requested || (!s.held_writes.empty() && s.held_writes.back().fin);
}

// Why a stream takes no more writes, if it does not.
std::optional<base::Error> refuse_write(const StreamCore& s, const ConnCore* c, bool fin_first) {
  auto finished = [&]() -> std::optional<base::Error> {
    if (fin_asked(s)) return stream_finished_error();
    return std::nullopt;
  };
  // The order decides which error wins when several apply. A second finish on a broken stream
  // reports "already finished", while a write on the same stream reports that it is broken.
  if (fin_first)
    if (auto e = finished()) return e;
  if (s.broken) return base::other_error("stream broken: an earlier write was abandoned part way");
  if (!fin_first)
    if (auto e = finished()) return e;
  if (s.send_done) return base::other_error(s.send_error.empty() ? "stream closed" : s.send_error);
  // A null connection means its core is already gone, so there is no error text left to quote and
  // a general one is used.
  if (!c || !c->alive()) return base::other_error(c ? c->error_text() : "connection closed");
  return std::nullopt;
}

// What a write waits for. Acked writes skip the window check in start_write(), as their caller is
// held back by the acknowledgement itself; Queued writes are held back by the window.
enum class Until { Acked, Queued };

// Queues the write now, or holds it behind earlier held writes or, for a write that does not
// wait for acknowledgements, until the window has room for it.
void start_write(const std::shared_ptr<StreamCore>& s, ConnCore& c, StreamCore::HeldWrite write,
                 Until until) {
  // Bytes queued but not yet acknowledged: with queued_end at 900 and acked at 300 this is 600, so
  // a further 100 bytes need a window of at least 700. When nothing is outstanding any size
  // passes, or a write larger than the window would wait forever.
  const std::uint64_t unacked = s->queued_end - s->acked;
  const bool room =
      until == Until::Acked || unacked == 0 || unacked + write.data.size() <= detail::INITIAL_STREAM_WINDOW;
  // Even a write that has room must queue behind held ones, or its bytes would overtake theirs in
  // the stream.
  if (s->held_writes.empty() && room) return c.queue_write(*s, std::move(write));
  // Held writes never reached the stream, so one given up leaves nothing behind.
  write.waiter->on_cancel = [weak = std::weak_ptr<StreamCore>(s)] {
    // The waiter sits in the stream's own held_writes, so the callback keeps only a weak pointer
    // to the stream.
    auto s = weak.lock();
    if (!s) return;
    std::erase_if(s->held_writes, [](auto& h) { return h.waiter->finished(); });
    // Taking out a large write at the front may let smaller ones behind it through, and no
    // acknowledgement need come to trigger that.
    if (auto c = s->conn.lock()) c->admit_held_writes(*s);
  };
  s->held_writes.push_back(std::move(write));
}

// Checks and queues on the strand, then waits for the waiter to be completed. The bytes are moved
// into the start function, which can therefore run only once.
asio::awaitable<Status> do_write(std::shared_ptr<StreamCore> s, base::Bytes data, bool fin, Until until) {
  auto start = [s, data = std::move(data), fin, until](WaiterPtr<Status> w) mutable {
    // The caller may have given up before the strand got here; nothing must be queued then, since
    // no one would wait for it.
    if (w->finished()) return;
    auto c = s->conn.lock();
    if (auto refused = refuse_write(*s, c.get(), false)) return void(w->complete(std::move(*refused)));
    // Comes after the refusals, so an empty write on a finished or closed stream still reports the
    // error.
    if (data.empty() && !fin) return void(w->complete(base::ok()));
    // An end without bytes waits for nothing, as a finish does.
    const bool until_acked = until == Until::Acked && !data.empty();
    start_write(s, *c, StreamCore::HeldWrite{std::move(data), fin, until_acked, w}, until);
  };
  co_return co_await detail::on_strand<Status>(s->strand, std::move(start), AbortWith<Status>{});
}

// An end is queued as a write without bytes, so it keeps its place behind held writes and cannot
// cut them off. It completes once queued, without waiting for the peer's acknowledgement.
asio::awaitable<Status> do_finish(std::shared_ptr<StreamCore> s) {
  auto start = [s](WaiterPtr<Status> w) {
    if (w->finished()) return;
    auto c = s->conn.lock();
    if (auto refused = refuse_write(*s, c.get(), true)) return void(w->complete(std::move(*refused)));
    start_write(s, *c, StreamCore::HeldWrite{{}, true, false, w}, Until::Queued);
  };
  co_return co_await detail::on_strand<Status>(s->strand, std::move(start), AbortWith<Status>{});
}

using ChunkResult = base::Result<std::optional<base::Bytes>>;
using ChunksResult = base::Result<std::optional<std::vector<base::Bytes>>>;

// Registers the caller as the stream's single reader, then tries to deliver at once from what is
// buffered. If nothing is ready the reader stays registered for later data. An empty optional in
// the result means the end of the stream.
asio::awaitable<ChunksResult> do_read_frames(std::shared_ptr<StreamCore> s, std::size_t max,
                                             std::size_t frames) {
  if (max == 0) co_return base::invalid_input("read of at most 0 bytes");
  auto start = [s, max, frames](WaiterPtr<ChunksResult> w) {
    if (w->finished()) return;
    // A finished waiter may still sit in the slot, so only an unfinished one counts as a pending
    // read.
    if (s->reader && !s->reader->finished())
      return void(w->complete(base::other_error("a read is already pending on this stream")));
    if (s->read_stopped) return void(w->complete(base::other_error("stream stopped")));
    // The slot and its limits must be filled before the delivery below, which serves whatever
    // reader it finds there.
    s->reader = w;
    s->reader_max = max;
    // A request for 0 frames is treated as 1, as a read that may deliver nothing could never
    // complete usefully.
    s->reader_frames = std::max<std::size_t>(frames, 1);
    // The raw pointer is only compared, never followed: it lets a late cancel clear its own read
    // but not a newer one in the slot. Capturing the shared pointer would make the waiter own
    // itself.
    w->on_cancel = [weak = std::weak_ptr<StreamCore>(s), raw = w.get()] {
      auto s = weak.lock();
      if (s && s->reader.get() == raw) s->reader.reset();
    };
    auto c = s->conn.lock();
    if (c) {
      c->deliver(*s);
    } else if (s->reader) {
      // A received end counts as something to deliver even with no frames left, so the reader sees
      // the end of the stream and not a connection error.
      if (!s->frames.empty() || s->fin_received) {
        // Without the connection the data can still be read; credit no longer matters.
        detail::deliver_to_reader(*s);
      } else {
        // The slot is emptied before the waiter completes, so a read started in response does not
        // find this one still pending. A recorded receive error is preferred to the general text.
        std::exchange(s->reader, nullptr)
            ->complete(s->recv_failed ? s->recv_error : base::other_error("connection closed"));
      }
    }
  };
  co_return co_await detail::on_strand<ChunksResult>(s->strand, std::move(start), AbortWith<ChunksResult>{});
}

// A read of one frame, unwrapped. The end of the stream passes through as an empty optional;
// front() relies on a delivered list holding at least one frame.
asio::awaitable<ChunkResult> do_read(std::shared_ptr<StreamCore> s, std::size_t max) {
  ORV_CO_TRY_ASSIGN(auto frames, co_await do_read_frames(std::move(s), max, 1));
  if (!frames) co_return std::optional<base::Bytes>();
  co_return std::optional<base::Bytes>(std::move(frames->front()));
}

// Each round asks only for what is missing, so bytes after the first n stay in the stream: for n =
// 10 and a first chunk of 4, the next read asks for at most 6. An end at that point gives
// UnexpectedEnd, "4 of 10 bytes", and the 4 bytes are dropped. With n = 0 it succeeds without
// reading.
asio::awaitable<base::Result<base::Bytes>> do_read_exact(std::shared_ptr<StreamCore> s, std::size_t n) {
  base::Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    auto chunk = co_await do_read(s, n - out.size());
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk)
      co_return base::Error{
          base::ErrorKind::UnexpectedEnd,
          "stream ended after " + std::to_string(out.size()) + " of " + std::to_string(n) + " bytes"};
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return out;
}

asio::awaitable<base::Result<base::Bytes>> do_read_to_end(std::shared_ptr<StreamCore> s, std::size_t limit) {
  base::Bytes out;
  for (;;) {
    auto chunk = co_await do_read(s, 65536);
    if (!chunk) co_return std::move(chunk).error();
    if (!*chunk) co_return out;
    // out never grows past limit, so the subtraction cannot wrap, whereas adding the sizes could
    // overflow. With a limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11 fails.
    if ((*chunk)->size() > limit - out.size())
      co_return base::Error{base::ErrorKind::InvalidData,
                            "stream longer than the limit of " + std::to_string(limit) + " bytes"};
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

}  // namespace

// The old stream is released first, as a destroyed handle would do. The self-check matters:
// without it, release() would give up the very stream being assigned.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    stream_id_ = o.stream_id_;
  }
  return *this;
}
SendStream::~SendStream() { release(); }

// Hands the stream's core to the strand and returns at once, so it can be called from a destructor
// on any thread. The posted function keeps the core alive until it has run.
void SendStream::release() {
  if (!core_) return;
  // The move leaves core_ null, which makes a second release() do nothing; the strand is copied
  // out because s itself moves into the posted function.
  auto s = std::move(core_);
  auto strand = s->strand;
  asio::post(strand, [s = std::move(s)] {
    s->send_handle = false;
    // A requested end is left to go out. Otherwise the stream is reset with code 0, so dropping a
    // handle without finish() abandons the stream instead of ending it normally.
    if (s->fin_requested || s->send_done) return;
    if (auto c = s->conn.lock()) c->reset_stream(*s, 0);
  });
}

namespace {

// Delivers the error for an empty handle through the awaitable, so callers meet it where they meet
// the other failures.
asio::awaitable<Status> no_stream() { co_return base::other_error("stream handle is empty"); }

}  // namespace

// The bytes are copied during the call itself, so the viewed buffer need not live until the
// operation is awaited.
asio::awaitable<Status> SendStream::write_all(base::ByteView data) {
  return write_all(base::Bytes(data.begin(), data.end()));
}

asio::awaitable<Status> SendStream::write_all(base::Bytes&& data) {
  if (!core_) return no_stream();
  return do_write(core_, std::move(data), false, Until::Acked);
}

// Sends the last bytes and the end as one write and waits for acknowledgement. With empty data
// only the end is queued, and that completes without the wait.
asio::awaitable<Status> SendStream::write_final(base::ByteView data) {
  if (!core_) return no_stream();
  return do_write(core_, base::Bytes(data.begin(), data.end()), true, Until::Acked);
}

// Completes when the bytes are queued, not when the peer has them. A writer that outruns the peer
// is slowed because start_write() holds its writes until the window has room.
asio::awaitable<Status> SendStream::write_queued(base::Bytes&& data) {
  if (!core_) return no_stream();
  return do_write(core_, std::move(data), false, Until::Queued);
}

asio::awaitable<Status> SendStream::finish() {
  // The lambda object dies before its coroutine first runs, which works only because it captures
  // nothing; a capture would dangle.
  if (!core_)
    return []() -> asio::awaitable<Status> { co_return base::other_error("stream handle is empty"); }();
  return do_finish(core_);
}

// Only posts, so writes already posted to the strand run before the reset. If the connection is
// gone there is nothing to reset.
void SendStream::reset(std::uint64_t code) {
  if (!core_) return;
  asio::post(core_->strand, [s = core_, code] {
    if (auto c = s->conn.lock()) c->reset_stream(*s, code);
  });
}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    stream_id_ = o.stream_id_;
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

// The receiving counterpart of SendStream::release(), with the same handover to the strand.
void RecvStream::release() {
  if (!core_) return;
  auto s = std::move(core_);
  auto strand = s->strand;
  asio::post(strand, [s = std::move(s)] {
    s->recv_handle = false;
    // No stop is needed once the end has arrived and the buffer is drained, or once receiving has
    // failed. With the end received but frames still unread, the stream is stopped all the same.
    if ((s->fin_received && s->frames.empty()) || s->recv_failed) return;
    if (auto c = s->conn.lock()) c->stop_stream(*s, 0);
  });
}

// Gives up to max bytes, or an empty optional at the end of the stream; max = 0 is refused as
// invalid input.
asio::awaitable<base::Result<std::optional<base::Bytes>>> RecvStream::read_chunk(std::size_t max) {
  if (!core_)
    return []() -> asio::awaitable<ChunkResult> { co_return base::other_error("stream handle is empty"); }();
  return do_read(core_, max);
}

asio::awaitable<base::Result<std::optional<std::vector<base::Bytes>>>> RecvStream::read_frames(
    std::size_t max, std::size_t frames) {
  if (!core_)
    return []() -> asio::awaitable<ChunksResult> { co_return base::other_error("stream handle is empty"); }();
  return do_read_frames(core_, max, frames);
}

asio::awaitable<base::Result<base::Bytes>> RecvStream::read_exact(std::size_t n) {
  if (!core_)
    return []() -> asio::awaitable<base::Result<base::Bytes>> {
      co_return base::other_error("stream handle is empty");
    }();
  return do_read_exact(core_, n);
}

// The limit is inclusive: a stream of exactly limit bytes succeeds, one byte more fails with
// InvalidData.
asio::awaitable<base::Result<base::Bytes>> RecvStream::read_to_end(std::size_t limit) {
  if (!core_)
    return []() -> asio::awaitable<base::Result<base::Bytes>> {
      co_return base::other_error("stream handle is empty");
    }();
  return do_read_to_end(core_, limit);
}

void RecvStream::stop(std::uint64_t code) {
  if (!core_) return;
  asio::post(core_->strand, [s = core_, code] {
    if (auto c = s->conn.lock()) c->stop_stream(*s, code);
  });
}

// ---- connections -----------------------------------------------------------------------

namespace {

using BiResult = base::Result<BiStream>;

// Used for incoming connections. It waits in handshake_waiters, the same list through which a dial
// race learns how its attempts end.
asio::awaitable<Status> wait_handshake(std::shared_ptr<ConnCore> c) {
  auto start = [c](WaiterPtr<Status> w) {
    if (w->finished()) return;
    // A connection closed right after its handshake is still handed out; its owner sees it closed.
    if (c->handshake_reported) return void(w->complete(base::ok()));
    if (!c->alive()) return void(w->complete(base::other_error(c->error_text())));
    c->handshake_waiters.push_back(w);
  };
  co_return co_await detail::on_strand<Status>(c->strand, std::move(start), AbortWith<Status>{});
}

asio::awaitable<BiResult> do_open_bi(std::shared_ptr<ConnCore> c) {
  auto start = [c](WaiterPtr<BiResult> w) {
    if (w->finished()) return;
    if (!c->alive()) return void(w->complete(base::other_error(c->error_text())));
    // Joining the queue before serving it keeps earlier openers first, and a request that cannot
    // be served yet simply stays there.
    c->open_waiters.push_back(w);
    c->serve_open_waiters();
    c->schedule_flush();
  };
  co_return co_await detail::on_strand<BiResult>(c->strand, std::move(start), AbortWith<BiResult>{});
}

asio::awaitable<BiResult> do_accept_bi(std::shared_ptr<ConnCore> c) {
  auto start = [c](WaiterPtr<BiResult> w) {
    if (w->finished()) return;
    // Streams that arrived before a close are not handed out after it: once the connection is
    // dead, the error below is returned even if some are still queued.
    if (!c->incoming_streams.empty() && c->alive()) {
      c->accept_waiters.push_back(w);
      c->serve_accept_waiters();
      return;
    }
    if (!c->alive()) return void(w->complete(base::other_error(c->error_text())));
    c->accept_waiters.push_back(w);
  };
  co_return co_await detail::on_strand<BiResult>(c->strand, std::move(start), AbortWith<BiResult>{});
}

// CloseInfo has no error form, so a given-up wait is reported as a local close with code 0; only
// the text "operation aborted" tells it from a real one.
struct AbortClosed {
  CloseInfo operator()() const { return CloseInfo{CloseInfo::Kind::LocallyClosed, 0, "operation aborted"}; }
};

asio::awaitable<CloseInfo> do_closed(std::shared_ptr<ConnCore> c) {
  auto start = [c](WaiterPtr<CloseInfo> w) {
    if (w->finished()) return;
    // The recorded close is copied, not taken, so any number of callers can ask, before or after
    // the close.
    if (c->close) return void(w->complete(*c->close));
    c->closed_waiters.push_back(w);
  };
  co_return co_await detail::on_strand<CloseInfo>(c->strand, std::move(start), AbortClosed{});
}

}  // namespace

// The references returned here and by alpn() point into the connection's core, so they must not
// outlive what keeps that core alive.
const EndpointId& Connection::remote_id() const { return owner_->core->remote_id; }
const std::string& Connection::alpn() const { return owner_->core->alpn; }

// Reads the shared info through with() instead of going to the strand, so it can answer without a
// coroutine. The list holds one path or none.
std::vector<PathInfo> Connection::paths() const {
  return owner_->core->info.with([](ConnInfo& info) -> std::vector<PathInfo> {
    if (!info.path) return {};
    return {*info.path};
  });
}

std::chrono::nanoseconds Connection::rtt() const {
  return owner_->core->info.with([](ConnInfo& info) { return info.rtt; });
}

asio::awaitable<base::Result<BiStream>> Connection::open_bi() { return do_open_bi(owner_->core); }
asio::awaitable<base::Result<BiStream>> Connection::accept_bi() { return do_accept_bi(owner_->core); }
asio::awaitable<CloseInfo> Connection::closed() const { return do_closed(owner_->core); }

// The answer without waiting, for callers that cannot await closed(); empty as long as no close is
// recorded.
std::optional<CloseInfo> Connection::close_info() const {
  return owner_->core->info.with([](ConnInfo& info) { return info.close; });
}

// The reason is copied into a string because the posted function runs after the caller's view may
// have gone.
void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(owner_->core->strand, [c = owner_->core, code, r = std::string(reason)] {
    c->app_close(code, r, CloseInfo::Kind::LocallyClosed);
  });
}

void Connection::admit() {
  asio::post(owner_->core->strand, [c = owner_->core] { c->admit(); });
}

// Needs no handshake, so the remote address can be looked at before deciding whether to accept().
IpAddr Incoming::remote() const {
  return detail::to_ip_addr(reinterpret_cast<const sockaddr*>(&owner_->core->remote));
}

namespace {
// The coroutine holds the owner by value, so the connection survives the wait even if the Incoming
// is dropped. On failure this share is released with the coroutine.
asio::awaitable<base::Result<Connection>> do_accept_incoming(std::shared_ptr<ConnOwner> owner) {
  auto st = co_await wait_handshake(owner->core);
  if (!st) co_return std::move(st).error();
  co_return Connection::from_owner(std::move(owner));
}
}  // namespace

asio::awaitable<base::Result<Connection>> Incoming::accept() { return do_accept_incoming(owner_); }

// ---- endpoints -------------------------------------------------------------------------

namespace {

// Tells a machine without IPv6 from a real bind failure such as a port in use, which must still be
// reported.
bool no_ipv6_here(const asio::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
         ec.value() == EPROTONOSUPPORT || ec.value() == EAFNOSUPPORT;
}

// Published loopback addresses: a wildcard socket is reachable on its family's loopback.
std::vector<IpAddr> local_publication(const std::vector<IpAddr>& bound) {
  std::vector<IpAddr> out;
  for (const auto& b : bound) {
    if (b.address().is_unspecified()) {
      out.emplace_back(b.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                           : asio::ip::address(asio::ip::address_v4::loopback()),
                       b.port());
    } else if (b.address().is_loopback()) {
      out.push_back(b);
    }
  }
  return out;
}

// An empty optional stands both for a closed endpoint and for an abort, so an accept loop can end
// on either.
asio::awaitable<std::optional<Incoming>> do_accept(std::shared_ptr<EndpointCore> ep) {
  auto start = [ep](WaiterPtr<std::optional<Incoming>> w) {
    if (w->finished()) return;
    if (ep->closed) return void(w->complete(std::nullopt));
    ep->accept_waiters.push_back(w);
    ep->serve_accept_waiters();
  };
  co_return co_await detail::on_strand<std::optional<Incoming>>(ep->strand, std::move(start),
                                                                [] { return std::optional<Incoming>(); });
}

using detail::DialResult;

asio::awaitable<base::Result<Connection>> do_connect(std::shared_ptr<EndpointCore> ep, EndpointAddr peer,
                                                     std::string alpn) {
  // Checked before any address is used, since an id that is not a valid key could never match a
  // peer's identity.
  if (!is_valid_endpoint_id(peer.id)) co_return base::invalid_input("dialed id is not an ed25519 public key");
  detail::DialPlan plan;
  plan.id = peer.id;
  plan.alpn = std::move(alpn);
  plan.bound = ep->transport.handshake_timeout;
  // Addresses given by the caller replace both lookups: these run only when the record holds no IP
  // address.
  plan.addrs = peer.ip_addrs();
  if (plan.addrs.empty()) {
    // By id alone: this machine's endpoints first, the local network beside them.
    plan.addrs = detail::lookup_local(peer.id);
    plan.lookup = true;  // when the endpoint has the local-network lookup
  }
  auto start = [ep, plan = std::move(plan)](WaiterPtr<DialResult> w) mutable {
    // No check for a finished waiter is needed here, because start_dial() makes it.
    detail::start_dial(ep, std::move(plan), std::move(w));
  };
  auto won = co_await detail::on_strand<DialResult>(ep->strand, std::move(start), AbortWith<DialResult>{});
  if (!won) co_return std::move(won).error();
  co_return Connection::from_owner(std::make_shared<ConnOwner>(std::move(won).value()));
}

// The own record: the bound addresses, wildcards expanded to the interfaces' addresses that a
// peer can reach (neither loopback nor IPv6 link-local ones), and loopback addresses only where
// a socket is bound to one, after all the others.
EndpointAddr own_record(const EndpointId& id, const std::vector<IpAddr>& bound) {
  std::vector<IpAddr> reachable, loopback;
  std::optional<std::vector<asio::ip::address>> interfaces;  // listed when first needed
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) {
      (b.address().is_loopback() ? loopback : reachable).push_back(b);
      continue;
    }
    if (!interfaces) interfaces = platform::up_interface_addrs();
    // Without an interface list a wildcard adds no address, while sockets bound to a concrete
    // address still count.
    if (!interfaces) continue;
    for (const auto& a : *interfaces) {
      if (a.is_v6() != b.address().is_v6() || a.is_loopback() || a.is_unspecified()) continue;
      if (a.is_v6() && a.to_v6().is_link_local()) continue;
      reachable.emplace_back(a, b.port());
    }
  }
  EndpointAddr out;
  out.id = id;
  for (auto& a : reachable) out.add(a);
  for (auto& a : loopback) out.add(a);
  return out;
}

// On the strand: opens the lookup's sockets and announces the endpoint.
void start_mdns(const std::shared_ptr<EndpointCore>& core) {
  // This runs from a posted function, so the endpoint may have been shut down since bind() queued
  // it.
  if (core->shut_down) return;
  auto id = core->id;
  // Captures copies and not the core, which will own the agent. The record is built anew on each
  // call, so changed interface addresses are picked up.
  auto own = [id, bound = core->bound] { return own_record(id, bound).ip_addrs(); };
  // Weak for the same reason: the core owns the agent, which keeps this function.
  auto send = [weak = std::weak_ptr<EndpointCore>(core)](base::ByteView packet) {
    if (auto c = weak.lock(); c && c->mdns_sockets) c->mdns_sockets->send(packet);
  };
  auto agent = std::make_shared<detail::mdns::Agent>(core->strand, id, std::move(own), std::move(send));
  auto sockets = detail::mdns::Sockets::open(
      core->strand, [weak = std::weak_ptr<detail::mdns::Agent>(agent)](base::ByteView packet) {
        if (auto a = weak.lock()) a->on_packet(packet);
      });
  // Without the port (refused here) dials keep the other lookups.
  if (!sockets) return;
  // Both are stored before start(), because the send function finds the sockets through the core
  // and would silently drop packets sent earlier.
  core->mdns = agent;
  core->mdns_sockets = sockets;
  agent->start();
}

}  // namespace

// Builds the whole endpoint before handing it out: identity, sockets, then publication. Sockets
// are already bound on return, so bound_addrs() is complete, while reading starts a little later
// on the strand.
asio::awaitable<base::Result<Endpoint>> Endpoint::bind(asio::any_io_executor ex, EndpointConfig config) {
  if (config.alpns.empty()) co_return base::invalid_input("no protocol identifiers (ALPN) given");
  if (config.bind.addrs.empty()) co_return base::invalid_input("no socket address to bind");
  auto core = std::make_shared<EndpointCore>(asio::make_strand(ex));
  auto identity = detail::TlsIdentity::create(config.secret_key);
  if (!identity) co_return std::move(identity).error();
  core->identity = std::move(identity).value();
  core->id = endpoint_id_of(config.secret_key);
  // The TLS identity and the id are both derived from the key above, so this wipe of the config's
  // copy has to stay after them.
  sodium_memzero(config.secret_key.data(), config.secret_key.size());
  core->alpns = config.alpns;
  core->transport = config.transport;
  core->relay = config.relay;
  core->no_address_lookup = config.no_address_lookup;
  core->omit_client_cert = config.test_omit_client_certificate;
  core->send_buf.resize(64 * 1500 + 2048);
  for (std::size_t i = 0; i < config.bind.addrs.size(); ++i) {
    const auto& addr = config.bind.addrs[i];
    auto sock = std::make_unique<detail::Socket>(core->strand);
    auto ec = detail::open_udp(sock->sock, addr, sock->features);
    if (ec) {
      bool others = !core->sockets.empty() || i + 1 < config.bind.addrs.size();
      if (addr.address().is_v6() && no_ipv6_here(ec) && others) continue;
      co_return base::other_error("bind " + ip_addr_text(addr) + ": " + ec.message());
    }
    asio::error_code lec;
    // Read back from the socket because a requested port 0 has been replaced by the one the system
    // chose.
    sock->local = sock->sock.local_endpoint(lec);
    core->bound.push_back(sock->local);
    core->sockets.push_back(std::move(sock));
  }
  if (core->sockets.empty()) co_return base::other_error("no socket could be bound");
  if (config.publish_local) {
    // A failed publication does not fail the bind; the endpoint then just has no local entry.
    auto entry = detail::LookupEntry::publish(core->id, local_publication(core->bound));
    if (entry) core->lookup = std::move(entry).value();
  }
  const bool mdns = detail::mdns::lookup_wanted(config, core->bound);
  // Posted because sockets and lookup belong to the strand, while this coroutine may run
  // elsewhere. The captured core keeps the endpoint's state alive until then.
  asio::post(core->strand, [core, mdns] {
    for (std::size_t i = 0; i < core->sockets.size(); ++i) core->start_reading(i);
    if (mdns) start_mdns(core);
  });
  co_return Endpoint(std::make_shared<EndpointOwner>(std::move(core)));
}

const EndpointId& Endpoint::id() const { return owner_->core->id; }
std::vector<IpAddr> Endpoint::bound_addrs() const { return owner_->core->bound; }
const std::vector<std::string>& Endpoint::alpns() const { return owner_->core->alpns; }
const RelayMode& Endpoint::relay() const { return owner_->core->relay; }
bool Endpoint::no_address_lookup() const { return owner_->core->no_address_lookup; }

// Computed on each call, so for wildcard sockets the result follows the interfaces and may differ
// between calls.
EndpointAddr Endpoint::addr() const { return own_record(owner_->core->id, owner_->core->bound); }

asio::awaitable<base::Result<Connection>> Endpoint::connect(EndpointAddr peer, std::string alpn) {
  return do_connect(owner_->core, std::move(peer), std::move(alpn));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() { return do_accept(owner_->core); }

// Only posts the close, so is_closed() may still return false right after this returns.
void Endpoint::close() {
  asio::post(owner_->core->strand, [c = owner_->core] { c->do_close(); });
}

bool Endpoint::is_closed() const { return owner_->core->closed.load(); }

// Gives null for an empty handle, unlike the accessors above, which need one that holds an
// endpoint.
std::shared_ptr<EndpointCore> detail::core_of(const Endpoint& endpoint) {
  return endpoint.owner_ ? endpoint.owner_->core : nullptr;
}

}  // namespace orv::quic
