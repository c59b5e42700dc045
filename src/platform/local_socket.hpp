#pragma once
// The local IPC channel: Unix stream sockets in the abstract namespace ("\0" + name).
//
// An abstract socket has no file permissions, so the listener checks every peer's uid
// (SO_PEERCRED) and drops, without a word, any peer that is not this process's own user.
// Every descriptor is close-on-exec, writes use MSG_NOSIGNAL, and SIGPIPE is ignored
// process-wide once any socket is made, so a vanished peer is an error value, not a signal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/fd.hpp"

namespace orv::platform {

// Longest usable name: sun_path holds 108 bytes, one of them the leading NUL.
inline constexpr std::size_t MAX_LOCAL_SOCKET_NAME = 107;

void ignore_sigpipe();

// One connected stream. Reads and writes block; a read of 0 bytes is the peer's end.
// try_clone() gives a second handle on the same connection, so one thread can read while
// others write (the receive and send halves).
class LocalStream {
 public:
  LocalStream() = default;
  explicit LocalStream(Fd fd) : fd_(std::move(fd)) {}

  // One read of at most buf.size() bytes, repeated on EINTR; 0 at the end of the stream.
  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf);
  // One send, repeated on EINTR. With a send timeout set, an expiry is a timed-out error.
  base::Result<std::size_t> write_some(base::ByteView bytes);
  // The same without waiting, whatever the socket's own setting: nothing when the socket has
  // no bytes (or no room) now.
  base::Result<std::optional<std::size_t>> try_read_some(std::span<std::uint8_t> buf);
  // Sends the parts in order (at most MAX_WRITE_PARTS of them) as writes of at most
  // `write_bytes` each, many in one call: the socket frees the room of a write only once its
  // peer has read all of it, so small writes let a peer that reads a little at a time free room
  // with every read. Gives the bytes the socket took, nothing when it took none.
  base::Result<std::optional<std::size_t>> try_write_parts(std::span<const base::ByteView> parts,
                                                           std::size_t write_bytes);
  static const std::size_t MAX_WRITE_PARTS;

  // Nothing is buffered in user space.
  base::Status flush() { return base::ok(); }

  base::Result<LocalStream> try_clone() const;

  // Bounds every later blocking send (SO_SNDTIMEO); nullopt blocks without bound. The option
  // belongs to the socket, so it holds for every clone of this connection as well.
  base::Status set_send_timeout(std::optional<std::chrono::milliseconds> timeout);
  base::Status set_receive_timeout(std::optional<std::chrono::milliseconds> timeout);

  // Ends both directions for every handle of this connection: a blocked reader wakes with
  // the end of the stream.
  void shutdown();
  void shutdown_write();

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  Fd fd_;
};

class LocalListener {
 public:
  LocalListener() = default;

  // A blocking listener on the abstract name. An empty or over-long name is invalid input;
  // a name in use fails with the OS error (address in use).
  static base::Result<LocalListener> bind(std::string_view name);

  // The next connection from a peer of our own uid. Interrupted and aborted accepts are
  // repeated; peers of another uid are closed unanswered and skipped. On failure `os_error`,
  // when given, receives the errno, so a caller can tell a passing shortage (descriptors,
  // buffers, memory) from a listener that is gone.
  base::Result<LocalStream> accept(int* os_error = nullptr);

  // Wakes a thread blocked in accept(), which then fails.
  void shutdown();

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::string name_;
};

// One blocking connect attempt. Nobody listening is the OS error (connection refused).
base::Result<LocalStream> local_connect(std::string_view name);

}  // namespace orv::platform
