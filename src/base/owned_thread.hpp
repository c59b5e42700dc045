#pragma once
// A thread with an owner. Destroying the owner asks the thread to stop, runs the owner's wake
// (closing the queue it waits on, raising the stop beside the descriptor it reads) so that a
// blocking call returns, and joins the thread: nothing the thread uses goes away under it and no
// thread outlives what started it.
//
//   struct Worker {
//     base::QueueSender<Job> jobs;
//     base::OwnedThread thread;  // declared last: started last, joined first
//   };
//   worker->thread = base::OwnedThread([rx = std::move(rx)](std::stop_token) mutable { ... },
//                                      [w = worker.get()] { w->jobs.close(); });
//
// An owner of several threads declares them in the order it starts them, so the last one
// started is joined first. A thread that drops its own owner (one that removes its own entry
// from a table) cannot join itself: then, and only then, it is detached, as its last step.

#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/diag.hpp"

namespace orv::base {

class OwnedThread {
 public:
  OwnedThread() = default;
  // `body` takes a std::stop_token or nothing; `wake` runs on the owner's side when it goes.
  // A thread that cannot be started is an unrecoverable state.
  template <class F>
  explicit OwnedThread(F&& body, std::function<void()> wake = {}) {
    auto started = try_start(std::forward<F>(body), std::move(wake));
    if (!started) fatal("failed to spawn thread");
    *this = std::move(*started);
  }
  // The same, for a caller that can do without the thread: none when it could not be started.
  template <class F>
  static std::optional<OwnedThread> try_start(F&& body, std::function<void()> wake = {}) {
    OwnedThread owned;
    try {
      owned.thread_ = std::jthread(std::forward<F>(body));
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    owned.wake_ = std::move(wake);
    return owned;
  }

  OwnedThread(OwnedThread&& other) noexcept = default;
  // Stops and joins the thread held so far, then takes `other`'s.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread() { stop_and_join(); }

  bool running() const { return thread_.joinable(); }

 private:
  void stop_and_join() noexcept;

  std::function<void()> wake_;
  std::jthread thread_;
};

}  // namespace orv::base
