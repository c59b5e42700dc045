#pragma once
// A mutex the thread-safety analysis knows (libstdc++'s std::mutex carries no attributes), and
// the scoped lock that holds it. Condition variables wait on the lock's std::unique_lock, in a
// loop written where the guarded fields are read, so the analysis sees the lock held there.
//
//   base::MutexLock lock(mutex_);
//   while (queue_.empty()) ready_.wait(lock.native());

#include <mutex>

#include "base/thread_safety.hpp"

namespace orv::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the scope ends; the destructor then does nothing.
  void unlock() RELEASE() { lock_.unlock(); }
  // For a condition variable's wait, which gives the mutex up and takes it back.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace orv::base
