#pragma once
// The id sources of the network host's connection and stream tables.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::nethost {

// Hands out the ids of one table, from 1 up, passing over the ids set aside: those that a
// restarted broker's journal names, whose connections and streams died with an earlier process.
// The ids set aside are a sorted list (a journal may name millions) walked once, as `next`
// only grows.
struct IdSource {
  std::uint64_t next = 1;
  std::vector<std::uint64_t> set_aside;  // increasing, without repeats
  std::size_t passed = 0;                // the ids of set_aside below `next`

  std::uint64_t take() {
    while (passed < set_aside.size() && set_aside[passed] <= next) {
      if (set_aside[passed] == next) ++next;
      ++passed;
    }
    return next++;
  }
  // In any order. Ids already handed out cannot be taken back and are not kept.
  void set_aside_ids(const std::vector<std::uint64_t>& ids) {
    std::vector<std::uint64_t> kept(set_aside.begin() + static_cast<std::ptrdiff_t>(passed), set_aside.end());
    for (std::uint64_t id : ids)
      if (id >= next) kept.push_back(id);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    set_aside = std::move(kept);
    passed = 0;
  }
};

}  // namespace orv::nethost
