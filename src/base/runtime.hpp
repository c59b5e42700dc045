#pragma once
// The asynchronous runtime of the network side: an Asio io_context run by a small fixed set of
// named worker threads, plus the few primitives the coroutine code shares (task handles and
// sets, an async mutex, timeouts, a way for a plain thread to wait on a coroutine).
//
// Coroutines on a multi-threaded io_context may resume on any worker, so everything spawned
// through this header runs on its own strand: cancellation signals, which are not thread-safe,
// are then always emitted from the strand the task runs on.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/diag.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/thread_safety.hpp"
#include "base/wake_channel.hpp"

namespace orv::base {

using Executor = asio::any_io_executor;

// True on a worker thread of any Runtime. block_on refuses to run there: with two workers, a
// worker blocked on a future can starve the very task it waits for.
bool on_runtime_thread() noexcept;

class Runtime;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

std::string exception_text(const std::exception_ptr& error);

// Asio's coroutine plumbing default-constructs the value type; an optional always can be.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> body) {
  co_return std::optional<T>(co_await std::move(body));
}
}  // namespace detail

class Runtime {
 public:
  // Starts `workers` threads running the context. Thread names are cut to 15 bytes, the
  // longest name the kernel keeps (pthread_setname_np fails on longer ones).
  static Result<std::unique_ptr<Runtime>> start(std::string name, int workers = 2);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context and joins the workers; pending coroutines are destroyed unfinished.
  ~Runtime();

  asio::io_context& context() noexcept { return ctx_; }
  Executor executor() noexcept { return ctx_.get_executor(); }
  // A fresh strand on this runtime: the executor every task of ours runs on.
  Executor strand() { return asio::make_strand(ctx_); }
  const std::string& name() const noexcept { return name_; }
  bool stopped() const noexcept { return stopped_.load(); }
  // The thread for calls that block (store loads and saves, file locks), made on first use
  // and joined by shutdown once the calls handed to it are done. See run_blocking.
  asio::thread_pool& blocking_pool();

  // Idempotent. Must not be called from one of this runtime's own workers (it joins them).
  void shutdown();

  // Runs `op` to completion on this runtime and waits for it on the calling thread, which
  // must not be a runtime worker. An exception escaping `op` becomes an error value when `op`
  // yields a Result; otherwise it is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> op) {
    assert(!on_runtime_thread() && "block_on from a runtime worker");
    if constexpr (detail::is_result<T>::value) {
      if (stopped()) return Error{ErrorKind::Other, "runtime is shut down"};
    }
    // co_spawn needs a default-constructible value type, which Result is not. The promise is
    // kept by the completion handler itself: asio::use_future would hand the result over
    // through Asio's process-wide system context, whose static destruction at exit races with
    // the workers of a runtime still running then.
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    std::future<std::optional<T>> fut = promise->get_future();
    Executor on = strand();
    asio::co_spawn(on, detail::as_optional(std::move(op)),
                   [promise, on](std::exception_ptr error, std::optional<T> value) mutable {
                     // Handed over by a later turn of the task's strand, once the task's
                     // frames are gone, so the caller never runs on beside their teardown.
                     asio::post(on, [promise, error, value = std::move(value)]() mutable {
                       if (error) {
                         promise->set_exception(error);
                       } else {
                         promise->set_value(std::move(value));
                       }
                     });
                   });
    if constexpr (detail::is_result<T>::value) {
      try {
        auto v = fut.get();
        if (!v) return Error{ErrorKind::Other, "task ended without a result"};
        return std::move(*v);
      } catch (...) {
        return Error{ErrorKind::Other, detail::exception_text(std::current_exception())};
      }
    } else {
      return std::move(*fut.get());
    }
  }

 private:
  explicit Runtime(std::string name) : name_(std::move(name)), guard_(ctx_.get_executor()) {}

  std::string name_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  Mutex shutdown_mu_;  // one shutdown at a time
  std::vector<std::thread> threads_ GUARDED_BY(shutdown_mu_);
  std::atomic<bool> stopped_{false};
  std::once_flag blocking_once_;
  // After the context, so it is joined before the context destroys the coroutine frames a
  // call in flight refers to.
  std::optional<asio::thread_pool> blocking_;
};

namespace detail {
// The runtime whose worker is the calling thread, or null on any other thread.
Runtime* current_runtime() noexcept;

template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_as_task(F& call) {
  co_return call();
}
}  // namespace detail

// Runs `call`, which may block (a store load or save, a file lock), on its runtime's blocking
// thread, so the worker stays free for the network, and resumes the awaiting coroutine on its
// own executor with the call's value; an exception of `call` is rethrown here. The coroutine
// waits for the call even when cancelled, so `call` may refer to the coroutine's locals. Off a
// runtime worker the call runs in place.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call) {
  using R = std::invoke_result_t<F&>;
  Runtime* rt = detail::current_runtime();
  if constexpr (std::is_void_v<R>) {
    auto as_value = [&call] {
      call();
      return true;
    };
    if (rt == nullptr) {
      as_value();
    } else {
      (void)co_await asio::co_spawn(rt->blocking_pool(), detail::call_as_task(as_value), asio::use_awaitable);
    }
  } else {
    if (rt == nullptr) co_return call();
    std::optional<R> value =
        co_await asio::co_spawn(rt->blocking_pool(), detail::call_as_task(call), asio::use_awaitable);
    co_return std::move(*value);
  }
}

// Spawns a fire-and-forget task on its own strand of `ex`. An escaping exception is logged as
// one diagnostic line naming `what`, since nobody is left to receive it.
void spawn_detached(const Executor& ex, asio::awaitable<void> task, std::string what);

// A handle to a spawned task that can abort it. Aborting emits a terminal cancellation on the
// task's strand; the task then stops at its next await. Dropping the handle leaves the task
// running (call abort() for the other).
class TaskHandle {
 public:
  TaskHandle() = default;

  void abort() const;
  bool finished() const noexcept { return state_ && state_->finished.load(); }
  bool valid() const noexcept { return state_ != nullptr; }

  struct State {
    explicit State(Executor e) : strand(std::move(e)) {}
    Executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Spawns `task` on a fresh strand of `ex` and returns a handle that can abort it.
TaskHandle spawn_task(const Executor& ex, asio::awaitable<void> task, std::string what);

// An abortable set of tasks yielding T, whose results are taken in completion order. Dropping
// the set aborts every member still running.
template <class T>
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)), shared_(std::make_shared<Shared>(ex_)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> task) {
    {
      MutexLock lock(shared_->mu);
      ++shared_->outstanding;
    }
    handles_.push_back(spawn_task(ex_, run(shared_, std::move(task)), "task set member"));
  }

  // Aborts every member; their results, if any arrive, are discarded, and next() then
  // reports the set as empty.
  void abort_all() {
    for (auto& h : handles_) h.abort();
    handles_.clear();
    MutexLock lock(shared_->mu);
    shared_->outstanding = 0;
    shared_->results.clear();
    ++shared_->generation;
    (void)shared_->wake.try_send(asio::error_code{}, 0);
  }

  // The next result in completion order, or nothing once no member is left. A member that
  // failed with an exception or was aborted yields no result.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        MutexLock lock(shared_->mu);
        if (!shared_->results.empty()) {
          T value = std::move(shared_->results.front());
          shared_->results.pop_front();
          co_return std::optional<T>(std::move(value));
        }
        if (shared_->outstanding == 0) co_return std::nullopt;
      }
      auto [ec, ignored] =
          co_await shared_->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ignored;
      if (ec) co_return std::nullopt;
    }
  }

 private:
  struct Shared {
    explicit Shared(const Executor& ex) : wake(ex, 1) {}
    Mutex mu;
    std::deque<T> results GUARDED_BY(mu);
    std::size_t outstanding GUARDED_BY(mu) = 0;
    std::uint64_t generation GUARDED_BY(mu) = 0;
    WakeChannel wake;
  };

  static asio::awaitable<void> run(std::shared_ptr<Shared> shared, asio::awaitable<T> task) {
    std::uint64_t gen;
    {
      MutexLock lock(shared->mu);
      gen = shared->generation;
    }
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
    }
    MutexLock lock(shared->mu);
    if (shared->generation != gen) co_return;
    if (value) shared->results.push_back(std::move(*value));
    if (shared->outstanding > 0) --shared->outstanding;
    (void)shared->wake.try_send(asio::error_code{}, 0);
  }

  Executor ex_;
  std::shared_ptr<Shared> shared_;
  std::vector<TaskHandle> handles_;
};

// A mutex for coroutines, which may be held across awaits (a std::mutex may not: the
// coroutine can resume on the other worker). A channel of capacity one holds the token.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns() const noexcept { return mutex_ != nullptr; }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(const Executor& ex) : token_(ex, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex; fails only when the waiting coroutine is cancelled.
  asio::awaitable<Result<Guard>> lock() {
    auto [ec] =
        co_await token_.async_send(asio::error_code{}, 0, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Error{ErrorKind::Other, "lock wait cancelled"};
    co_return Guard(this);
  }

  // Takes the mutex only if it is free right now.
  std::optional<Guard> try_lock() {
    if (!token_.try_send(asio::error_code{}, 0)) return std::nullopt;
    return Guard(this);
  }

 private:
  void unlock() {
    token_.try_receive([](asio::error_code, int) {});
  }

  WakeChannel token_;
};

// Sleeps on a timer of the current coroutine's executor. Returns false when cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d);

// Races `body` against a timer of `limit`. Returns the body's value, or nothing when the
// timer won (the body has then been cancelled and has finished unwinding). Await it from a
// strand, as every task of a Runtime runs: on an executor that runs handlers on several
// threads at once, asio's || lets the timer's cancellation run on one worker while the body
// resumes on another, a race inside asio itself.
template <class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<T> body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (detail::as_optional(std::move(body)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The void form: true when the body finished within the limit.
asio::awaitable<bool> with_timeout_void(std::chrono::steady_clock::duration limit,
                                        asio::awaitable<void> body);

}  // namespace orv::base
