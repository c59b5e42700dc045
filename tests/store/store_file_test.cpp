// How every store's update meets a file it cannot use: one that could not be read just now
// fails the update and stays where it is; one that can never be its store is set aside; a
// text the loads would refuse is never written; and every failure names the file.

#include "store/store_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "support/file_text.hpp"
#include "support/store_temp_home.hpp"
#include "three_stores.hpp"

namespace orv::store {
namespace {

using testsupport::file_text;
using testsupport::TempDir;

std::size_t set_aside_copies(const Path& path) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) ++n;
  return n;
}

// A read that fails with an I/O error (a link to this process's memory, whose first page is
// not mapped, reads as EIO) may pass: the update fails naming the file and sets nothing aside.
TEST(StoreFile, AReadThatFailsFailsTheUpdateAndLeavesTheFile) {
  for (const auto& store : three_stores()) {
    SCOPED_TRACE(store.file);
    TempDir dir;
    const Path path = dir.path() / store.file;
    std::filesystem::create_symlink("/proc/self/mem", path);
    auto added = store.add(path, 1);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find(path.string() + ": Input/output error"), std::string::npos)
        << added.error().message;
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(set_aside_copies(path), 0u);
  }
}

// A file that was read whole and is not the store is set aside byte for byte, and the update
// writes the store anew.
TEST(StoreFile, AFileThatIsNotTheStoreIsSetAsideByteForByte) {
  for (const std::string& bad : {std::string("{\"members\": [trunc"), std::string("{\"x\": \"\xff\"}")}) {
    for (const auto& store : three_stores()) {
      SCOPED_TRACE(store.file);
      TempDir dir;
      const Path path = dir.path() / store.file;
      ASSERT_TRUE(platform::write_file(path, base::as_bytes(bad)).ok());
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(store.add(path, 1).ok());
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_EQ(store.count(path), 1u);
      ASSERT_EQ(set_aside_copies(path), 1u);
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos) {
          EXPECT_EQ(file_text(entry.path()), bad);
        }
      }
    }
  }
}

// A write that fails (the file size limit standing in for a full disk) names the file, and
// the old file stays as it was.
TEST(StoreFile, AFailedSaveNamesTheFileAndKeepsTheOldOne) {
  platform::ignore_file_size_signal();
  for (const auto& store : three_stores()) {
    SCOPED_TRACE(store.file);
    TempDir dir;
    const Path path = dir.path() / store.file;
    ASSERT_TRUE(store.add(path, 1).ok());
    const std::string before = file_text(path);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tiny{8, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto added = store.add(path, 2);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find(path.string()), std::string::npos) << added.error().message;
    EXPECT_EQ(file_text(path), before);
  }
}

// A store whose directory cannot be made names the file it was for.
TEST(StoreFile, ADirectoryThatCannotBeMadeNamesTheFile) {
  for (const auto& store : three_stores()) {
    SCOPED_TRACE(store.file);
    TempDir dir;
    ASSERT_TRUE(platform::write_file(dir.path() / "file", base::as_bytes("x")).ok());
    const Path path = dir.path() / "file" / "identity" / store.file;
    auto added = store.add(path, 1);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().message.find(path.string()), std::string::npos) << added.error().message;
  }
}

// A store whose text would be beyond what a load reads is not written: the update fails with
// the file named and the old file stays, instead of a file the next load reads as empty.
TEST(StoreFile, ASaveBeyondTheLoadsBoundFailsAndKeepsTheOldFile) {
  TempDir dir;
  const Path path = dir.path() / "roster.json";
  // Compact, as a file of another writer may be, just under the bound: the indented text
  // the save writes is some hundred bytes longer for each of its 4096 members.
  const std::string label(16 * 1024, 'l');
  std::string text = "{\"members\":[";
  for (int n = 0; text.size() + 20000 < platform::READ_FILE_LIMIT; ++n) {
    if (n > 0) text += ",";
    text += "{\"pubkey_hex\":\"k" + std::to_string(n) + "\",\"subnet\":\"s\",\"label\":\"" + label +
            "\",\"machine_id\":\"m\",\"last_seen\":\"1\",\"lease_epoch\":0}";
  }
  text += "],\"tombstones\":[]}";
  ASSERT_LE(text.size(), platform::READ_FILE_LIMIT);
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(text)).ok());
  auto added = update_roster_at(path, [](RosterStore& store) {
    if (store.members.empty()) return base::Status(base::other_error("the file did not load"));
    put_member(store, "s", "new", "label", "mid", std::nullopt, "1", 0);
    return base::ok();
  });
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().message.find(path.string() + ": the store's text would take "), std::string::npos)
      << added.error().message.substr(0, 300);
  EXPECT_EQ(file_text(path), text);
  EXPECT_EQ(set_aside_copies(path), 0u);
}

// A store whose parse, text and change run out of memory on demand, for what an allocation that
// fails does to a read or an update.
struct Hungry {
  std::string value;
};

base::Result<Hungry> parse_hungry(std::string_view text) {
  if (text.find("parse-fails") != std::string_view::npos) throw std::bad_alloc();
  return Hungry{std::string(text)};
}

base::Result<std::string> hungry_text(const Hungry& store) {
  if (store.value.find("text-fails") != std::string::npos) throw std::bad_alloc();
  return store.value;
}

constexpr StoreFormat<Hungry> HUNGRY_FORMAT{parse_hungry, hungry_text};

struct HungryCase {
  const char* what;
  const char* before;  // the file's text before the update
  const char* change;  // what the change appends, or "change-fails" to run out itself
};

// Out of memory while the update reads, changes or writes the store: the update fails with an
// error naming the file, the process goes on, and the file keeps its bytes.
TEST(StoreFile, RunningOutOfMemoryFailsTheUpdateNamingTheFile) {
  const std::vector<HungryCase> cases = {
      {"the parse", "parse-fails", "x"},
      {"the change", "before", "change-fails"},
      {"the text", "before", "text-fails"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Path path = dir.path() / "hungry.json";
    ASSERT_TRUE(platform::write_file(path, base::as_bytes(std::string_view(c.before))).ok());
    auto updated = update_json_store<Hungry>(HUNGRY_FORMAT, path, [&](Hungry& store) -> base::Status {
      if (std::string_view(c.change) == "change-fails") throw std::bad_alloc();
      store.value += c.change;
      return base::ok();
    });
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().message, path.string() + ": out of memory");
    EXPECT_EQ(file_text(path), c.before);
  }
  // The tolerant load takes a store it has no memory for as the empty one.
  TempDir dir;
  const Path path = dir.path() / "hungry.json";
  ASSERT_TRUE(platform::write_file(path, base::as_bytes(std::string_view("parse-fails"))).ok());
  EXPECT_EQ(load_json_store<Hungry>(path, parse_hungry).value, "");
}

}  // namespace
}  // namespace orv::store
