/*
 * Gets zeroed pages straight from mmap, counts each successful mapping, and unmaps with the same
 * pointer and size in reset().
 */
#include "platform/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace orv::platform {

namespace {

std::atomic<std::uint64_t> mappings{0};

}  // namespace

PageBuffer PageBuffer::make(std::size_t bytes) {
  // mmap rejects a length of 0, so an empty buffer has no mapping.
  if (bytes == 0) return PageBuffer();
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  mappings.fetch_add(1, std::memory_order_relaxed);
  return PageBuffer(static_cast<std::uint8_t*>(at), bytes);
}

std::uint64_t PageBuffer::mappings_made() { return mappings.load(std::memory_order_relaxed); }

void PageBuffer::discard_from(std::size_t from) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a from of 5000 gives start 8192; the size check below also keeps size_ -
  // start from wrapping around.
  const std::size_t start = (from + page - 1) / page * page;
  if (data_ == nullptr || start >= size_) return;
  (void)::madvise(data_ + start, size_ - start, MADV_DONTNEED);
}

void PageBuffer::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orv::platform
