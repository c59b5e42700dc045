#pragma once
// A value that is reached only under its own lock: the mutex is private, and the one way in is
// a callable run while it is held, so no reader or writer can forget the lock. The callable
// must not let a reference to the value escape.
//
//   base::Guarded<std::map<Id, Entry>> table;
//   auto n = table.with([](std::map<Id, Entry>& entries) { return entries.size(); });
//
// The callable is an ordinary function, so the lock is never held across a coroutine's await.
//
// A Guarded that nests with other ranked locks takes its rank first, so that a debug build
// checks its place in the lock order (base/lock_rank.hpp):
//
//   base::Guarded<StreamTable> streams{base::RankedBy{base::lock_rank::NET_TABLE}};

#include <utility>

#include "base/lock_rank.hpp"
#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::base {

// The rank of a Guarded's lock, given before the value's own arguments.
struct RankedBy {
  LockRank rank;
};

template <class T>
class Guarded {
 public:
  // Builds the value in place from `args`; the lock is unranked.
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  // The same, with the lock ranked `ranked.rank`.
  template <class... Args>
  explicit Guarded(RankedBy ranked, Args&&... args)
      : mutex_(ranked.rank), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // A copy of the value as it is now.
  T copy() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return value_;
  }

 private:
  Mutex mutex_;
  T value_ GUARDED_BY(mutex_);
};

}  // namespace orv::base
