#include "ipc/frame_budget.hpp"

#include <algorithm>

namespace orv::ipc {

void FrameBudget::Grant::reset() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<FrameBudget::Grant> FrameBudget::reserve(std::size_t bytes,
                                                       std::optional<Clock::time_point> deadline,
                                                       const std::function<bool()>& give_up) {
  return reserve_in(false, bytes, deadline, give_up);
}

std::optional<FrameBudget::Grant> FrameBudget::reserve_small(std::size_t bytes,
                                                             std::optional<Clock::time_point> deadline,
                                                             const std::function<bool()>& give_up) {
  return reserve_in(true, bytes, deadline, give_up);
}

std::optional<FrameBudget::Grant> FrameBudget::reserve_in(bool small, std::size_t bytes,
                                                          std::optional<Clock::time_point> deadline,
                                                          const std::function<bool()>& give_up) {
  base::MutexLock lock(mutex_);
  std::deque<std::uint64_t>& queue = small ? waiting_small_ : waiting_;
  const std::uint64_t ticket = next_ticket_++;
  queue.push_back(ticket);
  while (!fits(queue, small, ticket, bytes)) {
    if (!deadline && !give_up) {
      room_.wait(lock.native());
      continue;
    }
    auto until = give_up ? Clock::now() + GIVE_UP_CHECK : *deadline;
    if (deadline) until = std::min(until, *deadline);
    if (room_.wait_until(lock.native(), until) == std::cv_status::no_timeout ||
        fits(queue, small, ticket, bytes))
      continue;
    if (deadline && Clock::now() >= *deadline) {
      leave_queue(queue, ticket);
      return std::nullopt;
    }
    if (!give_up) continue;
    // Asked without the lock: it may look at a socket, and the others' requests go on meanwhile.
    lock.native().unlock();
    const bool leave = give_up();
    lock.native().lock();
    if (leave && !fits(queue, small, ticket, bytes)) {
      leave_queue(queue, ticket);
      return std::nullopt;
    }
  }
  queue.pop_front();
  held_ += bytes;
  // The next in line may fit beside this one.
  room_.notify_all();
  return Grant(this, bytes);
}

void FrameBudget::leave_queue(std::deque<std::uint64_t>& queue, std::uint64_t ticket) {
  queue.erase(std::find(queue.begin(), queue.end(), ticket));
  // The next in line may fit now that this one no longer goes first.
  room_.notify_all();
}

bool FrameBudget::fits(const std::deque<std::uint64_t>& queue, bool small, std::uint64_t ticket,
                       std::size_t bytes) const {
  const std::size_t limit = small ? limit_ : limit_ - std::min(small_share_, limit_);
  return queue.front() == ticket && (held_ == 0 || bytes <= limit - std::min(held_, limit));
}

void FrameBudget::give_back(std::size_t bytes) {
  {
    base::MutexLock lock(mutex_);
    held_ -= bytes;
  }
  room_.notify_all();
}

std::size_t FrameBudget::held() const {
  base::MutexLock lock(mutex_);
  return held_;
}

std::size_t FrameBudget::waiting() const {
  base::MutexLock lock(mutex_);
  return waiting_.size() + waiting_small_.size();
}

void FrameBudget::set_limit(std::size_t bytes, std::size_t small_share) {
  {
    base::MutexLock lock(mutex_);
    limit_ = bytes;
    small_share_ = small_share;
  }
  room_.notify_all();
}

}  // namespace orv::ipc
