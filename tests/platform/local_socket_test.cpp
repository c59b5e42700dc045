/*
 * Drives local stream sockets end to end: a listener binds a name, a client connects to it, and
 * both ends exchange bytes. The tests also pin the refusals: bad or occupied names, expired
 * timeouts, an accept woken by shutdown, and a peer of another user. Each listener gets a name
 * from unique_name, apart from those bound only to be refused. Where a test needs a call to be
 * blocked, a helper thread makes it and the test thread waits with a deadline.
 */
#include "platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/thread_wait.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// The process id keeps test processes running at once apart, and the counter keeps calls within
// one process apart: the first "talk" in process 4711 gives orv-test-talk-4711-0.
std::string unique_name(const char* what) {
  static std::atomic<int> counter{0};
  return "orv-test-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A stream may hand over fewer bytes than asked, hence the loop. Each request is capped at what is
// still missing, so bytes after n stay in the stream: for n = 300 it asks for 256, then for 44 if
// the first read was full. An error or the end of the stream gives a short string, which the
// caller's comparison reports.
std::string read_exactly(LocalStream& s, std::size_t n) {
  std::string out;
  std::uint8_t buf[256];
  while (out.size() < n) {
    auto r = s.read_some(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!r.ok() || *r == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *r);
  }
  return out;
}

TEST(LocalSocket, ConnectAcceptAndTalkBothWays) {
  auto name = unique_name("talk");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  // The connection is queued by the listener, so connect returns before accept is called and one
  // thread can play both ends.
  auto client = local_connect(name);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto server = listener->accept();
  ASSERT_TRUE(server.ok()) << server.error().message;

  ASSERT_EQ(*client->write_some(base::as_bytes("ping")), 4u);
  EXPECT_EQ(read_exactly(*server, 4), "ping");

  // A clone is the send half while the original reads.
  auto send_half = server->try_clone();
  ASSERT_TRUE(send_half.ok());
  ASSERT_EQ(*send_half->write_some(base::as_bytes("pong")), 4u);
  EXPECT_EQ(read_exactly(*client, 4), "pong");

  // The peer's end reads as 0 bytes, and a write to a vanished peer is an error, not SIGPIPE.
  *client = LocalStream();
  std::uint8_t b;
  EXPECT_EQ(*server->read_some(std::span(&b, 1)), 0u);
  bool failed = false;
  // Stops at the first refused write, so the test does not depend on which write notices the
  // closed peer.
  for (int i = 0; i < 100 && !failed; ++i) failed = !server->write_some(base::as_bytes("x")).ok();
  EXPECT_TRUE(failed);
}

TEST(LocalSocket, NamesAndErrors) {
  EXPECT_EQ(LocalListener::bind("").error().kind, base::ErrorKind::InvalidInput);
  EXPECT_EQ(LocalListener::bind(std::string(108, 'a')).error().kind, base::ErrorKind::InvalidInput);
  auto longest = unique_name("l");
  // Pads to exactly the limit. The unique part must already be no longer than the limit, or the
  // unsigned subtraction would wrap.
  longest += std::string(MAX_LOCAL_SOCKET_NAME - longest.size(), 'x');
  EXPECT_TRUE(LocalListener::bind(longest).ok());

  auto name = unique_name("busy");
  auto first = LocalListener::bind(name);
  ASSERT_TRUE(first.ok());
  // The name is still held by first, which has to stay alive up to here.
  EXPECT_FALSE(LocalListener::bind(name).ok());
  EXPECT_FALSE(local_connect(unique_name("nobody")).ok());
}

TEST(LocalSocket, ShutdownWakesAccept) {
  auto listener = LocalListener::bind(unique_name("wake"));
  ASSERT_TRUE(listener.ok());
  std::atomic<pid_t> accepting{0};
  auto done = std::async(std::launch::async, [&] {
    accepting = testsupport::current_tid();
    return listener->accept().ok();
  });
  // Shutdown must meet an accept that is already blocked, so wait until the helper thread sleeps
  // in that system call.
  ASSERT_TRUE(
      testsupport::eventually([&] { return testsupport::sleeps_in(accepting.load(), {SYS_accept4}); }));
  listener->shutdown();
  ASSERT_EQ(done.wait_for(testsupport::PEER_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST(LocalSocket, ReadTimeoutIsTimedOut) {
  auto name = unique_name("timeout");
  auto listener = LocalListener::bind(name);
  auto client = local_connect(name);
  ASSERT_TRUE(client.ok());
  // The listener stays open and nobody writes, so the read can neither get data nor see the end of
  // the stream; only the timeout can end it.
  ASSERT_TRUE(client->set_receive_timeout(20ms).ok());
  std::uint8_t b;
  auto r = client->read_some(std::span(&b, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, base::ErrorKind::TimedOut);
}

TEST(LocalSocket, SendTimeoutBoundsAStuckPeer) {
  auto name = unique_name("stuck");
  auto listener = LocalListener::bind(name);
  auto client = local_connect(name);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client->set_send_timeout(50ms).ok());
  std::string block(1 << 16, 'x');
  base::Status last;
  // Nobody reads, so the socket buffer fills and a write then blocks until its 50 ms are over. The
  // loop offers up to 1000 blocks of 65536 bytes, about 65 MB, to get there.
  for (int i = 0; i < 1000 && last.ok(); ++i) {
    auto r = client->write_some(base::as_bytes(block));
    if (!r.ok()) last = r.error();
  }
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().kind, base::ErrorKind::TimedOut);
}

TEST(LocalSocket, PeerOfAnotherUserIsDroppedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto name = unique_name("uid");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener.ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner. Codes 2 to 5 tell
  // which step failed; 0 means its stream ended without a byte.
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    auto s = local_connect(name);
    if (!s.ok()) ::_exit(3);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(4);
    s->set_receive_timeout(30s).value();
    std::uint8_t b;
    auto r = s->read_some(std::span(&b, 1));
    ::_exit(r.ok() && *r == 0 ? 0 : 5);
  }
  ::close(ready[1]);
  char one;
  // The byte arrives once the child has connected, which puts its connection in the queue ahead of
  // the parent's. If the child dies first, the read gives 0, as the parent has closed its own
  // write end.
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);

  // One accept call has to pass over the child's connection and return the next one.
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  auto own = local_connect(name);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(accepted.wait_for(testsupport::PEER_DEADLINE), std::future_status::ready);
  auto server = accepted.get();
  ASSERT_TRUE(server.ok());
  // Shows that the accepted stream is the parent's and not the child's.
  ASSERT_EQ(*own->write_some(base::as_bytes("me")), 2u);
  EXPECT_EQ(read_exactly(*server, 2), "me");

  // The child's own read gives up after 30 s; the peer deadline is longer.
  int status = 0;
  ASSERT_TRUE(testsupport::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orv::platform
