#pragma once
// A large buffer in a mapping of its own, given back to the system the moment it goes. Freed
// heap blocks of this size may stay with the allocator (glibc serves them from an arena once its
// mapping threshold has grown past them, a sanitizer keeps them in quarantine), so a process that
// handles many large buffers in turn would keep what the busiest moment needed.
//
//   auto buffer = PageBuffer::make(length);   // pages cost memory only once written
//   std::memcpy(buffer.data(), from, n);

#include <cstddef>
#include <cstdint>
#include <utility>

namespace orv::platform {

class PageBuffer {
 public:
  PageBuffer() = default;
  // A mapping of `bytes` (std::bad_alloc when the system has none to give).
  static PageBuffer make(std::size_t bytes);
  // The mappings made so far by this process, for a caller that must show it keeps its buffers.
  static std::uint64_t mappings_made();

  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { reset(); }

  // Unmaps the buffer now.
  void reset();
  // Gives the pages from `from` (rounded up to a page) to the end back to the system; they read
  // as zeros when next touched. The mapping stays.
  void discard_from(std::size_t from);
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  PageBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orv::platform
