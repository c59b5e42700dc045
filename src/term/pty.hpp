#pragma once
// One program under a pseudo-terminal, with what a broker session needs of it: a shared writer
// for the terminal's input, resize, the child's pid, wait and kill, and the output reader, which
// is taken once by the session's output reader thread (term/reader.hpp).
//
// Broker usage ("spawn" handler and session threads):
//   auto session = spawn_pty(req.program, req.args, pty_size(req.rows, req.cols), req.cwd, req.env);
//   if (!session.ok()) -> "spawn failed: " + session.error().message
//   std::shared_ptr<PtySession> pty = *session;      // shared by the entry, watcher, input writer
//   auto reader = start_reader(*pty, sink);          // "drain failed: " + reader.error().message
//   pty->write(bytes);   pty->resize(pty_size(r, c));   pty->kill();   pty->wait()->exit_code
// Every operation is thread-safe; each part has its own lock, so `kill` reaches the child while
// the exit watcher is blocked in `wait`.
//
// Nothing ever blocks inside a write to the terminal: the program may stop reading its input
// for good, and on Linux a write blocked on a full input queue need not return even after the
// program has died. Writes are non-blocking; input waits for room in poll, beside a stop
// signal that `kill` raises, and cursor-position answers are dropped when there is no room.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "platform/child.hpp"
#include "platform/fd_wait.hpp"
#include "platform/pty.hpp"

namespace orv::term {

// A terminal's size is the platform's: one record from the request to the ioctl.
using PtySize = platform::PtySize;

// Both pixel sizes 0, as every size the broker builds.
PtySize pty_size(std::uint16_t rows, std::uint16_t cols);

// The step of a terminal that failed, the detail of its errors for callers that act on it.
enum class PtyErrorKind { Open, Spawn, Io, ReaderTaken };
struct PtyError {
  PtyErrorKind kind = PtyErrorKind::Io;
  friend bool operator==(const PtyError&, const PtyError&) = default;
};

// "failed to open a pty: {}" and "failed to spawn a child under the pty: {}" (kind other);
// "surface i/o failed: {}" with the kind of its cause; "the surface reader was already taken".
base::Error pty_open_error(std::string_view message);
base::Error pty_spawn_error(std::string_view message);
base::Error pty_io_error(const base::Error& io);
base::Error pty_reader_taken_error();

// Raised once to end every wait on one side of a terminal: the waiting thread returns at once,
// and later waits do not start.
class PtyStop {
 public:
  PtyStop();
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  enum class Wait { Ready, Stopped };
  // Waits until `fd` is ready for `what` (or an error or hang-up, which the next read or
  // write reports), or the stop is raised.
  Wait wait(int fd, platform::Readiness what) const;

 private:
  std::atomic<bool> raised_{false};
  platform::Fd event_;  // readable once raised; without one, waits look at the flag every 100 ms
};

// The terminal's input, shared between the session's input writer and the output reader's
// cursor-position answers. The descriptor is made non-blocking, and the lock is held only for
// writes that cannot block, so taking it never waits for the program. An answer never lands
// inside a chunk of input: answers are dropped while input is being written.
class PtyWriter {
 public:
  explicit PtyWriter(platform::Fd fd);

  // Writes all bytes, waiting for room in the terminal's input queue as long as it takes,
  // unless stop() is called (an interrupted error then). One chunk at a time.
  base::Status write(base::ByteView bytes);
  // Writes `bytes` `count` times back to back, only as far as there is room now; the rest is
  // dropped, whole answers at a time. A part-written one is finished before anything else.
  void write_repeated(base::ByteView bytes, std::uint64_t count);
  // Ends a write waiting for room now and every later one.
  void stop() { stop_.raise(); }
  bool stopped() const { return stop_.raised(); }

 private:
  // Non-blocking writes of `bytes` from `done` on; false on an error other than a full queue.
  bool write_now(base::ByteView bytes, std::size_t& done, base::Status& error) REQUIRES(mutex_);

  // One input chunk at a time; taken only by input writers, before mutex_.
  base::Mutex input_mutex_{base::lock_rank::TERMINAL_INPUT};
  // Around every write to the descriptor, and the fields below.
  base::Mutex mutex_{base::lock_rank::TERMINAL_WRITE};
  platform::Fd fd_;
  bool input_active_ GUARDED_BY(mutex_) = false;  // an input chunk is being written: answers are dropped
  base::Bytes unfinished_ GUARDED_BY(mutex_);     // the rest of an answer that went out only in part
  PtyStop stop_;
};

// The terminal's output, read by one thread.
class PtyReader {
 public:
  // `fd` is made non-blocking; the reader waits in poll, beside the stop.
  explicit PtyReader(platform::Fd fd, std::shared_ptr<PtyStop> stop = std::make_shared<PtyStop>());
  // At most buf.size() bytes; 0 at the end of output. Interrupted reads are repeated. Once the
  // stop is raised, what the terminal already holds is still read, for at most STOP_DRAIN, then
  // the output counts as ended.
  base::Result<std::size_t> read(std::span<std::uint8_t> buf);
  // Bytes the terminal holds ready to read now (0 when unknown); a read of at most that many
  // does not block.
  std::size_t available() const;
  // The stop this reader waits beside, for the owner of the thread that reads.
  const std::shared_ptr<PtyStop>& stop_handle() const { return stop_; }

  static constexpr std::chrono::milliseconds STOP_DRAIN{500};

 private:
  platform::Fd fd_;
  std::shared_ptr<PtyStop> stop_;
  std::optional<std::chrono::steady_clock::time_point> stopped_at_;
};

struct ExitStatus {
  std::uint32_t exit_code = 0;  // the program's exit status, or 128 + the signal that ended it
};

using PtyCommand = platform::PtyCommand;

class PtySession {
 public:
  // Built by open_pty.
  PtySession(std::shared_ptr<PtyWriter> writer, platform::Fd master, platform::Process child,
             PtyReader reader, std::shared_ptr<PtyStop> reader_stop);

  // Writes all bytes to the terminal's input; an empty write succeeds.
  base::Result<void> write(base::ByteView bytes);
  base::Result<void> resize(PtySize size);
  std::optional<std::uint32_t> pid() const { return pid_; }
  // Kills the program's process group and frees the session's threads: input waiting for room
  // gives up, and the output reader reads what the terminal holds and ends (even when an
  // escaped process still holds the terminal). Succeeds also when the program has ended.
  base::Result<void> kill();
  // Ends every input write, waiting or to come; for a program that has ended.
  void stop_input() { writer_->stop(); }
  bool input_stopped() const { return writer_->stopped(); }
  // Blocks until the program has ended. A second waiter waits behind the first.
  base::Result<ExitStatus> wait();
  // The output reader; only the first call gets it (ReaderTaken after).
  base::Result<PtyReader> take_reader();
  std::shared_ptr<PtyWriter> writer_handle() const { return writer_; }

 private:
  std::shared_ptr<PtyWriter> writer_;
  base::Mutex master_mutex_;
  platform::Fd master_ GUARDED_BY(master_mutex_);
  base::Mutex child_mutex_;  // held while waiting for the program: a second waiter waits behind
  platform::Process child_ GUARDED_BY(child_mutex_);
  base::Mutex killer_mutex_;  // apart from child_mutex_, so a kill never waits behind a wait
  platform::Process killer_ GUARDED_BY(killer_mutex_);
  base::Mutex reader_mutex_;
  std::optional<PtyReader> reader_ GUARDED_BY(reader_mutex_);
  std::shared_ptr<PtyStop> reader_stop_;
  std::optional<std::uint32_t> pid_;
};

// Resolves `program` (term/progpath.hpp), puts the interpreter arguments of a script before
// `args`, sets `cwd` unchanged when given and the `env` pairs in ascending name order over the
// broker's environment, and starts it under a new pseudo-terminal of `size`.
base::Result<std::shared_ptr<PtySession>> spawn_pty(const std::string& program,
                                                    const std::vector<std::string>& args, PtySize size,
                                                    const std::optional<std::string>& cwd,
                                                    const std::map<std::string, std::string>& env);

// Starts `command` as given under a new pseudo-terminal of `size`.
base::Result<std::shared_ptr<PtySession>> open_pty(const PtyCommand& command, PtySize size);

}  // namespace orv::term
