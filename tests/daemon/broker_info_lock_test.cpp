// Another process cannot freeze the broker through a session's info.json: its lock file is
// only tried for a bounded time, never under the sessions table, and a broker without any data
// root skips the file instead of ending.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "broker_fixture.hpp"
#include "store/perch.hpp"
#include "support/store_temp_home.hpp"

extern char** environ;

namespace orv::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path make_session_dir(const std::string& endpoint) {
  auto dir = store::session_dir(endpoint);
  EXPECT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir);
  std::ofstream file(*dir / "info.json");
  file << R"({"id":")" << endpoint << R"(","started":"0","pid":1,"session_id":"s","state":"running"})";
  return *dir;
}

// `flock <lock> sleep <seconds>`, a foreign process holding the lock; killed on destruction.
class ForeignLockHolder {
 public:
  ForeignLockHolder(const std::filesystem::path& lock, int seconds) : lock_(lock) {
    std::string path = lock.string(), secs = std::to_string(seconds);
    char* argv[] = {const_cast<char*>("flock"), path.data(), const_cast<char*>("sleep"), secs.data(),
                    nullptr};
    EXPECT_EQ(::posix_spawnp(&pid_, "flock", nullptr, nullptr, argv, environ), 0);
  }
  ~ForeignLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // True once the lock is taken (a non-blocking try of our own fails).
  bool holds() const {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      int fd = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (!free) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::filesystem::path lock_;
  pid_t pid_ = -1;
};

Clock::duration timed_spawn(BrainClient& brain, const std::string& script) {
  auto start = Clock::now();
  EXPECT_TRUE(brain.send_request("spawn", spawn_payload(script)).ok());
  (void)next_of<Spawned>(brain).session_id;
  return Clock::now() - start;
}

TEST_F(BrokerFixture, ForeignInfoLockHolderDelaysNoUnrelatedSpawn) {
  auto dir = make_session_dir("ep-locked");
  std::optional<BrainClient> spawner(brain(30s));
  auto payload = spawn_payload("sleep 30");
  payload["endpoint"] = "ep-locked";
  ASSERT_TRUE(spawner->send_request("spawn", payload).ok());
  auto id = next_of<Spawned>(*spawner).session_id;

  ForeignLockHolder holder(dir / ".info.lock", 8);
  ASSERT_TRUE(holder.holds());
  // Both need the locked info.json: the viewer's count, and the controller's departure.
  auto viewer = brain(30s);
  ASSERT_TRUE(
      viewer.send_request("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}})
          .ok());
  spawner.reset();

  // Spawns by a brain that has nothing to do with that session, for longer than the lock wait.
  auto third = brain(30s);
  Clock::duration slowest{};
  const auto start = Clock::now();
  while (Clock::now() - start < 3s) slowest = std::max(slowest, timed_spawn(third, "exit 0"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::cout << "slowest unrelated spawn: " << ms << " ms\n";
  EXPECT_LT(slowest, 500ms);

  // The viewer was still answered, with the count skipped.
  EXPECT_EQ(next_of<SubscribedReply>(viewer).outcome.kind, SubscribeOutcome::Kind::viewer);
  ASSERT_TRUE(third.send_request("kill", base::Json{{"session_id", id}}).ok());
}

TEST_F(BrokerFixture, NoDataRootSkipsInfoUpdatesWithOneLine) {
  auto b = brain(30s);
  std::string out;
  std::uint64_t id = 0;
  {
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> unset;
    for (const char* name : {"ORV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"})
      unset.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    ASSERT_FALSE(store::find_perch().ok());
    ::testing::internal::CaptureStderr();
    auto payload = spawn_payload("sleep 30");
    payload["endpoint"] = "ep-rootless";
    ASSERT_TRUE(b.send_request("spawn", payload).ok());
    id = next_of<Spawned>(b).session_id;
    out = ::testing::internal::GetCapturedStderr();
  }
  // The spawner's attach is the one update: one line, and the broker still serves.
  std::size_t lines = 0;
  for (std::size_t at = out.find("ep-rootless"); at != std::string::npos;
       at = out.find("ep-rootless", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
  EXPECT_NE(out.find("no data root"), std::string::npos) << out;
  ASSERT_TRUE(b.send_request("kill", base::Json{{"session_id", id}}).ok());
  ASSERT_TRUE(b.send_request("sessions", nullptr).ok());
  (void)next_of<BrainEvent::Sessions>(b);
}

}  // namespace
}  // namespace orv::daemon::testing
