// Trimming a roster to the Seed frame: what goes first, what stays, and that the result fits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/pairing/seed_fit.hpp"

namespace orv::net::pairing {
namespace {

Seed seed() {
  Seed s{};
  s.fill(0x42);
  return s;
}

// The texts' lengths set an entry's size on the wire, so label_len decides how many bytes clearing
// a label gives back.
store::RosterEntry member(std::string key, std::string last_seen, std::size_t label_len) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.subnet = "lab";
  e.label = std::string(label_len, 'l');
  e.machine_id = "mid";
  e.last_seen = std::move(last_seen);
  return e;
}

store::Tombstone tomb(std::string key, std::string stamp) {
  return {std::move(key), "lab", std::move(stamp)};
}

std::vector<std::string> keys(const std::vector<store::RosterEntry>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.pubkey_hex + (m.label.empty() ? "-" : "+"));
  return out;
}

std::vector<std::string> keys(const std::vector<store::Tombstone>& tombs) {
  std::vector<std::string> out;
  for (const auto& t : tombs) out.push_back(t.pubkey_hex);
  return out;
}

struct FitCase {
  const char* what;
  std::size_t limit;
  std::vector<std::string> members;     // key, then "+" with its label or "-" without
  std::vector<std::string> tombstones;  // kept, in order
  std::size_t members_dropped;
};

// Each row sets the limit at or one byte below a size worked out here, so a single byte decides
// what goes next. The input is sorted neither oldest nor newest first, which also shows that
// survivors keep their given order.
TEST(SeedFit, TrimsTombstonesThenLabelsThenMembersOldestFirst) {
  // Members: "own" (this member, the oldest), "a" (oldest of the others), "b", "c" (newest).
  const std::vector<store::RosterEntry> members = {member("own", "10", 100), member("c", "40", 100),
                                                   member("a", "20", 100), member("b", "30", 100)};
  const std::vector<store::Tombstone> tombs = {tomb("t-new", "3000"), tomb("t-old", "1000"),
                                               tomb("t-mid", "2000")};
  const std::size_t full = encode_seed(seed(), 7, members, tombs).size();
  // Taking the empty frame from a one-tombstone frame leaves the entry alone, since the count
  // field is written either way. The three entries have texts of equal length, 4 + 5 bytes for the
  // key and 4 + 4 for the stamp, so these 17 bytes hold for each of them.
  const std::size_t tomb_size =
      encode_seed(seed(), 7, {}, {tombs[0]}).size() - encode_seed(seed(), 7, {}, {}).size();
  const std::size_t no_tombs = full - 3 * tomb_size;
  // Clearing a label removes its 100 characters but keeps its four-byte length. From a full size
  // of 626 this gives 575 without tombstones and 175 without labels.
  const std::size_t no_labels = no_tombs - 4 * 100;
  const std::vector<FitCase> cases = {
      {"fits whole", full, {"own+", "c+", "a+", "b+"}, {"t-new", "t-old", "t-mid"}, 0},
      {"oldest tombstone first", full - 1, {"own+", "c+", "a+", "b+"}, {"t-new", "t-mid"}, 0},
      {"every tombstone before any label", no_tombs, {"own+", "c+", "a+", "b+"}, {}, 0},
      {"oldest label first", no_tombs - 1, {"own+", "c+", "a-", "b+"}, {}, 0},
      {"own label last", no_labels + 100, {"own+", "c-", "a-", "b-"}, {}, 0},
      {"then the oldest member", no_labels - 1, {"own-", "c-", "b-"}, {}, 1},
  };
  for (const auto& c : cases) {
    // The key "own" marks the member to protect: its last_seen of 10 is the oldest, yet its label
    // goes last, and at limit 174 it is "a" that gets dropped.
    const SeedFit fit = fit_seed_roster(seed(), 7, members, tombs, "own", c.limit);
    EXPECT_EQ(keys(fit.members), c.members) << c.what;
    EXPECT_EQ(keys(fit.tombstones), c.tombstones) << c.what;
    EXPECT_EQ(fit.members_dropped, c.members_dropped) << c.what;
    EXPECT_EQ(fit.full_bytes, full) << c.what;
    // Encoding the result again checks sent_bytes against a real frame, not against the trimmer's
    // own sums.
    const std::size_t sent = encode_seed(seed(), 7, fit.members, fit.tombstones).size();
    EXPECT_EQ(fit.sent_bytes, sent) << c.what;
    EXPECT_LE(sent, c.limit) << c.what;
    EXPECT_EQ(fit.trimmed(), c.limit < full) << c.what;
  }
}

// members_dropped is not set here, so the expected "0 members" relies on its default of zero.
TEST(SeedFit, LineNamesTheSubnetAndWhatWasLeftOut) {
  SeedFit fit;
  fit.full_bytes = 81307;
  fit.sent_bytes = 65000;
  fit.tombstones_dropped = 3;
  fit.labels_cleared = 9;
  EXPECT_EQ(seed_fit_line("lab", fit).str(),
            "PAIRING_ROSTER_TRIMMED: subnet 'lab': roster of 81307 bytes exceeds the 65536-byte Seed frame; "
            "sent 65000 bytes without 3 tombstones, 9 labels and 0 members");
}

}  // namespace
}  // namespace orv::net::pairing
