#pragma once
// The one budget of bytes that all stream rings of a host retain together. Each ring counts
// what it keeps in it; before a pump puts a chunk into its ring, the host makes room for it by
// letting go the oldest retained chunks, of ended streams first, then of the others, as a ring
// lets go its oldest past its capacity. A row stays listed with its next_seq whatever its ring
// still holds, and a replay from a seq already let go starts at the oldest held, so a host no
// longer grows with all the traffic it ever received.
//
// The budget never takes a chunk a subscribed brain has not been sent: what a subscription's
// replay has still to write is owed to it, counted here too (owed), and only chunks owed to
// nobody are let go. Owed chunks cannot crowd the budget either: a pump whose subscription is
// replaying waits, before it reads on, while what all rings owe and one more read would not fit
// in the budget (StreamRing::replay_holds_pump), so the stream's flow control holds that
// sender back. Every fall of what is owed wakes the pumps waiting for it (on_owed_fall). A
// subscription whose brain reads nothing ends with its writer's bound, and what it was owed is
// then owed to nobody.
//
//   RetainedBytes retained(retained_bytes_budget());   // ORV_NET_RETAINED_BYTES or 256 MiB
//   make_room(retained, cells, chunk.size());           // no ring's lock held
//   cell->ring.with([&](StreamRing& ring) { ring.push(std::move(chunk)); });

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
  void remove(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_acq_rel); }
  // The arrival order of chunks across the host's rings, which tells the oldest.
  std::uint64_t take_age() { return next_age_.fetch_add(1, std::memory_order_relaxed); }
  // Held by a pass that lets chunks go (make_room), so one runs at a time.
  base::Mutex& evicting() RETURN_CAPABILITY(evicting_) { return evicting_; }

  // What the rings hold that their subscriptions' replays have still to write.
  std::uint64_t owed() const { return owed_.load(); }
  // Whether `incoming` more owed bytes fit beside what is owed now.
  bool owed_fits(std::uint64_t incoming) const { return owed() + incoming <= budget_; }
  void add_owed(std::uint64_t bytes) { owed_.fetch_add(bytes); }
  // Runs the hooks waiting for a fall, when any wait. Called under a ring's lock.
  void remove_owed(std::uint64_t bytes) EXCLUDES(waiting_mutex_);
  // Runs `hook` once, at the next fall of what is owed (or when the budget goes); it must only
  // post. A hook whose waiter went on meanwhile runs all the same, to no effect.
  void on_owed_fall(std::function<void()> hook) EXCLUDES(waiting_mutex_);
  ~RetainedBytes();

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> next_age_{0};
  std::atomic<std::uint64_t> owed_{0};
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
