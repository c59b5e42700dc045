/*
 * Turns subnet records into the keys a broker admits by, skipping those that are detached or whose
 * seed does not parse. The returned source captures nothing: each call loads both stores again and
 * filters them.
 */
#include "app/store_membership.hpp"

#include <utility>

#include "base/bytes.hpp"

namespace orv::app {

std::vector<net::mesh::SubnetKey> membership_keys(const store::SubnetStore& subnets,
                                                  const store::AttachmentStore& attachment) {
  std::vector<net::mesh::SubnetKey> keys;
  for (const store::SubnetRecord& record : subnets.subnets) {
    if (store::is_detached(attachment, record.name)) continue;
    std::optional<store::SubnetSeed> seed = store::subnet_seed(record);
    if (!seed) continue;
    net::mesh::SubnetKey key;
    key.name = record.name;
    key.seed.assign(seed->begin(), seed->end());
    key.epoch = record.epoch;
    // The epoch test keeps `epoch - 1` from wrapping at 0. A previous seed that does not parse is
    // left out, but the key itself stays.
    if (record.prev_seed_hex && record.epoch > 0) {
      if (std::optional<store::SubnetSeed> previous = store::parse_seed_hex(*record.prev_seed_hex)) {
        key.previous.emplace(base::Bytes(previous->begin(), previous->end()), record.epoch - 1);
      }
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

net::mesh::MembershipSource store_membership_source() {
  return [] { return membership_keys(store::load_subnets(), store::load_attachment()); };
}

}  // namespace orv::app
