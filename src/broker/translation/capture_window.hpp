#pragma once
// The capture window: while an injection is typed, the brains' own input for the session is held
// back here and released after the child's keys, so the two never interleave. Input whose answer
// matters (an "input" with an op id) is owed a verdict, given once when the window closes: typed
// next (Accepted), refused (Full), or gone with the session (Closed).
//
//   auto verdict = std::make_shared<HeldVerdict>(Clock::now() + inject_commit_deadline());
//   cell.append(bytes, verdict);                          // a connection, while the window is open
//   close_capture_window(cell, queue, deadline, stop);    // the inject thread, after the keys
//   base::OfferResult answer = await_held(held, cell);   // the connection: at most to its deadline
//
// What the window holds is bounded twice, as the input queue is: in bytes and in owed inputs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/queue.hpp"
#include "broker/input.hpp"

namespace orv::broker::translation {

// The answer owed for brain input held in the capture window. `deadline` is as long as the
// brain waits for it: input still held then is withdrawn and refused (await_held).
class HeldVerdict {
 public:
  explicit HeldVerdict(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
      : deadline(deadline) {}

  // The first answer counts; later ones change nothing.
  void settle(base::OfferResult result) EXCLUDES(mutex_);
  // Waits for the answer.
  base::OfferResult wait() EXCLUDES(mutex_);
  // Waits for the answer until `until`; none when it has not come.
  std::optional<base::OfferResult> wait_until(std::chrono::steady_clock::time_point until) EXCLUDES(mutex_);

  const std::chrono::steady_clock::time_point deadline;

 private:
  base::Mutex mutex_;
  std::condition_variable settled_;
  std::optional<base::OfferResult> result_ GUARDED_BY(mutex_);
};

// What became of one brain input: `now`, unless it was held in the capture window, when `held`
// gives the answer once the window closes.
struct HeldInput {
  base::OfferResult now = base::OfferResult::Accepted;
  std::shared_ptr<HeldVerdict> held;
};

enum class CaptureResult { NotOpen, Held, Full };

// What the capture window held, with the answers owed for it and the earliest of their
// deadlines.
struct CaptureBatch {
  base::Bytes bytes;
  std::vector<std::shared_ptr<HeldVerdict>> owed;
  std::chrono::steady_clock::time_point owed_by = std::chrono::steady_clock::time_point::max();
};

// Brain input held back while an injection is being typed, at most `limit` bytes and
// `max_owed` owed inputs. Callers hold the owning cell's lock.
struct CaptureBuffer {
  // Where an owed input's bytes lie in `bytes`.
  struct Owed {
    std::shared_ptr<HeldVerdict> verdict;
    std::size_t begin = 0;
    std::size_t size = 0;
  };

  base::Bytes bytes;
  std::vector<Owed> owed;
  bool window_open = false;
  std::size_t limit = DEFAULT_INPUT_QUEUE_BYTES;
  std::size_t max_owed = DEFAULT_INPUT_QUEUE_DEPTH;

  // Opens the window. Anything still held is forgotten, and its answers are Full.
  void open();
  // Keeps `data` while the window is open and it fits (its bytes, and one more owed input when
  // `verdict` is given, which is then owed the answer for them).
  CaptureResult append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict = nullptr);
  // Everything held, or none, in which case the window is now closed. Closing only on an empty
  // buffer is what keeps input that races the close from being left behind. With `close`, the
  // window closes whatever it held.
  std::optional<CaptureBatch> take(bool close = false);
  // Takes the input owed `verdict` back out, unless it has been taken; true when it was.
  bool withdraw(const HeldVerdict* verdict);
};

// The capture buffer shared by the inject thread, which opens and closes the window, and the
// connections that deliver brain input into it; each call is one critical section. Answers still
// owed when it goes are Closed: the session is gone.
class CaptureCell {
 public:
  explicit CaptureCell(std::size_t limit = DEFAULT_INPUT_QUEUE_BYTES,
                       std::size_t max_owed = DEFAULT_INPUT_QUEUE_DEPTH);
  ~CaptureCell();
  CaptureCell(const CaptureCell&) = delete;
  CaptureCell& operator=(const CaptureCell&) = delete;

  void open() EXCLUDES(mutex_);
  CaptureResult append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict = nullptr) EXCLUDES(mutex_);
  std::optional<CaptureBatch> take(bool close = false) EXCLUDES(mutex_);
  bool withdraw(const HeldVerdict* verdict) EXCLUDES(mutex_);
  bool window_open() const EXCLUDES(mutex_);
  // A copy of what is held.
  base::Bytes held() const EXCLUDES(mutex_);
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable base::Mutex mutex_;
  CaptureBuffer buffer_ GUARDED_BY(mutex_);
};

// Moves everything captured into the queue and closes the window; settles every answer owed.
// Each batch waits for room until `deadline` or the earliest deadline of the answers it owes.
// Once a batch is refused, the rest is refused too, so that nothing held is typed ahead of input
// the brain must send again. After the stop (the session is ending) nothing more is queued:
// every answer still owed is Closed.
void close_capture_window(CaptureCell& capture, InputQueue& queue,
                          std::chrono::steady_clock::time_point deadline, std::stop_token stop);

// The answer for one brain input: its own, or for held input the window's, waited for until the
// verdict's deadline. Input still held then is taken back out and refused (Full); input the
// close has already taken gets the close's answer, which comes by that deadline.
base::OfferResult await_held(const HeldInput& delivery, CaptureCell* capture);

}  // namespace orv::broker::translation
