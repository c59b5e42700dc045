/*
 * Keeps the addresses heard for each id until they expire. No clock is read here: the caller
 * passes `now`, get() hides expired entries, and the next put() removes them.
 */
#include "quic/mdns_cache.hpp"

#include <algorithm>

namespace orv::quic::detail::mdns {

void AnswerCache::expire(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
}

void AnswerCache::put(const EndpointId& id, const std::vector<IpAddr>& addrs, std::chrono::seconds ttl,
                      Clock::time_point now) {
  // Done first, so that dead entries neither take up room nor have their old addresses merged into
  // the new record.
  expire(now);
  if (ttl <= std::chrono::seconds::zero() || addrs.empty()) {
    entries_.erase(id);
    return;
  }
  const auto expires = now + std::min(ttl, MAX_TTL);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    if (entries_.size() >= MAX_ENTRIES) {
      auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      });
      entries_.erase(soonest);
    }
    it = entries_.emplace(id, Entry{}).first;
  }
  std::vector<IpAddr> merged;
  for (const auto& list : {addrs, it->second.addrs})
    for (const auto& a : list)
      if (merged.size() < MAX_ADDRS && std::find(merged.begin(), merged.end(), a) == merged.end())
        merged.push_back(a);
  it->second.addrs = std::move(merged);
  // A repeat can lengthen the life of the whole entry but not shorten it: with 100 s left, a
  // record of 10 s leaves 100 s.
  it->second.expires = std::max(it->second.expires, expires);
}

std::vector<IpAddr> AnswerCache::get(const EndpointId& id, Clock::time_point now) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.expires <= now) return {};
  return it->second.addrs;
}

}  // namespace orv::quic::detail::mdns
