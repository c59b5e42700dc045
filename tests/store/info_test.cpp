/*
 * Checks how a session's info.json is parsed, rewritten and updated under a lock. The setters and
 * update_info_locked take .info.lock in the directory, read the record, change it and write it
 * back in a fixed compact form, so comparing bytes shows both the change and the normalising. A
 * record that cannot be read makes the update fail and stays as it was. The later tests let
 * threads, a forked process and a held lock compete, and compare the stored counter with the
 * number of updates that reported success.
 */
#include "store/info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "support/store_temp_home.hpp"

namespace orv::store {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// The keys stand in the order info_text writes them, with no spaces, because the round trip
// compares bytes. The adjacent raw literals join into one string.
const char* FULL =
    R"({"id":"s1","started":"2024-01-01T00:00:00Z","pid":1234,"session_id":"77","state":"running",)"
    R"("parent_pid":1,"cwd":"/w","status":"ok","last_active_ms":5,"driven_by":"brain","viewer_count":2,)"
    R"("rest_state":"awake","dormant_since_ms":6,"auto_suspend_after_ms":7,"resources":"r","home_subnet":"h",)"
    R"("adapter":"a","marrow_host_error":{"reason":"x","ts":"t","attempts":3},"controllable":true,)"
    R"("input_backpressure":true})";

// Already in the form a rewrite produces, with no optional keys. The tests compare against it to
// show that an optional key has gone again.
const char* MINIMAL = R"({"id":"s1","started":"t0","pid":1234,"session_id":"77","state":"running"})";

// A read error turns into the text "<missing>", so a comparison fails with a readable message
// instead of using a result that holds no value.
std::string info_file(const Path& dir) {
  return platform::read_file(dir / "info.json").value_or("<missing>");
}

// ASSERT_TRUE needs a void function and returns from this helper alone. A failed write is
// recorded, but the calling test carries on.
void put(const Path& dir, const std::string& text) {
  ASSERT_TRUE(platform::write_file(dir / "info.json", base::as_bytes(text)).ok());
}

TEST(Info, FullRecordRoundTripsByteForByte) {
  auto info = parse_info(FULL);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info_text(*info).value(), FULL);
}

TEST(Info, SettersChangeOnlyTheirKey) {
  TempDir dir;
  put(dir.path(), MINIMAL);
  ASSERT_TRUE(set_info_viewer_count(dir.path(), 3).ok());
  EXPECT_EQ(info_file(dir.path()),
            R"({"id":"s1","started":"t0","pid":1234,"session_id":"77","state":"running","viewer_count":3})");
  // A count of 0 removes the key instead of storing 0, which brings back the exact bytes of
  // MINIMAL. False does the same for input_backpressure below.
  ASSERT_TRUE(set_info_viewer_count(dir.path(), 0).ok());
  EXPECT_EQ(info_file(dir.path()), MINIMAL);
  ASSERT_TRUE(set_info_input_backpressure(dir.path(), true).ok());
  EXPECT_EQ(
      info_file(dir.path()),
      R"({"id":"s1","started":"t0","pid":1234,"session_id":"77","state":"running","input_backpressure":true})");
  ASSERT_TRUE(set_info_input_backpressure(dir.path(), false).ok());
  EXPECT_EQ(info_file(dir.path()), MINIMAL);
  // For driven_by the empty string is a real value and is stored as "". Only nullopt removes the
  // key.
  ASSERT_TRUE(set_info_driven_by(dir.path(), std::string("")).ok());
  EXPECT_EQ(info_file(dir.path()),
            R"({"id":"s1","started":"t0","pid":1234,"session_id":"77","state":"running","driven_by":""})");
  ASSERT_TRUE(set_info_driven_by(dir.path(), std::nullopt).ok());
  EXPECT_EQ(info_file(dir.path()), MINIMAL);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
}

// One file content and what a setter that changes nothing should leave behind.
struct RewriteCase {
  const char* name;
  const char* before;
  const char* after;  // nullptr: unreadable, the update fails and the file stays
};

// The accepted rows show what a rewrite normalises: key order, spacing, unknown keys and nulls. A
// pid given as a string keeps its quotes. In the array form nine positions are accepted and eight
// are not, even though the last ones are null. The pid 4294967296 is 2^32, one more than 32
// unsigned bits can hold.
const RewriteCase REWRITES[] = {
    {"extra key dropped",
     R"({"id":"s1","extra":[1,2],"started":"t0","pid":1234,"session_id":"77","state":"running"})", MINIMAL},
    {"pretty becomes compact in table order",
     "{\n  \"state\": \"running\",\n  \"session_id\": \"77\",\n  \"pid\": 1234,\n  \"started\": \"t0\",\n  "
     "\"id\": "
     "\"s1\"\n}",
     MINIMAL},
    {"null optional disappears",
     R"({"id":"s1","started":"t0","pid":1234,"session_id":"77","state":"running","cwd":null})", MINIMAL},
    {"digit string pid stays a string",
     R"({"id":"s1","started":"t0","pid":"1234","session_id":"77","state":"running"})",
     R"({"id":"s1","started":"t0","pid":"1234","session_id":"77","state":"running"})"},
    {"array form", R"(["s1","t0",1234,"77","running",null,null,null,null])", MINIMAL},
    {"array form, short", R"(["s1","t0",1234,"77","running",null,null,null])", nullptr},
    {"pid too large", R"({"id":"s1","started":"t0","pid":4294967296,"session_id":"77","state":"running"})",
     nullptr},
    {"pid negative", R"({"id":"s1","started":"t0","pid":-1,"session_id":"77","state":"running"})", nullptr},
    {"pid float", R"({"id":"s1","started":"t0","pid":1.5,"session_id":"77","state":"running"})", nullptr},
    {"id missing", R"({"started":"t0","pid":1,"session_id":"77","state":"running"})", nullptr},
    {"started twice",
     R"({"id":"s1","started":"t0","started":"t1","pid":1,"session_id":"77","state":"running"})", nullptr},
    {"session_id as number", R"({"id":"s1","started":"t0","pid":1,"session_id":77,"state":"running"})",
     nullptr},
    {"byte-order mark",
     "\xEF\xBB\xBF{\"id\":\"s1\",\"started\":\"t0\",\"pid\":1,\"session_id\":\"77\",\"state\":\"r\"}",
     nullptr},
    {"not UTF-8", "{\"id\":\"s\xff\",\"started\":\"t0\",\"pid\":1,\"session_id\":\"77\",\"state\":\"r\"}",
     nullptr},
};

TEST(Info, RewriteRules) {
  for (const auto& c : REWRITES) {
    TempDir dir;
    put(dir.path(), c.before);
    // The rows carry no viewer_count and setting 0 leaves it out, so a difference in the file
    // comes from parsing and writing alone.
    auto status = set_info_viewer_count(dir.path(), 0);
    if (c.after) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message;
      EXPECT_EQ(info_file(dir.path()), c.after) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      // An existing file that does not parse gives the same kind and message as an absent one, so
      // callers cannot tell the two apart from this error.
      EXPECT_EQ(status.error().kind, base::ErrorKind::NotFound) << c.name;
      EXPECT_EQ(status.error().message, "info.json absent or unreadable") << c.name;
      EXPECT_EQ(info_file(dir.path()), c.before) << c.name;
    }
  }
}

TEST(Info, PidErrorText) {
  auto info = parse_info(R"({"id":"s1","started":"t0","pid":true,"session_id":"77","state":"running"})");
  ASSERT_FALSE(info.ok());
  // The whole message is compared, so a change of wording breaks this test. The value true is
  // neither a number nor a string, the two forms of pid accepted above.
  EXPECT_EQ(info.error().message, "data did not match any variant of untagged enum PidValue");
}

TEST(Info, MissingFileFailsAndLeavesTheLock) {
  TempDir dir;
  auto status = set_info_driven_by(dir.path(), std::string("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "info.json absent or unreadable");
  // The lock file is made even though there is no record to update, and it stays after the
  // failure. The update must not create info.json from nothing.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "info.json"));
}

// An info.json that is a FIFO or a link to a device is unreadable, at once: the update is
// skipped as for a missing file, and the lock is not held up.
TEST(Info, OddInfoFileSkipsTheUpdate) {
  TempDir dir;
  const auto info = dir.path() / "info.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does. A
  // plain open would hang the test while the lock is held.
  ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
  EXPECT_FALSE(read_info(dir.path()).has_value());
  auto status = set_info_driven_by(dir.path(), std::string("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "info.json absent or unreadable");
  std::filesystem::remove(info);
  // /dev/zero never reaches an end, so reading it to the end would not finish. The link also shows
  // that the check must look at the target, not at the link.
  std::filesystem::create_symlink("/dev/zero", info);
  EXPECT_FALSE(read_info(dir.path()).has_value());
  EXPECT_FALSE(set_info_driven_by(dir.path(), std::string("x")).ok());
}

TEST(Info, MissingDirectoryIsNotFoundAndCreatesNothing) {
  TempDir dir;
  auto status = set_info_driven_by(dir.path() / "gone", std::string("x"));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, base::ErrorKind::NotFound);
  // The kind is NotFound here as well, so the message is what separates a missing directory from a
  // missing info.json.
  EXPECT_NE(status.error().message, "info.json absent or unreadable");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
}

// Counts in last_active_ms, so a lost update shows as a smaller total.
base::Status bump(const Path& dir) {
  // The read, the increment and the write all happen within one locked update. MINIMAL has no
  // last_active_ms, so the first call counts from 0 and stores 1.
  return update_info_locked(
      dir, [](InfoJson& info) { info.last_active_ms = info.last_active_ms.value_or(0) + 1; });
}

// Counts the updates that applied. An update may be skipped when the lock stays taken past its
// wait bound (a loaded disk syncing the other writer's file), but one that reported success is
// never lost.
int bump_rounds(const Path& dir, int rounds) {
  int applied = 0;
  for (int i = 0; i < rounds; ++i) {
    auto status = bump(dir);
    if (status.ok()) {
      ++applied;
    } else {
      std::cerr << "update skipped: " << status.error().message << "\n";
    }
  }
  return applied;
}

TEST(Info, ThreadsNeverLoseUpdates) {
  TempDir dir;
  put(dir.path(), MINIMAL);
  constexpr int ROUNDS = 50;
  auto a = std::async(std::launch::async, [&] { return bump_rounds(dir.path(), ROUNDS); });
  auto b = std::async(std::launch::async, [&] { return bump_rounds(dir.path(), ROUNDS); });
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  const int applied = a.get() + b.get();
  // One thread can apply at most 50 updates, so a sum above 50 proves that both got through.
  // Skipped updates are tolerated: 50 and 30 would pass with a sum of 80.
  EXPECT_GT(applied, ROUNDS);
  // Had one writer overwritten the other's increment, the stored total would be smaller than the
  // number of reported successes.
  EXPECT_EQ(read_info(dir.path())->last_active_ms, static_cast<std::uint64_t>(applied));
}

TEST(Info, TwoProcessesContendForTheLock) {
  TempDir dir;
  put(dir.path(), MINIMAL);
  // Must stay at 255 or below, because the child reports its count as an exit status and only
  // eight bits of that reach the parent.
  constexpr int ROUNDS = 100;
  // The child shares no memory with the parent after this, so only the lock file can keep their
  // updates apart. It leaves through _exit, which skips destructors and exit handlers, so the
  // cleanup of the test runs in the parent alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's exit code is the number of its updates that applied.
  if (child == 0) ::_exit(bump_rounds(dir.path(), ROUNDS));
  const int applied = bump_rounds(dir.path(), ROUNDS);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  pid_t done = 0;
  // With WNOHANG waitpid returns 0 while the child still runs, so the loop can watch the deadline
  // instead of blocking on a stuck child.
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // After a timeout done is still 0, so the next assertion fails as well as the child being
  // killed.
  if (done == 0) ::kill(child, SIGKILL);
  ASSERT_EQ(done, child) << "child did not finish";
  // WEXITSTATUS has a meaning only for a normal exit, so a child ended by a signal must be ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  const int child_applied = WEXITSTATUS(status);
  EXPECT_GT(applied + child_applied, ROUNDS);
  EXPECT_EQ(read_info(dir.path())->last_active_ms, static_cast<std::uint64_t>(applied + child_applied));
}

TEST(Info, LockFileIsOwnerOnly) {
  TempDir dir;
  put(dir.path(), MINIMAL);
  ASSERT_TRUE(set_info_viewer_count(dir.path(), 1).ok());
  auto mode = std::filesystem::status(dir.path() / ".info.lock").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Another process may hold .info.lock for as long as it likes: the update gives up after the
// bound and leaves the file alone.
TEST(Info, LockHeldElsewhereSkipsTheUpdate) {
  TempDir dir;
  put(dir.path(), MINIMAL);
  // The holder is in the same process as the update, so the lock has to exclude a second acquire
  // within one process too. The thread test above depends on the same property. The holder must
  // stay alive until the update has returned.
  auto holder = platform::FileLock::acquire(dir.path() / ".info.lock");
  ASSERT_TRUE(holder.ok());
  auto started = std::chrono::steady_clock::now();
  auto updated = set_info_viewer_count(dir.path(), 4);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().kind, base::ErrorKind::TimedOut);
  // The lower bound shows that the update waited its full time and did not give up at the first
  // refusal. The upper one is loose, to allow for a slow machine.
  EXPECT_GE(waited, INFO_LOCK_WAIT);
  EXPECT_LT(waited, 60s);
  EXPECT_EQ(info_file(dir.path()), MINIMAL);
}

}  // namespace
}  // namespace orv::store
