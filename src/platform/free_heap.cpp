#include "platform/free_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orv::platform {

void bound_free_heap() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MAPPED_BYTES));
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(KEPT_BYTES));
#endif
}

namespace {

// What the calling thread allocated for keeping since its arena was last put ahead.
thread_local unsigned long kept_since_ahead = 0;

#if defined(__GLIBC__)
// Has the system write the pages wholly inside [at, at + n), in one call; where it cannot
// (a kernel before 5.14), they come in as they are written, as before.
void populate_pages(void* at, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t from = (begin + page - 1) / page * page;
  const std::uintptr_t to = (begin + n) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}
#endif

}  // namespace

void note_kept_block(unsigned long bytes) { kept_since_ahead += bytes; }

void keep_arena_ahead() {
#if defined(__GLIBC__)
  if (kept_since_ahead < GROW_AHEAD / 2) return;
  kept_since_ahead = 0;
  // Volatile: a block taken and freed unused is no allocation at all to the compiler.
  void* volatile block = std::malloc(GROW_AHEAD);
  if (block == nullptr) return;
  populate_pages(static_cast<void*>(block), GROW_AHEAD);
  std::free(block);
#endif
}

namespace {

// Hands the free pages inside every arena back to the system.
void return_free_heap() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

// The bytes of the free blocks inside the arenas: what a walk may hand back, and more (a free
// block smaller than a page stays, and so do the tops of threads' arenas).
unsigned long free_in_arenas() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  // The free top of the main arena is out of a walk's reach.
  return info.fordblks > info.keepcost ? info.fordblks - info.keepcost : 0;
#else
  return RETURN_EVERY_BYTES;
#endif
}

}  // namespace

HeapTrimmer::HeapTrimmer() : thread_([this](std::stop_token stop) { run(stop); }) {}

void HeapTrimmer::freed(unsigned long bytes) {
  const unsigned long before = counted_.fetch_add(bytes, std::memory_order_relaxed);
  // Only the request that reaches the mark wakes the thread; the count starts again at its walk.
  if (before >= RETURN_EVERY_BYTES || before + bytes < RETURN_EVERY_BYTES) return;
  {
    base::MutexLock lock(mutex_);
    due_ = true;
  }
  due_changed_.notify_one();
}

void HeapTrimmer::run(const std::stop_token& stop) {
  for (;;) {
    {
      base::MutexLock lock(mutex_);
      if (!due_changed_.wait(lock.native(), stop, [&]() REQUIRES(mutex_) { return due_; })) return;
      due_ = false;
    }
    // What is freed from here on is counted towards the next walk; this one hands it back too.
    counted_.store(0, std::memory_order_relaxed);
    if (free_in_arenas() >= RETURN_EVERY_BYTES) {
      return_free_heap();
      walks_.fetch_add(1, std::memory_order_relaxed);
    }
    base::MutexLock lock(mutex_);
    (void)due_changed_.wait_for(lock.native(), stop, TRIM_SPACING, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace orv::platform
