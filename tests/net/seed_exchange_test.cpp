/*
 * Checks the separate steps of the seed exchange without a network. Key records become a table,
 * offered names are cut down to the common ones, and each common name gets a context from which
 * proofs are made and matched. The match and the peer policy then give a verdict, and the verdicts
 * decide admission. The remaining tests fix the byte layout of the two messages that carry newer
 * seeds and rosters, and require the decoders to reject a whole message when one part is
 * malformed.
 */
#include "net/mesh/seed_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/filled_array.hpp"
#include "support/subnet_key.hpp"

namespace orv::net::mesh {
namespace {

using testsupport::filled;
using testsupport::key;

TEST(Nonce, FreshEachTime) { EXPECT_NE(fresh_nonce(), fresh_nonce()); }

// The second record for "a" replaces the first in full, so seed and epoch come from the same
// record: "two" with 2.
TEST(KeyTableTest, LaterRecordOfSameNameWins) {
  auto table = key_table({key("a", "one", 1), key("b", "x", 1), key("a", "two", 2)});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("a").seed, base::to_bytes("two"));
  EXPECT_EQ(table.at("a").epoch, 2u);
}

// A name survives only if it is both offered and held. In the first case "b" is offered but not
// held and "z" is held but not offered, which leaves "a" and "c".
TEST(CommonNames, SortedDedupedAndOnlyHeld) {
  auto table = key_table({key("c", "s", 1), key("a", "s", 1), key("z", "s", 1)});
  std::vector<std::string> offered{"a", "b", "c"};
  EXPECT_EQ(common_names(offered, table), (std::vector<std::string>{"a", "c"}));
  auto table2 = key_table({key("a", "s", 1), key("b", "s", 1)});
  std::vector<std::string> dup{"b", "a", "b"};
  EXPECT_EQ(common_names(dup, table2), (std::vector<std::string>{"a", "b"}));
  // Sorting goes by unsigned byte value, not by locale or signed char: 0x5A for "Z", 0x61 for "a",
  // then 0xC3.
  std::vector<std::string> bytes_order{"\xc3\xa9", "Z", "a"};
  auto table3 = key_table({key("\xc3\xa9", "s", 1), key("Z", "s", 1), key("a", "s", 1)});
  EXPECT_EQ(common_names(bytes_order, table3), (std::vector<std::string>{"Z", "a", "\xc3\xa9"}));
}

// The first two arguments say whether the current and the previous proof matched. Current wins
// when both do, and having no policy acts like Normal. Deny rejects even a current match, while
// CurrentOnly turns a previous match into a rejection.
TEST(Verdict, PolicyTable) {
  using V = ProofVerdict;
  const std::optional<PeerPolicy> none;
  EXPECT_EQ(proof_verdict(true, false, none), V::Current);
  EXPECT_EQ(proof_verdict(false, true, none), V::Previous);
  EXPECT_EQ(proof_verdict(false, false, none), V::Rejected);
  EXPECT_EQ(proof_verdict(true, true, PeerPolicy::Normal), V::Current);
  EXPECT_EQ(proof_verdict(false, true, PeerPolicy::Normal), V::Previous);
  EXPECT_EQ(proof_verdict(false, false, PeerPolicy::Normal), V::Rejected);
  EXPECT_EQ(proof_verdict(true, false, PeerPolicy::Deny), V::Rejected);
  EXPECT_EQ(proof_verdict(false, true, PeerPolicy::Deny), V::Rejected);
  EXPECT_EQ(proof_verdict(true, false, PeerPolicy::CurrentOnly), V::Current);
  EXPECT_EQ(proof_verdict(false, true, PeerPolicy::CurrentOnly), V::Rejected);
}

// Only names from the second argument are returned. Names in the first merely keep the result from
// being nullopt, so {"a"} with nothing accepted gives an empty set: admitted, but with no accepted
// subnet.
TEST(AdmissionResult, NoneOnlyWhenBothEmpty) {
  EXPECT_EQ(admission_result({}, {}), std::nullopt);
  EXPECT_EQ(admission_result({"a"}, {}), SubnetSet{});
  EXPECT_EQ(admission_result({}, {"b"}), (SubnetSet{"b"}));
}

TEST(Contexts, NoneWhenANameIsMissingAndKeysOrderedByRole) {
  auto table = key_table({key("a", "s", 1)});
  std::vector<std::string> names{"a", "b"};
  // One unknown name voids the whole result. "a" is in the table, yet no partial list comes back
  // for it.
  EXPECT_FALSE(proof_contexts(names, table, filled<32>(1), filled<32>(2), filled<32>(3), filled<32>(4)));
  std::vector<std::string> one{"a"};
  // The arguments run dialer key, acceptor key, dialer nonce, acceptor nonce. Distinct fill bytes
  // make a swap visible: 1 must land in dialer_key and 4 in acceptor_nonce.
  auto ctx = proof_contexts(one, table, filled<32>(1), filled<32>(2), filled<32>(3), filled<32>(4));
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->size(), 1u);
  EXPECT_EQ((*ctx)[0].current.dialer_key, filled<32>(1));
  EXPECT_EQ((*ctx)[0].current.acceptor_nonce, filled<32>(4));
  EXPECT_FALSE((*ctx)[0].previous);
  EXPECT_EQ((*ctx)[0].current_key, mesh::mesh_key(base::to_bytes("s"), "a", 1));
}

// Builds the context of a subnet whose seed was replaced, with epoch 2 current and epoch 1
// previous. Dereferencing and indexing rely on "home" being in the table.
SubnetContexts rotated_contexts() {
  SubnetKey k = key("home", "new-seed", 2);
  k.previous.emplace(base::to_bytes("old-seed"), 1);
  auto table = key_table({k});
  std::vector<std::string> names{"home"};
  return (*proof_contexts(names, table, filled<32>(1), filled<32>(2), filled<32>(3), filled<32>(4)))[0];
}

// make_proofs writes the current epoch first, but matching finds pairs by their epoch, so the
// swapped list gives the same two matches.
TEST(Proofs, CurrentThenPreviousAndOrderOfPairsDoesNotMatter) {
  auto ctx = rotated_contexts();
  auto proofs = make_proofs(ctx, SeedProofRole::Dialer);
  ASSERT_EQ(proofs.pairs.size(), 2u);
  EXPECT_EQ(proofs.pairs[0].epoch, 2u);
  EXPECT_EQ(proofs.pairs[1].epoch, 1u);
  auto m = proofs_match(ctx, proofs, SeedProofRole::Dialer);
  EXPECT_TRUE(m.current);
  EXPECT_TRUE(m.previous);
  mesh::Proofs swapped{{proofs.pairs[1], proofs.pairs[0]}};
  auto m2 = proofs_match(ctx, swapped, SeedProofRole::Dialer);
  EXPECT_TRUE(m2.current);
  EXPECT_TRUE(m2.previous);
}

// The role is part of the authenticated input. Tags made as acceptor therefore fail when checked
// as the dialer's, and a peer cannot prove membership by echoing back what it received.
TEST(Proofs, ReflectedTagDoesNotVerify) {
  auto ctx = rotated_contexts();
  auto mine = make_proofs(ctx, SeedProofRole::Acceptor);
  auto m = proofs_match(ctx, mine, SeedProofRole::Dialer);
  EXPECT_FALSE(m.current);
  EXPECT_FALSE(m.previous);
}

TEST(Proofs, PairWithUnknownEpochIsIgnored) {
  auto ctx = rotated_contexts();
  auto proofs = make_proofs(ctx, SeedProofRole::Dialer);
  // Only the epoch label changes and the tag stays valid for epoch 2. The pair is still skipped,
  // and the untouched epoch 1 pair goes on counting as a previous match.
  proofs.pairs[0].epoch = 99;
  auto m = proofs_match(ctx, proofs, SeedProofRole::Dialer);
  EXPECT_FALSE(m.current);
  EXPECT_TRUE(m.previous);
}

// The proofs match both epochs, so the empty results come from the policy alone. A denied subnet
// goes into neither accepted nor stale, which means no newer seed is due to that peer either.
TEST(JudgeProofs, AsksPolicyForEverySubnet) {
  auto ctx = rotated_contexts();
  std::vector<SubnetContexts> contexts{ctx};
  std::vector<mesh::Proofs> received{make_proofs(ctx, SeedProofRole::Dialer)};
  int asked = 0;
  MeshHooks hooks;
  hooks.peer_policy = [&](const std::string& subnet, const std::string& peer) {
    ++asked;
    EXPECT_EQ(subnet, "home");
    EXPECT_EQ(peer, std::string(64, 'a'));
    return PeerPolicy::Deny;
  };
  auto v = judge_proofs(contexts, received, SeedProofRole::Dialer, hooks, std::string(64, 'a'));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(v.accepted.empty());
  EXPECT_TRUE(v.stale.empty());
  // Without hooks there is no policy to ask, and the same proofs are judged on their match alone.
  auto v2 = judge_proofs(contexts, received, SeedProofRole::Dialer, std::nullopt, "");
  EXPECT_EQ(v2.accepted, SubnetSet{"home"});
}

TEST(SeedPushMsg, ExactBytesAndLimits) {
  std::vector<SeedPush> items{{"ab", base::to_bytes("xyz"), 0x0102}};
  auto bytes = encode_seed_push(items);
  // A four-byte count comes first, then per item a length-prefixed name, a length-prefixed seed
  // and an eight-byte epoch, all big-endian. Here that is 4 + 4 + 2 + 4 + 3 + 8 = 25 bytes.
  const base::Bytes expected{0, 0,   0,   1,   0, 0, 0, 2, 'a', 'b', 0, 0, 0,
                             3, 'x', 'y', 'z', 0, 0, 0, 0, 0,   0,   1, 2};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_seed_push(bytes), items);
  EXPECT_EQ(encode_seed_push({}), (base::Bytes{0, 0, 0, 0}));
  EXPECT_EQ(decode_seed_push(base::Bytes{0, 0, 0, 0}), std::vector<SeedPush>{});

  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(decode_seed_push(trailing));
  base::Bytes shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(decode_seed_push(shorter));
  EXPECT_FALSE(decode_seed_push(base::Bytes{0, 0, 0}));
  // Lengths and epoch are well formed here, so the name byte 0xFF, which never occurs in UTF-8, is
  // the sole reason for rejection.
  base::Bytes bad_name{0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_FALSE(decode_seed_push(bad_name));

  std::vector<SeedPush> empty_seed{{"a", {}, 5}};
  EXPECT_EQ(decode_seed_push(encode_seed_push(empty_seed)), empty_seed);
}

// The list follows the order of the stale names, not the table's. "zz" has no key in the table and
// is skipped without an error.
TEST(SeedPushList, OnlyStaleNamesInTable) {
  auto table = key_table({key("a", "sa", 3), key("b", "sb", 4)});
  std::vector<std::string> stale{"b", "zz", "a"};
  auto list = seed_push_list(stale, table);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (SeedPush{"b", base::to_bytes("sb"), 4}));
  EXPECT_EQ(list[1], (SeedPush{"a", base::to_bytes("sa"), 3}));
}

store::RosterEntry roster_member(std::string subnet, std::optional<base::Json> address = std::nullopt) {
  return store::RosterEntry{"pk", std::move(subnet), "lab", "mid", std::move(address), "17", 0x0102};
}

// The two sections each start with a four-byte count, and both are written even when zero, hence 4
// + 4 bytes.
TEST(RosterMsg, EmptyIsEightZeroBytes) {
  auto bytes = encode_roster_message({}, {});
  EXPECT_EQ(bytes, base::Bytes(8, 0));
  auto back = decode_roster_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->members.empty());
  EXPECT_TRUE(back->tombstones.empty());
}

TEST(RosterMsg, ExactBytes) {
  std::vector<store::RosterEntry> members{roster_member("s", base::Json::parse(R"({"id":"x"})"))};
  std::vector<store::Tombstone> tombs{{"pk2", "s", "9"}};
  auto bytes = encode_roster_message(members, tombs);
  base::Bytes expected{0, 0, 0, 1};
  // Writes the expected encoding by hand instead of calling the encoder's helpers, so an error in
  // those cannot hide. The length goes out highest byte first: the ten-byte address text gives 0,
  // 0, 0, 10.
  auto field = [&](std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(n >> shift));
    expected.insert(expected.end(), text.begin(), text.end());
  };
  field("pk");
  field("s");
  field("lab");
  field("mid");
  field(R"({"id":"x"})");
  field("17");
  // The member's last value, 0x0102, is a bare eight-byte integer with no length before it. The
  // tombstone count follows directly.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 1, 2}) expected.push_back(b);
  for (std::uint8_t b : {0, 0, 0, 1}) expected.push_back(b);
  field("pk2");
  field("s");
  field("9");
  EXPECT_EQ(bytes, expected);
  auto back = decode_roster_message(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->members, members);
  EXPECT_EQ(back->tombstones, tombs);
}

// An absent address and an address that is JSON null are different values, and the encoding has to
// keep them apart.
TEST(RosterMsg, AddressForms) {
  auto none = decode_roster_message(encode_roster_message({roster_member("s")}, {}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->members[0].address.has_value());

  auto null_member = roster_member("s", base::Json(nullptr));
  auto with_null = decode_roster_message(encode_roster_message({null_member}, {}));
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(with_null->members[0].address.has_value());
  EXPECT_TRUE(with_null->members[0].address->is_null());

  // An address field holding "{" spoils the whole message.
  auto bytes = encode_roster_message({roster_member("s", base::Json(1))}, {});
  // the address field is the fifth field: locate "1" and replace it with "{"
  const base::Bytes one{0, 0, 0, 1, '1'};
  // The pattern is a length of 1 followed by the character 1. The subnet field also has length 1
  // but holds "s", and "17" has length 2, so the match is the address. Overwriting its text byte
  // leaves every length correct and makes only the JSON invalid.
  auto it = std::search(bytes.begin(), bytes.end(), one.begin(), one.end());
  ASSERT_NE(it, bytes.end());
  *(it + 4) = '{';
  EXPECT_FALSE(decode_roster_message(bytes));
}

TEST(RosterMsg, TrailingOrMissingBytesGiveNone) {
  auto bytes = encode_roster_message({roster_member("s")}, {{"a", "s", "1"}});
  auto extra = bytes;
  extra.push_back(0);
  EXPECT_FALSE(decode_roster_message(extra));
  base::Bytes shorter(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(decode_roster_message(shorter));
  // The count claims 4294967295 members with no bytes behind it, and decoding has to end in none.
  base::Bytes huge_count{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(decode_roster_message(huge_count));
  base::Bytes bad_utf8{0, 0, 0, 1, 0, 0, 0, 1, 0xFF};
  EXPECT_FALSE(decode_roster_message(bad_utf8));
}

// Members and tombstones are filtered by the same set. Both "a" members stay, repeats included,
// and of the tombstones only the one for key "2" is in "a".
TEST(RosterMsg, FilterKeepsOnlyAcceptedSubnetsInOrder) {
  RosterSnapshot r{{roster_member("a"), roster_member("b"), roster_member("a")},
                   {{"1", "b", "x"}, {"2", "a", "y"}}};
  auto kept = roster_in(r, SubnetSet{"a"});
  ASSERT_EQ(kept.members.size(), 2u);
  EXPECT_EQ(kept.members[0].subnet, "a");
  ASSERT_EQ(kept.tombstones.size(), 1u);
  EXPECT_EQ(kept.tombstones[0].pubkey_hex, "2");
}

}  // namespace
}  // namespace orv::net::mesh
