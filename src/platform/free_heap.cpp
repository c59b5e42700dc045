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

unsigned long free_in_arenas() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  // The free top of the main arena is out of a walk's reach.
  return info.fordblks > info.keepcost ? info.fordblks - info.keepcost : 0;
#else
  return RETURN_EVERY_BYTES;
#endif
}

void return_free_heap_after(unsigned long bytes) {
  static std::atomic<unsigned long> since_walk{0};
  const unsigned long counted = since_walk.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (counted < RETURN_EVERY_BYTES) return;
  // One thread walks for everything counted so far; what others count meanwhile waits for the
  // next walk.
  if (since_walk.exchange(0, std::memory_order_relaxed) == 0) return;
  // A steady run of requests reuses the blocks the last ones freed: the arenas then hold little
  // free, and a walk would hand those pages back only for the next request to fault them in
  // again. Counting the free blocks costs no system call.
  if (free_in_arenas() < RETURN_EVERY_BYTES) return;
  return_free_heap();
}

}  // namespace orv::platform
