#include "ipc/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace orv::ipc {

namespace {

// A read into less free space than this moves the unread bytes to the front first: they are
// at most one frame, and a read of a few bytes at the buffer's end would cost a system call for
// little.
constexpr std::size_t MIN_READ = 64 * 1024;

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

void FrameReader::release_taken() {
  release_large();
  room_ = FREE_BYTES;
  if (start_ < end_) return;
  start_ = end_ = 0;
  // A frame that held more than a reader keeps outside its budget leaves no pages behind.
  if (budget_ != nullptr && high_ > FREE_BYTES) {
    buffer_.reset();
    high_ = 0;
  }
}

}  // namespace orv::ipc
