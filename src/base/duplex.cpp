#include "base/duplex.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::base {

namespace detail {

// One direction: a ring of bytes plus the two "something changed" signals. Each signal is a
// channel of capacity one used as an event; a waiter re-checks the state after every wake,
// so a stale or coalesced wake costs only a loop.
struct PipeBuffer {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

  PipeBuffer(const Executor& ex, std::size_t capacity)
      : ring(capacity), readable(ex, 1), writable(ex, 1) {}

  Mutex mu;
  std::vector<std::uint8_t> ring GUARDED_BY(mu);
  std::size_t head GUARDED_BY(mu) = 0;
  std::size_t size GUARDED_BY(mu) = 0;
  bool write_closed GUARDED_BY(mu) = false;
  bool reader_gone GUARDED_BY(mu) = false;
  Signal readable;
  Signal writable;

  static void wake(Signal& s) { (void)s.try_send(asio::error_code{}, 0); }
};

}  // namespace detail

namespace {
Error broken_pipe() { return Error{ErrorKind::Other, "broken pipe"}; }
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
  }
  detail::PipeBuffer::wake(buf_->writable);
  buf_.reset();
}

asio::awaitable<Result<std::size_t>> PipeReader::read(std::span<std::uint8_t> out) {
  if (!buf_) co_return Error{ErrorKind::Other, "pipe reader is empty"};
  if (out.empty()) co_return std::size_t{0};
  auto buf = buf_;
  for (;;) {
    {
      MutexLock lock(buf->mu);
      if (buf->size > 0) {
        std::size_t n = std::min(out.size(), buf->size);
        const std::size_t cap = buf->ring.size();
        for (std::size_t i = 0; i < n; ++i) out[i] = buf->ring[(buf->head + i) % cap];
        buf->head = (buf->head + n) % cap;
        buf->size -= n;
        detail::PipeBuffer::wake(buf->writable);
        co_return n;
      }
      if (buf->write_closed) co_return std::size_t{0};
    }
    auto [ec, ignored] = co_await buf->readable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ignored;
    if (ec) co_return Error{ErrorKind::Other, "pipe read cancelled"};
  }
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
  }
  detail::PipeBuffer::wake(buf_->readable);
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
      const std::size_t cap = buf->ring.size();
      std::size_t n = std::min(cap - buf->size, data.size() - off);
      if (n > 0) {
        std::size_t tail = (buf->head + buf->size) % cap;
        for (std::size_t i = 0; i < n; ++i) buf->ring[(tail + i) % cap] = data[off + i];
        buf->size += n;
        off += n;
        detail::PipeBuffer::wake(buf->readable);
        if (off == data.size()) break;
      }
    }
    auto [ec, ignored] = co_await buf->writable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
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
