/*
 * Checks the roster of subnet members and tombstones, from its JSON text to the rules for changing
 * it, along with the epoch file and the machine label. Changes are made to a RosterStore in memory
 * and reach the disk only when it is saved. Loading is tolerant: text that breaks a rule gives an
 * empty store, and the next save moves the bad file aside before writing. An entry is identified
 * by its subnet and key together, and lease_epoch decides whether an upsert may replace it.
 */
#include "store/roster.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "support/file_text.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;

// Label and machine id are fixed and the address is absent, so a test varies only the key, subnet,
// epoch and last_seen. The key comes before the subnet here, the reverse of put_member.
RosterEntry entry(std::string key, std::string subnet, std::uint64_t epoch, std::string last_seen = "100") {
  return RosterEntry{std::move(key), std::move(subnet),    "label", "mid",
                     std::nullopt,   std::move(last_seen), epoch};
}

using testsupport::file_text;

TEST(Roster, EmptyStoreBytes) {
  TempHome home;
  // A missing file is no error and loads as the empty store.
  EXPECT_EQ(load_roster(), RosterStore{});
  ASSERT_TRUE(save_roster(RosterStore{}).ok());
  // Spells the path out instead of calling roster_path, so the location below the home is checked
  // along with the bytes. Empty lists are still written.
  EXPECT_EQ(file_text(home.path() / "identity" / "roster.json"),
            "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST(Roster, FullStoreBytes) {
  TempHome home;
  RosterStore store;
  store.members.push_back(entry("aa", "home", 3));
  RosterEntry with_address = entry("bb", "home", 4, "200");
  // "z" comes before "a" on purpose: the address must keep the order it was given in and not be
  // sorted.
  with_address.address = base::Json::parse(R"({"z":1,"a":[true,null]})");
  store.members.push_back(with_address);
  store.tombstones.push_back(Tombstone{"cc", "home", "1700000000000"});
  ASSERT_TRUE(save_roster(store).ok());
  // The first member has no address, so the key is left out entirely. In the second it stands
  // between machine_id and last_seen.
  const char* expected = R"({
  "members": [
    {
      "pubkey_hex": "aa",
      "subnet": "home",
      "label": "label",
      "machine_id": "mid",
      "last_seen": "100",
      "lease_epoch": 3
    },
    {
      "pubkey_hex": "bb",
      "subnet": "home",
      "label": "label",
      "machine_id": "mid",
      "address": {
        "z": 1,
        "a": [
          true,
          null
        ]
      },
      "last_seen": "200",
      "lease_epoch": 4
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "cc",
      "subnet": "home",
      "stamp": "1700000000000"
    }
  ]
})";
  EXPECT_EQ(file_text(roster_path()), expected);
  EXPECT_EQ(load_roster(), store);
}

struct RosterLoadCase {
  const char* name;
  std::string text;
  std::size_t members;  // expected after load
  std::size_t tombstones;
};

// Must be defined before LOADS, which joins it into its texts during start-up. Within one source
// file such objects are initialised in the order of their definitions.
const std::string MEMBER =
    R"({"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1})";

// Loading is all or nothing: one bad field in one member gives 0 and 0, not a partial list.
// Unknown keys are ignored, but a known key given twice is refused. The array form lists the
// fields by position, with null in the place of the address. The largest unsigned 64-bit number is
// 18446744073709551615, so the epoch ending in 616 is one too many.
const RosterLoadCase LOADS[] = {
    {"empty object", "{}", 0, 0},
    {"members only", R"({"members":[)" + MEMBER + "]}", 1, 0},
    {"array form", R"([[["aa","s","","",null,"1",1]],[["k","s","9"]]])", 1, 1},
    {"whitespace around", " \t\r\n{}\n ", 0, 0},
    {"unknown keys ignored",
     R"({"x":1,"members":[{"pubkey_hex":"aa","extra":0,"subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1}]})",
     1, 0},
    {"address null reads as none",
     R"({"members":[{"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","address":null,"last_seen":"1","lease_epoch":1}]})",
     1, 0},
    {"lease_epoch missing",
     R"({"members":[{"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","last_seen":"1"}]})", 0, 0},
    {"lease_epoch negative",
     R"({"members":[{"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":-1}]})",
     0, 0},
    {"lease_epoch fractional",
     R"({"members":[{"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1.5}]})",
     0, 0},
    {"lease_epoch above u64",
     R"({"members":[{"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":18446744073709551616}]})",
     0, 0},
    {"null required string",
     R"({"members":[{"pubkey_hex":null,"subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1}]})",
     0, 0},
    {"duplicate key", R"({"members":[],"members":[]})", 0, 0},
    {"duplicate key in entry",
     R"({"members":[{"pubkey_hex":"aa","pubkey_hex":"bb","subnet":"s","label":"","machine_id":"","last_seen":"1","lease_epoch":1}]})",
     0, 0},
    {"byte-order mark", "\xEF\xBB\xBF{\"members\":[" + MEMBER + "]}", 0, 0},
    {"trailing garbage", R"({"members":[)" + MEMBER + "]} x", 0, 0},
    {"not JSON", "roster", 0, 0},
    {"not UTF-8",
     "{\"members\":[{\"pubkey_hex\":\"a\xff\",\"subnet\":\"s\",\"label\":\"\",\"machine_id\":\"\",\"last_"
     "seen\":\"1\",\"lease_epoch\":1}]}",
     0, 0},
};

TEST(Roster, TolerantLoads) {
  for (const auto& c : LOADS) {
    TempDir dir;
    Path path = dir.path() / "roster.json";
    ASSERT_TRUE(platform::write_file(path, base::as_bytes(c.text)).ok());
    RosterStore store = load_roster_at(path);
    EXPECT_EQ(store.members.size(), c.members) << c.name;
    EXPECT_EQ(store.tombstones.size(), c.tombstones) << c.name;
  }
  TempDir dir;
  EXPECT_EQ(load_roster_at(dir.path() / "absent.json"), RosterStore{});
}

TEST(Roster, StringEscapes) {
  RosterStore store;
  RosterEntry e = entry("k", "s", 1);
  // Mixes characters that need escaping with ones that do not. The quote, backslash, line feed and
  // 0x01 are escaped, while 0x7f, the two UTF-8 bytes of an accented letter and the slash are
  // written as they are.
  e.label = "a\"b\\c\n\x01\x7f\xc3\xa9/";
  store.members.push_back(e);
  auto text = roster_text(store);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"label\": \"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9/\""), std::string::npos) << *text;
  // Parsing the text again must give back the same label, byte for byte.
  EXPECT_EQ(parse_roster(*text).value(), store);
}

TEST(Roster, AddressNullDisappearsOnSave) {
  TempDir dir;
  Path path = dir.path() / "roster.json";
  ASSERT_TRUE(
      platform::write_file(
          path,
          base::as_bytes(
              R"({"members":[{"pubkey_hex":"aa","subnet":"s","label":"","machine_id":"","address":null,"last_seen":"1","lease_epoch":1}]})"))
          .ok());
  RosterStore store = load_roster_at(path);
  ASSERT_EQ(store.members.size(), 1u);
  // A null address is dropped on loading, so the store cannot tell it from a missing one and the
  // save has nothing to write.
  EXPECT_FALSE(store.members[0].address.has_value());
  ASSERT_TRUE(save_roster_at(store, path).ok());
  EXPECT_EQ(file_text(path).find("address"), std::string::npos);
}

TEST(Roster, UpsertOutcomes) {
  RosterStore store;
  // The subnet and the exact key together identify a member. "K1" in the same subnet and "k1" in
  // another one are therefore inserted beside the first "k1", not treated as updates.
  EXPECT_EQ(upsert_member(store, entry("k1", "s", 5)), UpsertOutcome::Inserted);
  EXPECT_EQ(upsert_member(store, entry("k2", "s", 1)), UpsertOutcome::Inserted);
  EXPECT_EQ(upsert_member(store, entry("K1", "s", 1)), UpsertOutcome::Inserted) << "keys differ in case";
  EXPECT_EQ(upsert_member(store, entry("k1", "other", 1)), UpsertOutcome::Inserted);
  RosterEntry newer = entry("k1", "s", 6, "999");
  newer.label = "new";
  // Epoch 6 is above the stored 5, so the entry is replaced. An equal epoch is not enough: the
  // next call with 6 is stale, and so is the one with 2.
  EXPECT_EQ(upsert_member(store, newer), UpsertOutcome::Replaced);
  EXPECT_EQ(store.members[0], newer) << "same position, every field new";
  EXPECT_EQ(upsert_member(store, entry("k1", "s", 6, "1")), UpsertOutcome::Stale);
  EXPECT_EQ(upsert_member(store, entry("k1", "s", 2, "1")), UpsertOutcome::Stale);
  // A stale upsert changes nothing, so last_seen is still "999" and not the "1" of the refused
  // entries.
  EXPECT_EQ(store.members[0].last_seen, "999");
  EXPECT_EQ(store.members.size(), 4u);
}

TEST(Roster, PutMemberReplacesWhateverTheEpoch) {
  RosterStore store;
  upsert_member(store, entry("k", "s", 9));
  // The epoch drops from 9 to 1, which upsert_member would report as stale. The subnet comes
  // before the key here; both are strings, so the compiler would not notice them swapped.
  put_member(store, "s", "k", "lbl", "m", base::Json("addr"), "5", 1);
  ASSERT_EQ(store.members.size(), 1u);
  EXPECT_EQ(store.members[0].lease_epoch, 1u);
  EXPECT_EQ(store.members[0].label, "lbl");
  EXPECT_EQ(store.members[0].address, base::Json("addr"));
  // A key that is not there yet is added at the end.
  put_member(store, "s", "k2", "", "", std::nullopt, "5", 1);
  EXPECT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[1].pubkey_hex, "k2");
}

TEST(Roster, Tombstones) {
  RosterStore store;
  upsert_member(store, entry("k", "s", 1));
  add_tombstone(store, "s", "k", "100");
  add_tombstone(store, "s", "k", "200");
  ASSERT_EQ(store.tombstones.size(), 1u);
  // The first stamp wins. Adding a tombstone again neither updates the stamp nor creates a second
  // one.
  EXPECT_EQ(store.tombstones[0].stamp, "100");
  EXPECT_TRUE(is_tombstoned(store, "s", "k"));
  EXPECT_FALSE(is_tombstoned(store, "s", "K"));
  // Adding a tombstone does not remove the member. A caller that wants it gone has to do that
  // separately.
  EXPECT_EQ(store.members.size(), 1u) << "members untouched";
  // False means that nothing matched and nothing was removed.
  EXPECT_FALSE(clear_tombstone(store, "s", "other"));
  // Two tombstones of one key, as a file written elsewhere may hold.
  store.tombstones.push_back(Tombstone{"k", "s", "300"});
  // Has another key, so it must survive the clearing below.
  store.tombstones.push_back(Tombstone{"x", "s", "1"});
  // Removes all matching tombstones, here the ones stamped "100" and "300", and not just the
  // first.
  EXPECT_TRUE(clear_tombstone(store, "s", "k"));
  ASSERT_EQ(store.tombstones.size(), 1u);
  EXPECT_EQ(store.tombstones[0].pubkey_hex, "x");
  EXPECT_EQ(store.members.size(), 1u);
}

TEST(Roster, ForSubnet) {
  RosterStore store;
  upsert_member(store, entry("a", "s1", 1));
  upsert_member(store, entry("b", "s2", 1));
  upsert_member(store, entry("c", "s1", 1));
  add_tombstone(store, "s2", "z", "1");
  add_tombstone(store, "s1", "y", "1");
  // Returns a filtered store with both lists in their former order, so "a" and "c" stay in
  // sequence without "b".
  RosterStore s1 = roster_for_subnet(store, "s1");
  ASSERT_EQ(s1.members.size(), 2u);
  EXPECT_EQ(s1.members[0].pubkey_hex, "a");
  EXPECT_EQ(s1.members[1].pubkey_hex, "c");
  ASSERT_EQ(s1.tombstones.size(), 1u);
  EXPECT_EQ(s1.tombstones[0].pubkey_hex, "y");
  EXPECT_EQ(roster_for_subnet(store, "none"), RosterStore{});
}

TEST(Roster, SaveFailureIsIoError) {
  TempDir dir;
  Path blocker = dir.path() / "file";
  ASSERT_TRUE(platform::write_file(blocker, base::as_bytes("x")).ok());
  // The parent path is a regular file, so neither a directory nor the roster can be created there,
  // whichever user runs the test.
  auto status = save_roster_at(RosterStore{}, blocker / "roster.json");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.rfind("roster store io: ", 0), 0u) << status.error().message;
}

TEST(Roster, CorruptFileSetAsideBeforeSave) {
  TempDir dir;
  Path path = dir.path() / "roster.json";
  // The list is cut off in the middle, as an interrupted write might leave it.
  ASSERT_TRUE(platform::write_file(path, base::as_bytes("{\"members\": [truncated")).ok());
  // Loading gives no hint that the text was bad. The save further down is what moves the file
  // aside and reports it.
  RosterStore store = load_roster_at(path);
  EXPECT_EQ(store, RosterStore{});
  upsert_member(store, entry("k", "s", 1));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save_roster_at(store, path).ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("STORE_FILE_SET_ASIDE: ", 0), 0u) << err;
  // Exactly one line feed means that the whole report fits on one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name.rfind("roster.json.corrupt-", 0) == 0) {
      ++aside;
      // The bad text is kept unchanged under the new name, so it can still be recovered by hand.
      EXPECT_EQ(file_text(e.path()), "{\"members\": [truncated");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load_roster_at(path), store);
  // A valid file is simply replaced, silently.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save_roster_at(RosterStore{}, path).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// One content of the epoch file and the number it should give. Text that is no valid number counts
// as 0.
struct EpochCase {
  const char* text;
  std::uint64_t value;
};

TEST(Roster, EpochFile) {
  // White space at both ends is trimmed and one plus sign is allowed, but a space inside, a minus
  // or a second plus gives 0. A number above the 64-bit maximum also gives 0 and is not cut down
  // to the maximum. The last row starts with a no-break space in UTF-8. Its literal is split
  // because the hex escape would otherwise take in the digit 5.
  const EpochCase cases[] = {
      {"42", 42},
      {" 42 \n", 42},
      {"+7", 7},
      {"-1", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"", 0},
      {"++1", 0},
      {"\xc2\xa0"
       "5\t",
       5},
  };
  TempHome home;
  EXPECT_EQ(load_epoch().value, 0u) << "missing file";
  // The identity directory has to exist before the loop can write the epoch file into it.
  ASSERT_TRUE(platform::create_dir_all(identity_dir()).ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::write_file(epoch_path(), base::as_bytes(c.text)).ok());
    EpochFile epoch = load_epoch();
    EXPECT_EQ(epoch_value(epoch), c.value) << c.text;
    // The result carries the path it was read from as well as the value, even when the text was
    // not a number.
    EXPECT_EQ(epoch.path, epoch_path());
  }
}

TEST(Roster, MachineLabel) {
  {
    // The tab and line feed at the end are trimmed. Each block ends the life of its ScopedEnv
    // before the next one sets the variable again.
    ScopedEnv name("COMPUTERNAME", std::string("box\t\n"));
    EXPECT_EQ(machine_label(), std::optional<std::string>("box"));
  }
  {
    ScopedEnv name("COMPUTERNAME", std::string("   "));
    // Nothing is left after trimming, so there is no label at all, rather than an empty one.
    EXPECT_EQ(machine_label(), std::nullopt);
  }
  {
    ScopedEnv name("COMPUTERNAME", std::string(""));
    EXPECT_EQ(machine_label(), std::nullopt);
  }
  {
    ScopedEnv name("COMPUTERNAME", std::string("a\xff"));
    // Text that is not valid UTF-8 gives no label. It is not repaired or shortened to "a".
    EXPECT_EQ(machine_label(), std::nullopt);
  }
  // Turns an absent value into the empty string, so after this call the two can no longer be told
  // apart.
  EXPECT_EQ(text_or_empty(std::nullopt), "");
  EXPECT_EQ(text_or_empty(std::string("x")), "x");
}

}  // namespace
}  // namespace orv::store
