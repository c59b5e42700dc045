#pragma once
// A bounded blocking queue between threads, in two handles: any number of senders (copies of
// one QueueSender) and one receiver.
//
//   auto [tx, rx] = make_bounded_queue<Event>(256);
//   tx.offer(ev);        // never blocks: accepted, full or closed (receiver gone)
//   rx.receive();        // blocks; nullopt once every sender is gone and the queue is drained
//
// The queue closes for the receiver when the last sender handle is destroyed (or close() is
// called on it), and for senders when the receiver is destroyed or closed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"

namespace orv::base {

enum class OfferResult { Accepted, Full, Closed };
enum class ReceiveStatus { Item, TimedOut, Closed };

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

namespace queue_detail {

template <class T>
struct State {
  State(std::size_t cap, LockRank rank) : mutex(rank), capacity(cap) {}

  Mutex mutex;
  std::condition_variable readable;  // an item arrived, or the last sender left
  std::condition_variable writable;  // room appeared, or the receiver left
  std::deque<T> items GUARDED_BY(mutex);
  const std::size_t capacity;
  std::size_t senders GUARDED_BY(mutex) = 1;
  bool senders_closed GUARDED_BY(mutex) = false;
  bool receiver_gone GUARDED_BY(mutex) = false;
};

}  // namespace queue_detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Takes the value only when it is accepted; on full or closed it is left as it was.
  OfferResult offer(T&& value) {
    if (!state_) return OfferResult::Closed;
    {
      MutexLock lock(state_->mutex);
      if (state_->receiver_gone || state_->senders_closed) return OfferResult::Closed;
      if (state_->items.size() >= state_->capacity) return OfferResult::Full;
      state_->items.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return OfferResult::Accepted;
  }
  OfferResult offer(const T& value) {
    T copy = value;
    return offer(std::move(copy));
  }

  // As offer, waiting for room until `deadline`: Full once it passed with none.
  OfferResult offer_until(T&& value, std::chrono::steady_clock::time_point deadline) {
    if (!state_) return OfferResult::Closed;
    {
      MutexLock lock(state_->mutex);
      while (!state_->receiver_gone && !state_->senders_closed && state_->items.size() >= state_->capacity)
        if (state_->writable.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
      if (state_->receiver_gone || state_->senders_closed) return OfferResult::Closed;
      if (state_->items.size() >= state_->capacity) return OfferResult::Full;
      state_->items.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return OfferResult::Accepted;
  }

  // Waits for room; false when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    {
      MutexLock lock(state_->mutex);
      while (!state_->receiver_gone && !state_->senders_closed && state_->items.size() >= state_->capacity)
        state_->writable.wait(lock.native());
      if (state_->receiver_gone || state_->senders_closed) return false;
      state_->items.push_back(std::move(value));
    }
    state_->readable.notify_one();
    return true;
  }

  // True once the receiver is gone: nothing sent will ever be read.
  bool is_closed() const {
    if (!state_) return true;
    MutexLock lock(state_->mutex);
    return state_->receiver_gone || state_->senders_closed;
  }

  // Ends the queue for every sender at once; the receiver still drains what is queued.
  void close() {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      state_->senders_closed = true;
    }
    state_->readable.notify_all();
    state_->writable.notify_all();
  }

 private:
  void release() {
    if (!state_) return;
    bool last = false;
    {
      MutexLock lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }

  std::shared_ptr<queue_detail::State<T>> state_;
};

template <class T>
class QueueReceiver {
  // What a receive does to an item by default: nothing.
  struct KeepItem {
    void operator()(T&) const {}
  };

 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<queue_detail::State<T>> state) : state_(std::move(state)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // Blocks for the next item; nullopt when the queue is closed and drained. `take` sees the
  // item before the queue's lock is released, so what it secures (the target of a weak
  // reference, say) is secured before a sender sees the room.
  template <class Take = KeepItem>
  std::optional<T> receive(Take&& take = {}) {
    if (!state_) return std::nullopt;
    MutexLock lock(state_->mutex);
    while (state_->items.empty() && !ended()) state_->readable.wait(lock.native());
    return pop(take);
  }

  ReceiveStatus receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
    if (!state_) return ReceiveStatus::Closed;
    MutexLock lock(state_->mutex);
    while (state_->items.empty() && !ended()) {
      if (state_->readable.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
          state_->items.empty() && !ended())
        return ReceiveStatus::TimedOut;
    }
    auto item = pop();
    if (!item) return ReceiveStatus::Closed;
    out = std::move(*item);
    return ReceiveStatus::Item;
  }

  template <class Rep, class Period>
  ReceiveStatus receive_for(std::chrono::duration<Rep, Period> timeout, T& out) {
    return receive_until(std::chrono::steady_clock::now() + timeout, out);
  }

  // Never blocks: item, timed_out (nothing queued yet) or closed.
  template <class Take = KeepItem>
  ReceiveStatus try_receive(T& out, Take&& take = {}) {
    if (!state_) return ReceiveStatus::Closed;
    MutexLock lock(state_->mutex);
    if (state_->items.empty()) return ended() ? ReceiveStatus::Closed : ReceiveStatus::TimedOut;
    auto item = pop(take);
    out = std::move(*item);
    return ReceiveStatus::Item;
  }

  std::size_t size() const {
    if (!state_) return 0;
    MutexLock lock(state_->mutex);
    return state_->items.size();
  }

  // Refuses further offers; queued items are dropped with the receiver.
  void close() {
    if (!state_) return;
    {
      MutexLock lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_->writable.notify_all();
  }

 private:
  bool ended() const REQUIRES(state_->mutex) { return state_->senders == 0 || state_->senders_closed; }

  template <class Take = KeepItem>
  std::optional<T> pop(Take&& take = {}) REQUIRES(state_->mutex) {
    if (state_->items.empty()) return std::nullopt;
    take(state_->items.front());
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->writable.notify_one();
    return item;
  }

  std::shared_ptr<queue_detail::State<T>> state_;
};

// `rank` places the queue's lock in the lock order (base/lock_rank.hpp); unranked by default.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity, LockRank rank = {}) {
  auto state = std::make_shared<queue_detail::State<T>>(capacity, rank);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace orv::base
