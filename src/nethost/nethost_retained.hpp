#pragma once
// The one budget of bytes that all stream rings of a host retain together. Each ring counts
// what it keeps in it; before a pump puts a chunk into its ring, the host makes room for it by
// letting go the oldest retained chunks, of ended streams first, then of the others, as a ring
// lets go its oldest past its capacity. A row stays listed with its next_seq whatever its ring
// still holds, and a replay from a seq already let go starts at the oldest held, so a host no
// longer grows with all the traffic it ever received. What a subscribed brain is sent is
// written to it as it arrives, so the budget never takes anything from a brain that reads.
//
//   RetainedBytes retained(retained_bytes_budget());   // ORV_NET_RETAINED_BYTES or 256 MiB
//   make_room(retained, cells, chunk.size());           // no ring's lock held
//   cell->ring.with([&](StreamRing& ring) { ring.push(std::move(chunk)); });

#include <atomic>
#include <cstdint>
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

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> next_age_{0};
  base::Mutex evicting_;
};

// Lets the oldest chunks of `cells` go, those of ended streams first, until `incoming` more
// bytes fit in the budget or nothing is left to let go. Called with no ring's lock held.
void make_room(RetainedBytes& retained, const std::vector<std::shared_ptr<RingCell>>& cells,
               std::uint64_t incoming);

}  // namespace orv::nethost
