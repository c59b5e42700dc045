// How a network host hands out connection and stream ids: from 1 up, passing over those set
// aside for a restarted broker, whatever order they were set aside in.

#include "nethost/nethost_ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orv::nethost {
namespace {

struct IdSourceCase {
  const char* what;
  std::uint64_t taken_before;  // ids handed out before the set-aside
  std::vector<std::uint64_t> set_aside;
  std::vector<std::uint64_t> next;  // the ids handed out after it
};

TEST(IdSource, PassesOverTheIdsSetAside) {
  const std::vector<IdSourceCase> cases = {
      {"nothing set aside", 0, {}, {1, 2, 3}},
      {"a run from 1", 0, {1, 2, 3}, {4, 5, 6}},
      {"gaps", 0, {5, 2, 4}, {1, 3, 6, 7}},
      {"far ahead", 0, {1, 1000}, {2, 3, 4}},
      {"the largest id", 0, {UINT64_MAX}, {1, 2}},
      {"ids already handed out are not taken back", 3, {2, 3, 5}, {4, 6, 7}},
  };
  for (const auto& c : cases) {
    IdSource ids;
    for (std::uint64_t i = 0; i < c.taken_before; ++i) ids.take();
    ids.set_aside_ids(c.set_aside);
    std::vector<std::uint64_t> got;
    for (std::size_t i = 0; i < c.next.size(); ++i) got.push_back(ids.take());
    EXPECT_EQ(got, c.next) << c.what;
  }
}

}  // namespace
}  // namespace orv::nethost
