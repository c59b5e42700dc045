#pragma once
// Mutexes the thread-safety analysis knows (libstdc++'s std::mutex carries no attributes), and
// the scoped locks that hold them. Condition variables wait on the lock's std::unique_lock, in a
// loop written where the guarded fields are read, so the analysis sees the lock held there.
//
//   base::MutexLock lock(mutex_);
//   while (queue_.empty()) ready_.wait(lock.native());
//
// A mutex given a rank (base/lock_rank.hpp) has the lock order checked in a debug build: each
// thread notes the ranked mutexes it holds, and taking one whose rank is not above all of them
// aborts with both names. A condition variable's wait gives the mutex up behind the note's
// back; the thread is blocked meanwhile and takes nothing, so the note stays. A build with
// NDEBUG keeps no rank and checks nothing.
//
// A timed mutex is tried with a deadline, then handed to a scoped lock that lets it go:
//
//   if (!mutex_.try_lock_until(deadline)) return timed_out;
//   base::TimedMutexLock lock(mutex_, base::ADOPT_LOCK);

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/lock_rank.hpp"
#include "base/thread_safety.hpp"

#if !defined(NDEBUG)
#define ORV_LOCK_RANKS 1
#else
#define ORV_LOCK_RANKS 0
#endif

namespace orv::base {

// Whether this build checks the lock order.
inline constexpr bool LOCK_RANKS_CHECKED = ORV_LOCK_RANKS != 0;

class Mutex;

namespace lock_rank_detail {
// Aborts when the calling thread holds a ranked mutex of `rank` or above.
void check_order(const LockRank& rank);
void note_held(const Mutex& mutex, const LockRank& rank);
void note_released(const Mutex& mutex);
}  // namespace lock_rank_detail

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit constexpr Mutex([[maybe_unused]] LockRank rank)
#if ORV_LOCK_RANKS
      : rank_(rank)
#endif
  {
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
#if ORV_LOCK_RANKS
    if (rank_.level != 0) lock_rank_detail::check_order(rank_);
#endif
    mutex_.lock();
#if ORV_LOCK_RANKS
    if (rank_.level != 0) lock_rank_detail::note_held(*this, rank_);
#endif
  }
  void unlock() RELEASE() {
#if ORV_LOCK_RANKS
    if (rank_.level != 0) lock_rank_detail::note_released(*this);
#endif
    mutex_.unlock();
  }

 private:
  friend class MutexLock;

  std::mutex mutex_;
#if ORV_LOCK_RANKS
  LockRank rank_;
#endif
};

class SCOPED_CAPABILITY MutexLock {
 public:
  // The bodies go through the mutex's own lock and unlock, so its rank is noted; the analysis
  // sees the acquire and release these declare.
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) { lock(); }
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (lock_.owns_lock()) unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the scope ends; the destructor then does nothing.
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    lock_.release();
    mutex_.unlock();
  }
  // Takes the mutex back after unlock().
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    lock_ = std::unique_lock<std::mutex>(mutex_.mutex_, std::adopt_lock);
  }
  // For a condition variable's wait, which gives the mutex up and takes it back.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  Mutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};

// A mutex whose lock can give up at a deadline. Built on a plain mutex and a condition
// variable rather than std::timed_mutex: that one's timed lock is pthread_mutex_clocklock,
// which ThreadSanitizer does not see, so it would take every section the lock guards for a
// race.
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> guard(state_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    {
      std::lock_guard<std::mutex> guard(state_);
      held_ = false;
    }
    free_.notify_one();
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline)
      TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> guard(state_);
    if (!free_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit)
      TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    return try_lock_until(std::chrono::steady_clock::now() + limit);
  }

 private:
  std::mutex state_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by state_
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
