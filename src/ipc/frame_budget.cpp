#include "ipc/frame_budget.hpp"

#include <algorithm>

namespace orv::ipc {

void FrameBudget::Grant::reset() {
  if (budget_ != nullptr) budget_->give_back(bytes_, small_);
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
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(Waiter{ticket, small, bytes});
  while (!fits(ticket)) {
    if (!deadline && !give_up) {
      room_.wait(lock.native());
      continue;
    }
    auto until = give_up ? Clock::now() + GIVE_UP_CHECK : *deadline;
    if (deadline) until = std::min(until, *deadline);
    if (room_.wait_until(lock.native(), until) == std::cv_status::no_timeout || fits(ticket)) continue;
    if (deadline && Clock::now() >= *deadline) {
      leave_queue(ticket);
      return std::nullopt;
    }
    if (!give_up) continue;
    // Asked without the lock: it may look at a socket, and the others' requests go on meanwhile.
    lock.native().unlock();
    const bool leave = give_up();
    lock.native().lock();
    if (leave && !fits(ticket)) {
      leave_queue(ticket);
      return std::nullopt;
    }
  }
  held_ += bytes;
  if (small) held_small_ += bytes;
  // The next in line may fit beside this one.
  leave_queue(ticket);
  return Grant(this, bytes, small);
}

void FrameBudget::leave_queue(std::uint64_t ticket) {
  waiting_.erase(
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
  // The next in line may fit now that this one no longer goes first, or beside it.
  room_.notify_all();
}

bool FrameBudget::fits(std::uint64_t ticket) const {
  const std::size_t share = std::min(small_share_, limit_);
  const Waiter* first_large = nullptr;  // the earliest large request still waiting before this one
  auto self = waiting_.begin();
  for (; self->ticket != ticket; ++self) {
    // A request of either kind waits behind a small one, a large one behind any.
    if (self->small) return false;
    if (first_large == nullptr) first_large = &*self;
  }
  if (!self->small) {
    const std::size_t limit = limit_ - share;
    return first_large == nullptr && (held_ == 0 || self->bytes <= limit - std::min(held_, limit));
  }
  if (held_ != 0 && self->bytes > limit_ - std::min(held_, limit_)) return false;
  if (first_large == nullptr) return true;
  // Ahead of a large request only within the share, and leaving it its room beside the share.
  const std::size_t small_after = held_small_ + self->bytes;
  const std::size_t large_room = limit_ - share;
  return small_after <= share && first_large->bytes <= large_room - std::min(small_after, large_room);
}

void FrameBudget::give_back(std::size_t bytes, bool small) {
  {
    base::MutexLock lock(mutex_);
    held_ -= bytes;
    if (small) held_small_ -= bytes;
  }
  room_.notify_all();
}

std::size_t FrameBudget::held() const {
  base::MutexLock lock(mutex_);
  return held_;
}

FrameBudget::Holding FrameBudget::holding() const {
  base::MutexLock lock(mutex_);
  return Holding{held_, held_small_};
}

std::size_t FrameBudget::waiting() const {
  base::MutexLock lock(mutex_);
  return waiting_.size();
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
