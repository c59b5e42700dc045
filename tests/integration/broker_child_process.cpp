/*
 * Prepares, starts, watches and ends a broker running as a child process, and connects brains to
 * it. The identity has to be written before the child starts, because the child reads it first.
 * Everything that waits for the end goes through `running`, the one place that reaps the child and
 * stores its exit status. After that the pid is no longer used, as the system may give it to
 * another process.
 */
#include "broker_child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "fixtures.hpp"

extern char** environ;

namespace orv::itest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto READ_TIMEOUT = std::chrono::seconds(30);
}  // namespace

std::string write_child_identity(const fs::path& dir, const proto::SigningKey& identity) {
  fs::create_directories(dir);
  {
    std::ofstream key(dir / "identity.key");
    key << base::hex_encode(proto::secret_key_bytes(identity));
  }
  // The child refuses a key file that others may read, so this step is needed for it to start at
  // all.
  fs::permissions(dir / "identity.key", fs::perms::owner_read | fs::perms::owner_write);
  return proto::public_key_hex(identity.public_key);
}

BrokerChild::BrokerChild(const std::string& socket, const fs::path& dir) {
  std::vector<std::string> args{ORV_BROKER_CHILD, socket, dir.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) fail(std::string("spawn broker A: ") + std::strerror(rc));
}

bool BrokerChild::running() {
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void BrokerChild::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Each pass polls without blocking, which lets the deadline be checked between polls.
  while (running()) {
    if (Clock::now() > deadline) fail("broker A did not end after SIGKILL");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool BrokerChild::ended_by_sigkill() const { return ended_by(SIGKILL); }

bool BrokerChild::ended_by(int signo) const {
  // Before reaping, `status_` is still its initial 0 and says nothing about how the process ended.
  return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == signo;
}

bool BrokerChild::signal_and_reap(int signo) {
  if (reaped_) return true;
  ::kill(pid_, signo);
  const auto deadline = Clock::now() + testsupport::PEER_DEADLINE;
  while (running()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

ipc::BrainClient connect_to_child(const std::string& name, BrokerChild& child) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    auto brain = ipc::BrainClient::connect(name, 1);
    if (brain) {
      if (auto set = brain->set_read_timeout(READ_TIMEOUT); !set)
        fail(with_error("read timeout", set.error()));
      return std::move(*brain);
    }
    // Checked after each failed attempt, so a child that died at startup is reported at once, not
    // after the full 60 seconds.
    if (!child.running()) fail("broker A ended before it listened");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("brain could not connect to broker A");
}

}  // namespace orv::itest
