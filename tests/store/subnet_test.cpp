/*
 * Checks the subnet store from seed to file and back: records are created in memory, saved as
 * JSON, loaded again, and compared with exact texts. Loading is tolerant, giving an empty store
 * for text it refuses, while saving over a damaged file first sets that file aside. The remaining
 * tests cover lookup by name, the hex form of seeds and the text of timestamps. Tests calling
 * load_subnets or save_subnets without a path need a TempHome alive for their whole body; the
 * others pass a path in a TempDir.
 */
#include "store/subnet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>

#include "platform/fs.hpp"
#include "store/perch.hpp"
#include "support/file_text.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using testsupport::TempDir;
using testsupport::TempHome;

// Bytes count up from `first` and wrap at 256: seed_of(0xf0) runs f0 to ff and then 00 to 03,
// since a seed has 20 bytes.
SubnetSeed seed_of(std::uint8_t first) {
  SubnetSeed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

using testsupport::file_text;

mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(Subnet, CreateAndSaveBytes) {
  TempHome home;
  SubnetStore store = load_subnets();
  EXPECT_TRUE(store.subnets.empty());
  // The result points at the record inside `store`, not at a copy, which is why the creation time
  // set through it further down appears in the saved text.
  auto created = create_subnet(store, "home", seed_of(0x00), 7);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)->name, "home");
  EXPECT_EQ((*created)->seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
  EXPECT_FALSE((*created)->hide_new_endpoints);
  EXPECT_FALSE((*created)->prev_seed_hex);
  // A fixed creation time so the bytes can be compared.
  (*created)->created = "1700000000";
  ASSERT_TRUE(save_subnets(store).ok());
  // Byte for byte, including the order of the keys, the two-space indent and the lack of a final
  // newline. The unset prev_seed_hex and user are left out rather than written as null.
  EXPECT_EQ(file_text(subnet_path()), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "000102030405060708090a0b0c0d0e0f10111213",
      "epoch": 7,
      "created": "1700000000",
      "hide_new_endpoints": false
    }
  ]
})");
  EXPECT_EQ(load_subnets(), store);
  // Seeds are secrets: the file is private and so is the identity directory.
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  SubnetStore empty;
  ASSERT_TRUE(save_subnets(empty).ok());
  EXPECT_EQ(file_text(subnet_path()), "{\n  \"subnets\": []\n}");
}

TEST(Subnet, ExistsRefused) {
  SubnetStore store;
  ASSERT_TRUE(create_subnet(store, "home", seed_of(1), 1).ok());
  // A different seed and epoch under the same name, so the name alone decides the refusal, and the
  // store keeps its single record.
  auto again = create_subnet(store, "home", seed_of(2), 2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "subnet already exists: home");
  EXPECT_TRUE(is_subnet_exists(again.error()));
  EXPECT_EQ(store.subnets.size(), 1u);
  EXPECT_TRUE(create_subnet(store, "Home", seed_of(2), 2).ok()) << "names differ in case";
  EXPECT_EQ(store.subnets.size(), 2u);
}

TEST(Subnet, FindFirstOfName) {
  SubnetStore store;
  // The records are pushed directly because create_subnet refuses a second "a". The seeds "x" and
  // "y" only tell the two apart.
  store.subnets.push_back(SubnetRecord{"a", "x", 1, std::nullopt, std::nullopt, "0", false});
  store.subnets.push_back(SubnetRecord{"a", "y", 2, std::nullopt, std::nullopt, "0", false});
  ASSERT_NE(find_subnet(store, "a"), nullptr);
  EXPECT_EQ(find_subnet(store, "a")->seed_hex, "x");
  EXPECT_EQ(find_subnet(store, "b"), nullptr);
}

struct SubnetLoadCase {
  const char* name;
  const char* text;
  std::size_t subnets;
};

// A load has no error to return, so refused text shows up as zero subnets. The cases mark the line
// between the two: prev_seed_hex may be null or absent and hide_new_endpoints may be absent, yet a
// null hide_new_endpoints or a missing created loses the record. The array form gives the fields
// by position: name, seed_hex, epoch, prev_seed_hex, user, created, hide_new_endpoints.
TEST(Subnet, TolerantLoads) {
  const SubnetLoadCase cases[] = {
      {"empty object", "{}", 0},
      {"no hide_new_endpoints reads false",
       R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5"}]})", 1},
      {"optional values",
       R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"prev_seed_hex":null,"user":"u","created":"5"}]})",
       1},
      {"array form", R"([[["a","00",1,null,null,"5",true]]])", 1},
      {"created missing", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1}]})", 0},
      {"hide_new_endpoints null",
       R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"created":"5","hide_new_endpoints":null}]})", 0},
      {"negative epoch", R"({"subnets":[{"name":"a","seed_hex":"00","epoch":-1,"created":"5"}]})", 0},
      {"duplicate key", R"({"subnets":[],"subnets":[]})", 0},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0},
      {"truncated", R"({"subnets":[{"name":"a")", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Path path = dir.path() / "subnet.json";
    ASSERT_TRUE(platform::write_file(path, base::as_bytes(c.text)).ok());
    EXPECT_EQ(load_subnets_at(path).subnets.size(), c.subnets) << c.name;
  }
}

TEST(Subnet, MissingHideFlagWrittenFalse) {
  TempDir dir;
  Path path = dir.path() / "subnet.json";
  ASSERT_TRUE(
      platform::write_file(
          path,
          base::as_bytes(R"({"subnets":[{"name":"a","seed_hex":"00","epoch":1,"user":"u","created":"5"}]})"))
          .ok());
  // The absent flag becomes false in memory, and the save then writes it out, so one load and save
  // brings such a file to the full form with its user kept.
  SubnetStore store = load_subnets_at(path);
  ASSERT_TRUE(save_subnets_at(store, path).ok());
  EXPECT_EQ(file_text(path), R"({
  "subnets": [
    {
      "name": "a",
      "seed_hex": "00",
      "epoch": 1,
      "user": "u",
      "created": "5",
      "hide_new_endpoints": false
    }
  ]
})");
}

TEST(Subnet, CorruptSeedFileSetAsideNotDestroyed) {
  TempDir dir;
  Path path = dir.path() / "subnet.json";
  const std::string damaged =
      R"({"subnets":[{"name":"a","seed_hex":"000102030405060708090a0b0c0d0e0f10111213")";
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(damaged)).ok());
  // The cut-off text loads as an empty store, so the save below would replace the only copy of the
  // old seed if it did not move that file away first.
  SubnetStore store = load_subnets_at(path);
  ASSERT_TRUE(create_subnet(store, "b", seed_of(9), 1).ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save_subnets_at(store, path).ok());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("STORE_FILE_SET_ASIDE: ", 0), 0u);
  // The new subnet's seed starts at 09 and never contains these digits, so a match could only come
  // from the damaged file's text.
  EXPECT_EQ(err.find("0001020304"), std::string::npos) << "no seed in the diagnostic";
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("subnet.json.corrupt-", 0) == 0)
      kept = file_text(e.path()) == damaged;
  EXPECT_TRUE(kept);
}

TEST(Subnet, SeedHex) {
  // Starting at f0 puts letters in the hex text, without which the upper-case check below would
  // repeat the first one.
  SubnetSeed seed = seed_of(0xf0);
  std::string hex = seed_to_hex(seed);
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(parse_seed_hex(hex), seed);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_seed_hex(upper), seed);
  // The first three have the wrong length. The others are exactly 40 bytes, the last but one by
  // ending in a two-byte UTF-8 character, so the length check passes and the digits themselves
  // must be refused. Signs and spaces are there because common number parsers accept them.
  const std::string bad[] = {
      std::string(39, '0'),
      std::string(41, '0'),
      "",
      std::string(39, '0') + " ",
      "+" + std::string(39, '0'),
      "-" + std::string(39, '0'),
      std::string(38, '0') + "\xc3\xa9",
      std::string(39, '0') + "g",
  };
  for (const auto& text : bad) EXPECT_EQ(parse_seed_hex(text), std::nullopt) << text;
  SubnetRecord record{"a", hex, 1, std::nullopt, std::nullopt, "0", false};
  EXPECT_EQ(subnet_seed(record), seed);
  record.seed_hex = "zz";
  EXPECT_EQ(subnet_seed(record), std::nullopt);
}

// Part seconds are dropped, so 1900 ms gives "1", and times before 1970 give "0" instead of a
// negative number. The current time can't be compared with a fixed text, so only its form is
// checked: not empty, digits alone.
TEST(Subnet, UnixSecondsText) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds_text_at(system_clock::time_point(milliseconds(1900))), "1");
  EXPECT_EQ(unix_seconds_text_at(system_clock::time_point(milliseconds(-1))), "0");
  EXPECT_EQ(unix_seconds_text_at(system_clock::time_point(seconds(-100))), "0");
  EXPECT_EQ(unix_seconds_text_at(system_clock::time_point(seconds(0))), "0");
  std::string now = unix_seconds_text();
  EXPECT_FALSE(now.empty());
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace orv::store
