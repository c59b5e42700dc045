#pragma once
// Internal: what the local-network lookup has heard, bounded. Records come from anyone on the
// network, so the cache holds at most MAX_ENTRIES ids, MAX_ADDRS addresses each, for at most
// MAX_TTL whatever a record claims; when full, the entry closest to expiry makes room. A new
// record's addresses go first and the addresses heard before stay behind them (as room
// allows), so a forged record cannot hide the real one: a dial races them all and TLS checks
// the key.

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "quic/types.hpp"

namespace orv::quic::detail::mdns {

class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_ENTRIES = 64;
  static constexpr std::size_t MAX_ADDRS = 16;
  static constexpr std::chrono::seconds MAX_TTL{120};

  // Adds a record heard at `now`; a ttl of 0 withdraws what is known of the id.
  void put(const EndpointId& id, const std::vector<IpAddr>& addrs, std::chrono::seconds ttl,
           Clock::time_point now);
  // The addresses known for the id at `now`, newest first.
  std::vector<IpAddr> get(const EndpointId& id, Clock::time_point now) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<IpAddr> addrs;
    Clock::time_point expires;
  };
  void expire(Clock::time_point now);
  std::map<EndpointId, Entry> entries_;
};

}  // namespace orv::quic::detail::mdns
