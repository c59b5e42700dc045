/*
 * Checks that replacing a file through write_atomic gives either the complete new content or an
 * error, with no temporary file left behind. Most tests write into a fresh temporary directory,
 * then read the target back and look at what else is there. The temporary file has a predictable
 * name beside the target, given by temp_path_for, and the tests use it to plant a link or stale
 * content before the write. Others cover failures, file permissions and two threads writing one
 * target.
 */
#include "store/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Directory iteration has no fixed order, so the names are sorted to compare as a list.
std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Atomic, TempNames) {
  EXPECT_EQ(temp_path_for("/d/roster.json"), Path("/d/roster.json.tmp"));
  // The byte 0xff is not valid UTF-8, and the path below has no file name at all; both fall back
  // to epoch.tmp in the same directory.
  EXPECT_EQ(temp_path_for("/d/bad\xff"), Path("/d/epoch.tmp"));
  EXPECT_EQ(temp_path_for("/d/"), Path("/d/epoch.tmp"));
}

TEST(Atomic, ReplacesAndLeavesOnlyTheTarget) {
  TempDir dir;
  Path target = dir.path() / "roster.json";
  ASSERT_TRUE(write_atomic(target, base::as_bytes("first")).ok());
  ASSERT_TRUE(write_atomic(target, base::as_bytes("second")).ok());
  EXPECT_EQ(platform::read_file(target).value(), "second");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"roster.json"});
  // Empty content is a valid write: it must leave an empty file, not the text from before.
  ASSERT_TRUE(write_atomic(target, {}).ok());
  EXPECT_EQ(platform::read_file(target).value(), "");
}

// A link planted at the fixed temporary name is removed, never written through.
TEST(Atomic, LinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  Path target = dir.path() / "subnet.json";
  Path victim = dir.path() / "victim";
  ASSERT_TRUE(write_atomic(victim, base::as_bytes("keep me")).ok());
  std::filesystem::create_symlink(victim, temp_path_for(target));
  ASSERT_TRUE(write_atomic(target, base::as_bytes("new")).ok());
  EXPECT_EQ(platform::read_file(target).value(), "new");
  EXPECT_EQ(platform::read_file(victim).value(), "keep me");
  // Had the link itself been renamed into place, the target would now be a link to the victim.
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"subnet.json", "victim"}));
}

TEST(Atomic, NonUnicodeTargetUsesEpochTemp) {
  TempDir dir;
  Path target = dir.path() / "odd\xff";
  ASSERT_TRUE(write_atomic(target, base::as_bytes("x")).ok());
  EXPECT_EQ(platform::read_file(target).value(), "x");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "epoch.tmp"));
}

TEST(Atomic, MissingDirectoryIsNotFound) {
  TempDir dir;
  auto status = write_atomic(dir.path() / "none" / "f.json", base::as_bytes("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, base::ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

TEST(Atomic, StaleTempIsTruncated) {
  TempDir dir;
  Path target = dir.path() / "s.json";
  ASSERT_TRUE(
      platform::write_file(temp_path_for(target), base::as_bytes("a much longer stale content")).ok());
  // The new content is shorter than the stale one, so old bytes kept in the temporary file would
  // show after "new".
  ASSERT_TRUE(write_atomic(target, base::as_bytes("new")).ok());
  EXPECT_EQ(platform::read_file(target).value(), "new");
}

TEST(Atomic, SecretFilesAre0600) {
  TempDir dir;
  Path target = dir.path() / "subnet.json";
  ASSERT_TRUE(write_atomic(target, base::as_bytes("{}"), FileSecrecy::Secret).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Atomic, RenameFailureRemovesTemp) {
  TempDir dir;
  // A directory in the target's place cannot be replaced by a file.
  Path target = dir.path() / "t";
  std::filesystem::create_directory(target);
  // The entry inside also keeps the directory from being empty, so a plain removal could not clear
  // the way.
  std::filesystem::create_directory(target / "inner");
  ASSERT_FALSE(write_atomic(target, base::as_bytes("x")).ok());
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
}

TEST(Atomic, ConcurrentWritersOfOneTargetNeverCorrupt) {
  TempDir dir;
  Path target = dir.path() / "shared.json";
  // Different letters and lengths make a mixture visible: 50000 of one with a tail of the other
  // equals neither string.
  const std::string a(50000, 'a'), b(70000, 'b');
  // Both threads use the same target and so the same temporary name, and each of the 60 writes
  // must still succeed.
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 30; ++i)
      if (!write_atomic(target, base::as_bytes(content)).ok()) return false;
    return true;
  };
  auto fa = std::async(std::launch::async, writer, a);
  auto fb = std::async(std::launch::async, writer, b);
  ASSERT_EQ(fa.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(fa.get());
  EXPECT_TRUE(fb.get());
  std::string text = platform::read_file(target).value();
  EXPECT_TRUE(text == a || text == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace orv::store
