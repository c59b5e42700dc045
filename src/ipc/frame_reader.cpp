#include "ipc/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/guarded.hpp"

namespace orv::ipc {

namespace {

// A read into less free space than this moves the unread bytes to the front first: they are
// at most one frame, and a read of a few bytes at the buffer's end would cost a system call for
// little.
constexpr std::size_t MIN_READ = 64 * 1024;

// The buffers that readers with a budget gave back once their frames were taken, kept for the
// next reader that needs one: a connection sent frames one after another (a brain's stream
// sends, its commands) would otherwise map, fault in and unmap a buffer for every frame. The few
// kept hold at most SPARE_BUFFERS * READ_BYTES of the process together, whatever the number of
// connections; a connection itself holds none while it waits for its next frame.
constexpr std::size_t SPARE_BUFFERS = 8;

base::Guarded<std::vector<platform::PageBuffer>>& spare_buffers() {
  static base::Guarded<std::vector<platform::PageBuffer>> spares;
  return spares;
}

}  // namespace

void FrameReader::make_room(std::size_t need) {
  if (!buffer_) {
    buffer_ = spare_buffers().with([](std::vector<platform::PageBuffer>& spares) {
      platform::PageBuffer spare;
      if (!spares.empty()) {
        spare = std::move(spares.back());
        spares.pop_back();
      }
      return spare;
    });
    if (!buffer_) buffer_ = platform::PageBuffer::make(READ_BYTES);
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
  give_back_empty_buffer();
}

void FrameReader::give_back_empty_buffer() {
  // Only a server's reader gives its buffer back: it may serve thousands of connections that
  // wait between frames, while a client's one connection reads on.
  if (budget_ == nullptr || !buffer_ || start_ < end_) return;
  platform::PageBuffer done = std::move(buffer_);
  spare_buffers().with([&](std::vector<platform::PageBuffer>& spares) {
    if (spares.size() < SPARE_BUFFERS) spares.push_back(std::move(done));
  });
}

}  // namespace orv::ipc
