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
  base::MutexLock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  while (!fits(ticket, bytes)) {
    if (!deadline && !give_up) {
      room_.wait(lock.native());
      continue;
    }
    auto until = give_up ? Clock::now() + GIVE_UP_CHECK : *deadline;
    if (deadline) until = std::min(until, *deadline);
    if (room_.wait_until(lock.native(), until) == std::cv_status::no_timeout || fits(ticket, bytes)) continue;
    if (deadline && Clock::now() >= *deadline) {
      leave_queue(ticket);
      return std::nullopt;
    }
    if (!give_up) continue;
    // Asked without the lock: it may look at a socket, and the others' requests go on meanwhile.
    lock.native().unlock();
    const bool leave = give_up();
    lock.native().lock();
    if (leave && !fits(ticket, bytes)) {
      leave_queue(ticket);
      return std::nullopt;
    }
  }
  waiting_.pop_front();
  held_ += bytes;
  // The next in line may fit beside this one.
  room_.notify_all();
  return Grant(this, bytes);
}

void FrameBudget::leave_queue(std::uint64_t ticket) {
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  // The next in line may fit now that this one no longer goes first.
  room_.notify_all();
}

bool FrameBudget::fits(std::uint64_t ticket, std::size_t bytes) const {
  return waiting_.front() == ticket && (held_ == 0 || bytes <= limit_ - std::min(held_, limit_));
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
  return waiting_.size();
}

void FrameBudget::set_limit(std::size_t bytes) {
  {
    base::MutexLock lock(mutex_);
    limit_ = bytes;
  }
  room_.notify_all();
}

}  // namespace orv::ipc
