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
  const std::size_t free = capacity_ - end_;
  if (start_ > 0 && (free < MIN_READ || capacity_ - start_ < need)) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ < capacity_) return;
  // Full: doubled, but never beyond the frame, so the frame's own bytes pay for its memory.
  const std::size_t size = std::min(std::max(capacity_ * 2, READ_BYTES), std::max(need, READ_BYTES));
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
  buffer_ = std::move(grown);
  capacity_ = size;
}

void FrameReader::release_taken() {
  if (start_ < end_) return;
  start_ = end_ = 0;
  if (capacity_ > READ_BYTES) {
    buffer_.reset();
    capacity_ = 0;
  }
}

}  // namespace orv::ipc
