#pragma once
// Opening the IPC channel and the one-way hello: the client sends one, the server checks it
// and never answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "platform/local_socket.hpp"

namespace orv::ipc {

namespace transport {
// A blocking listener on the local socket name.
base::Result<platform::LocalListener> listen(std::string_view name);
// One blocking connect attempt; waiting for a broker that is not up yet is the caller's loop.
base::Result<platform::LocalStream> connect(std::string_view name);
}  // namespace transport

// The server's bounds on a connection's reads: the hello must be complete this soon after the
// connection was accepted, and every later frame this soon after its first byte, however its
// bytes are spread (a frame waiting for the budget waits within the same bound). Between frames
// a brain may stay quiet as long as it likes.
inline constexpr std::chrono::milliseconds HELLO_BOUND{10000};
inline constexpr std::chrono::milliseconds FRAME_BOUND{30000};

// The receive half of a server connection with those bounds. read_frame and serve_hello read
// through it like through the stream itself:
//   BoundedReader reader(stream);
//   reader.set_deadline(now + HELLO_BOUND);  ORV_TRY(serve_hello(reader, Role::Brain));
//   reader.set_deadline(std::nullopt);
//   for (;;) { reader.begin_frame(); auto frame = read_frame(reader); ... }
// A bound that elapses is a timed-out error, which ends the connection like any read error.
class BoundedReader {
 public:
  explicit BoundedReader(platform::LocalStream& stream, std::chrono::milliseconds frame_bound = FRAME_BOUND)
      : stream_(stream), frame_bound_(frame_bound) {}

  // The next read waits for the first byte of a frame without the frame's bound (a deadline
  // still applies); the bound runs from that byte on.
  void begin_frame() { between_frames_ = true; }
  // The next frame's first bytes were read ahead with the one before: its bound runs from now.
  void begin_held_frame();
  // No read waits past this time point (nullopt: no deadline).
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // The earlier of that deadline and, inside a frame, the end of the frame's bound.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // The timed-out error of a read whose bound elapsed here: "no hello in time" before a frame's
  // first byte, "a frame stopped arriving part-way" after it.
  base::Error overdue() const;
  // True when the peer ended its side (or the connection broke) and the bytes still unread are
  // fewer than `needed`: a frame that needs that many more can never be completed.
  bool peer_gone(std::size_t needed) const;

  base::Result<std::size_t> read_some(std::span<std::uint8_t> buf);
  // Bytes the peer sent that wait to be read now; 0 when none or unknown.
  std::size_t bytes_ready() const;
  // Waits at most `wait` for the peer's next byte: true when none came (or the wait failed, for
  // the next read to report), false as soon as there is one to read or the peer ended.
  bool quiet_for(std::chrono::milliseconds wait) const;

 private:
  void note_first_byte();

  platform::LocalStream& stream_;
  std::chrono::milliseconds frame_bound_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point frame_ends_{};  // inside a frame only
  bool between_frames_ = true;
};

// The "hello" envelope for a role.
Envelope hello_envelope(Role role);
// Checks the first envelope of a connection: kind "hello", a Hello payload, a version of at
// least 1 and the expected role. Every refusal is invalid data.
base::Result<Hello> check_hello_envelope(const Envelope& envelope, Role expected);

template <FrameWritable S>
base::Status send_hello(S& stream, Role role) {
  return write_frame(stream, hello_envelope(role));
}

template <FrameReadable S>
base::Result<Hello> serve_hello(S& stream, Role expected) {
  ORV_TRY_ASSIGN(Envelope envelope, read_frame(stream));
  return check_hello_envelope(envelope, expected);
}

}  // namespace orv::ipc
