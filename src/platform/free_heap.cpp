#include "platform/free_heap.hpp"

#include <malloc.h>

#include <atomic>

namespace orv::platform {

void bound_free_heap() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAPPED_BYTES));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_BYTES));
#endif
}

void return_free_heap() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

void return_free_heap_after(unsigned long bytes) {
  static std::atomic<unsigned long> since_walk{0};
  const unsigned long counted = since_walk.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (counted < RETURN_EVERY_BYTES) return;
  // One thread walks for everything counted so far; what others count meanwhile waits for the
  // next walk.
  if (since_walk.exchange(0, std::memory_order_relaxed) == 0) return;
  return_free_heap();
}

}  // namespace orv::platform
