/*
 * Checks how the entries of a machine that came back with a new key leave a subnet's registry.
 * repair_evict reads <subnet>.json, drops the instances whose label and machine id match the intro
 * but whose node is not the new key, tombstones each old key in the roster, reports it on stderr
 * and records it in repair-evict.meta. The fixture supplies a temporary directory and a roster,
 * and the tests compare the files left behind byte for byte. The rest covers the text escaping
 * used in the report and the atomic write, whose rename and pause can be replaced.
 */
#include "net/mesh/rekey_eviction.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include "net/mesh/peer_text.hpp"
#include "store/roster.hpp"

namespace orv::net::mesh {
namespace {

namespace fs = std::filesystem;

// Each key repeats one digit, so its eight-character short form in a report line still tells which
// key it was. OLD1 sorts before OLD2, which the order checks on the meta file rely on.
const std::string OLD1 = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string OLD2 = "2222222222222222222222222222222222222222222222222222222222222222";
const std::string NEW = "9999999999999999999999999999999999999999999999999999999999999999";
const std::string OTHER = "3333333333333333333333333333333333333333333333333333333333333333";

// A file that can't be opened reads as an empty string, so whether a file exists is checked
// separately with fs::exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text has been written out before
// the code under test opens the file.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The label and machine id equal those in the fixture's intro_, so an instance built here counts
// as the same machine, and its node decides whether it is old. `extra` goes in just before the
// closing brace and must start with a comma.
std::string instance(const std::string& node, const char* extra = "") {
  return R"({"node":")" + node +
         R"(","status":"Active","epoch":1,"node_label":"box","machine_id":"mid-0123456789")" + extra + "}";
}

// gtest builds a new fixture for each test, so the directory and roster start out empty. Within
// one test the roster is kept between evict calls, which the second-run checks depend on.
class RegistryDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orv-reg-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own buffer, and tmpl holds the
    // real directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs repair_evict with NEW as the key now presented and hands back what it printed. The
  // capture is ended even when the caller passes no `err`, because gtest allows one stderr capture
  // at a time and the next call would abort.
  std::vector<EvictedEntry> evict(const std::string& subnet, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto out = repair_evict(roster_, subnet, NEW, intro_, dir_);
    std::string captured = ::testing::internal::GetCapturedStderr();
    if (err) *err = captured;
    return out;
  }

  fs::path dir_;
  store::RosterStore roster_;
  Intro intro_{"box", "mid-0123456789"};
};

// The machine id is cut to eight characters just as the keys are: "mid-0123456789" becomes
// "mid-0123" and an ellipsis.
const char* LINE1 =
    "MACHINE_REKEYED:home machine 'box' (id mid-0123\u2026): last seen as 11111111\u2026, now presents "
    "99999999\u2026 (roster tombstoned \u2014 awareness only, not a block)\n";

TEST_F(RegistryDir, EvictsTheOldKeyAndLeavesExactFilesThenNothingOnASecondRun) {
  // OLD1 stands in m1 beside NEW and again alone in m3, yet one entry and one report line are
  // expected for it. The instance in m2 shares the label but has no machine id, so it has to
  // survive.
  write(dir_ / "home.json", R"({"by_id":{"m1":[)" + instance(OLD1, R"(,"shell_adapters":[],"extra":7)") +
                                "," + instance(NEW) + R"(],"m2":[{"node":")" + OTHER +
                                R"(","status":"Suspended","epoch":2,"node_label":"box"}],"m3":[)" +
                                instance(OLD1) + R"(]},"node_labels":{"box":{"label":"Box","epoch":4}}})");
  std::string err;
  auto out = evict("home", &err);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (EvictedEntry{"box", "mid-0123456789", OLD1, NEW}));
  EXPECT_EQ(err, LINE1);

  ASSERT_EQ(roster_.tombstones.size(), 1u);
  EXPECT_EQ(roster_.tombstones[0].subnet, "home");
  EXPECT_EQ(roster_.tombstones[0].pubkey_hex, OLD1);
  EXPECT_FALSE(roster_.tombstones[0].stamp.empty());

  // m1 keeps its NEW instance, while m3 lost the one instance it had and is gone altogether rather
  // than left as an empty array.
  EXPECT_EQ(read(dir_ / "home.json"),
            "{\n"
            "  \"by_id\": {\n"
            "    \"m1\": [\n"
            "      {\n"
            "        \"node\": \"" +
                NEW +
                "\",\n"
                "        \"status\": \"Active\",\n"
                "        \"epoch\": 1,\n"
                "        \"node_label\": \"box\",\n"
                "        \"machine_id\": \"mid-0123456789\"\n"
                "      }\n"
                "    ],\n"
                "    \"m2\": [\n"
                "      {\n"
                "        \"node\": \"" +
                OTHER +
                "\",\n"
                "        \"status\": \"Suspended\",\n"
                "        \"epoch\": 2,\n"
                "        \"node_label\": \"box\"\n"
                "      }\n"
                "    ]\n"
                "  },\n"
                "  \"node_labels\": {\n"
                "    \"box\": {\n"
                "      \"label\": \"Box\",\n"
                "      \"epoch\": 4\n"
                "    }\n"
                "  }\n"
                "}");
  // Despite its extension the meta file holds JSON, an indented array of the evicted keys.
  EXPECT_EQ(read(dir_ / "repair-evict.meta"), "[\n  \"" + OLD1 + "\"\n]");
  EXPECT_FALSE(fs::exists(dir_ / "home.json.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.json.tmp"));

  // Nothing in the rewritten registry matches any more, so a second call must return nothing,
  // print nothing, add no tombstone and leave both files with the same bytes.
  const std::string registry_after = read(dir_ / "home.json");
  const std::string meta_after = read(dir_ / "repair-evict.meta");
  std::string err2;
  EXPECT_TRUE(evict("home", &err2).empty());
  EXPECT_EQ(err2, "");
  EXPECT_EQ(read(dir_ / "home.json"), registry_after);
  EXPECT_EQ(read(dir_ / "repair-evict.meta"), meta_after);
  EXPECT_EQ(roster_.tombstones.size(), 1u);
}

TEST_F(RegistryDir, TwoOldKeysInOrderOfFirstAppearance) {
  // Keys are met in the order OLD2, OLD1, OLD2. The result lists OLD2 and then OLD1, and the
  // second sight of OLD2 adds no entry, line or tombstone.
  write(dir_ / "home.json",
        R"({"by_id":{"a":[)" + instance(OLD2) + R"(],"b":[)" + instance(OLD1) + "," + instance(OLD2) + "]}}");
  std::string err;
  auto out = evict("home", &err);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].old_key, OLD2);
  EXPECT_EQ(out[1].old_key, OLD1);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_LT(err.find("22222222\u2026, now"), err.find("11111111\u2026, now"));
  EXPECT_EQ(read(dir_ / "home.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
  // The meta file is sorted, so OLD1 comes first here although OLD2 was evicted first.
  EXPECT_EQ(read(dir_ / "repair-evict.meta"), "[\n  \"" + OLD1 + "\",\n  \"" + OLD2 + "\"\n]");
  EXPECT_EQ(roster_.tombstones.size(), 2u);
}

TEST_F(RegistryDir, KeyAlreadyTombstonedGetsNoSecondTombstoneButTheLineAgain) {
  // The key is already known to both the roster and the meta file. It is still returned and
  // reported because the registry holds an instance of it, but the tombstone keeps its stamp "5"
  // and the meta array gains no duplicate.
  store::add_tombstone(roster_, "home", OLD1, "5");
  write(dir_ / "home.json", R"({"by_id":{"a":[)" + instance(OLD1) + "]}}");
  write(dir_ / "repair-evict.meta", "[\"" + OLD1 + "\"]");
  std::string err;
  EXPECT_EQ(evict("home", &err).size(), 1u);
  EXPECT_EQ(roster_.tombstones.size(), 1u);
  EXPECT_EQ(roster_.tombstones[0].stamp, "5");
  EXPECT_EQ(err, LINE1);
  EXPECT_EQ(read(dir_ / "repair-evict.meta"), "[\n  \"" + OLD1 + "\"\n]");
}

TEST_F(RegistryDir, InstancesWithoutLabelOrMachineIdNeverMatch) {
  // The first instance lacks a machine id and the second lacks a label. Half a match with the
  // intro is not enough to evict.
  write(dir_ / "home.json", R"({"by_id":{"a":[{"node":")" + OLD1 +
                                R"(","status":"Active","epoch":1,"node_label":"box"},{"node":")" + OLD2 +
                                R"(","status":"Active","epoch":1,"machine_id":"mid-0123456789"}]}})");
  // The input is compact JSON, so a needless rewrite would show in this comparison through its
  // indentation, even if no instance had been removed.
  const std::string before = read(dir_ / "home.json");
  EXPECT_TRUE(evict("home").empty());
  EXPECT_EQ(read(dir_ / "home.json"), before);
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.meta"));
}

TEST_F(RegistryDir, MissingOrUnreadableRegistryDoesNothing) {
  std::string err;
  EXPECT_TRUE(evict("home", &err).empty());
  EXPECT_EQ(err, "");
  // The repeated "by_id" key makes the whole file unreadable. Its OLD1 instances would match
  // otherwise, so the absence of tombstones shows that no part of it was used.
  write(dir_ / "home.json",
        R"({"by_id":{"a":[)" + instance(OLD1) + "," + instance(OLD1) + R"(]},"by_id":{}})");
  EXPECT_TRUE(evict("home").empty());
  EXPECT_TRUE(roster_.tombstones.empty());
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.meta"));
}

TEST_F(RegistryDir, DamagedMetaIsReplacedByThisCallsKeys) {
  write(dir_ / "home.json", R"({"by_id":{"a":[)" + instance(OLD1) + "]}}");
  // The old list can't be parsed and is dropped: the eviction goes on, and the file ends up
  // holding just the key evicted here.
  write(dir_ / "repair-evict.meta", "{not json");
  EXPECT_EQ(evict("home").size(), 1u);
  EXPECT_EQ(read(dir_ / "repair-evict.meta"), "[\n  \"" + OLD1 + "\"\n]");
}

TEST_F(RegistryDir, SubnetNameThatIsNotOneComponentIsRefused) {
  // Files with a matching old key are placed where "inner/x" would lead, and in the directory
  // itself, so a name that got through could cause a real eviction and not just a missing file.
  fs::create_directories(dir_ / "inner");
  write(dir_ / "inner" / "x.json", R"({"by_id":{"a":[)" + instance(OLD1) + "]}}");
  write(dir_ / "x.json", R"({"by_id":{"a":[)" + instance(OLD1) + "]}}");
  // Backslash and colon are ordinary characters in a POSIX file name, but they have a meaning in
  // Windows paths and are refused as well.
  const std::vector<std::string> bad_names{"inner/x", "../x", "", ".", "..", "a\\b", "c:d"};
  for (const auto& bad : bad_names) {
    std::string err;
    EXPECT_TRUE(evict(bad, &err).empty()) << bad;
    EXPECT_NE(err.find("not a plain file name"), std::string::npos) << bad;
  }
  std::string err;
  // The refused name is echoed in the message, so its newline and escape byte must come out
  // escaped. The one newline counted is the one that ends the line.
  evict("bad/\x1b[31m\nname", &err);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_TRUE(roster_.tombstones.empty());
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.meta"));
}

TEST(RekeyedLine, ShortensByCharactersAndEscapesPeerText) {
  // The id is ten two-byte characters. Cutting by characters keeps eight of them (16 bytes),
  // whereas cutting at eight bytes would keep four. The old key "abc" is shorter than eight and
  // still gets its ellipsis.
  Intro intro{"b\x1b[2Jx\n", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"};
  auto line = rekeyed_line("s\t", intro, "abc", NEW);
  EXPECT_EQ(line.str(),
            "MACHINE_REKEYED:s\\t machine 'b\\u{1b}[2Jx\\n' (id "
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026): "
            "last seen as abc\u2026, now presents 99999999\u2026 (roster tombstoned \u2014 awareness only, "
            "not a block)");
}

TEST(PeerText, Escapes) {
  EXPECT_EQ(escape_peer_text("plain text \u00e9"), "plain text \u00e9");
  EXPECT_EQ(escape_peer_text("a\\b"), "a\\\\b");
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(escape_peer_text(std::string("\x00\x7f\r", 3)), "\\u{00}\\u{7f}\\r");
  // C2 9B is valid UTF-8 for the control character U+009B, so it is escaped by code point. The
  // lone FF below is not valid UTF-8 and is escaped as a raw byte, with x in place of u.
  EXPECT_EQ(escape_peer_text("\xc2\x9b"), "\\u{9b}");
  EXPECT_EQ(escape_peer_text("\xff"), "\\x{ff}");
  EXPECT_EQ(first_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(first_chars("ab", 8), "ab");
}

TEST(JsonAtomic, TempNames) {
  // The last extension gives way to ".json.tmp" and the directory stays the same, so the later
  // rename does not cross directories. Earlier dots are kept, as in "my.net.json".
  EXPECT_EQ(json_temp_path("/r/home.json"), fs::path("/r/home.json.tmp"));
  EXPECT_EQ(json_temp_path("/r/repair-evict.meta"), fs::path("/r/repair-evict.json.tmp"));
  EXPECT_EQ(json_temp_path("/r/my.net.json"), fs::path("/r/my.net.json.tmp"));
}

// Adds nothing to RegistryDir. The separate type gives the file-writing tests their own suite name
// while reusing the temporary directory.
class JsonAtomicDir : public RegistryDir {};

TEST_F(JsonAtomicDir, RenameRetriedWithDoublingPauses) {
  std::vector<std::chrono::milliseconds> slept;
  int calls = 0;
  platform::RenameOps seam{[&](const fs::path& from, const fs::path& to) {
                             if (++calls <= 3) return EBUSY;
                             return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                           },
                           [&](std::chrono::milliseconds d) { slept.push_back(d); }};
  ASSERT_TRUE(write_json_atomic(dir_ / "home.json", base::as_bytes("{}"), seam).ok());
  EXPECT_EQ(read(dir_ / "home.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "home.json.tmp"));
  using std::chrono::milliseconds;
  // One pause follows each of the three refusals, starting at 20 ms and doubling.
  EXPECT_EQ(slept, (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80)}));
}

TEST_F(JsonAtomicDir, FiveRefusalsFailAndLeaveTheTemporaryFile) {
  std::vector<std::chrono::milliseconds> slept;
  platform::RenameOps seam{[](const fs::path&, const fs::path&) { return EACCES; },
                           [&](std::chrono::milliseconds d) { slept.push_back(d); }};
  auto st = write_json_atomic(dir_ / "repair-evict.meta", base::as_bytes("[]"), seam);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, base::ErrorKind::PermissionDenied);
  // Five attempts have four gaps between them: 20, 40, 80 and 160 ms. No pause follows the last
  // refusal.
  EXPECT_EQ(slept.size(), 4u);
  EXPECT_EQ(slept.back(), std::chrono::milliseconds(160));
  // The new contents remain in the temporary file, and the target is not created.
  EXPECT_EQ(read(dir_ / "repair-evict.json.tmp"), "[]");
  EXPECT_FALSE(fs::exists(dir_ / "repair-evict.meta"));
}

// Writers of one registry file take turns: every replace is whole, and none fails on a
// temporary file that the other writer renamed away.
TEST_F(JsonAtomicDir, ConcurrentWritersOfOneFileNeverCorrupt) {
  const fs::path target = dir_ / "home.json";
  // The two texts differ in both letter and length, so a mixed or shortened file equals neither of
  // them.
  const std::string a(50000, 'a'), b(70000, 'b');
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 30; ++i)
      if (!write_json_atomic(target, base::as_bytes(content)).ok()) return false;
    return true;
  };
  // std::launch::async puts each writer on its own thread. Both get() calls must return before the
  // file is read, so the text checked is the final one.
  auto fa = std::async(std::launch::async, writer, a);
  auto fb = std::async(std::launch::async, writer, b);
  EXPECT_TRUE(fa.get());
  EXPECT_TRUE(fb.get());
  const std::string text = read(target);
  EXPECT_TRUE(text == a || text == b) << text.size();
  EXPECT_FALSE(fs::exists(dir_ / "home.json.tmp"));
}

TEST_F(JsonAtomicDir, UnwritableTemporaryFails) {
  // The parent directory does not exist and the write does not create it, so the temporary file
  // can't be opened.
  EXPECT_FALSE(write_json_atomic(dir_ / "missing-dir" / "x.json", base::as_bytes("{}")).ok());
}

// The bound is the start of 2020 in milliseconds. A clock that returned seconds would be about a
// thousand times too small and fail.
TEST(Clock, NowIsAfter2020) { EXPECT_GT(now_unix_ms(), 1577836800000ULL); }

}  // namespace
}  // namespace orv::net::mesh
