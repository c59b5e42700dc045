#include "platform/page_buffer.hpp"

#include <sys/mman.h>

#include <new>

namespace orv::platform {

PageBuffer PageBuffer::make(std::size_t bytes) {
  if (bytes == 0) return PageBuffer();
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return PageBuffer(static_cast<std::uint8_t*>(at), bytes);
}

void PageBuffer::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orv::platform
