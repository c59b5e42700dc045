#pragma once
// The memory that frames still being read may hold, shared by every connection of a server. A
// frame larger than a reader's own buffer is read into a body buffer of its announced length,
// reserved here first; a reader whose frame does not fit waits, reading nothing more of its
// stream, until frames that others finished reading give room back. Readers are served in the
// order they asked, so a large frame is not kept out for ever by smaller ones. A frame that fits
// a reader's own buffer never asks, so commands are never held up by the budget.
//
//   FrameBudget budget(FrameBudget::DEFAULT_BYTES);
//   auto grant = budget.reserve(length, deadline);   // none: the deadline passed first
//   ...                                              // the grant gives the bytes back as it goes

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::ipc {

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // About sixteen frames at the frame limit at once.
  static constexpr std::size_t DEFAULT_BYTES = 256u * 1024u * 1024u;

  explicit FrameBudget(std::size_t bytes = DEFAULT_BYTES) : limit_(bytes) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Bytes held by one frame; given back when the grant goes. The budget must outlive it.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Grant& operator=(Grant&& other) noexcept {
      if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { reset(); }

    void reset();

   private:
    friend class FrameBudget;
    Grant(FrameBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    FrameBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // How often a waiting request asks its `give_up` (outside the lock).
  static constexpr std::chrono::milliseconds GIVE_UP_CHECK{200};

  // Waits until `bytes` fit beside what is held and every earlier request was served; none when
  // `deadline` passed first, or when `give_up` (asked every GIVE_UP_CHECK while it waits) said
  // so. A request larger than the whole budget fits once nothing is held.
  std::optional<Grant> reserve(std::size_t bytes, std::optional<Clock::time_point> deadline = std::nullopt,
                               const std::function<bool()>& give_up = {}) EXCLUDES(mutex_);

  // Bytes held by the grants that exist now.
  std::size_t held() const EXCLUDES(mutex_);
  // Requests waiting for room.
  std::size_t waiting() const EXCLUDES(mutex_);
  // A new limit for the requests from now on (tests use a small one).
  void set_limit(std::size_t bytes) EXCLUDES(mutex_);

 private:
  void give_back(std::size_t bytes) EXCLUDES(mutex_);
  bool fits(std::uint64_t ticket, std::size_t bytes) const REQUIRES(mutex_);
  void leave_queue(std::uint64_t ticket) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::condition_variable room_;  // bytes given back, a waiter gone, or a new limit
  std::size_t limit_ GUARDED_BY(mutex_);
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
  std::deque<std::uint64_t> waiting_ GUARDED_BY(mutex_);  // tickets in the order they asked
};

}  // namespace orv::ipc
