#pragma once
// Reads IPC frames through a buffer of its own. One read of the stream takes every frame that
// has already arrived, so a side that is sent many frames in a row (a brain watching a fast
// session, a broker fed stream sends) pays one system call, and wakes the writing side once,
// per batch instead of twice per frame. The bounds are those of read_frame: a length above the
// limit is refused before its body is waited for, and the buffer grows only as bytes arrive,
// so a peer that announces 16 MiB and goes quiet pins only what it sent.
//
//   FrameReader frames;
//   ORV_TRY_ASSIGN(base::ByteView body, frames.next_body(stream));  // valid until the next call
//   ORV_TRY_ASSIGN(Envelope envelope, frames.next_envelope(stream));
//
// What it read ahead belongs to the next frames: every read of the stream goes through the same
// reader. A stream that bounds the reads inside a frame (BoundedReader) is told with
// begin_frame() whenever the reader holds no byte of the next frame, so the wait between frames
// stays unbounded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"

namespace orv::ipc {

class FrameReader {
 public:
  // What one read asks for at least, and what the buffer keeps between large frames.
  static constexpr std::size_t READ_BYTES = 256 * 1024;

  // The next frame's body; errors as read_frame's.
  template <FrameReadable S>
  base::Result<base::ByteView> next_body(S& stream) {
    release_taken();
    ORV_TRY(fill(stream, 4));
    const std::uint8_t* at = buffer_.get() + start_;
    const std::uint32_t length = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
                                 (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
    if (length > MAX_FRAME_LEN) return frame_too_large(length);
    ORV_TRY(fill(stream, 4 + std::size_t{length}));
    base::ByteView body(buffer_.get() + start_ + 4, length);
    start_ += 4 + std::size_t{length};
    return body;
  }

  template <FrameReadable S>
  base::Result<Envelope> next_envelope(S& stream) {
    ORV_TRY_ASSIGN(base::ByteView body, next_body(stream));
    return decode_envelope(body);
  }

 private:
  // Reads until the buffer holds `need` bytes of the frame that starts at start_.
  template <FrameReadable S>
  base::Status fill(S& stream, std::size_t need) {
    while (end_ - start_ < need) {
      if constexpr (requires { stream.begin_frame(); }) {
        if (end_ == start_) stream.begin_frame();
      }
      make_room(need);
      ORV_TRY_ASSIGN(std::size_t got,
                     stream.read_some(std::span<std::uint8_t>(buffer_.get() + end_, capacity_ - end_)));
      if (got == 0) return base::Error{base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"};
      end_ += got;
    }
    return base::ok();
  }
  // Moves the frame being read to the front when the space after it runs short, and grows the
  // buffer, at most to what the frame needs, once it is full.
  void make_room(std::size_t need);
  // Forgets the frames handed out; a buffer grown for a large frame shrinks back once empty.
  void release_taken();

  // Not zero-filled: only what the reads wrote is ever looked at, or costs memory.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // the next frame's first byte
  std::size_t end_ = 0;    // the end of what was read
};

}  // namespace orv::ipc
