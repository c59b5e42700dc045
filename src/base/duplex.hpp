#pragma once
// An in-memory duplex byte pipe for coroutines: two ends, each with a read half and a write
// half owned separately, each direction buffering at most a fixed number of bytes. It stands
// in for a network stream where both ends live in one process. A direction holds its buffer
// only from its first write until it has ended (shut down and read, or its reader gone).

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace orv::base {

inline constexpr std::size_t DUPLEX_CAPACITY = 65536;

namespace detail {
struct PipeBuffer;
}

// The read half of one direction. Dropping it makes later writes into it fail.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<detail::PipeBuffer> buf) : buf_(std::move(buf)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& other) noexcept;
  ~PipeReader();

  // Waits for data and copies up to `out.size()` bytes: n > 0, or 0 once the writer has shut
  // down and everything written before was read. Fails when the waiting read is cancelled.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out);
  // The same into bytes of their own: up to `max` bytes, none at the end.
  asio::awaitable<Result<Bytes>> read_chunk(std::size_t max);

 private:
  void release();
  std::shared_ptr<detail::PipeBuffer> buf_;
};

// The write half of one direction. Dropping it shuts it down.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<detail::PipeBuffer> buf) : buf_(std::move(buf)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  ~PipeWriter();

  // Writes every byte, waiting for room as the reader drains. Fails when the reader is gone,
  // after shutdown, or when cancelled (some bytes may then have gone in).
  asio::awaitable<Status> write_all(ByteView data);
  // The reader gets its end (0) once it has drained what was written before; the half then
  // holds nothing, and later writes fail. Idempotent.
  Status shutdown();

 private:
  std::shared_ptr<detail::PipeBuffer> buf_;
};

struct DuplexEnd {
  PipeReader reader;
  PipeWriter writer;
};

// A pipe whose waiters are woken through `ex`. Bytes written to the first end's writer are
// read from the second end's reader, and the other way round.
std::pair<DuplexEnd, DuplexEnd> duplex_pipe(const Executor& ex, std::size_t capacity = DUPLEX_CAPACITY);

}  // namespace orv::base
