#pragma once
// The threads a component starts as work arrives (a broker's one per connection), owned by one
// list. Each start first lets go of the threads that have ended, so the list holds only those
// still running; destroying the list joins what is left, the last started first. The threads
// must end by themselves (their peer goes); a thread that destroys the list is detached.

#include <atomic>
#include <list>
#include <memory>
#include <utility>

#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/thread_safety.hpp"

namespace orv::base {

class ThreadList {
 public:
  ThreadList() = default;
  ~ThreadList();
  ThreadList(const ThreadList&) = delete;
  ThreadList& operator=(const ThreadList&) = delete;

  // Starts `body` as a thread of the list; false when no thread could be started (`body` is
  // then dropped unrun).
  template <class F>
  bool start(F&& body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = OwnedThread::try_start([ended, body = std::forward<F>(body)]() mutable {
      // What the body holds goes before the thread counts as ended, so a join that prunes it
      // never waits for more than the thread's exit.
      {
        auto run = std::move(body);
        run();
      }
      ended->store(true, std::memory_order_release);
    });
    if (!thread) return false;
    MutexLock lock(mutex_);
    prune_ended();
    entries_.push_back(Entry{std::move(ended), std::move(*thread)});
    return true;
  }

  // Threads started and not yet let go of (some may have ended since the last start).
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> ended;
    OwnedThread thread;
  };
  void prune_ended() REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace orv::base
