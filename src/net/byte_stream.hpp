#pragma once
// The byte stream the network protocols run on: one bidirectional stream whose send half can
// be finished. The pairing ceremony and the seed-proof exchange are written against this one
// interface, so the same code runs over a QUIC stream (through BiByteStream) and over the
// tests' in-memory pipe.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace orv::net {

class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(ByteStream&&) = default;
  ByteStream& operator=(ByteStream&&) = default;
  virtual ~ByteStream() = default;

  // Completes once every byte is handed to the stream, or fails.
  virtual asio::awaitable<base::Status> write_all(base::ByteView bytes) = 0;
  // Exactly `n` bytes, or an error (an end of stream before them is one).
  virtual asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) = 0;
  // Ends the send half; the receive half stays open.
  virtual asio::awaitable<base::Status> finish() = 0;
};

// The send and receive halves of a connection's stream seen as one ByteStream: B has
// `send.write_all(bytes)`, `send.finish()` and `recv.read_exact(n)`, as quic::BiStream does.
template <class B>
class BiByteStream final : public ByteStream {
 public:
  explicit BiByteStream(B bi) : bi_(std::move(bi)) {}

  asio::awaitable<base::Status> write_all(base::ByteView bytes) override {
    co_return co_await bi_.send.write_all(bytes);
  }
  asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n) override {
    co_return co_await bi_.recv.read_exact(n);
  }
  asio::awaitable<base::Status> finish() override { co_return co_await bi_.send.finish(); }

 private:
  B bi_;
};

}  // namespace orv::net
