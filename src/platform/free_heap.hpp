#pragma once
// What the heap keeps of the memory a process freed. glibc's allocator raises its mapping and
// trimming thresholds after each large block it frees (up to 32 and 64 MiB), and then keeps up to
// that much free at the top of every thread's arena, where its trim does not reach; memory freed
// in many small blocks (the values of a large decoded document) stays with it, scattered among
// blocks still in use, until it is trimmed. A server that handles bursts of large requests on
// many threads would keep the high-water mark of its busiest moment.
//
//   platform::bound_free_heap();                 // once, at the start: fixed, low thresholds
//   platform::return_free_heap_after(bytes);     // after each large request
//   platform::return_free_heap();                // now (costs a walk of the heap)

namespace orv::platform {

// From now on a block of MAPPED_BYTES or more is a mapping of its own, unmapped when freed, and
// an arena whose top has more than KEPT_BYTES free gives the rest back as a block is freed. The
// top of a thread's arena is out of return_free_heap's reach, and a server may have as many
// arenas as eight per processor: what each keeps there stays small. Not smaller than a MiB,
// though: a connection's writer frees each frame it wrote, and with 128 KiB its arena's top gave
// pages back and faulted them in again for every few frames, a tenth of a stream's pace.
inline constexpr unsigned long MAPPED_BYTES = 1ul << 20;
inline constexpr unsigned long KEPT_BYTES = 1ul << 20;
void bound_free_heap();

// Hands the free pages inside every arena back to the system.
void return_free_heap();

// A walk of the heap costs about as much as decoding a request of a few hundred KiB, so requests
// in a row pay one walk for every RETURN_EVERY_BYTES of them: the heap keeps at most that much
// of what they freed, whatever each one's size, and a stream of 64 KiB sends is not slowed by
// a walk after each.
inline constexpr unsigned long RETURN_EVERY_BYTES = 4ul << 20;

// Counts `bytes` that a request freed (any thread) and, once what was counted since the last
// walk reaches RETURN_EVERY_BYTES, hands the free pages back (return_free_heap) if the arenas
// hold at least that much free (free_in_arenas): blocks the next requests reused cost no walk.
void return_free_heap_after(unsigned long bytes);

// The bytes of the free blocks inside the arenas: what a walk may hand back, and more (a free
// block smaller than a page stays).
unsigned long free_in_arenas();

}  // namespace orv::platform
