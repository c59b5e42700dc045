#include "store/peeraddrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(file_text(dir.path() / "p.json"), "{\n  \"addrs\": {}\n}");
}

TEST(PeerAddrs, UnchangedValueIsNotWritten) {
  TempDir dir;
  Path path = dir.path() / "peer-addrs.json";
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"a":1,"b":[2]})")).ok());
  // Mark the file so a rewrite would show.
  std::string marked = file_text(path) + " ";
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(marked)).ok());
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"b":[2],"a":1})")).ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(file_text(path), marked);
  EXPECT_EQ(before.st_ino, after.st_ino) << "not replaced";
  // A different value replaces it.
  ASSERT_TRUE(record_peer_addr(path, "k", Json::parse(R"({"a":2})")).ok());
  EXPECT_EQ(load_peer_addrs_at(path).addrs.at("k"), Json::parse(R"({"a":2})"));
}

TEST(PeerAddrs, SetReportsChange) {
  PeerAddrStore store;
  EXPECT_TRUE(set_peer_addr(store, "k", Json(1)));
  EXPECT_FALSE(set_peer_addr(store, "k", Json(1)));
  EXPECT_TRUE(set_peer_addr(store, "k", Json(1.0))) << "floating point differs from integer";
  EXPECT_TRUE(set_peer_addr(store, "K", Json(1))) << "keys are case-sensitive";
  EXPECT_TRUE(set_peer_addr(store, "k", Json("1")));
  EXPECT_EQ(store.addrs.size(), 2u);
}

TEST(PeerAddrs, SameJsonValue) {
  EXPECT_TRUE(same_json_value(Json::parse(R"({"a":[1,{"b":null}],"c":true})"),
                              Json::parse(R"({"c":true,"a":[1,{"b":null}]})")));
  EXPECT_FALSE(same_json_value(Json::parse("[1,2]"), Json::parse("[2,1]")));
  EXPECT_FALSE(same_json_value(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
  EXPECT_TRUE(same_json_value(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  EXPECT_FALSE(same_json_value(Json(std::int64_t{-1}), Json(std::uint64_t{UINT64_MAX})));
  EXPECT_FALSE(same_json_value(Json(nullptr), Json(false)));
}

struct PeerAddrsLoadCase {
  const char* name;
  const char* text;
  std::size_t entries;
};

TEST(PeerAddrs, TolerantLoads) {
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
  EXPECT_EQ(load_peer_addrs_at(path).addrs.at("k"), Json(2));
}

TEST(PeerAddrs, NullAddrsReplacedByOneEntry) {
  TempDir dir;
  Path path = dir.path() / "peer-addrs.json";
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(R"({"addrs":null})")).ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_peer_addr(path, "k", Json(1)).ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("STORE_FILE_SET_ASIDE: ", 0), 0u) << "the unreadable file is kept aside";
  EXPECT_EQ(file_text(path), "{\n  \"addrs\": {\n    \"k\": 1\n  }\n}");
}

TEST(PeerAddrs, SaveFailureLeavesOldFile) {
  TempDir dir;
  Path blocker = dir.path() / "f";
  ASSERT_TRUE(platform::write_file(blocker, base::as_bytes("x")).ok());
  EXPECT_FALSE(record_peer_addr(blocker / "peer-addrs.json", "k", Json(1)).ok());
  EXPECT_EQ(file_text(blocker), "x");
}

}  // namespace
}  // namespace orv::store
