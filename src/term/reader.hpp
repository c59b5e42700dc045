#pragma once
// The output reader of a session: one thread reads the terminal's output in chunks of at most
// 8192 bytes and hands each chunk, in order and unchanged, to a sink. Programs that ask where the
// cursor is (ESC "[6n") get ESC "[1;1R" written back through the session's shared writer before
// the chunk that ends the query reaches the sink; a query split across reads is still answered
// once. No terminal state is kept, so the answer is always row 1, column 1. Answers never wait:
// a program that asks without reading the answers fills its own input queue, and from then on
// the answers are dropped while its output keeps flowing.
//
// Broker usage ("spawn" handler):
//   auto handle = start_reader(*pty, [session](base::ByteView chunk) { output_sink(session, chunk); });
//   if (!handle.ok()) -> "drain failed: " + handle.error().message
// The sink runs on the reader thread and must copy what it keeps: the chunk is a view into the
// thread's reused buffer. The handle owns the thread: dropping it ends the reading (see below).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/owned_thread.hpp"
#include "term/pty.hpp"

namespace orv::term {

inline constexpr std::size_t READ_BUFFER_SIZE = 8192;

using OutputSink = std::function<void(base::ByteView chunk)>;

// Whether the reader thread has finished, for those who wait on it without owning it (the exit
// watcher). Copies share one state.
class ReaderProgress {
 public:
  // Set once, by the reader thread as its last step.
  class State {
   public:
    void set_finished() EXCLUDES(mutex_);
    bool finished() const EXCLUDES(mutex_);
    bool wait_finished_for(std::chrono::milliseconds limit) const EXCLUDES(mutex_);

   private:
    mutable base::Mutex mutex_;
    mutable std::condition_variable changed_;
    bool finished_ GUARDED_BY(mutex_) = false;
  };
  explicit ReaderProgress(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // True once the output has ended (or a read failed) and the thread has dropped the sink.
  bool finished() const;
  // Waits at most `limit` for that; returns finished().
  bool wait_finished_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<State> state_;
};

// The reader thread's owner. Dropping it raises the reader's stop, so the thread reads what the
// terminal still holds (for at most PtyReader::STOP_DRAIN) and ends, and joins the thread: the
// sink is never called after that.
class ReaderHandle {
 public:
  ReaderHandle(ReaderProgress progress, base::OwnedThread thread)
      : progress_(std::move(progress)), thread_(std::move(thread)) {}

  bool finished() const { return progress_.finished(); }
  bool wait_finished_for(std::chrono::milliseconds limit) const { return progress_.wait_finished_for(limit); }
  const ReaderProgress& progress() const { return progress_; }

 private:
  ReaderProgress progress_;
  base::OwnedThread thread_;  // last: joined before the state goes
};

// Takes the session's output reader (a second call returns ReaderTaken and drops the sink) and a
// second pointer to its writer, and starts the reader thread.
base::Result<ReaderHandle> start_reader(PtySession& session, OutputSink sink);

// Starts one thread running pty_reader_loop; failing to start a thread is fatal.
ReaderHandle spawn_reader_thread(PtyReader reader, std::shared_ptr<PtyWriter> writer, OutputSink sink);

// Reads until the end of output or a read error, answering cursor-position queries.
void pty_reader_loop(PtyReader& reader, PtyWriter& writer, const OutputSink& sink);

// Counts the cursor-position queries that end within `chunk`; `state` (0 to 3, the query bytes
// matched so far) carries a partial query from one chunk to the next and starts at 0.
std::uint64_t count_dsr_queries(std::uint8_t& state, base::ByteView chunk);

}  // namespace orv::term
