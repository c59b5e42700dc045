/*
 * Checks how a list of detached subnet names is loaded from JSON and then used to filter subnets.
 * The tests write raw text or leave the file out, load a store, and look at the names held or at
 * what retain_attached keeps. Text of the wrong shape loads as an empty list, which filters
 * nothing.
 */
#include "store/attachment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using testsupport::TempDir;
using testsupport::TempHome;

SubnetRecord subnet(std::string name) {
  return SubnetRecord{std::move(name), "", 0, std::nullopt, std::nullopt, "0", false};
}

TEST(Attachment, NoFileDetachesNothing) {
  TempHome home;
  AttachmentStore store = load_attachment();
  EXPECT_TRUE(store.detached.empty());
  EXPECT_FALSE(is_detached(store, "any"));
  std::vector<SubnetRecord> subnets{subnet("a"), subnet("b")};
  retain_attached(store, subnets);
  EXPECT_EQ(subnets.size(), 2u);
}

TEST(Attachment, DetachedSubnetsRemovedInOrder) {
  TempHome home;
  ASSERT_TRUE(platform::create_dir_all(identity_dir()).ok());
  ASSERT_TRUE(platform::write_file(attachment_path(), base::as_bytes(R"({"detached":["b","b","D"]})")).ok());
  AttachmentStore store = load_attachment();
  // The file lists three names, but the repeated "b" is held once, which leaves "b" and "D".
  EXPECT_EQ(store.detached.size(), 1u + 1u);
  EXPECT_TRUE(is_detached(store, "b"));
  EXPECT_FALSE(is_detached(store, "d")) << "exact, case-sensitive names";
  SubnetStore subnets;
  // Both entries named "b" must go, while "d" stays because the stored name is "D".
  subnets.subnets = {subnet("a"), subnet("b"), subnet("c"), subnet("d"), subnet("b")};
  retain_attached(store, subnets);
  ASSERT_EQ(subnets.subnets.size(), 3u);
  EXPECT_EQ(subnets.subnets[0].name, "a");
  EXPECT_EQ(subnets.subnets[1].name, "c");
  EXPECT_EQ(subnets.subnets[2].name, "d");
}

struct AttachmentLoadCase {
  const char* name;
  const char* text;
  std::size_t detached;
};

TEST(Attachment, TolerantLoads) {
  // In the array form fields go by position, so the inner array is the detached list. One bad
  // element empties the whole list: ["x",1] gives 0, not 1.
  const AttachmentLoadCase cases[] = {
      {"empty object", "{}", 0},
      {"array form", R"([["x","y"]])", 2},
      {"unknown key", R"({"other":1,"detached":["x"]})", 1},
      {"string instead of array", R"({"detached":"x"})", 0},
      {"null", R"({"detached":null})", 0},
      {"non-string element", R"({"detached":["x",1]})", 0},
      {"twice", R"({"detached":["x"],"detached":["y"]})", 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"detached\":[\"x\"]}", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Path path = dir.path() / "attachment.json";
    ASSERT_TRUE(platform::write_file(path, base::as_bytes(c.text)).ok());
    EXPECT_EQ(load_attachment_at(path).detached.size(), c.detached) << c.name;
  }
}

}  // namespace
}  // namespace orv::store
