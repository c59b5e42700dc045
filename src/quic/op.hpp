#pragma once
// Internal: how a coroutine on any executor waits for work done on an endpoint's strand.
//
// An operation is a Waiter: the strand completes it once, or the caller's cancellation slot
// completes it first with the aborted value. Whoever flips `done` first owns the handler,
// so a cancelled operation returns at once without waiting for the strand. The handler is
// always resumed by posting to its own executor, never inline from protocol code.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace orv::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  void post(T value) {
    if (impl_) std::exchange(impl_, nullptr)->post(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(T value) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void post(T value) override {
      auto ex = asio::get_associated_executor(handler);
      // The cancellation handler stays in the caller's slot: it may be running on another
      // thread right now (a timeout's timer fired as the operation completed), and clearing
      // the slot here would free it under that thread. Once the operation is done it does
      // nothing; the caller's next operation replaces it.
      asio::post(ex, [h = std::move(handler), v = std::move(value), w = std::move(work)]() mutable {
        std::move(h)(std::move(v));
      });
    }
    Handler handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };
  std::unique_ptr<Base> impl_;
};

template <class T>
struct Waiter {
  std::atomic<bool> done{false};
  Completion<T> completion;
  // Set and run on the strand: undoes what the operation holds when it is cancelled.
  std::function<void()> on_cancel;

  bool finished() const noexcept { return done.load(std::memory_order_acquire); }
  // Returns false when the operation had already completed (or been cancelled).
  bool complete(T value) {
    if (!claim()) return false;
    completion.post(std::move(value));
    return true;
  }
  // Two-step form for values that must not be built (or must be kept) when the operation
  // was already cancelled: claim, and only on success build and post the value.
  bool claim() { return !done.exchange(true, std::memory_order_acq_rel); }
  void post(T value) { completion.post(std::move(value)); }
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Runs start(waiter) on `strand` and suspends until the waiter completes. `aborted` makes
// the value a cancelled operation completes with.
template <class T, class Start, class Aborted>
asio::awaitable<T> on_strand(Strand strand, Start start, Aborted aborted) {
  auto init = [](auto handler, Strand strand, Start start, Aborted aborted) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter<T>>();
    waiter->completion = Completion<T>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Waiter<T>>(waiter), strand, aborted](asio::cancellation_type) {
        // This handler lives in the caller's slot, which the caller's resumption may reuse on
        // another thread as soon as the aborted value is posted: everything it needs is
        // copied out first and posting the value is the last thing it does.
        auto w = weak.lock();
        if (!w || !w->claim()) return;
        T value = aborted();
        asio::post(strand, [w] {
          if (w->on_cancel) std::exchange(w->on_cancel, nullptr)();
        });
        w->post(std::move(value));
      });
    }
    asio::dispatch(strand, [waiter, start = std::move(start)]() mutable { start(waiter); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      init, asio::use_awaitable, std::move(strand), std::move(start), std::move(aborted));
}

}  // namespace orv::quic::detail
