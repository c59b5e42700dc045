/*
 * Runs an io_context on worker threads and starts, aborts and times coroutines on it. Each worker
 * records its runtime in thread-locals, which later tell code whether it runs on a worker and
 * whose. Spawned tasks get a strand each and report escaping exceptions as diagnostic lines.
 * Shutdown stops the context, joins the workers and then drains the blocking pool.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <system_error>

namespace orv::base {

namespace {
// Both are set once as a worker starts; the blocking pool's thread keeps the defaults, so it
// doesn't count as a worker.
thread_local bool t_runtime_worker = false;
thread_local Runtime* t_runtime = nullptr;

// The kernel keeps at most 15 bytes of a thread name plus its terminator.
constexpr std::size_t THREAD_NAME_MAX = 15;
}  // namespace

bool on_runtime_thread() noexcept { return t_runtime_worker; }

namespace detail {
Runtime* current_runtime() noexcept { return t_runtime; }
}  // namespace detail

asio::thread_pool& Runtime::blocking_pool() {
  // Several workers may ask first at once; the flag lets one build the pool. With its single
  // thread, blocking calls run one after another.
  std::call_once(blocking_once_, [this] { blocking_.emplace(1); });
  return *blocking_;
}

namespace detail {
std::string exception_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
    return "task ended without a result";
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed with an unknown exception";
  }
}
}  // namespace detail

Result<std::unique_ptr<Runtime>> Runtime::start(std::string name, int workers) {
  if (workers < 1) return invalid_input("a runtime needs at least one worker");
  std::unique_ptr<Runtime> rt(new Runtime(std::move(name)));
  std::string thread_name = rt->name_.substr(0, THREAD_NAME_MAX);
  for (int i = 0; i < workers; ++i) {
    try {
      // Held for one iteration only: unwinding releases it before the catch block calls shutdown,
      // which takes the same mutex.
      MutexLock lock(rt->shutdown_mu_);
      rt->threads_.emplace_back([self = rt.get(), ctx = &rt->ctx_, thread_name] {
        t_runtime_worker = true;
        t_runtime = self;
        pthread_setname_np(pthread_self(), thread_name.c_str());
        // The work guard keeps run() from returning while idle, so a normal return means shutdown.
        // After a handler throws, run() can be entered again without a restart.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            // A handler that throws must not take the worker down with it.
            diag_line("RUNTIME_HANDLER_FAILED: ", e.what());
          } catch (...) {
            diag_line("RUNTIME_HANDLER_FAILED: ", "an unknown exception");
          }
        }
      });
    } catch (const std::system_error& e) {
      // If the third of three workers fails to start, this joins the first two; the destructor's
      // second call then returns early.
      rt->shutdown();
      return other_error(std::string("cannot start runtime worker: ") + e.what());
    }
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  MutexLock lock(shutdown_mu_);
  // A concurrent second caller waits on the mutex until the joins are done, then leaves here.
  if (stopped_.exchange(true)) return;
  assert(!on_runtime_thread() && "runtime shut down from its own worker");
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Safe without the once flag: no worker is left to make the pool now.
  if (blocking_) blocking_->join();
}

void spawn_detached(const Executor& ex, asio::awaitable<void> task, std::string what) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (error) diag_line("RUNTIME_TASK_FAILED: ", what + ": " + detail::exception_text(error));
  });
}

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  // Checked again on the strand, as the task may finish before this runs. The captured state keeps
  // the signal alive.
  asio::post(state_->strand, [s = state_] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskHandle spawn_task(const Executor& ex, asio::awaitable<void> task, std::string what) {
  auto state = std::make_shared<TaskHandle::State>(asio::make_strand(ex));
  // The completion handler owns the state too, so the signal outlives the task even when every
  // handle is dropped.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, what = std::move(what)](std::exception_ptr error) {
                       state->finished.store(true);
                       if (!error) return;
                       // An aborted task ends with operation_aborted; that is its normal end.
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::system_error& e) {
                         if (e.code() == asio::error::operation_aborted) return;
                         diag_line("RUNTIME_TASK_FAILED: ", what + ": task failed: " + e.what());
                       } catch (...) {
                         diag_line("RUNTIME_TASK_FAILED: ",
                                   what + ": " + detail::exception_text(std::current_exception()));
                       }
                     }));
  return TaskHandle(state);
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> with_timeout_void(std::chrono::steady_clock::duration limit,
                                        asio::awaitable<void> body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to succeed cancels the other. A body that throws has not succeeded, so the
  // timer still runs out and the result is false.
  auto r = co_await (std::move(body) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace orv::base
