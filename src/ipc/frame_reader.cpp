#include "ipc/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orv::ipc {

namespace {

// A read into less free space than this moves the unread bytes to the front first: they are
// at most one frame, and a read of a few bytes at the buffer's end would cost a system call for
// little.
constexpr std::size_t MIN_READ = 64 * 1024;

// What a server's reader keeps of its buffer's pages while it waits for its next frame: the
// first, which short frames use; the pages a larger frame wrote go back to the system.
constexpr std::size_t KEPT_PAGE = 4096;

}  // namespace

void FrameReader::make_room(std::size_t need) {
  if (!buffer_) {
    buffer_ = platform::PageBuffer::make(READ_BYTES);
    return;
  }
  // A reader with a budget keeps what it holds at the front, so the pages it writes stay
  // within its room.
  const std::size_t free = READ_BYTES - end_;
  if (start_ > 0 && (budget_ != nullptr || free < MIN_READ || READ_BYTES - start_ < need)) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
}

void FrameReader::release_frame() {
  release_large();
  room_ = FREE_BYTES;
  if (start_ < end_) return;
  start_ = end_ = 0;
}

// Only a server's reader gives pages back: it may serve thousands of connections that wait on
// their brains, while a client's one connection reads on. The mapping stays, so frames in a row
// cost no new one.
bool FrameReader::holds_pages_past_read() const { return high_ > std::max(KEPT_PAGE, end_); }

void FrameReader::give_back_pages() {
  if (!holds_pages_past_read()) return;
  const std::size_t from = std::max(KEPT_PAGE, end_);
  buffer_.discard_from(from);
  high_ = from;
}

}  // namespace orv::ipc
