#pragma once
// The memory that frames still being read or decoded may hold, shared by every connection of a
// server. A frame larger than a reader's own buffer is read into a body buffer of its announced
// length, reserved here first with what decoding it may build; a reader whose frame does not fit
// waits, reading nothing more of its stream, until frames that others finished reading and
// decoding give room back. Room is given back before a frame's command runs, and nothing is held
// beside the grants: what is held never passes the limit (but for a request larger than the
// whole budget, alone), and every holder needs nothing more to give its room back.
//
// A frame that fits a reader's own buffer but is not whole in it holds its bytes here too, as a
// small request. Requests of both kinds wait in one line and are served in the order they asked,
// with one exception each way, so that neither kind can keep the other out:
// - large requests leave a share of the budget to small ones (they fit only within the rest),
//   so a command is not held up for long behind large frames;
// - a small request that asked after a large one still waiting may go ahead of it only within
//   that share (the small requests' bytes held, its own included, stay within it, and leave the
//   large one its room), so a large frame is not kept out by a stream of smaller ones: every
//   request that holds more than the share asked before it.
// Every holder ahead of a request therefore began its frame before it, and ends by its frame
// bound (and its decoding, which waits for nothing): a request waits less than its own bound,
// whatever the other clients do.
//
//   FrameBudget budget;   // DEFAULT_BYTES, DEFAULT_SMALL_SHARE of them left to small requests
//   auto grant = budget.reserve(length, deadline);         // none: the deadline passed first
//   auto small = budget.reserve_small(length, deadline);   // within the share beside large frames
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
  // What large frames leave to small ones: 64 frames of a reader's buffer size at once.
  static constexpr std::size_t DEFAULT_SMALL_SHARE = 16u * 1024u * 1024u;

  FrameBudget() : FrameBudget(DEFAULT_BYTES, DEFAULT_SMALL_SHARE) {}
  explicit FrameBudget(std::size_t bytes, std::size_t small_share = 0)
      : limit_(bytes), small_share_(small_share) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Bytes held by one frame; given back when the grant goes. The budget must outlive it.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)),
          small_(other.small_) {}
    Grant& operator=(Grant&& other) noexcept {
      if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        small_ = other.small_;
      }
      return *this;
    }
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { reset(); }

    void reset();

   private:
    friend class FrameBudget;
    Grant(FrameBudget* budget, std::size_t bytes, bool small)
        : budget_(budget), bytes_(bytes), small_(small) {}
    FrameBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool small_ = false;
  };

  // How often a waiting request asks its `give_up` (outside the lock).
  static constexpr std::chrono::milliseconds GIVE_UP_CHECK{200};

  // Waits until `bytes` fit beside what is held and every earlier request was served; none when
  // `deadline` passed first, or when `give_up` (asked every GIVE_UP_CHECK while it waits) said
  // so. A request larger than the whole budget fits once nothing is held.
  // A large request leaves the small share free.
  std::optional<Grant> reserve(std::size_t bytes, std::optional<Clock::time_point> deadline = std::nullopt,
                               const std::function<bool()>& give_up = {}) EXCLUDES(mutex_);
  // The same for a small request, which may take any room the budget has, and goes ahead of a
  // large request still waiting before it within the small share.
  std::optional<Grant> reserve_small(std::size_t bytes,
                                     std::optional<Clock::time_point> deadline = std::nullopt,
                                     const std::function<bool()>& give_up = {}) EXCLUDES(mutex_);

  // Bytes held by the grants that exist now.
  std::size_t held() const EXCLUDES(mutex_);
  // Those bytes, and the part small requests hold, at one moment.
  struct Holding {
    std::size_t total = 0;
    std::size_t small = 0;
  };
  Holding holding() const EXCLUDES(mutex_);
  // Requests waiting for room.
  std::size_t waiting() const EXCLUDES(mutex_);
  // A new limit and small share for the requests from now on (tests use small ones).
  void set_limit(std::size_t bytes, std::size_t small_share = 0) EXCLUDES(mutex_);

 private:
  std::optional<Grant> reserve_in(bool small, std::size_t bytes, std::optional<Clock::time_point> deadline,
                                  const std::function<bool()>& give_up) EXCLUDES(mutex_);
  struct Waiter {
    std::uint64_t ticket;
    bool small;
    std::size_t bytes;
  };

  void give_back(std::size_t bytes, bool small) EXCLUDES(mutex_);
  bool fits(std::uint64_t ticket) const REQUIRES(mutex_);
  void leave_queue(std::uint64_t ticket) REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::condition_variable room_;  // bytes given back, a waiter gone, or a new limit
  std::size_t limit_ GUARDED_BY(mutex_);
  std::size_t small_share_ GUARDED_BY(mutex_);
  std::size_t held_ GUARDED_BY(mutex_) = 0;        // by large and small grants together
  std::size_t held_small_ GUARDED_BY(mutex_) = 0;  // by small grants
  std::uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
  // The requests waiting for room, of both kinds, in the order they asked.
  std::deque<Waiter> waiting_ GUARDED_BY(mutex_);
};

}  // namespace orv::ipc
