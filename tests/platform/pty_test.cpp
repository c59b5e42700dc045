/*
 * Tests pseudo-terminal pairs, programs started on them, and reads from them. The usual path is to
 * open a pair, spawn on the slave, close the test's own slave and read the master until the output
 * ends. A program that cannot be started must be reported by the spawn call itself. The last test
 * uses a plain pipe instead, to interrupt read_pty with signals.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/owned_thread.hpp"
#include "platform/fs.hpp"
#include "support/eventually.hpp"
#include "support/thread_wait.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// Reads the master until the end of output, giving up after the deadline.
std::optional<std::string> read_all(const Fd& master) {
  // One deadline covers the whole read, so a program that trickles output cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + testsupport::PEER_DEADLINE;
  std::string text;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{master.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[4096];
    auto n = read_pty(master, buf);
    if (!n.ok()) return std::nullopt;
    // Zero bytes mark the end of output. Text is returned only here, so a caller never takes a
    // cut-off output for a complete one.
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Pty, OpensAPairOfTheGivenSize) {
  auto pair = open_pty_pair({33, 101, 0, 0});
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  winsize ws{};
  // The size is read through the slave, which is the side a program asks, although it is changed
  // through the master below.
  ASSERT_EQ(::ioctl(pair->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 33);
  EXPECT_EQ(ws.ws_col, 101);
  ASSERT_TRUE(set_pty_size(pair->master, {12, 34, 0, 0}).ok());
  ASSERT_EQ(::ioctl(pair->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 12);
  EXPECT_EQ(ws.ws_col, 34);
  // Close-on-exec keeps both ends out of programs that this process starts.
  EXPECT_TRUE(::fcntl(pair->master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pair->slave.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(Pty, ProgramRunsOnTheSlaveAndOutputEnds) {
  auto pair = open_pty_pair({24, 80, 0, 0});
  ASSERT_TRUE(pair.ok());
  // A bare name is looked up in PATH; the program's own descriptors are only 0 to 2.
  PtyCommand command{
      "sh", {"-c", "test -t 0 && printf tty; ls /proc/self/fd | tr '\\n' ' '; exit 5"}, {}, {}};
  auto child = spawn_on_pty(pair->slave, command);
  ASSERT_TRUE(child.ok()) << child.error().message;
  // While a slave descriptor stays open here, the master does not see the end of output and
  // read_all would run into its deadline.
  pair->slave.reset();
  auto text = read_all(pair->master);
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 can only match at the start, so this means "begins with tty": descriptor
  // 0 is a terminal.
  EXPECT_EQ(text->rfind("tty", 0), 0u) << *text;
  // ls itself holds one more descriptor for the directory it lists.
  EXPECT_NE(text->find("0 1 2 3 "), std::string::npos) << *text;
  EXPECT_EQ(text->find("0 1 2 3 4"), std::string::npos) << *text;

  std::promise<std::uint32_t> result;
  auto future = result.get_future();
  Process process = *child;
  base::OwnedThread waiter([&] {
    auto code = process.wait();
    // An exit status lies between 0 and 255, so 9999 marks a failed wait and cannot be mistaken
    // for the expected 5.
    result.set_value(code.ok() ? *code : 9999u);
  });
  if (future.wait_for(testsupport::PEER_DEADLINE) != std::future_status::ready) {
    process.kill();  // ends the wait, so the waiter can be joined
    FAIL() << "the program did not end";
  }
  EXPECT_EQ(future.get(), 5u);
}

TEST(Pty, ExecFailureIsReportedAtSpawn) {
  auto pair = open_pty_pair({24, 80, 0, 0});
  ASSERT_TRUE(pair.ok());
  auto missing = spawn_on_pty(pair->slave, {"/nonexistent/orv-prog", {}, {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message.rfind("/nonexistent/orv-prog: ", 0), 0u) << missing.error().message;

  // This file exists but is not executable, which must be told apart from a missing program.
  auto not_exec = spawn_on_pty(pair->slave, {"/etc/passwd", {}, {}, {}});
  ASSERT_FALSE(not_exec.ok());
  EXPECT_EQ(not_exec.error().kind, base::ErrorKind::PermissionDenied) << not_exec.error().message;

  // The program itself could run, so the failure comes from the working directory alone, and the
  // message has to name that step.
  auto bad_dir = spawn_on_pty(pair->slave, {"sh", {"-c", "exit 0"}, std::string("/nonexistent/dir"), {}});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(bad_dir.error().message.rfind("chdir to /nonexistent/dir: ", 0), 0u) << bad_dir.error().message;
}

// A signal handler is a plain function and cannot capture test state, so the count is global. It
// is atomic because the handler runs on the reader thread while the test thread polls it.
std::atomic<int> signals_seen{0};
void on_signal(int) { signals_seen.fetch_add(1); }

TEST(Pty, InterruptedReadIsRepeated) {
  struct sigaction handler {
  }, old{};
  handler.sa_handler = on_signal;
  handler.sa_flags = 0;  // no SA_RESTART: a blocked read sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  std::promise<base::Result<std::size_t>> result;
  auto future = result.get_future();
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = testsupport::current_tid();
    std::uint8_t buf[16];
    result.set_value(read_pty(r, buf));
  });
  // Each signal finds the reader asleep in its read of the pipe, and is handled
  // before the next one goes out.
  const int seen_before = signals_seen.load();
  for (int i = 0; i < 10; ++i) {
    // From the second pass on, this also proves that read_pty went back into its read after the
    // previous signal.
    ASSERT_TRUE(testsupport::eventually([&] {
      return testsupport::sleeps_in(reader_tid.load(), {SYS_read});
    })) << "signal "
        << i;
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    // A second SIGUSR1 sent while one is pending would merge with it, so each must be counted
    // before the next.
    ASSERT_TRUE(testsupport::eventually([&] { return signals_seen.load() == seen_before + i + 1; }));
  }
  // The read, repeated after ten interruptions, must still deliver this one byte.
  ASSERT_TRUE(write_all(w.get(), base::as_bytes("x")).ok());
  bool ready = future.wait_for(testsupport::PEER_DEADLINE) == std::future_status::ready;
  w.reset();  // unblocks the reader in any case
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(ready);
  auto n = future.get();
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 1u);
}

}  // namespace
}  // namespace orv::platform
