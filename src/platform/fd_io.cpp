/*
 * Wraps the raw descriptor calls so that an interrupted read or write is repeated here and other
 * failures return as values. write_all loops until the buffer is used up, while write_now and
 * read_some stop after one call that moved bytes, so their callers must expect short counts.
 */
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

base::Status write_all(int fd, base::ByteView bytes) {
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errno_error(errno);
    }
    if (n == 0) return base::make_error(base::ErrorKind::WriteZero, "failed to write whole buffer");
    // A short write moves on only by what was accepted: 10 bytes with 4 taken leaves 6, starting
    // at the fifth.
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return base::ok();
}

base::Result<std::optional<std::size_t>> write_now(int fd, base::ByteView bytes) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    // The empty optional means no room now, which stays distinct from a write that accepted 0
    // bytes.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return base::errno_error(errno);
  }
}

base::Result<std::size_t> read_some(const Fd& fd, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::errno_error(errno);
  }
}

base::Status set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::errno_error(errno);
  if ((flags & O_NONBLOCK) != 0) return base::ok();
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return base::errno_error(errno);
  return base::ok();
}

std::size_t bytes_ready(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace orv::platform
