#pragma once
// What a network host needs to admit peers by subnet membership: the subnet keys it holds,
// where it gets them, and the optional hooks that keep rosters and seeds in step with peers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "store/roster.hpp"

namespace orv::net::mesh {

// One subnet this host belongs to: its current seed generation and, during a rotation, the
// generation before it.
struct SubnetKey {
  std::string name;
  base::Bytes seed;
  std::uint64_t epoch = 0;
  std::optional<std::pair<base::Bytes, std::uint64_t>> previous;
};

// Asked once per connection for the current list; must be safe to call from any thread.
using MembershipSource = std::function<std::vector<SubnetKey>()>;

using SubnetSet = std::set<std::string>;

// How a peer's proof counts in one subnet.
enum class PeerPolicy : std::uint8_t { Normal = 0, Deny = 1, CurrentOnly = 2 };

// Callbacks an embedding application may give the host; shared by every exchange of the host
// and called from any runtime worker, so each must be safe to call concurrently. An empty
// callback does nothing (and an empty policy counts as Normal).
struct RosterSnapshot {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  friend bool operator==(const RosterSnapshot&, const RosterSnapshot&) = default;
};

struct MeshHooks {
  // The roster to send a peer; `accepted` holds the subnets in which it proved our current seed.
  std::function<RosterSnapshot(const SubnetSet& accepted, const base::Json& own_addr_json)> roster_snapshot;
  // The peer's roster, already cut down to the accepted subnets.
  std::function<void(std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones)>
      roster_merge;
  std::function<PeerPolicy(const std::string& subnet, const std::string& peer_key_hex)> peer_policy;
  std::function<void(const std::string& subnet, base::Bytes seed, std::uint64_t epoch)> seed_update;
};

}  // namespace orv::net::mesh
