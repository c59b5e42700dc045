#pragma once
// A session's translation child as a process: started with piped standard input and output in a
// process group of its own, told things one JSON line at a time, its output read by a thread of
// its own (reader.hpp), and shut down with its whole group.
//
//   ORV_TRY_ASSIGN(auto child, spawn_translation_binary(program, std::move(key_sender)));
//   (void)send_to_binary(*child, ToBinary{ToBinary::Init{endpoint, node}}, deadline);
//
// The child is never trusted to keep reading: its input pipe is non-blocking and every line to
// it is written within a deadline, so a stuck child can neither wedge a connection thread nor
// the inject thread, and shutdown kills a child it cannot close.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "base/queue.hpp"
#include "base/result.hpp"
#include "broker/translation/proto.hpp"
#include "broker/translation/reader.hpp"
#include "platform/child.hpp"
#include "platform/fd.hpp"

namespace orv::broker::translation {

// How long a child gets to exit after its input is closed.
inline constexpr std::chrono::milliseconds TRANSLATION_EXIT_GRACE{500};
// "input" notices waiting for the child; more than that are dropped.
inline constexpr std::size_t TRANSLATION_NOTICE_QUEUE_DEPTH = 64;
inline constexpr std::chrono::milliseconds DEFAULT_INJECT_COMMIT_DEADLINE{5000};

// The child's deadline, from ORV_INJECT_COMMIT_DEADLINE_MS (5000 ms when absent or unusable; 0
// is accepted): the time it has to commit an injection, and to take each line written to it.
// Read afresh on every call.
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

// Starts `program` with piped standard input and output (standard error inherited) and its
// output reader thread (reader.hpp), which puts each key command the child prints on `keys`
// while the child's key gate is open.
base::Result<std::shared_ptr<TranslationBinary>> spawn_translation_binary(const std::string& program,
                                                                          base::QueueSender<KeyCmd> keys);

// Writes one message line, whole, by `deadline`. Succeeds without writing once the input has
// been closed by a shutdown. A write that fails or cannot finish in time closes the input for
// good (the child then reads the end of its input rather than half a line) and every later
// send fails too.
base::Status send_to_binary(TranslationBinary& child, const ToBinary& message,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace orv::broker::translation
