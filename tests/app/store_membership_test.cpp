// The broker's membership source: the stores' subnets less the detached ones, read afresh at
// every call.

#include "app/store_membership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "support/store_temp_home.hpp"

namespace orv::app {
namespace {

// The seed is 20 bytes written as 40 hex digits, all the same character: 'a' gives twenty bytes of
// 0xaa. A fill such as 'z', which is no hex digit, gives a record whose seed cannot be used.
store::SubnetRecord record(std::string name, char fill, std::uint64_t epoch) {
  store::SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = std::string(40, fill);
  r.epoch = epoch;
  r.created = "0";
  return r;
}

// Keeps the order of the keys, so comparing the result checks order as well as content.
std::vector<std::string> names(const std::vector<net::mesh::SubnetKey>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) out.push_back(key.name);
  return out;
}

// Of three stored subnets only "home" becomes a key: "work" is detached, and the seed of "bad"
// does not decode. A bad record is left out without spoiling the others.
TEST(StoreMembership, KeysAreTheAttachedSubnetsWithUsableSeeds) {
  store::SubnetStore subnets;
  subnets.subnets = {record("home", 'a', 3), record("work", 'b', 0), record("bad", 'z', 0)};
  subnets.subnets[0].prev_seed_hex = std::string(40, 'c');
  store::AttachmentStore attachment;
  attachment.detached = {"work"};
  auto keys = membership_keys(subnets, attachment);
  ASSERT_EQ(names(keys), std::vector<std::string>{"home"});
  EXPECT_EQ(keys[0].seed, base::Bytes(20, 0xaa));
  EXPECT_EQ(keys[0].epoch, 3u);
  ASSERT_TRUE(keys[0].previous);
  EXPECT_EQ(keys[0].previous->first, base::Bytes(20, 0xcc));
  // The test sets no epoch for the previous seed. The expected 2 is one below the record's own
  // epoch of 3.
  EXPECT_EQ(keys[0].previous->second, 2u);
}

TEST(StoreMembership, TheSourceReadsTheStoresAtEveryCall) {
  testsupport::TempHome home;
  // One source object serves all three calls below and is made before any store is written, so a
  // source that kept its first answer would fail here.
  const net::mesh::MembershipSource source = store_membership_source();
  EXPECT_TRUE(source().empty());
  store::SubnetStore subnets;
  subnets.subnets = {record("home", 'a', 0), record("work", 'b', 0)};
  ASSERT_TRUE(store::save_subnets(subnets).ok());
  EXPECT_EQ(names(source()), (std::vector<std::string>{"home", "work"}));
  // Writes the attachment file directly, without telling the source about it. The next call must
  // still drop "home".
  ASSERT_TRUE(store::write_atomic(store::attachment_path(), base::as_bytes(R"({"detached":["home"]})")).ok());
  EXPECT_EQ(names(source()), std::vector<std::string>{"work"});
}

}  // namespace
}  // namespace orv::app
