#pragma once
// Reads IPC frames through a buffer of its own. One read of the stream takes every frame that
// has already arrived, so a side that is sent many frames in a row (a brain watching a fast
// session, a broker fed stream sends) pays one system call, and wakes the writing side once,
// per batch instead of twice per frame. A length above the limit is refused before its body is
// waited for, as read_frame does.
//
// A frame larger than the buffer is read into a body buffer of its own, sized once from its
// announced length, mapped apart from the heap and given back to the system once the frame is
// done (release_frame(), the next call, or a failed read), with no read past the frame's end. A
// server reads through a reader that reserves a frame's room from its one budget
// (frame_budget.hpp) first: the frame's bytes and what decoding it may build (room_for), so that
// what its partly read and decoding frames hold stays within the budget and a frame that holds
// room needs nothing more to be done with it. A reader whose frame does not fit waits for room
// before it reads on. Such a reader holds at most FREE_BYTES of its stream outside the budget:
// a frame that fits the buffer but not within that (counted()) reserves its room as a small
// request before it is read on, and reads stop at its end. Before a read that would wait (the
// stream stays quiet for PAGES_KEPT_FOR, quiet_for(); its bytes_ready() is 0; or it cannot
// tell), the pages of the buffer past its first and past the bytes it holds go back to the
// system, so a connection that waits on its brain holds no more than one page beyond the frame
// it is reading once it has waited that long. Frames that follow one another in the socket keep
// the pages between them, and so do frames a brain sends one after another's answer: giving
// them back before every wait made each next frame fault them in again, 30-40 us of the
// 1.2 ms a journaled stream send of 64 KiB takes.
//   FrameReader frames(budget);                                     // or FrameReader frames;
//   ORV_TRY_ASSIGN(base::ByteView body, frames.next_body(stream));  // valid until the next call
//   ORV_TRY_ASSIGN(Envelope envelope, frames.next_envelope(stream));
//   frames.release_frame();   // the body is decoded: its memory and room go before it is acted on
//
// What it read ahead belongs to the next frames: every read of the stream goes through the same
// reader. A stream that bounds the reads inside a frame (BoundedReader) is told with
// begin_frame() whenever the reader holds no byte of the next frame, so the wait between frames
// stays unbounded, and with begin_held_frame() when it starts on a frame it read ahead; a
// deadline it has (deadline(), and overdue() for its error) bounds the wait for the budget too,
// which also ends when the stream's peer is gone (peer_gone()).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "ipc/codec.hpp"
#include "ipc/frame.hpp"
#include "ipc/frame_budget.hpp"
#include "platform/page_buffer.hpp"

namespace orv::ipc {

class FrameReader {
 public:
  // The buffer's size: what one read asks for at least, and the largest frame read through it.
  static constexpr std::size_t READ_BYTES = 256 * 1024;
  // What a reader with a budget holds of its stream without asking it: many connections each
  // stopped short of a frame of the buffer's size would otherwise hold memory no bound covers.
  static constexpr std::size_t FREE_BYTES = 64 * 1024;

  FrameReader() = default;
  // Frames larger than the buffer reserve their body's memory from `budget`, which must outlive
  // the reader.
  explicit FrameReader(FrameBudget& budget) : budget_(&budget) {}

  // Whether a reader with a budget counts a frame of a body of `length` bytes in it: one test
  // for the reader and for whoever decodes what it read.
  static constexpr bool counted(std::size_t length) { return 4 + length > FREE_BYTES; }
  // How long a server's reader waits on a quiet stream before it gives its pages back.
  static constexpr std::chrono::milliseconds PAGES_KEPT_FOR{10};
  // The room a counted frame holds of the budget while it arrives and is decoded: its bytes and
  // the most its decoding may build (decode_bytes).
  static std::size_t room_for(std::size_t length) {
    return (4 + length > READ_BYTES ? length : 4 + length) + decode_bytes(length);
  }

  // Done with the last body: its memory and its room in the budget go now. The body is invalid
  // from here on.
  void release_frame();
  // How many bytes of its buffer's pages the reader may hold now: a server's that waits on its
  // stream holds at most one page beyond the bytes it read.
  std::size_t buffer_bytes() const { return buffer_ ? high_ : 0; }

  // The next frame's body; errors as read_frame's, and a stream's overdue() when its deadline
  // passed while the frame waited for the budget.
  template <FrameReadable S>
  base::Result<base::ByteView> next_body(S& stream) {
    release_frame();
    if constexpr (requires { stream.begin_held_frame(); }) {
      if (end_ > start_) stream.begin_held_frame();
    }
    ORV_TRY(fill(stream, 4));
    const std::uint8_t* at = buffer_.data() + start_;
    const std::uint32_t length = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
                                 (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
    if (length > MAX_FRAME_LEN) return frame_too_large(length);
    if (4 + std::size_t{length} > READ_BYTES) return large_body(stream, length);
    if (budget_ != nullptr && counted(length)) {
      ORV_TRY_ASSIGN(grant_,
                     reserve(stream, room_for(length), 4 + std::size_t{length} - (end_ - start_), true));
      room_ = 4 + std::size_t{length};
    }
    ORV_TRY(fill(stream, 4 + std::size_t{length}));
    base::ByteView body(buffer_.data() + start_ + 4, length);
    start_ += 4 + std::size_t{length};
    return body;
  }

  template <FrameReadable S>
  base::Result<Envelope> next_envelope(S& stream) {
    ORV_TRY_ASSIGN(base::ByteView body, next_body(stream));
    return decode_envelope(body);
  }

 private:
  // Reads until the buffer holds `need` bytes (at most its size) of the frame that starts at
  // start_.
  template <FrameReadable S>
  base::Status fill(S& stream, std::size_t need) {
    while (end_ - start_ < need) {
      if constexpr (requires { stream.begin_frame(); }) {
        if (end_ == start_) stream.begin_frame();
      }
      make_room(need);
      // The socket is asked only when there are pages to give back: one call per read otherwise.
      if (budget_ != nullptr && holds_pages_past_read() && read_would_wait(stream)) give_back_pages();
      // A reader with a budget reads no more than its room: the frame it holds already is all
      // there is in the buffer, so whatever comes next counts against that room.
      const std::size_t room = budget_ != nullptr ? room_ - (end_ - start_) : READ_BYTES - end_;
      ORV_TRY_ASSIGN(std::size_t got, stream.read_some(std::span<std::uint8_t>(buffer_.data() + end_, room)));
      if (got == 0) return base::Error{base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"};
      end_ += got;
      high_ = std::max(high_, end_);
    }
    return base::ok();
  }

  // `bytes` of the budget, large or small, once it has room; `needed` is what the stream must
  // still bring of the frame. The stream's deadline bounds the wait when it has one.
  template <FrameReadable S>
  base::Result<FrameBudget::Grant> reserve(S& stream, std::size_t bytes, std::size_t needed, bool small) {
    const auto ask = [&](std::optional<FrameBudget::Clock::time_point> deadline,
                         const std::function<bool()>& give_up) {
      return small ? budget_->reserve_small(bytes, deadline, give_up)
                   : budget_->reserve(bytes, deadline, give_up);
    };
    if constexpr (requires {
                    stream.deadline();
                    stream.overdue();
                    stream.peer_gone(std::size_t{});
                  }) {
      // A peer that hung up meanwhile is let go at once, its room and thread with it, unless
      // the rest of its frame already waits in the socket.
      auto grant = ask(stream.deadline(), [&] { return stream.peer_gone(needed); });
      if (grant) return std::move(*grant);
      if (stream.peer_gone(needed))
        return base::Error{base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"};
      return stream.overdue();
    } else {
      return std::move(*ask(std::nullopt, {}));
    }
  }

  // A frame too large for the buffer, whose length the buffer holds at start_: its body buffer,
  // once the budget has room, then the body's bytes, what the buffer already holds first.
  template <FrameReadable S>
  base::Result<base::ByteView> large_body(S& stream, std::uint32_t length) {
    if (budget_ != nullptr) {
      const std::size_t needed = 4 + std::size_t{length} - (end_ - start_);
      ORV_TRY_ASSIGN(grant_, reserve(stream, room_for(length), needed, false));
    }
    start_ += 4;
    // A mapping of its own, given back to the system when the frame is done or dropped: only
    // the pages the reads wrote cost memory meanwhile.
    large_ = platform::PageBuffer::make(length);
    std::size_t filled = std::min<std::size_t>(end_ - start_, length);
    std::memcpy(large_.data(), buffer_.data() + start_, filled);
    start_ += filled;
    while (filled < length) {
      auto got = stream.read_some(std::span<std::uint8_t>(large_.data() + filled, length - filled));
      if (!got.ok() || *got == 0) {
        // The stream is done with; the memory and the budget are not kept for it.
        release_large();
        if (!got.ok()) return std::move(got).error();
        return base::Error{base::ErrorKind::UnexpectedEnd, "failed to fill whole buffer"};
      }
      filled += *got;
    }
    return base::ByteView(large_.data(), length);
  }
  void release_large() {
    large_.reset();
    grant_.reset();
  }

  // Makes the buffer, and moves the frame being read to the front when the space after it runs
  // short.
  void make_room(std::size_t need);
  // Whether the stream's next read may wait for its peer: one that can wait a while for its
  // bytes does so first, and a stream that cannot tell is taken to.
  template <FrameReadable S>
  static bool read_would_wait(S& stream) {
    if constexpr (requires { stream.quiet_for(PAGES_KEPT_FOR); }) {
      return stream.quiet_for(PAGES_KEPT_FOR);
    } else if constexpr (requires { stream.bytes_ready(); }) {
      return stream.bytes_ready() == 0;
    } else {
      return true;
    }
  }
  // The pages past the first and past the bytes read go back to the system; what they held
  // was taken (a reader with a budget keeps what it holds at the front).
  void give_back_pages();
  bool holds_pages_past_read() const;

  // A mapping of its own: only what the reads wrote costs memory, and it goes back to the system
  // when the buffer is unmapped.
  platform::PageBuffer buffer_;
  std::size_t start_ = 0;          // the next frame's first byte
  std::size_t end_ = 0;            // the end of what was read
  std::size_t high_ = 0;           // how far the buffer's pages may have been written
  std::size_t room_ = FREE_BYTES;  // what a reader with a budget may hold from start_ on
  platform::PageBuffer large_;     // the body of the last frame too large for the buffer
  FrameBudget* budget_ = nullptr;
  FrameBudget::Grant grant_;  // what large_, or the frame in the buffer, holds of the budget
};

}  // namespace orv::ipc
