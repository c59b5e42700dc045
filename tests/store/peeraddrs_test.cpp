/*
 * Checks the peer address store, a JSON file that maps a key to an arbitrary JSON value.
 * record_peer_addr loads the store, sets one entry and saves only if the value differs, so the
 * tests compare file bytes and even the inode. Content that does not fit loads as the empty store,
 * and the next record moves that file aside before writing a new one. The comparison rules behind
 * the change check are tested on their own, without a file.
 */
#include "store/peeraddrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "support/file_text.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using base::Json;
using testsupport::TempDir;
using testsupport::TempHome;

using testsupport::file_text;

TEST(PeerAddrs, FirstRecordCreatesFileAndDirectory) {
  TempHome home;
  ASSERT_TRUE(
      record_peer_addr(peer_addrs_path(), "bb", Json::parse(R"({"id":"bb","addrs":["127.0.0.1:1"]})")).ok());
  EXPECT_EQ(file_text(peer_addrs_path()), R"({
  "addrs": {
    "bb": {
      "id": "bb",
      "addrs": [
        "127.0.0.1:1"
      ]
    }
  }
})");
  // A key beginning with a, recorded later, is written first.
  ASSERT_TRUE(record_peer_addr(peer_addrs_path(), "aa", Json("x")).ok());
  // Only the outer keys are sorted. Inside "bb" the value keeps the order it was given in, with
  // "id" before "addrs".
  EXPECT_EQ(file_text(peer_addrs_path()), R"({
  "addrs": {
    "aa": "x",
    "bb": {
      "id": "bb",
      "addrs": [
        "127.0.0.1:1"
      ]
    }
  }
})");
}

TEST(PeerAddrs, EmptyStoreBytes) {
  TempDir dir;
  ASSERT_TRUE(save_peer_addrs_at(PeerAddrStore{}, dir.path() / "p.json").ok());
  // An empty map stays on one line as {}, and no line feed follows the last brace.
  EXPECT_EQ(file_text(dir.path() / "p.json"), "{\n  \"addrs\": {}\n}");
}

TEST(PeerAddrs, UnchangedValueIsNotWritten) {
  TempDir dir;
  Path path = dir.path() / "peer-addrs.json";
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"a":1,"b":[2]})")).ok());
  // Mark the file so a rewrite would show.
  std::string marked = file_text(path) + " ";
  // The extra space is harmless to a JSON parser, so the value still loads as equal, but a save
  // would not write it. If it survives, no save took place.
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(marked)).ok());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The same members in the other order count as the same value, so this record must not touch the
  // file.
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"b":[2],"a":1})")).ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(file_text(path), marked);
  // Replacing the file by a rename would give the path a new inode even if the bytes were the
  // same.
  EXPECT_EQ(before.st_ino, after.st_ino) << "not replaced";
  // A different value replaces it.
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"a":2})")).ok());
  EXPECT_EQ(load_peer_addrs_at(path).addrs.at("k"), Json::parse(R"({"a":2})"));
}

TEST(PeerAddrs, SetReportsChange) {
  PeerAddrStore store;
  EXPECT_TRUE(set_peer_addr(store, "k", Json(1)));
  EXPECT_FALSE(set_peer_addr(store, "k", Json(1)));
  // The type counts as well as the amount: 1.0 replaces 1, and the string "1" then replaces 1.0.
  EXPECT_TRUE(set_peer_addr(store, "k", Json(1.0))) << "floating point differs from integer";
  EXPECT_TRUE(set_peer_addr(store, "K", Json(1))) << "keys are case-sensitive";
  EXPECT_TRUE(set_peer_addr(store, "k", Json("1")));
  // "k" was overwritten in place and "K" is an entry of its own, which makes two.
  EXPECT_EQ(store.addrs.size(), 2u);
}

TEST(PeerAddrs, SameJsonValue) {
  EXPECT_TRUE(same_json_value(Json::parse(R"({"a":[1,{"b":null}],"c":true})"),
                              Json::parse(R"({"c":true,"a":[1,{"b":null}]})")));
  // Order matters in arrays, unlike in objects.
  EXPECT_FALSE(same_json_value(Json::parse("[1,2]"), Json::parse("[2,1]")));
  EXPECT_FALSE(same_json_value(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
  EXPECT_TRUE(same_json_value(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // Converted to unsigned 64 bits, -1 becomes UINT64_MAX, so a comparison by plain conversion
  // would wrongly find these equal. Signed and unsigned 5 above do match.
  EXPECT_FALSE(same_json_value(Json(std::int64_t{-1}), Json(std::uint64_t{UINT64_MAX})));
  EXPECT_FALSE(same_json_value(Json(nullptr), Json(false)));
}

struct PeerAddrsLoadCase {
  const char* name;
  const char* text;
  std::size_t entries;
};

TEST(PeerAddrs, TolerantLoads) {
  // A repeated key inside addrs is accepted, but a repeated addrs empties the store. In the array
  // form the first position is the addrs map.
  const PeerAddrsLoadCase cases[] = {
      {"empty object", "{}", 0},
      {"array form", R"([{"k":1}])", 1},
      {"repeated key inside addrs: last wins", R"({"addrs":{"k":1,"k":2}})", 1},
      {"addrs null", R"({"addrs":null})", 0},
      {"addrs string", R"({"addrs":"x"})", 0},
      {"addrs twice", R"({"addrs":{"a":1},"addrs":{"b":1}})", 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"addrs\":{\"k\":1}}", 0},
      {"not JSON", "nope", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Path path = dir.path() / "peer-addrs.json";
    ASSERT_TRUE(platform::write_file(path, base::as_bytes(c.text)).ok());
    EXPECT_EQ(load_peer_addrs_at(path).addrs.size(), c.entries) << c.name;
  }
  TempDir dir;
  Path path = dir.path() / "peer-addrs.json";
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(R"({"addrs":{"k":1,"k":2}})")).ok());
  // A count of 1 cannot tell which of the two values was kept, so the value itself is checked: the
  // last one, 2.
  EXPECT_EQ(load_peer_addrs_at(path).addrs.at("k"), Json(2));
}

TEST(PeerAddrs, NullAddrsReplacedByOneEntry) {
  TempDir dir;
  Path path = dir.path() / "peer-addrs.json";
  // Valid JSON, but null is no map, so it is treated as unreadable and not as an empty store that
  // may be overwritten.
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(R"({"addrs":null})")).ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_peer_addr(path, "k", Json(1)).ok());
  std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(err.rfind("STORE_FILE_SET_ASIDE: ", 0), 0u) << "the unreadable file is kept aside";
  EXPECT_EQ(file_text(path), "{\n  \"addrs\": {\n    \"k\": 1\n  }\n}");
}

TEST(PeerAddrs, SaveFailureLeavesOldFile) {
  TempDir dir;
  Path blocker = dir.path() / "f";
  ASSERT_TRUE(platform::write_file(blocker, base::as_bytes("x")).ok());
  // A regular file cannot serve as a directory, so this save fails for any user, root included.
  EXPECT_FALSE(record_peer_addr(blocker / "peer-addrs.json", "k", Json(1)).ok());
  EXPECT_EQ(file_text(blocker), "x");
  // A failed save names the file.
  Path readonly = dir.path() / "ro";
  std::filesystem::create_directory(readonly);
  ::chmod(readonly.c_str(), 0500);
  // Mode 0500 denies creating files in the directory, but root is not bound by it and the save
  // could succeed.
  if (::geteuid() != 0) {
    auto saved = save_peer_addrs_at(PeerAddrStore{}, readonly / "peer-addrs.json");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message.rfind((readonly / "peer-addrs.json").string() + ": ", 0), 0u)
        << saved.error().message;
  }
}

// A FIFO or a link to a device in the store's place reads as the empty store at once, and the
// next record sets it aside (never read, never lost) and writes the store anew.
TEST(PeerAddrs, OddFileIsTheEmptyStoreAndIsSetAside) {
  for (const char* kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    // Built anew for each kind, so the count of files set aside starts from zero.
    TempHome home;
    const Path path = peer_addrs_path();
    // The odd file has to be in place before the first record, so its directory is made by hand.
    ASSERT_TRUE(platform::create_dir_all(path.parent_path(), 0700).ok());
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
    // Neither kind may be read: a FIFO without a writer blocks and /dev/zero has no end.
    EXPECT_TRUE(load_peer_addrs_at(path).addrs.empty());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(record_peer_addr(path, "k", Json(1)).ok());
    const std::string diag = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(diag.find("STORE_FILE_SET_ASIDE: "), std::string::npos) << diag;
    EXPECT_EQ(load_peer_addrs_at(path).addrs.size(), 1u);
    std::size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      if (entry.path().filename().string().starts_with("peer-addrs.json.corrupt-")) ++aside;
    // Exactly one file was moved aside. It is found by its prefix, since the rest of the name is
    // not fixed here.
    EXPECT_EQ(aside, 1u);
  }
}

}  // namespace
}  // namespace orv::store
