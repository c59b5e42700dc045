/*
 * Checks the worker threads that run coroutines and the helpers built on them. Most tests hand a
 * coroutine to block_on, which runs it on a worker while the test thread waits, so failures inside
 * come back as an error result instead of a test assertion. Covered are blocking calls moved off
 * the workers, timeouts, aborting tasks, sets of tasks and a mutex that may be held across an
 * await. Sleeps of 60 seconds stand for work that must be cut short.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "support/eventually.hpp"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

// Starts two workers, so tasks can really run at the same time; tests that need a single worker
// start their own runtime.
std::unique_ptr<Runtime> make_runtime(std::string name = "orv-broker-net") {
  auto rt = Runtime::start(std::move(name), 2);
  EXPECT_TRUE(rt.ok());
  return std::move(rt).value();
}

TEST(Runtime, WorkersAreNamedAndMarked) {
  // Linux limits a thread name to 15 characters and a terminator, so the name must be cut to
  // "orv-broker-net-" and not refused.
  auto rt = make_runtime("orv-broker-net-with-a-long-tail");
  EXPECT_FALSE(on_runtime_thread());
  auto r = rt->block_on([]() -> asio::awaitable<Result<std::string>> {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (!on_runtime_thread()) co_return other_error("not marked");
    co_return std::string(name);
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "orv-broker-net-");
}

// With one worker, a call that waits for another task of the same runtime finishes only if it
// does not hold the worker while it waits.
TEST(Runtime, RunBlockingFreesTheWorkerAndResumesOnIt) {
  auto one = Runtime::start("orv-one-worker", 1);
  ASSERT_TRUE(one.ok());
  Runtime& rt = **one;
  auto r = rt.block_on([&]() -> asio::awaitable<Result<int>> {
    std::promise<int> released;
    // Queued on the only worker, which is still busy with this coroutine. The promise can be
    // fulfilled only after run_blocking has given the worker up.
    spawn_detached(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          released.set_value(5);
          co_return;
        }(),
        "release");
    bool off_worker = false;
    const int got = co_await run_blocking([&] {
      off_worker = !on_runtime_thread();
      std::future<int> f = released.get_future();
      // The limit turns a worker that is never freed into a result of -1, where a plain get would
      // hang the test.
      return f.wait_for(60s) == std::future_status::ready ? f.get() : -1;
    });
    if (!off_worker) co_return other_error("the call ran on a worker");
    if (!on_runtime_thread()) co_return other_error("resumed off the runtime");
    co_return got;
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 5);
}

// An exception thrown in the blocking call must come out at the co_await, where the coroutine can
// catch it by its own type.
TEST(Runtime, RunBlockingPassesVoidAndExceptionsThrough) {
  auto rt = make_runtime();
  int calls = 0;
  auto r = rt->block_on([&]() -> asio::awaitable<Result<std::string>> {
    co_await run_blocking([&] { ++calls; });
    try {
      (void)co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return other_error("no exception");
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "disk gone");
  EXPECT_EQ(calls, 1);
}

TEST(Runtime, BlockOnReturnsValueAndTurnsExceptionsIntoErrors) {
  auto rt = make_runtime();
  int v = rt->block_on([]() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(v, 7);
  auto r = rt->block_on([]() -> asio::awaitable<Result<int>> {
    throw std::runtime_error("boom");
    // Not reached, but needed: co_return is what makes the lambda a coroutine. Without it the
    // throw would happen in the call itself, before block_on had anything to run.
    co_return 1;
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("boom"), std::string::npos);
}

TEST(Runtime, ShutdownIsIdempotentAndLaterBlockOnFails) {
  auto rt = make_runtime();
  rt->shutdown();
  rt->shutdown();
  // After shutdown no worker is left to run this, so it must return an error and not wait for a
  // result.
  auto r = rt->block_on([]() -> asio::awaitable<Result<int>> { co_return 1; }());
  EXPECT_FALSE(r.ok());
}

TEST(Runtime, TimeoutReturnsBodyOrNothing) {
  auto rt = make_runtime();
  // The result is an optional, empty when time ran out. The void form below has no value to carry
  // and returns a bool instead.
  auto fast = rt->block_on(with_timeout<int>(10s, []() -> asio::awaitable<int> { co_return 3; }()));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 3);
  auto slow = rt->block_on(with_timeout<int>(20ms, []() -> asio::awaitable<int> {
    co_await sleep_for(60s);
    co_return 4;
  }()));
  EXPECT_FALSE(slow.has_value());
  bool done = rt->block_on(with_timeout_void(10s, []() -> asio::awaitable<void> { co_return; }()));
  EXPECT_TRUE(done);
}

TEST(Runtime, AbortStopsATaskAtItsNextAwait) {
  auto rt = make_runtime();
  std::atomic<bool> woke{false};
  // The coroutine reads its captures through the lambda object, which must outlive it.
  auto sleeper = [&]() -> asio::awaitable<void> {
    co_await sleep_for(60s);
    woke = true;
  };
  // The handle is the only link to the detached body; without the abort it would not finish for 60
  // seconds.
  TaskHandle h = spawn_task(rt->executor(), sleeper(), "sleeper");
  EXPECT_FALSE(h.finished());
  h.abort();
  EXPECT_TRUE(testsupport::eventually([&] { return h.finished(); }));
  // sleep_for reports the cancellation as false and the body goes on: abort is cooperative.
  EXPECT_TRUE(woke.load());
}

TEST(Runtime, TaskSetYieldsInCompletionOrderAndAborts) {
  auto rt = make_runtime();
  auto r = rt->block_on([&]() -> asio::awaitable<Result<std::vector<int>>> {
    TaskSet<int> set(rt->executor());
    set.spawn([]() -> asio::awaitable<int> {
      co_await sleep_for(50ms);
      co_return 2;
    }());
    set.spawn([]() -> asio::awaitable<int> { co_return 1; }());
    // The set was given 2 first, but 2 sleeps for 50 ms, so 1 comes out before it. An empty result
    // means that no task is left, and that ends the loop.
    std::vector<int> got;
    while (auto v = co_await set.next()) got.push_back(*v);
    co_return got;
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<int>{1, 2}));

  auto aborted = rt->block_on([&]() -> asio::awaitable<Result<bool>> {
    TaskSet<int> set(rt->executor());
    set.spawn([]() -> asio::awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      co_await t.async_wait(asio::use_awaitable);  // throws when aborted
      co_return 9;
    }());
    // The aborted task must not deliver its 9: next gives an empty result, and does so without
    // waiting out the timer.
    set.abort_all();
    auto v = co_await set.next();
    co_return !v.has_value();
  }());
  ASSERT_TRUE(aborted.ok());
  EXPECT_TRUE(*aborted);
}

TEST(Runtime, AsyncMutexExcludesAndTryLockSeesIt) {
  auto rt = make_runtime();
  AsyncMutex mu(rt->executor());
  auto r = rt->block_on([&]() -> asio::awaitable<Result<int>> {
    ORV_CO_TRY_ASSIGN(auto g, co_await mu.lock());
    if (mu.try_lock()) co_return other_error("try_lock succeeded while held");
    // Frees the mutex while g is still in scope; otherwise the second try_lock would fail just
    // like the first.
    g.release();
    auto g2 = mu.try_lock();
    if (!g2) co_return other_error("try_lock failed while free");
    co_return 1;
  }());
  ASSERT_TRUE(r.ok()) << r.error().message;

  // Many tasks on both workers increment a counter under the mutex across an await.
  int counter = 0;
  auto bump = [&]() -> asio::awaitable<int> {
    auto g = co_await mu.lock();
    if (!g.ok()) co_return 0;
    // Reading, sleeping and then writing back makes a missing lock visible: two tasks that both
    // read 7 would both write 8, and the total would fall short of 50. The counter is a plain int,
    // guarded by the mutex alone.
    int seen = counter;
    co_await sleep_for(100us);
    counter = seen + 1;
    co_return 1;
  };
  auto all = rt->block_on([&]() -> asio::awaitable<Result<int>> {
    TaskSet<int> set(rt->executor());
    for (int i = 0; i < 50; ++i) set.spawn(bump());
    int n = 0;
    while (auto v = co_await set.next()) n += *v;
    co_return n;
  }());
  ASSERT_TRUE(all.ok());
  // The sum shows that each of the 50 tasks got the lock; the counter after it shows that no
  // increment was lost.
  EXPECT_EQ(*all, 50);
  EXPECT_EQ(counter, 50);
}

}  // namespace
}  // namespace orv::base
