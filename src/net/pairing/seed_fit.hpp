#pragma once
// Fitting a subnet's roster into the one Seed frame that hands it to a joiner. Tombstones are
// never forgotten and labels can be long, so an old or talkative subnet's roster can outgrow
// the frame; the joiner must still get the seed (the roster catches up through the mesh), so
// the roster sent is trimmed: tombstones first, oldest first, then members' labels, and only
// as a last resort members themselves, oldest first, this member's own entry last.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.hpp"
#include "net/pairing/wire.hpp"
#include "store/roster.hpp"

namespace orv::net::pairing {

struct SeedFit {
  std::vector<store::RosterEntry> members;   // in their original order
  std::vector<store::Tombstone> tombstones;  // in their original order
  std::size_t full_bytes = 0;                // the Seed body with the whole roster
  std::size_t sent_bytes = 0;                // the Seed body with what is kept
  std::size_t tombstones_dropped = 0;
  std::size_t labels_cleared = 0;
  std::size_t members_dropped = 0;

  bool trimmed() const { return tombstones_dropped + labels_cleared + members_dropped > 0; }
};

// The roster to send with (seed, epoch) so that the Seed body is at most `limit` bytes; the
// whole roster when it fits. `own_key_hex` names the entry dropped last.
SeedFit fit_seed_roster(const Seed& seed, std::uint64_t epoch, const std::vector<store::RosterEntry>& members,
                        const std::vector<store::Tombstone>& tombstones, std::string_view own_key_hex,
                        std::size_t limit = MAX_FRAME_LEN);

// The one diagnostic line of a trimmed roster.
base::DiagLine seed_fit_line(std::string_view subnet, const SeedFit& fit, std::size_t limit = MAX_FRAME_LEN);

}  // namespace orv::net::pairing
