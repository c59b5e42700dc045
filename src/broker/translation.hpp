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
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"
#include "broker/session.hpp"
#include "broker/translation_proto.hpp"
#include "platform/child.hpp"
#include "platform/fd.hpp"

namespace orv::broker {

inline constexpr std::chrono::milliseconds DEFAULT_INJECT_COMMIT_DEADLINE{5000};
// How long a child gets to exit after its input is closed, and how often that is checked.
inline constexpr std::chrono::milliseconds TRANSLATION_EXIT_GRACE{500};
inline constexpr std::chrono::milliseconds TRANSLATION_EXIT_POLL{20};

// The commit deadline from ORV_INJECT_COMMIT_DEADLINE_MS (5000 ms when absent or unusable; 0 is
// accepted). Read afresh on every call.
std::chrono::milliseconds inject_commit_deadline();

// One running child, shared by the session's translator and its inject thread. The last
// reference shuts the child down and joins its output reader.
struct TranslationBinary {
  TranslationBinary(platform::Process process, platform::Fd stdin_pipe);
  ~TranslationBinary();
  TranslationBinary(const TranslationBinary&) = delete;
  TranslationBinary& operator=(const TranslationBinary&) = delete;

  std::optional<std::uint32_t> pid;

  std::mutex child_mutex;
  std::optional<platform::Process> child;  // empty once reaped

  // Timed, so that a writer stuck on a full pipe delays the others only until its own deadline.
  std::timed_mutex stdin_mutex;
  platform::Fd stdin_pipe;    // non-blocking; invalid once closed
  bool stdin_broken = false;  // a write failed or timed out, and the pipe was closed for it

  base::OwnedThread output_reader;  // last: joined once the child is shut down
};

// Starts `program` with piped standard input and output (standard error inherited) and its
// output reader thread, which puts each key command the child prints on `keys`.
base::Result<std::shared_ptr<TranslationBinary>> spawn_translation_binary(const std::string& program,
                                                                          base::QueueSender<KeyCmd> keys);

// The output reader thread's body: one key command per line; ends at the end of the output, at
// a read error or bytes that are not UTF-8, or when nobody takes key commands any more. With a
// `wake` event it also ends once `stop` is requested and the event raised, even while a process
// the child left behind still holds the output open.
void translation_reader_loop(platform::Fd stdout_pipe, base::QueueSender<KeyCmd> keys,
                             const std::stop_token& stop = {}, const platform::Fd* wake = nullptr);

// Writes one message line, whole, by `deadline`. Succeeds without writing once the input has
// been closed by a shutdown. A write that fails or cannot finish in time closes the input for
// good (the child then reads the end of its input rather than half a line) and every later
// send fails too.
base::Status send_to_binary(TranslationBinary& child, const ToBinary& message,
                            std::chrono::steady_clock::time_point deadline);

void close_translation_stdin(TranslationBinary& child);

// Closes the child's input, gives it TRANSLATION_EXIT_GRACE to exit, then kills it. A child whose
// input cannot be closed because a writer is stuck on it is killed first. Repeating it is
// harmless.
void shutdown_translation_binary(TranslationBinary& child);

// Brain input held back while an injection is being typed. Callers hold the owning cell's mutex.
struct CaptureBuffer {
  base::Bytes bytes;
  bool window_open = false;

  // Opens the window and forgets anything held.
  void open();
  // True when the window is open and the bytes were kept.
  bool append(base::ByteView data);
  // Everything held, or none, in which case the window is now closed. Closing only on an empty
  // buffer is what keeps input that races the close from being left behind.
  std::optional<base::Bytes> take();
};

struct CaptureCell {
  std::mutex mutex;
  CaptureBuffer buffer;
};

// A session's handle on its translation child. Dropping it closes the text queue, so the inject
// thread finishes the injection under way, shuts the child down and ends, and joins it.
struct Translator {
  base::QueueSender<std::string> text_sender;  // texts to inject; unbounded
  std::shared_ptr<CaptureCell> capture;
  std::shared_ptr<TranslationBinary> child;
  std::shared_ptr<std::atomic<bool>> faulted;
  base::OwnedThread inject;  // last: started once the rest exists, joined first
};

// Starts the child, sends it the "init" line and starts the inject thread. A child that cannot
// be started is reported on standard error and gives none: the session then takes raw input.
std::shared_ptr<Translator> start_translation(const std::string& endpoint, std::shared_ptr<InputQueue> queue,
                                              const std::string& program);

// The inject thread's body: one injection per text, strictly in turn, until the text queue
// closes (the translator is gone: the child is shut down) or the first fault.
void run_input_writer(std::shared_ptr<InputQueue> queue, std::shared_ptr<TranslationBinary> child,
                      std::shared_ptr<CaptureCell> capture, base::QueueReceiver<std::string> texts,
                      base::QueueReceiver<KeyCmd> keys, std::shared_ptr<std::atomic<bool>> faulted);

// Moves everything captured into the queue and closes the window.
void close_capture_window(CaptureCell& capture, InputQueue& queue);

// The one-way switch to raw input: sets the flag, says so on standard error and shuts the child
// down (up to about TRANSLATION_EXIT_GRACE on this thread).
void translation_fault(std::atomic<bool>& faulted, TranslationBinary& child, std::string_view reason);

// Brain input for a session: held in the capture buffer while an injection is open, else
// offered to the queue. Held bytes count as accepted.
base::OfferResult deliver_brain_input(const Translator* translator, InputQueue& queue, base::Bytes bytes);

}  // namespace orv::broker
