#pragma once
// The one budget of bytes that all stream rings of a host retain together. Each ring counts
// what it keeps in it; before a pump puts a chunk into its ring, the host makes room for it by
// letting go the oldest retained chunks, of ended streams first, then of the others, as a ring
// lets go its oldest past its capacity. A row stays listed with its next_seq whatever its ring
// still holds, and a replay from a seq already let go starts at the oldest held, so a host no
// longer grows with all the traffic it ever received.
//
// The budget never takes a chunk a subscribed brain has not been sent: the chunks at or above
// a subscription's cursor are owed to it, counted here too (owed), and only chunks owed to
// nobody are let go. Nothing enters a ring unless it fits: a pump that read takes room for it
// (reserve_all) after letting go what nobody is owed (make_room), or waits with it, and what
// it read replaces the reservation, so what the rings hold together never passes the budget,
// however many pumps push at once. What one stream may be owed is its share, the budget
// divided among the streams still open (share), so a slow brain on one stream cannot take the
// room of the others, however many there are; a pump whose subscriber is owed its share
// waits until the brain is sent more, and the stream's flow control holds that sender back.
// Every fall of what is held wakes the pumps waiting for room (on_room). A subscription whose
// brain reads nothing ends with its writer's bound, and what it was owed is then owed to
// nobody.
//
//   RetainedBytes retained(retained_bytes_budget());   // ORV_NET_RETAINED_BYTES or 256 MiB
//   make_room(retained, cells, bytes);                   // no ring's lock held
//   if (retained.reserve_all(bytes))
//     cell->ring.with([&](StreamRing& ring) { ring.push(std::move(chunk), &bytes); });

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::nethost {

struct RingCell;

inline constexpr std::uint64_t DEFAULT_RETAINED_BYTES = 256ull << 20;

// ORV_NET_RETAINED_BYTES when it is a positive decimal number of bytes, else the default.
std::uint64_t retained_bytes_budget();

class RetainedBytes {
 public:
  explicit RetainedBytes(std::uint64_t budget) : budget_(budget) {}
  RetainedBytes(const RetainedBytes&) = delete;
  RetainedBytes& operator=(const RetainedBytes&) = delete;

  std::uint64_t budget() const { return budget_; }
  // What the rings hold now, all together.
  std::uint64_t held() const { return held_.load(std::memory_order_acquire); }
  bool fits(std::uint64_t incoming) const { return held() + incoming <= budget_; }

  void add(std::uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_acq_rel); }
  void remove(std::uint64_t bytes) EXCLUDES(waiting_mutex_);
  // The arrival order of chunks across the host's rings, which tells the oldest.
  std::uint64_t take_age() { return next_age_.fetch_add(1, std::memory_order_relaxed); }
  // Held by a pass that lets chunks go (make_room), so one runs at a time.
  base::Mutex& evicting() RETURN_CAPABILITY(evicting_) { return evicting_; }

  // Takes `bytes` of the budget for what a pump read (counted as held until its ring counts
  // it), when they fit beside what is held; false, taking nothing, when they do not.
  bool reserve_all(std::uint64_t bytes);
  // Gives back a reservation once what it was for was counted by its ring.
  void release(std::uint64_t bytes) { remove(bytes); }

  // The streams still open, among which the budget is shared.
  void open_stream() { open_.fetch_add(1, std::memory_order_acq_rel); }
  void close_stream() EXCLUDES(waiting_mutex_);
  std::uint64_t open_streams() const { return open_.load(std::memory_order_acquire); }
  // What one stream may be owed: the budget over the open streams.
  std::uint64_t share() const { return budget_ / std::max<std::uint64_t>(open_streams(), 1); }

  // What the rings hold that their subscriptions have still to be sent.
  std::uint64_t owed() const { return owed_.load(); }
  void add_owed(std::uint64_t bytes) { owed_.fetch_add(bytes); }
  // A fall of what is owed makes room that make_room may take.
  void remove_owed(std::uint64_t bytes) EXCLUDES(waiting_mutex_);
  // Runs `hook` once, at the next fall of what is held or owed, or of the open streams (or when
  // the budget goes); it must only post. A hook whose waiter went on meanwhile runs all the
  // same, to no effect.
  void on_room(std::function<void()> hook) EXCLUDES(waiting_mutex_);
  // Runs every waiting hook now (the host is going away).
  void wake_all() EXCLUDES(waiting_mutex_);
  ~RetainedBytes();

 private:
  void wake_waiters() EXCLUDES(waiting_mutex_);

  const std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> next_age_{0};
  std::atomic<std::uint64_t> owed_{0};
  std::atomic<std::uint64_t> open_{0};
  base::Mutex evicting_{base::lock_rank::NET_BUDGET_PASS};
  // After a ring's lock; nothing is taken under it.
  base::Mutex waiting_mutex_{base::lock_rank::NET_OWED_WAITERS};
  std::atomic<bool> waiting_{false};
  std::vector<std::function<void()>> waiting_hooks_ GUARDED_BY(waiting_mutex_);
};

// Lets the oldest chunks of `cells` that nobody is owed go, those of ended streams first, until
// `incoming` more bytes fit in the budget or nothing is left to let go. Called with no ring's
// lock held.
void make_room(RetainedBytes& retained, const std::vector<std::shared_ptr<RingCell>>& cells,
               std::uint64_t incoming);

}  // namespace orv::nethost
