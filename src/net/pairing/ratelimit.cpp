/*
 * Paces ceremonies with one entry per subnet, holding the running start, the lock and the failure
 * count. An accepted begin marks the subnet busy until its outcome is reported: success clears the
 * whole entry, failure lengthens the lock. A ceremony that nobody reports is settled by the first
 * begin after the busy time.
 */
#include "net/pairing/ratelimit.hpp"

#include <limits>

namespace orv::net::pairing {

// 1 failure gives 1 second, 2 give 2, 3 give 4 and 12 give 2048; 13 would give 4096 and are capped
// at 3600.
std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 64) return MAX_BACKOFF_SECS;
  const std::uint64_t doubled = std::uint64_t{1} << (failures - 1);
  return doubled < MAX_BACKOFF_SECS ? doubled : MAX_BACKOFF_SECS;
}

std::uint64_t RateEntry::note_failure(std::uint64_t now) {
  if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  const std::uint64_t wait = backoff_secs(failures);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  locked_until = now > max - wait ? max : now + wait;
  return locked_until;
}

std::optional<Refusal> RateLimiter::begin_ceremony(const std::string& subnet, std::uint64_t now) {
  RateEntry& e = entries_[subnet];
  if (e.active) {
    // A clock that stepped back counts as no time elapsed, so the subtraction cannot wrap and end
    // the busy state early.
    const std::uint64_t elapsed = now >= *e.active ? now - *e.active : 0;
    if (elapsed < CEREMONY_BUSY_SECS) return Refusal::busy();
    // The earlier ceremony was abandoned without a report: it counts as failed.
    e.active.reset();
    e.note_failure(now);
  }
  if (now < e.locked_until) return Refusal::rate_limited(e.locked_until - now);
  e.active = now;
  return std::nullopt;
}

void RateLimiter::ceremony_succeeded(const std::string& subnet) {
  auto it = entries_.find(subnet);
  if (it != entries_.end()) it->second = RateEntry{};
}

void RateLimiter::ceremony_failed(const std::string& subnet, std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active.reset();
  it->second.note_failure(now);
}

const RateEntry* RateLimiter::entry(const std::string& subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace orv::net::pairing
