#include "net/pairing/initiator.hpp"

namespace orv::net::pairing {

void merge_seed_roster(store::RosterStore& roster, const std::string& subnet,
                       const store::RosterStore& received) {
  for (store::RosterEntry member : received.members) {
    member.subnet = subnet;
    (void)store::upsert_member(roster, std::move(member));
  }
  for (const auto& t : received.tombstones) store::add_tombstone(roster, subnet, t.pubkey_hex, t.stamp);
}

base::Status store_received_seed(const std::string& subnet, const SeedFrame& seed,
                                 store::SubnetStore& subnets, store::RosterStore& roster) {
  // A subnet already held keeps its own seed and epoch: a ceremony never overwrites one.
  auto created = store::create_subnet(subnets, subnet, seed.seed, seed.epoch);
  if (!created.ok() && !store::is_subnet_exists(created.error())) {
    return pairing_protocol_error("seed store: " + created.error().message);
  }
  merge_seed_roster(roster, subnet, seed.roster);
  return {};
}

}  // namespace orv::net::pairing
