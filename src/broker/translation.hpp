#pragma once
// A session's translation child: a companion program that is told what the broker wants to
// type ("endpoint-input" text) and answers with key commands, which the session's inject thread
// turns into bytes for the terminal. While an injection runs, the brains' own input is held in a
// capture buffer and released after the child's keys, so the two never interleave. A child that
// does not commit an injection in time, or whose input breaks, is shut down for good and the
// session falls back to raw input.
//
// Broker usage ("spawn" handler, after the input queue exists):
//   std::shared_ptr<Translator> t = start_translation(endpoint, input_queue, program);  // may be null
//
// The child is never trusted to keep reading: its input pipe is non-blocking and every line to
// it is written within a deadline, so a stuck child can neither wedge a connection thread nor
// the inject thread, and shutdown kills a child it cannot close.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"
#include "broker/input.hpp"
#include "broker/translation_proto.hpp"
#include "broker/translation_reader.hpp"
#include "platform/child.hpp"
#include "platform/fd.hpp"

namespace orv::broker {

inline constexpr std::chrono::milliseconds DEFAULT_INJECT_COMMIT_DEADLINE{5000};
// How long a child gets to exit after its input is closed.
inline constexpr std::chrono::milliseconds TRANSLATION_EXIT_GRACE{500};

// The commit deadline from ORV_INJECT_COMMIT_DEADLINE_MS (5000 ms when absent or unusable; 0 is
// accepted). Read afresh on every call.
std::chrono::milliseconds inject_commit_deadline();

// One running child, shared by the session's translator and its inject thread. The last
// reference shuts the child down and joins its output reader.
class TranslationBinary {
 public:
  TranslationBinary(platform::Process process, platform::Fd stdin_pipe);
  ~TranslationBinary();
  TranslationBinary(const TranslationBinary&) = delete;
  TranslationBinary& operator=(const TranslationBinary&) = delete;

  // Writes `line` whole by `deadline`; see send_to_binary.
  base::Status write_line(std::string_view line, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(stdin_mutex_);
  // Queues an "input" notice for the child's own writer thread and never waits: a connection
  // thread is never held up by a child that does not read. A full queue drops the notice and
  // counts it; the first drop also writes a diagnostic line.
  void notify_input() EXCLUDES(stdin_mutex_);
  // The notices dropped so far.
  std::uint64_t notices_dropped() const { return notices_dropped_.load(std::memory_order_relaxed); }

  // Closes the child's input, gives it TRANSLATION_EXIT_GRACE to exit, then kills it. A child
  // whose input cannot be closed because a writer is stuck on it is killed first. Repeating it
  // is harmless.
  void shut_down() EXCLUDES(stdin_mutex_, child_mutex_);
  // Kills the child and its group now, unless it has been reaped; for an injection that must
  // end at once.
  void kill() const { killer_.kill(); }
  // True once the child has been reaped.
  bool reaped() const EXCLUDES(child_mutex_);
  // The child process, while it has not been reaped.
  std::optional<platform::Process> process() const EXCLUDES(child_mutex_);

  const std::optional<std::uint32_t> pid;
  // Open while an injection waits for the child's keys; its output reader drops them otherwise.
  const std::shared_ptr<KeyGate> key_gate;

 private:
  // A copy of the child's handle, for kill(): a kill after the reap does nothing.
  const platform::Process killer_;
  // Taken while the child is reaped, and to kill it when a writer is stuck on its input.
  mutable base::Mutex child_mutex_;
  std::optional<platform::Process> child_ GUARDED_BY(child_mutex_);  // empty once reaped

  // Timed, so that a writer stuck on a full pipe delays the others only until its own deadline.
  base::TimedMutex stdin_mutex_;
  platform::Fd stdin_pipe_ GUARDED_BY(stdin_mutex_);    // non-blocking; invalid once closed
  bool stdin_broken_ GUARDED_BY(stdin_mutex_) = false;  // a write failed or timed out, and closed the pipe

  base::QueueSender<std::string> notices_;  // lines for the notice writer
  std::atomic<std::uint64_t> notices_dropped_{0};
  std::atomic<bool> notices_reported_{false};  // the first drop has been reported

 public:
  base::OwnedThread notice_writer;  // writes the queued notices; joined once the child is shut down
  base::OwnedThread output_reader;  // last: joined once the child is shut down
};

// "input" notices waiting for the child; more than that are dropped.
inline constexpr std::size_t TRANSLATION_NOTICE_QUEUE_DEPTH = 64;

// Starts `program` with piped standard input and output (standard error inherited) and its
// output reader thread (translation_reader.hpp), which puts each key command the child prints
// on `keys` while the child's key gate is open.
base::Result<std::shared_ptr<TranslationBinary>> spawn_translation_binary(const std::string& program,
                                                                          base::QueueSender<KeyCmd> keys);

// Writes one message line, whole, by `deadline`. Succeeds without writing once the input has
// been closed by a shutdown. A write that fails or cannot finish in time closes the input for
// good (the child then reads the end of its input rather than half a line) and every later
// send fails too.
base::Status send_to_binary(TranslationBinary& child, const ToBinary& message,
                            std::chrono::steady_clock::time_point deadline);

// The answer owed for brain input held in the capture window, given once when the window
// closes: queued (Accepted), refused by a full queue (Full), or gone with the session (Closed).
class HeldVerdict {
 public:
  // The first answer counts; later ones change nothing.
  void settle(base::OfferResult result) EXCLUDES(mutex_);
  // Waits for the answer.
  base::OfferResult wait() EXCLUDES(mutex_);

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

  // Waits for a held answer.
  base::OfferResult result() const { return held ? held->wait() : now; }
};

enum class CaptureResult { NotOpen, Held, Full };

// What the capture window held, with the answers owed for it.
struct CaptureBatch {
  base::Bytes bytes;
  std::vector<std::shared_ptr<HeldVerdict>> owed;
};

// Brain input held back while an injection is being typed, at most `limit` bytes. Callers hold
// the owning cell's lock.
struct CaptureBuffer {
  base::Bytes bytes;
  std::vector<std::shared_ptr<HeldVerdict>> owed;
  bool window_open = false;
  std::size_t limit = DEFAULT_INPUT_QUEUE_BYTES;

  // Opens the window. Anything still held is forgotten, and its answers are Full.
  void open();
  // Keeps `data` while the window is open and the bytes fit; `verdict`, when given, is owed
  // the answer for them.
  CaptureResult append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict = nullptr);
  // Everything held, or none, in which case the window is now closed. Closing only on an empty
  // buffer is what keeps input that races the close from being left behind. With `close`, the
  // window closes whatever it held.
  std::optional<CaptureBatch> take(bool close = false);
};

// The capture buffer shared by the inject thread, which opens and closes the window, and the
// connections that deliver brain input into it; each call is one critical section. Answers still
// owed when it goes are Closed: the session is gone.
class CaptureCell {
 public:
  explicit CaptureCell(std::size_t limit = DEFAULT_INPUT_QUEUE_BYTES);
  ~CaptureCell();
  CaptureCell(const CaptureCell&) = delete;
  CaptureCell& operator=(const CaptureCell&) = delete;

  void open() EXCLUDES(mutex_);
  CaptureResult append(base::ByteView data, std::shared_ptr<HeldVerdict> verdict = nullptr) EXCLUDES(mutex_);
  std::optional<CaptureBatch> take(bool close = false) EXCLUDES(mutex_);
  bool window_open() const EXCLUDES(mutex_);
  // A copy of what is held.
  base::Bytes held() const EXCLUDES(mutex_);

 private:
  mutable base::Mutex mutex_;
  CaptureBuffer buffer_ GUARDED_BY(mutex_);
};

// The end of a translator as its inject thread sees it: asked once, by the translator's owner;
// every wait of the thread ends at it. `injecting` is the thread's own: set while an injection
// is under way, so that the owner knows to stop the child at once.
class InjectStop {
 public:
  void request() EXCLUDES(mutex_);
  bool requested() const { return flag_.load(); }
  const std::atomic<bool>& flag() const { return flag_; }
  // Sleeps until `until`; false when the stop came first.
  bool sleep_until(std::chrono::steady_clock::time_point until) EXCLUDES(mutex_);

  std::atomic<bool> injecting{false};

 private:
  base::Mutex mutex_;
  std::condition_variable asked_;
  std::atomic<bool> flag_{false};
};

// A session's handle on its translation child. Dropping it ends the inject thread at once: the
// injection under way ends (its child is killed), the texts still waiting are dropped, counted
// in one line, and the child is shut down; then the thread is joined.
struct Translator {
  base::QueueSender<std::string> text_sender;  // texts to inject, at most `text_room` bytes of them
  std::shared_ptr<ByteRoom> text_room;
  std::shared_ptr<CaptureCell> capture;
  std::shared_ptr<TranslationBinary> child;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::shared_ptr<InjectStop> stop;
  base::OwnedThread inject;  // last: started once the rest exists, joined first
};

// Starts the child, sends it the "init" line and starts the inject thread. A child that cannot
// be started is reported on standard error and gives none: the session then takes raw input.
// The capture window and the text queue hold at most as many bytes as the input queue.
std::shared_ptr<Translator> start_translation(const std::string& endpoint, std::shared_ptr<InputQueue> queue,
                                              const std::string& program);

// Queues a text for injection without waiting: Full when the texts waiting would hold more
// bytes than their bound, Closed once the inject thread has gone.
base::OfferResult offer_text(Translator& translator, std::string text);

// The inject thread's pieces, beside the session's queue: the child, the capture window, the
// texts and their bytes, the child's key commands, the fault flag and the stop.
struct InjectParts {
  std::shared_ptr<TranslationBinary> child;
  std::shared_ptr<CaptureCell> capture;
  base::QueueReceiver<std::string> texts;
  std::shared_ptr<ByteRoom> text_room;
  base::QueueReceiver<KeyCmd> keys;
  std::shared_ptr<std::atomic<bool>> faulted;
  std::shared_ptr<InjectStop> stop;
};

// The inject thread's body: one injection per text, strictly in turn, until the stop (the
// translator is gone: the child is shut down) or the first fault. Keys wait for room in the
// input queue until the commit deadline.
void run_input_writer(std::shared_ptr<InputQueue> queue, InjectParts parts);

// Moves everything captured into the queue, waiting for room until `deadline` or the stop, and
// closes the window; settles every answer owed. Once a batch is refused, the rest is refused
// too, so that nothing held is typed ahead of input the brain must send again.
void close_capture_window(CaptureCell& capture, InputQueue& queue,
                          std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);

// The one-way switch to raw input: sets the flag, says so on standard error and shuts the child
// down (up to about TRANSLATION_EXIT_GRACE on this thread).
void translation_fault(std::atomic<bool>& faulted, TranslationBinary& child, std::string_view reason);

// Brain input for a session: held in the capture buffer while an injection is open (Full past
// its bound), else offered to the queue. Held bytes count as accepted.
base::OfferResult deliver_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes);
// The same for input whose answer matters (an "input" with an op id): held bytes are owed an
// answer, given when the window closes.
HeldInput deliver_owed_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes);

}  // namespace orv::broker
