#include "platform/child.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/owned_thread.hpp"
#include "platform/fs.hpp"
#include "support/eventually.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// Reads until end of input, giving up after the deadline.
std::optional<std::string> read_to_end(const Fd& fd,
                                       std::chrono::milliseconds limit = testsupport::PEER_DEADLINE) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[4096];
    auto n = read_some(fd, buf);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Waits for the child's end on a thread of its own, so a child that never ends fails the test
// (after killing it, which also lets the waiter be joined) instead of hanging it.
std::optional<std::uint32_t> wait_with_deadline(const Process& process) {
  std::promise<std::optional<std::uint32_t>> result;
  auto future = result.get_future();
  base::OwnedThread waiter([&] {
    auto code = process.wait();
    result.set_value(code.ok() ? std::optional<std::uint32_t>(*code) : std::nullopt);
  });
  if (future.wait_for(testsupport::PEER_DEADLINE) != std::future_status::ready) {
    process.kill();
    ADD_FAILURE() << "child did not end";
    return std::nullopt;
  }
  return future.get();
}

TEST(PipedChild, EchoesThroughItsPipes) {
  auto child = spawn_piped_child("cat");
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_GT(child->process.pid(), 0u);
  ASSERT_TRUE(write_all(child->stdin_pipe.get(), base::as_bytes("{\"type\":\"init\"}\n")).ok());
  child->stdin_pipe.reset();
  EXPECT_EQ(read_to_end(child->stdout_pipe), "{\"type\":\"init\"}\n");
  EXPECT_EQ(wait_with_deadline(child->process), 0u);
  auto again = child->process.try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

TEST(PipedChild, MissingProgramFailsAtStart) {
  auto child = spawn_piped_child("orv-no-such-translator-4711");
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().kind, base::ErrorKind::NotFound);
  EXPECT_NE(child.error().message.find("os error 2"), std::string::npos) << child.error().message;
}

TEST(PipedChild, TryWaitAndKill) {
  auto child = spawn_piped_child("cat");
  ASSERT_TRUE(child.ok());
  auto running = child->process.try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, std::nullopt);  // cat runs until its input ends
  child->process.kill();
  EXPECT_EQ(wait_with_deadline(child->process), 128u + SIGKILL);
  child->process.kill();  // after the reap: nothing to do, no error
  auto after = child->process.try_wait();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 128u + SIGKILL);
}

// A bounded wait ends at the bound while the child runs, and as the child ends, with its code.
TEST(PipedChild, BoundedWaitEndsAtTheBoundOrTheExit) {
  auto child = spawn_piped_child("cat");
  ASSERT_TRUE(child.ok());
  auto running = child->process.wait_for(20ms);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, std::nullopt);
  child->stdin_pipe.reset();  // cat ends with its input
  auto ended = child->process.wait_for(testsupport::PEER_DEADLINE);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, 0u);
}

// A child ends with the thread that started it, and so with this process however it ends: it
// is killed, whether or not it reads its input.
TEST(PipedChild, EndsWithTheThreadThatStartedIt) {
  std::optional<base::Result<PipedChild>> child;
  std::thread starter([&] { child = spawn_piped_child("cat"); });
  starter.join();
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->ok()) << (*child).error().message;
  EXPECT_EQ(wait_with_deadline((*child)->process), 128u + SIGKILL);
}

TEST(ChildIo, DuplicateAndWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  auto w2 = w.duplicate();
  ASSERT_TRUE(w2.ok());
  ASSERT_TRUE(write_all(w2->get(), base::as_bytes("ab")).ok());
  ASSERT_TRUE(write_all(w.get(), {}).ok());
  w.reset();
  w2->reset();
  EXPECT_EQ(read_to_end(r), "ab");
}

}  // namespace
}  // namespace orv::platform
