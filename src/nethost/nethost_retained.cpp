#include "nethost/nethost_retained.hpp"

#include <optional>
#include <queue>
#include <tuple>

#include "base/decimal.hpp"
#include "nethost/nethost_ring.hpp"
#include "platform/env.hpp"

namespace orv::nethost {

std::uint64_t retained_bytes_budget() {
  const auto raw = platform::env_raw("ORV_NET_RETAINED_BYTES");
  if (!raw) return DEFAULT_RETAINED_BYTES;
  const auto value = base::parse_u64_decimal(*raw);
  if (!value || *value == 0) return DEFAULT_RETAINED_BYTES;
  return *value;
}

RetainedBytes::~RetainedBytes() { wake_all(); }

bool RetainedBytes::reserve_all(std::uint64_t bytes) {
  std::uint64_t held = held_.load(std::memory_order_acquire);
  for (;;) {
    if (held > budget_ || bytes > budget_ - held) return false;
    if (held_.compare_exchange_weak(held, held + bytes, std::memory_order_acq_rel)) return true;
  }
}

void RetainedBytes::remove(std::uint64_t bytes) {
  if (bytes == 0) return;
  // Sequentially consistent with a waiter's own store and load (on_room, then its look):
  // either it sees the fall or this sees it waiting.
  held_.fetch_sub(bytes);
  wake_waiters();
}

void RetainedBytes::remove_owed(std::uint64_t bytes) {
  if (bytes == 0) return;
  owed_.fetch_sub(bytes);
  wake_waiters();
}

void RetainedBytes::close_stream() {
  open_.fetch_sub(1);
  wake_waiters();
}

void RetainedBytes::wake_waiters() {
  if (!waiting_.load()) return;
  wake_all();
}

void RetainedBytes::wake_all() {
  std::vector<std::function<void()>> hooks;
  {
    base::MutexLock lock(waiting_mutex_);
    hooks.swap(waiting_hooks_);
    waiting_.store(false);
  }
  for (auto& hook : hooks) hook();
}

void RetainedBytes::on_room(std::function<void()> hook) {
  base::MutexLock lock(waiting_mutex_);
  waiting_hooks_.push_back(std::move(hook));
  waiting_.store(true);
}

namespace {

// A ring's oldest chunk that nobody is owed, as a candidate: those of ended streams first, then
// those of streams holding more than their share, then by age. So a stream that keeps to its
// share keeps its newest chunks for a brain yet to subscribe, whatever the others bring.
struct Oldest {
  bool live = false;
  bool within_share = false;
  std::uint64_t age = 0;
  std::size_t cell = 0;
};

struct Later {
  bool operator()(const Oldest& a, const Oldest& b) const {
    return std::tie(a.live, a.within_share, a.age) > std::tie(b.live, b.within_share, b.age);
  }
};

std::optional<Oldest> oldest_of(const StreamRing& ring, std::size_t cell) {
  const auto age = ring.oldest_unowed_age();
  if (!age) return std::nullopt;
  return Oldest{!ring.ended(), !ring.ended() && !ring.over_share(), *age, cell};
}

}  // namespace

void make_room(RetainedBytes& retained, const std::vector<std::shared_ptr<RingCell>>& cells,
               std::uint64_t incoming) {
  if (retained.fits(incoming)) return;
  base::MutexLock lock(retained.evicting());
  if (retained.fits(incoming)) return;
  std::priority_queue<Oldest, std::vector<Oldest>, Later> candidates;
  for (std::size_t i = 0; i < cells.size(); ++i)
    cells[i]->ring.with([&](StreamRing& ring) {
      if (auto oldest = oldest_of(ring, i)) candidates.push(*oldest);
    });
  while (!retained.fits(incoming) && !candidates.empty()) {
    const Oldest top = candidates.top();
    candidates.pop();
    cells[top.cell]->ring.with([&](StreamRing& ring) {
      // The ring may have moved on since it was looked at; it is then looked at again.
      const auto now = oldest_of(ring, top.cell);
      if (now && now->age == top.age && now->live == top.live && now->within_share == top.within_share)
        ring.let_go_oldest();
      if (auto next = oldest_of(ring, top.cell)) candidates.push(*next);
    });
  }
}

}  // namespace orv::nethost
