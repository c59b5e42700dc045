// The accept loop outlives a shortage of descriptors: a broker under a low descriptor limit that
// a flood of brains drives into EMFILE pauses, writes one diagnostic line, and serves a new
// brain once the flood has left, whichever of a connection's two descriptors runs out first.
// The broker runs in a child process of its own, so the limit touches nothing else; this
// program holds only these tests and starts no thread of its own, so each child is forked while
// the program runs only its main thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/accept_backoff.hpp"
#include "broker/broker.hpp"
#include "ipc/brain.hpp"
#include "ipc/codec.hpp"
#include "ipc/transport.hpp"
#include "platform/env.hpp"
#include "support/eventually.hpp"
#include "support/sanitizers.hpp"
#include "support/store_temp_home.hpp"

namespace orv::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr rlim_t CHILD_DESCRIPTORS = 64;
constexpr int FLOOD = 120;  // brains: each takes two descriptors in the broker

// Runs the broker in the calling (child) process under the descriptor limit, with `extra`
// descriptors taken before it starts; never returns.
[[noreturn]] void run_child_broker(const std::string& name, const std::filesystem::path& dir, int err_fd,
                                   int extra) {
  ::dup2(err_fd, STDERR_FILENO);
  rlimit limit{CHILD_DESCRIPTORS, CHILD_DESCRIPTORS};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  auto broker = Broker::bind(name, dir / "effects.log", nullptr);
  if (!broker.ok()) ::_exit(3);
  for (int i = 0; i < extra; ++i)
    if (::dup(STDERR_FILENO) < 0) ::_exit(5);
  auto ended = Broker::serve(*broker);
  // Only an accept failure that is not a shortage ends the loop.
  std::fprintf(stderr, "serve ended: %s\n", ended.message.c_str());
  ::_exit(4);
}

// Everything the child wrote to standard error so far.
std::string drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
  }
  return into;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One "sessions" round trip; false when no reply came within the brain's read bound.
bool served(ipc::BrainClient& brain) {
  if (!brain.send_request("sessions", nullptr).ok()) return false;
  for (;;) {
    auto event = brain.next_event();
    if (!event.ok()) return false;
    if (event->is<ipc::BrainEvent::Sessions>()) return true;
  }
}

// A broker serving in a child process under the descriptor limit, its standard error read
// through a pipe; killed and reaped by the test.
struct Child {
  pid_t pid = -1;
  int err = -1;
  std::string name;
};

Child start_child(const testsupport::TempDir& dir, int extra) {
  Child c;
  c.name = "orv-accept-test-" + std::to_string(::getpid()) + "-" + std::to_string(extra);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::close(err[0]);
    run_child_broker(c.name, dir.path(), err[1], extra);
  }
  ::close(err[1]);
  c.err = err[0];
  return c;
}

void flood_pauses_and_recovers() {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  platform::env_set("ORV_HOME", dir.path().c_str());
  platform::env_set("ORV_NTP_SERVER", "off");
  const Child c = start_child(dir, 0);
  ASSERT_GE(c.pid, 0);
  ASSERT_GE(c.err, 0);
  std::string stderr_text;

  // The first connect waits for the child to listen; the later ones go to its backlog.
  std::vector<ipc::BrainClient> flood;
  for (int i = 0; i < FLOOD; ++i) {
    const bool connected = testsupport::eventually([&] {
      auto brain = ipc::BrainClient::connect(c.name, 1);
      if (brain.ok()) flood.push_back(std::move(brain).value());
      return brain.ok();
    });
    ASSERT_TRUE(connected) << "brain " << i << " of the flood found no broker";
  }
  // The broker took what its limit allows and met EMFILE on the rest.
  ASSERT_TRUE(testsupport::eventually([&] {
    return count_of(drain(c.err, stderr_text), "Too many open files") > 0;
  })) << stderr_text;
  const auto first_line = Clock::now();
  ASSERT_EQ(count_of(stderr_text, "Too many open files"), 1) << stderr_text;
  // Still the same episode after several of the longest pauses: no further line, and the broker
  // is alive. A second line or an ended broker fails at once; otherwise this waits its bound.
  int status = 0;
  const bool episode_broken = testsupport::eventually(
      [&] {
        drain(c.err, stderr_text);
        return count_of(stderr_text, "Too many open files") > 1 || count_of(stderr_text, "serve ended") > 0 ||
               ::waitpid(c.pid, &status, WNOHANG) != 0;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(3 * AcceptBackoff::LONGEST_PAUSE));
  EXPECT_FALSE(episode_broken) << "status " << status << ": " << stderr_text;
  EXPECT_GE(Clock::now() - first_line, 3 * AcceptBackoff::LONGEST_PAUSE);
  EXPECT_EQ(count_of(stderr_text, "Too many open files"), 1) << stderr_text;
  EXPECT_EQ(count_of(stderr_text, "serve ended"), 0) << stderr_text;
  ASSERT_EQ(::waitpid(c.pid, &status, WNOHANG), 0)
      << "the broker exited (status " << status << "): " << drain(c.err, stderr_text);

  // The flood leaves; a new brain is served. The broker lets the flood's connections go as
  // their threads see them end, so a brain it accepts before the last have gone may find it
  // still short of the descriptor each connection needs besides its socket, and be closed
  // unanswered like any connection it cannot serve: brains try until one is served.
  flood.clear();
  const auto asked = Clock::now();
  int attempts = 0;
  const bool answered = testsupport::eventually([&] {
    ++attempts;
    auto fresh = ipc::BrainClient::connect(c.name, 1);
    return fresh.ok() && fresh->set_read_timeout(testsupport::PEER_DEADLINE).ok() && served(*fresh);
  });
  EXPECT_TRUE(answered) << "the broker no longer serves";
  std::cout << "[accept] a brain after the flood was served in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms, "
            << attempts << " attempt(s)\n";
  drain(c.err, stderr_text);
  EXPECT_EQ(count_of(stderr_text, "serve ended"), 0) << stderr_text;
  std::cout << "[accept] broker's standard error:\n" << stderr_text;

  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, &status, 0);
  ::close(c.err);
}

// Brains that come one at a time, each once the one before was served, until the broker has
// no descriptor left for the next: the accept loop pauses and says so, whether the last free
// descriptor went to accept (the brain then waits in the backlog) or accept took it and none was
// left for the writer's handle on the connection (the brain is then closed unanswered). A
// connection takes two, so `extra` descriptors taken by the broker before it serves decide which.
void one_at_a_time_until_paused(int extra) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  platform::env_set("ORV_HOME", dir.path().c_str());
  platform::env_set("ORV_NTP_SERVER", "off");
  const Child c = start_child(dir, extra);
  ASSERT_GE(c.pid, 0);
  ASSERT_GE(c.err, 0);
  std::string stderr_text;
  std::vector<platform::LocalStream> served_brains;
  bool paused = false;
  bool closed_unanswered = false;
  for (rlim_t i = 0; i < CHILD_DESCRIPTORS && !paused; ++i) {
    std::optional<platform::LocalStream> brain;
    ASSERT_TRUE(testsupport::eventually([&] {
      auto connected = ipc::transport::connect(c.name);
      if (connected.ok()) brain = std::move(connected).value();
      return brain.has_value();
    })) << "brain "
        << i << " found no broker";
    ASSERT_TRUE(ipc::send_hello(*brain, ipc::Role::Brain).ok());
    ASSERT_TRUE(ipc::write_frame(*brain, ipc::make_envelope("sessions", nullptr)).ok());
    // Served, closed unanswered, or waiting in the backlog: each is looked at until the pause's
    // line shows, or the brain was served.
    bool answered = false;
    ASSERT_TRUE(testsupport::eventually([&] {
      paused = count_of(drain(c.err, stderr_text), "ACCEPT_PAUSED") > 0;
      if (paused || closed_unanswered) return paused;
      pollfd pfd{brain->fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 1) return false;
      auto reply = ipc::read_frame(*brain);
      answered = reply.ok() && reply->kind == "sessions-reply";
      closed_unanswered = !answered;
      return answered;
    })) << "brain "
        << i << (closed_unanswered ? " was closed unanswered" : " is neither served nor refused")
        << " and the broker wrote no line: " << stderr_text;
    if (answered) served_brains.push_back(std::move(*brain));
  }
  EXPECT_TRUE(paused) << stderr_text;
  std::cout << "[accept] " << served_brains.size() << " brains served one at a time, then "
            << (closed_unanswered ? "one closed unanswered" : "one waiting in the backlog") << "; "
            << stderr_text;
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.err);
}

// UndefinedBehaviorSanitizer checks every dynamic type (thread states, shared_ptr control blocks)
// by probing memory through a pipe, and aborts when no descriptor is left for it, as is the point
// here; the ThreadSanitizer runtime fails under the same exhaustion. Builds without sanitizers
// run these tests.
constexpr const char* EXHAUSTION_BREAKS_SANITIZERS =
    "descriptor exhaustion breaks the sanitizers' own runtime";

TEST(BrokerAccept, RunningOutOfDescriptorsPausesTheAcceptLoopInsteadOfEndingIt) {
  ORV_SKIP_UNDER_SANITIZERS(EXHAUSTION_BREAKS_SANITIZERS);
  flood_pauses_and_recovers();
}

TEST(BrokerAccept, ABrainThatFindsNoDescriptorLeftPausesTheAcceptLoopWithItsLine) {
  ORV_SKIP_UNDER_SANITIZERS(EXHAUSTION_BREAKS_SANITIZERS);
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    one_at_a_time_until_paused(extra);
  }
}

TEST(BrokerAccept, OnlyShortagesAreRetriedAndThePauseGrowsToItsBound) {
  AcceptBackoff fresh;
  EXPECT_FALSE(fresh.in_episode());
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(is_accept_shortage(code)) << code;
  for (int code : {EBADF, EINVAL, ENOTSOCK, EPERM}) EXPECT_FALSE(is_accept_shortage(code)) << code;
  AcceptBackoff backoff;
  std::vector<long long> pauses;
  for (int i = 0; i < 8; ++i) {
    pauses.push_back(backoff.next_pause().count());
    backoff.pause("test shortage");
  }
  EXPECT_EQ(pauses, (std::vector<long long>{10, 20, 40, 80, 160, 320, 500, 500}));
  EXPECT_TRUE(backoff.in_episode());
  // A served connection starts the pauses over; the episode (and its one line) goes on until
  // shortages stop for a while.
  backoff.served();
  EXPECT_EQ(backoff.next_pause(), AcceptBackoff::FIRST_PAUSE);
  EXPECT_TRUE(backoff.in_episode());
  EXPECT_FALSE(backoff.in_episode(AcceptBackoff::Clock::now() + AcceptBackoff::EPISODE_GAP));
}

}  // namespace
}  // namespace orv::broker
