#include "base/duplex.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"
#include "base/wake_channel.hpp"

namespace orv::base {

namespace detail {

// One direction: a ring of bytes plus the two "something changed" signals. Each signal is a
// channel of capacity one used as an event; a waiter re-checks the state after every wake,
// so a stale or coalesced wake costs only a loop.
//
// The ring is allocated by the first write and let go once the direction has ended (its
// writer shut down and everything read, or its reader gone), so a direction nobody writes to,
// or one that has ended, holds no buffer.
struct PipeBuffer {
  using Signal = WakeChannel;

  PipeBuffer(const Executor& ex, std::size_t cap) : capacity(cap), readable(ex, 1), writable(ex, 1) {}

  Mutex mu;
  const std::size_t capacity;
  std::unique_ptr<std::uint8_t[]> ring GUARDED_BY(mu);
  std::size_t head GUARDED_BY(mu) = 0;
  std::size_t size GUARDED_BY(mu) = 0;
  bool write_closed GUARDED_BY(mu) = false;
  bool reader_gone GUARDED_BY(mu) = false;
  Signal readable;
  Signal writable;

  static void wake(Signal& s) { (void)s.try_send(asio::error_code{}, 0); }

  void release_if_ended() REQUIRES(mu) {
    if (reader_gone || (write_closed && size == 0)) ring.reset();
  }
  // Copies up to `max` buffered bytes to `out` (room for them from `room(n)`); 0 when empty.
  template <class Room>
  std::size_t take(std::size_t max, Room&& room) REQUIRES(mu) {
    const std::size_t n = std::min(max, size);
    if (n == 0) return 0;
    std::uint8_t* out = room(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = ring[(head + i) % capacity];
    head = (head + n) % capacity;
    size -= n;
    release_if_ended();
    return n;
  }
};

}  // namespace detail

namespace {
Error broken_pipe() { return Error{ErrorKind::Other, "broken pipe"}; }

// Waits for bytes or the end of the direction and copies at most `max` bytes into the room
// `room(n)` gives: n > 0, or 0 at the end.
template <class Room>
asio::awaitable<Result<std::size_t>> read_into(std::shared_ptr<detail::PipeBuffer> buf, std::size_t max,
                                               Room room) {
  for (;;) {
    {
      MutexLock lock(buf->mu);
      if (const std::size_t n = buf->take(max, room); n > 0) {
        detail::PipeBuffer::wake(buf->writable);
        co_return n;
      }
      if (buf->write_closed) co_return std::size_t{0};
    }
    auto [ec, ignored] =
        co_await buf->readable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ignored;
    if (ec) co_return Error{ErrorKind::Other, "pipe read cancelled"};
  }
}

}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    release();
    buf_ = std::move(other.buf_);
  }
  return *this;
}

PipeReader::~PipeReader() { release(); }

void PipeReader::release() {
  if (!buf_) return;
  {
    MutexLock lock(buf_->mu);
    buf_->reader_gone = true;
    buf_->size = 0;
    buf_->release_if_ended();
  }
  detail::PipeBuffer::wake(buf_->writable);
  buf_.reset();
}

asio::awaitable<Result<std::size_t>> PipeReader::read(std::span<std::uint8_t> out) {
  if (!buf_) co_return Error{ErrorKind::Other, "pipe reader is empty"};
  if (out.empty()) co_return std::size_t{0};
  co_return co_await read_into(buf_, out.size(), [&](std::size_t) { return out.data(); });
}

asio::awaitable<Result<Bytes>> PipeReader::read_chunk(std::size_t max) {
  if (!buf_) co_return Error{ErrorKind::Other, "pipe reader is empty"};
  if (max == 0) co_return Bytes{};
  Bytes out;
  ORV_CO_TRY(co_await read_into(buf_, max, [&](std::size_t n) {
    out.resize(n);
    return out.data();
  }));
  co_return out;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    (void)shutdown();
    buf_ = std::move(other.buf_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { (void)shutdown(); }

Status PipeWriter::shutdown() {
  if (!buf_) return ok();
  {
    MutexLock lock(buf_->mu);
    buf_->write_closed = true;
    buf_->release_if_ended();
  }
  detail::PipeBuffer::wake(buf_->readable);
  // Nothing more goes through this half, so it lets go of the direction: a later write fails
  // as one after shutdown does.
  buf_.reset();
  return ok();
}

asio::awaitable<Status> PipeWriter::write_all(ByteView data) {
  if (!buf_) co_return broken_pipe();
  auto buf = buf_;
  std::size_t off = 0;
  while (off < data.size()) {
    {
      MutexLock lock(buf->mu);
      if (buf->reader_gone || buf->write_closed) co_return broken_pipe();
      const std::size_t cap = buf->capacity;
      std::size_t n = std::min(cap - buf->size, data.size() - off);
      if (n > 0) {
        if (!buf->ring) buf->ring = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        std::size_t tail = (buf->head + buf->size) % cap;
        for (std::size_t i = 0; i < n; ++i) buf->ring[(tail + i) % cap] = data[off + i];
        buf->size += n;
        off += n;
        detail::PipeBuffer::wake(buf->readable);
        if (off == data.size()) break;
      }
    }
    auto [ec, ignored] =
        co_await buf->writable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ignored;
    if (ec) co_return Error{ErrorKind::Other, "pipe write cancelled"};
  }
  co_return ok();
}

std::pair<DuplexEnd, DuplexEnd> duplex_pipe(const Executor& ex, std::size_t capacity) {
  if (capacity == 0) capacity = 1;
  auto a_to_b = std::make_shared<detail::PipeBuffer>(ex, capacity);
  auto b_to_a = std::make_shared<detail::PipeBuffer>(ex, capacity);
  DuplexEnd a{PipeReader(b_to_a), PipeWriter(a_to_b)};
  DuplexEnd b{PipeReader(a_to_b), PipeWriter(b_to_a)};
  return {std::move(a), std::move(b)};
}

}  // namespace orv::base
