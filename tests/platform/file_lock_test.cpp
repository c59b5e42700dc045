/*
 * Tests an exclusive lock held through a file: what acquiring creates, which files it refuses, and
 * how a second holder waits or gives up. The lock lasts as long as the FileLock object, so the
 * tests release it by leaving a scope or resetting an optional. Contention is tested within one
 * process, through separate opens of the same path.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/socket_file.hpp"
#include "support/store_temp_home.hpp"
#include "support/thread_wait.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(FileLock, CreatesTheFileAndKeepsContent) {
  TempDir dir;
  auto path = dir.path() / ".lock";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.ok());
  }
  // Releasing the lock leaves its file in place, still empty.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// A link planted at a lock's name is refused: the lock creates nothing where it points.
TEST(FileLock, LinkAtTheLockIsRefusedAndCreatesNothing) {
  TempDir dir;
  TempDir elsewhere;
  const auto lock_path = dir.path() / "roster.json.lock";
  const auto target = elsewhere.path() / "planted";
  // The link dangles on purpose: an open that created files and followed links would make the
  // target, which the checks below would find.
  std::filesystem::create_symlink(target, lock_path);
  auto lock = FileLock::acquire(lock_path);
  ASSERT_FALSE(lock.ok());
  // rfind from position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(lock.error().message.rfind(lock_path.string() + ": ", 0), 0u) << lock.error().message;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(FileLock::acquire_for(lock_path, std::chrono::milliseconds(10)).ok());
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A FIFO or a socket at a lock's name is no lock file: refused at once, naming it, as the
// journal and the stores refuse them.
TEST(FileLock, AFifoOrASocketAtTheLockIsNotARegularFile) {
  for (const char* kind : {"fifo", "socket"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto path = dir.path() / "roster.json.lock";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(testsupport::make_socket_file(path));
    }
    // Both ways of acquiring must refuse, and with the same message: the timed one may not report
    // a timeout instead.
    for (bool timed : {false, true}) {
      auto lock = timed ? FileLock::acquire_for(path, 10ms) : FileLock::acquire(path);
      ASSERT_FALSE(lock.ok());
      EXPECT_EQ(lock.error().message, path.string() + ": not a regular file");
    }
  }
}

TEST(FileLock, MissingDirectoryIsNotFound) {
  TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "absent" / ".lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().kind, base::ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(FileLock, SecondHandleWaitsForTheFirst) {
  TempDir dir;
  auto path = dir.path() / ".lock";
  // Held in an optional so that reset() can release the lock while the second thread is waiting.
  auto first = std::make_optional(FileLock::acquire(path));
  ASSERT_TRUE(first->ok());
  std::atomic<bool> got{false};
  std::atomic<pid_t> waiter{0};
  // Keep the checks between here and first.reset() non-fatal. An early return would destroy this
  // future before `first`, and the destructor of a std::async future waits for its thread, which
  // would still be blocked on the lock.
  auto second = std::async(std::launch::async, [&] {
    // Published before acquiring, so the test can look for this thread asleep in the flock call.
    waiter = testsupport::current_tid();
    auto lock = FileLock::acquire(path);
    got = lock.ok();
    return lock.ok();
  });
  // The waiter must go to sleep on the lock, not take it, while the first lock is held.
  EXPECT_TRUE(
      testsupport::eventually([&] { return got || testsupport::sleeps_in(waiter.load(), {SYS_flock}); }));
  // The wait above also ends if the lock was wrongly taken, so this check tells the two outcomes
  // apart.
  EXPECT_FALSE(got.load());
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(second.wait_for(testsupport::PEER_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST(FileLock, BoundedWaitGivesUpWhileHeldAndTakesAFreeLock) {
  TempDir dir;
  auto path = dir.path() / ".lock";
  {
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first.ok());
    // The same thread asks again and is still refused: flock ties a lock to the open file, not to
    // the thread or process.
    auto second = FileLock::acquire_for(path, 200ms);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, base::ErrorKind::TimedOut);
  }
  EXPECT_TRUE(FileLock::acquire_for(path, 200ms).ok());
}

TEST(FileLock, CreatesTheFileWithTheGivenMode) {
  TempDir dir;
  auto path = dir.path() / ".lock";
  // 0600 grants nothing to group or others, so a usual umask such as 022 removes no bits and the
  // mode can be compared exactly.
  ASSERT_TRUE(FileLock::acquire_for(path, 200ms, 0600).ok());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace orv::platform
