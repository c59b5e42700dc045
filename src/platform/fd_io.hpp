#pragma once
// Reads and writes on a descriptor: the one write-all loop, one write that never waits, one
// read, and the few descriptor settings the callers need, each reporting the OS error as a value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/fd.hpp"

namespace orv::platform {

// Writes the whole buffer, repeating interrupted writes; a write that accepts nothing fails
// with the write-zero kind ("failed to write whole buffer").
base::Status write_all(int fd, base::ByteView bytes);

// One write, repeated on EINTR. On a non-blocking descriptor that has no room now: nothing.
base::Result<std::optional<std::size_t>> write_now(int fd, base::ByteView bytes);

// One read of at most `buf.size()` bytes, repeated on EINTR; 0 means end of input.
base::Result<std::size_t> read_some(const Fd& fd, std::span<std::uint8_t> buf);

// Makes the open file non-blocking (the flag is shared by every duplicate of the descriptor).
base::Status set_non_blocking(int fd);

// Bytes ready to read now (FIONREAD); 0 when unknown.
std::size_t bytes_ready(int fd);

}  // namespace orv::platform
