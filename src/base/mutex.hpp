#pragma once
// Mutexes the thread-safety analysis knows (libstdc++'s std::mutex carries no attributes), and
// the scoped locks that hold them. Condition variables wait on the lock's std::unique_lock, in a
// loop written where the guarded fields are read, so the analysis sees the lock held there.
//
//   base::MutexLock lock(mutex_);
//   while (queue_.empty()) ready_.wait(lock.native());
//
// A timed mutex is tried with a deadline, then handed to a scoped lock that lets it go:
//
//   if (!mutex_.try_lock_until(deadline)) return timed_out;
//   base::TimedMutexLock lock(mutex_, base::ADOPT_LOCK);

#include <chrono>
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
  // Takes the mutex back after unlock().
  void lock() ACQUIRE() { lock_.lock(); }
  // For a condition variable's wait, which gives the mutex up and takes it back.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    return mutex_.try_lock_until(deadline);
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) TRY_ACQUIRE(true) {
    return mutex_.try_lock_for(limit);
  }

 private:
  std::timed_mutex mutex_;
};

struct AdoptLock {};
inline constexpr AdoptLock ADOPT_LOCK{};

class SCOPED_CAPABILITY TimedMutexLock {
 public:
  // Takes over the lock the caller holds, and lets it go when the scope ends.
  TimedMutexLock(TimedMutex& mutex, AdoptLock) REQUIRES(mutex) : mutex_(mutex) {}
  ~TimedMutexLock() RELEASE() { mutex_.unlock(); }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

 private:
  TimedMutex& mutex_;
};

}  // namespace orv::base
