#pragma once
// The three stores a broker updates as it pairs (roster.json, subnet.json, peer-addrs.json), as
// a table for tests of what every store's update must do: each row adds one entry by number
// and counts the entries its file holds.

#include <functional>
#include <string>
#include <vector>

#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace orv::store {

struct StoreCase {
  const char* file;
  std::function<base::Status(const Path& path, int n)> add;
  std::function<std::size_t(const Path& path)> count;
};

inline std::vector<StoreCase> three_stores() {
  return {
      {"roster.json",
       [](const Path& path, int n) {
         return update_roster_at(path, [n](RosterStore& store) {
           put_member(store, "lab", "key" + std::to_string(n), "label", "mid", std::nullopt, "1", 0);
           return base::ok();
         });
       },
       [](const Path& path) { return load_roster_at(path).members.size(); }},
      {"subnet.json",
       [](const Path& path, int n) {
         return update_subnets_at(path, [n](SubnetStore& store) -> base::Status {
           auto created = create_subnet(store, "net" + std::to_string(n), SubnetSeed{}, 1);
           if (!created.ok()) return created.error();
           return base::ok();
         });
       },
       [](const Path& path) { return load_subnets_at(path).subnets.size(); }},
      {"peer-addrs.json",
       [](const Path& path, int n) {
         return record_peer_addr(path, "peer" + std::to_string(n), base::Json(n));
       },
       [](const Path& path) { return load_peer_addrs_at(path).addrs.size(); }},
  };
}

}  // namespace orv::store
