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
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BYTES);
    return;
  }
  const std::size_t free = READ_BYTES - end_;
  if (start_ > 0 && (free < MIN_READ || READ_BYTES - start_ < need)) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
}

void FrameReader::release_taken() {
  release_large();
  if (start_ < end_) return;
  start_ = end_ = 0;
}

}  // namespace orv::ipc
