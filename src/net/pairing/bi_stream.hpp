#pragma once
// Adapters that put a ceremony on a connection's bidirectional stream: the send and receive
// halves of a QUIC stream (or anything shaped like them) seen as one PairStream.

#include <asio/awaitable.hpp>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::net::pairing {

// B has `send.write_all(bytes)`, `send.finish()` and `recv.read_exact(n)`.
template <class B>
class BiPairStream {
 public:
  explicit BiPairStream(B bi) : bi_(std::move(bi)) {}

  asio::awaitable<base::Status> write_all(base::ByteView bytes) {
    co_return co_await bi_.send.write_all(bytes);
  }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) {
    co_return co_await bi_.recv.read_exact(n);
  }
  asio::awaitable<base::Status> finish() { co_return co_await bi_.send.finish(); }

 private:
  B bi_;
};

}  // namespace orv::net::pairing
