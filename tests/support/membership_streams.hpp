#pragma once
// Test streams for the network protocols: one end of an in-memory duplex pipe as a
// net::ByteStream, plus a pair maker and a runner that waits on both sides with a deadline.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "base/duplex.hpp"
#include "base/runtime.hpp"
#include "net/byte_stream.hpp"
#include "support/eventually.hpp"

namespace orv::testsupport {

class PipeByteStream final : public net::ByteStream {
 public:
  explicit PipeByteStream(base::DuplexEnd end) : end_(std::move(end)) {}

  asio::awaitable<base::Status> write_all(base::ByteView bytes) override {
    co_return co_await end_.writer.write_all(bytes);
  }

  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    base::Bytes out(n);
    std::size_t have = 0;
    while (have < n) {
      auto got = co_await end_.reader.read(std::span<std::uint8_t>(out).subspan(have));
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) co_return base::Error{base::ErrorKind::UnexpectedEnd, "stream ended early"};
      have += *got;
    }
    co_return out;
  }

  asio::awaitable<base::Status> finish() override { co_return end_.writer.shutdown(); }

  // Raw access for tests that play a misbehaving peer.
  base::DuplexEnd& end() { return end_; }

 private:
  base::DuplexEnd end_;
};

inline std::pair<PipeByteStream, PipeByteStream> byte_stream_pair(const base::Executor& ex) {
  auto [a, b] = base::duplex_pipe(ex);
  return {PipeByteStream(std::move(a)), PipeByteStream(std::move(b))};
}

// Spawns a task on its own strand and waits for it, failing instead of hanging past `limit`.
template <class T>
std::optional<T> run_with_deadline(base::Runtime& rt, asio::awaitable<T> task,
                                   std::chrono::milliseconds limit = PEER_DEADLINE) {
  auto fut = asio::co_spawn(rt.strand(), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

}  // namespace orv::testsupport
