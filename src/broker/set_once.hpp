#pragma once
// A slot that is filled at most once and then read without a lock.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace orv::broker {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  explicit SetOnce(T value) : value_(std::move(value)), ready_(true) {}
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Fills the slot; false (and no change) when it was filled before.
  bool set(T value) {
    std::lock_guard lock(set_mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // The value, or nullptr while the slot is empty.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex set_mutex_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace orv::broker
