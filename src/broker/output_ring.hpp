#pragma once
// A session's numbered output, oldest first: at most `capacity` chunks, the oldest let go when a
// push would hold more. Sequence numbers follow one another, so the place of a seq is found at
// once and a replay is a cursor, never a copy of the ring.
//
// Shared by the session, which pushes under its own lock, and by its subscribers' feeds, which
// read their replays on their writers' threads and keep the ring (and so the chunks their
// queues refer to) alive after the session is gone. The ring's own lock guards its entries; it
// is held to push or to look one entry up, never while a chunk is encoded.
//
//   ring.push(seq, chunk);                          // under the session's lock
//   for (auto entry = ring.at_or_after(next); entry && entry->first < end;
//        entry = ring.at_or_after(entry->first + 1)) ...

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"
#include "ipc/output_frame.hpp"

namespace orv::broker {

class OutputRing {
 public:
  using Entry = std::pair<std::uint64_t, ipc::OutputChunk>;

  explicit OutputRing(std::size_t capacity) : capacity_(capacity) {}
  OutputRing(const OutputRing&) = delete;
  OutputRing& operator=(const OutputRing&) = delete;

  // Appends the chunk numbered `seq` (one above the last pushed) and lets the oldest go while
  // the ring holds more than its capacity.
  void push(std::uint64_t seq, ipc::OutputChunk chunk) EXCLUDES(mutex_);

  // The entry numbered `seq`, or the oldest one held when the ring has let `seq` go already;
  // none when nothing from `seq` on is held.
  std::optional<Entry> at_or_after(std::uint64_t seq) const EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);
  // A copy of every entry, oldest first.
  std::vector<Entry> entries() const EXCLUDES(mutex_);

 private:
  const std::size_t capacity_;
  mutable base::Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace orv::broker
