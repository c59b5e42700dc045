#pragma once
// What the heap keeps of the memory a process freed. glibc's allocator raises its mapping and
// trimming thresholds after each large block it frees (up to 32 and 64 MiB), and then keeps up to
// that much free at the top of every thread's arena, where its trim does not reach; memory freed
// in many small blocks (the values of a large decoded document) stays with it, scattered among
// blocks still in use, until it is trimmed. A server that handles bursts of large requests on
// many threads would keep the high-water mark of its busiest moment.
//
//   platform::bound_free_heap();                 // once, at the start: fixed, low thresholds
//   platform::HeapTrimmer trimmer;               // owned by the server
//   trimmer.freed(bytes);                        // after each large request
//   platform::note_kept_block(bytes);            // a block others keep, on a receiving thread
//   platform::keep_arena_ahead();                // that thread, once its urgent work is done

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/thread_safety.hpp"

namespace orv::platform {

// From now on a block of MAPPED_BYTES or more is a mapping of its own, unmapped when freed, and
// an arena whose top has more than KEPT_BYTES free gives the rest back as a block is freed. The
// top of a thread's arena is out of a walk's reach, and a server may have as many
// arenas as eight per processor: what each keeps there stays small. Not smaller than a MiB,
// though: a connection's writer frees each frame it wrote, and with 128 KiB its arena's top gave
// pages back and faulted them in again for every few frames, a tenth of a stream's pace.
inline constexpr unsigned long MAPPED_BYTES = 1ul << 20;
inline constexpr unsigned long KEPT_BYTES = 1ul << 20;
void bound_free_heap();

// glibc grows a thread's arena by exactly what each allocation lacks, with an mprotect each time,
// and its pages come in one fault at a time as they are first written. A thread whose blocks
// are kept by others (the QUIC receive path: a frame for each packet, which the stream rings
// keep) grows its arena for good, and paid for that while it took in packets: eight mprotect
// calls and sixteen faults for each 64 KiB a peer sent, which doubled the time a host took to
// take in a send, and so the time until the sender had its acknowledgement. Such a thread
// counts each block it allocates for keeping (note_kept_block) and, once the work that must not
// wait is done, calls keep_arena_ahead: after every GROW_AHEAD / 2 counted, that takes a block of
// GROW_AHEAD, has the system write its pages in one call and frees it, so the arena's top holds
// that much ready for the next blocks. What is ahead is free memory the arena keeps, at most
// GROW_AHEAD per such thread; it stays below KEPT_BYTES, so freeing the block trims none of it.
inline constexpr unsigned long GROW_AHEAD = 512ul << 10;
static_assert(GROW_AHEAD < MAPPED_BYTES && GROW_AHEAD < KEPT_BYTES);
void note_kept_block(unsigned long bytes);
void keep_arena_ahead();

// A walk of the heap costs about as much as decoding a request of a few hundred KiB, so requests
// pay one walk for every RETURN_EVERY_BYTES of them at most.
inline constexpr unsigned long RETURN_EVERY_BYTES = 4ul << 20;

// Hands back what requests freed, on a thread of its own. Once the requests counted since its
// last walk freed RETURN_EVERY_BYTES, its thread walks the heap (malloc_trim: the free pages
// inside every arena go back to the system) if the arenas hold at least that much free in
// blocks (blocks the next requests reused cost no walk), then waits TRIM_SPACING before the
// next. A walk hands back the pages of every free block, those the next requests take again
// among them: a stream of 64 KiB sends that walked after every few MiB faulted in again about as
// many pages as it carried, a sixth of its pace. Spaced walks cost it little, and what a burst of
// requests freed is back within the spacing, whatever comes after. No request waits for a walk.
class HeapTrimmer {
 public:
  static constexpr std::chrono::milliseconds TRIM_SPACING{250};

  HeapTrimmer();

  // Counts `bytes` that a request freed; called from any thread, costs an atomic add.
  void freed(unsigned long bytes);

  // The walks done so far.
  std::uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  void run(const std::stop_token& stop);

  std::atomic<unsigned long> counted_{0};
  std::atomic<std::uint64_t> walks_{0};
  base::Mutex mutex_;
  std::condition_variable_any due_changed_;
  bool due_ GUARDED_BY(mutex_) = false;
  base::OwnedThread thread_;  // last: started once everything it uses exists, joined first
};

}  // namespace orv::platform
