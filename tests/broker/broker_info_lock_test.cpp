// Another process cannot freeze the broker through a session's info.json: its lock file is
// only tried for a bounded time, never under the sessions table, and a broker without any data
// root skips the file instead of ending.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/eventually.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker::testing {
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

// A foreign process holding the lock: a child that takes it and then waits for the end of a
// pipe that only this object holds open, so it ends with the holder (or with the test), and
// leaves nothing behind.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const std::filesystem::path& lock) : lock_(lock) {
    int stay[2];
    EXPECT_EQ(::pipe2(stay, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and the end in a threaded test program. The
      // child keeps the pipe's end as its input and the lock, and closes every other descriptor
      // it inherited, so no connection of the test's brains outlives its owner here.
      const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(stay[0], STDIN_FILENO) < 0 || ::dup2(fd, 3) < 0) ::_exit(1);
      ::close_range(4, ~0u, 0);
      if (::flock(3, LOCK_EX) != 0) ::_exit(1);
      char byte;
      while (::read(STDIN_FILENO, &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    EXPECT_GT(pid_, 0);
    ::close(stay[0]);
    stay_ = stay[1];
  }
  ~ForeignLockHolder() {
    if (stay_ >= 0) ::close(stay_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;
  // True once the lock is taken (a non-blocking try of our own fails).
  bool holds() const {
    return testsupport::eventually([&] {
      int fd = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      return !free;
    });
  }

 private:
  std::filesystem::path lock_;
  pid_t pid_ = -1;
  int stay_ = -1;
};

Clock::duration timed_spawn(ipc::BrainClient& brain, const std::string& script) {
  auto start = Clock::now();
  EXPECT_TRUE(brain.send_request("spawn", spawn_payload(script)).ok());
  (void)next_of<ipc::Spawned>(brain).session_id;
  return Clock::now() - start;
}

// The slowest of the spawns `brain` makes one after the other for `span`.
Clock::duration slowest_spawn_over(ipc::BrainClient& brain, Clock::duration span) {
  Clock::duration slowest{};
  const auto start = Clock::now();
  while (Clock::now() - start < span) slowest = std::max(slowest, timed_spawn(brain, "exit 0"));
  return slowest;
}

long long ms_of(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST_F(BrokerFixture, ForeignInfoLockHolderDelaysNoUnrelatedSpawn) {
  auto dir = make_session_dir("ep-locked");
  std::optional<ipc::BrainClient> spawner(brain(30s));
  auto payload = spawn_payload("sleep 30");
  payload["endpoint"] = "ep-locked";
  ASSERT_TRUE(spawner->send_request("spawn", payload).ok());
  auto id = next_of<ipc::Spawned>(*spawner).session_id;
  // What an unrelated spawn costs on this machine while nothing holds the lock: on a busy
  // machine under sanitizers some take longer than half a second by themselves.
  auto third = brain(30s);
  auto unhindered = slowest_spawn_over(third, 3s);

  // Had the broker waited for the lock under its sessions table, a spawn would wait for most of
  // the lock's bound, seconds, in every round; a burst of load elsewhere (a build beside the
  // tests) can make one spawn slow in one round, but seldom in three.
  constexpr int ROUNDS = 3;
  std::vector<ipc::BrainClient> viewers;
  bool unhindered_while_held = false;
  for (int round = 0; round < ROUNDS && !unhindered_while_held; ++round) {
    std::optional<ForeignLockHolder> holder(std::in_place, dir / ".info.lock");
    ASSERT_TRUE(holder->holds());
    // Each needs the locked info.json: a viewer's count, and in the first round the
    // controller's departure as well.
    viewers.push_back(brain(30s));
    ASSERT_TRUE(
        viewers.back()
            .send_request("subscribe", base::Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}})
            .ok());
    if (round == 0) spawner.reset();

    // Spawns by a brain that has nothing to do with that session, for longer than the lock wait.
    const auto slowest = slowest_spawn_over(third, 3s);
    // The machine's own pace is taken before and after, so load while the lock is held shows in
    // the bound as well.
    holder.reset();
    const auto unhindered_after = slowest_spawn_over(third, 3s);
    const auto bound = std::max<Clock::duration>({500ms, 2 * unhindered, 2 * unhindered_after});
    std::cout << "round " << round + 1 << ": slowest unrelated spawn " << ms_of(slowest)
              << " ms while the lock is held, " << ms_of(unhindered) << " ms before and "
              << ms_of(unhindered_after) << " ms after; bound " << ms_of(bound) << " ms\n";
    // On a machine so loaded that an unhindered spawn takes half the lock's bound, the two
    // cannot be told apart by time: that says nothing about the broker, so the check is skipped.
    if (bound >= store::INFO_LOCK_WAIT)
      GTEST_SKIP() << "spawns are too slow here to tell a wait for the lock";
    unhindered_while_held = slowest < bound;
    unhindered = unhindered_after;
  }
  EXPECT_TRUE(unhindered_while_held) << "an unrelated spawn waited for the lock in each of " << ROUNDS
                                     << " rounds";

  // Every viewer was still answered, with the count skipped.
  for (auto& viewer : viewers)
    EXPECT_EQ(next_of<ipc::SubscribedReply>(viewer).outcome.kind, ipc::SubscribeOutcome::Kind::Viewer);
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
    id = next_of<ipc::Spawned>(b).session_id;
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
  (void)next_of<ipc::BrainEvent::Sessions>(b);
}

}  // namespace
}  // namespace orv::broker::testing
