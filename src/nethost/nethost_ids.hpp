#pragma once
// The id sources of the network host's connection and stream tables.

#include <cstdint>
#include <unordered_set>

namespace orv::nethost {

// Hands out the ids of one table, from 1 up, passing over the ids set aside: those that a
// restarted broker's journal names, whose connections and streams died with an earlier process.
struct IdSource {
  std::uint64_t next = 1;
  std::unordered_set<std::uint64_t> set_aside;  // only ids not handed out yet

  std::uint64_t take() {
    while (set_aside.erase(next) > 0) ++next;
    return next++;
  }
  // Ids already handed out cannot be taken back and are not kept.
  void set_aside_ids(const std::unordered_set<std::uint64_t>& ids) {
    for (std::uint64_t id : ids)
      if (id >= next) set_aside.insert(id);
  }
};

}  // namespace orv::nethost
