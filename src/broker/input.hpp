#pragma once
// A session's input: the queue every chunk for its terminal goes through, with the writer thread
// it owns, and the input commands: "input" (by session id, exactly once per op id) and
// "endpoint-input" (by endpoint name).
//
// The queue is bounded twice: by its depth in chunks and by the bytes its chunks hold
// (`ByteRoom`), so neither many small writes nor a few large ones to a program that does not
// read can grow the broker without end. A brain's offer never waits; only the session's inject
// thread, typing for its translation child, waits for room (`send_input_until`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "broker/dispatch.hpp"
#include "term/pty.hpp"

namespace orv::broker {

inline constexpr std::uint64_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;
inline constexpr std::uint64_t DEFAULT_INPUT_QUEUE_BYTES = 16ull * 1024 * 1024;

// Bytes held against a limit, shared by the side that adds them and the side that lets them
// go. A producer that may wait watches `changes` and waits for the next one.
class ByteRoom {
 public:
  explicit ByteRoom(std::size_t limit) : limit_(limit) {}
  ByteRoom(const ByteRoom&) = delete;
  ByteRoom& operator=(const ByteRoom&) = delete;

  std::size_t limit() const { return limit_; }
  // Takes room for `n` bytes when they fit beside what is held; never waits. More than the
  // limit never fits.
  bool try_take(std::size_t n) EXCLUDES(mutex_);
  // Gives `n` bytes back, a change the waiters see.
  void give(std::size_t n) EXCLUDES(mutex_);
  // Gives `n` bytes back taken a moment ago by a producer that could not use them: no waiter
  // has missed them, so none is woken.
  void give_unused(std::size_t n) EXCLUDES(mutex_);
  // A change without bytes: a waiter's stop, or the end of what it waits to fill.
  void wake() EXCLUDES(mutex_);
  // Changes so far; wait_change waits for the next one after `seen`, or `deadline`.
  std::uint64_t changes() const EXCLUDES(mutex_);
  void wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  std::size_t held() const EXCLUDES(mutex_);

 private:
  const std::size_t limit_;
  mutable base::Mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ GUARDED_BY(mutex_) = 0;
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;
};

// The session's single path for input into its terminal: a bounded queue of chunks drained by
// one writer thread, which the queue owns: the last holder of the queue closes it and joins the
// writer. `room` counts the bytes queued and being written; the writer gives them back once a
// chunk is written.
struct InputQueue {
  base::QueueSender<base::Bytes> sender;
  std::string endpoint;
  std::atomic<bool> backpressure{false};
  std::shared_ptr<ByteRoom> room = std::make_shared<ByteRoom>(DEFAULT_INPUT_QUEUE_BYTES);
  base::OwnedThread writer;  // last: joined while the queue's fields still exist
};

// The depth from ORV_INPUT_QUEUE_DEPTH (4096 when absent, unusable or 0).
std::uint64_t input_queue_depth();
// The bytes from ORV_INPUT_QUEUE_BYTES (16 MiB when absent, unusable or 0): what a session's
// input queue, its capture window and its text queue may each hold.
std::uint64_t input_queue_bytes();

// Creates the queue and starts its writer thread, which writes each chunk to the terminal.
std::shared_ptr<InputQueue> make_input_queue(std::shared_ptr<term::PtySession> pty, std::string endpoint);

// Never waits: true when queued; a full queue (in chunks or in bytes) drops the chunk and
// raises the backpressure flag (mirrored into info.json when it changes).
bool enqueue_input(InputQueue& queue, base::Bytes chunk);

// enqueue_input (backpressure flag and info.json included) with the queue's answer: accepted,
// full or closed. Never waits.
base::OfferResult offer_input(InputQueue& queue, base::Bytes chunk);

// As offer_input, waiting for room until `deadline`, or until the stop (whoever requests it
// then calls `queue.room->wake()`). Full when the deadline or the stop came first. Only the
// inject thread waits here: a brain's own input never does.
base::OfferResult send_input_until(InputQueue& queue, base::Bytes chunk,
                                   std::chrono::steady_clock::time_point deadline,
                                   const std::stop_token& stop);

// The same, waiting for room for as long as the terminal goes on taking input: Full once it has
// taken none for `stall`, or at the stop. Adds the time spent waiting to `waited`, if given.
base::OfferResult send_input_while_taken(InputQueue& queue, base::Bytes chunk,
                                         std::chrono::milliseconds stall, const std::stop_token& stop,
                                         std::chrono::steady_clock::duration* waited = nullptr);

HandlerResult handle_input(Broker& broker, const ipc::Envelope& command, const ipc::ConnWriterHandle& writer);
HandlerResult handle_endpoint_input(Broker& broker, const ipc::Envelope& command,
                                    const ipc::ConnWriterHandle& writer);

}  // namespace orv::broker
