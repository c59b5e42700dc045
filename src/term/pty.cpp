/*
 * Runs a program on a pseudo-terminal and gives its session separate paths for input, output,
 * resizing and ending. spawn_pty resolves the program and builds the command; open_pty starts it
 * and duplicates the master for the writer and the reader. Since those handles are non-blocking,
 * both sides try first and then wait on a PtyStop, which kill() raises to release them. User input
 * through write() waits for room, whereas answers through write_repeated() never wait for the
 * terminal and are dropped when it is full or input is under way.
 */
#include "term/pty.hpp"

#include <cstddef>

#include "platform/fd_io.hpp"
#include "platform/fd_wait.hpp"
#include "term/progpath.hpp"

namespace orv::term {

namespace {

// Flags live on the open file, which a master's duplicates share: this makes the writer, the
// reader and the session's own handle of one terminal non-blocking together.
void make_non_blocking(const platform::Fd& fd) { (void)platform::set_non_blocking(fd.get()); }

base::Error input_stopped() { return base::make_error(base::ErrorKind::Other, "terminal input stopped"); }

}  // namespace

PtySize pty_size(std::uint16_t rows, std::uint16_t cols) { return PtySize{rows, cols, 0, 0}; }

base::Error pty_open_error(std::string_view message) {
  return base::with_detail(base::other_error("failed to open a pty: " + std::string(message)),
                           PtyError{PtyErrorKind::Open});
}

base::Error pty_spawn_error(std::string_view message) {
  return base::with_detail(
      base::other_error("failed to spawn a child under the pty: " + std::string(message)),
      PtyError{PtyErrorKind::Spawn});
}

// Keeps the kind of the cause, so callers can still tell failures apart after the message is
// wrapped.
base::Error pty_io_error(const base::Error& io) {
  return base::with_detail(base::make_error(io.kind, "surface i/o failed: " + io.message),
                           PtyError{PtyErrorKind::Io});
}

base::Error pty_reader_taken_error() {
  return base::with_detail(base::other_error("the surface reader was already taken"),
                           PtyError{PtyErrorKind::ReaderTaken});
}

PtyStop::PtyStop() : event_(platform::make_wake_event()) {}

void PtyStop::raise() {
  // The flag is set before the event is signalled, so a waiter that wakes finds raised() true.
  // Later calls return here, and the event is signalled at most once.
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  if (!event_) return;
  platform::raise_wake_event(event_);
}

PtyStop::Wait PtyStop::wait(int fd, platform::Readiness what) const {
  // A wake-up alone does not end the wait: the flag is looked at again each round, and first of
  // all, so a stop raised before the call returns at once.
  for (;;) {
    if (raised()) return Wait::Stopped;
    if (platform::wait_unless_woken(fd, what, event_)) return Wait::Ready;
  }
}

PtyWriter::PtyWriter(platform::Fd fd) : fd_(std::move(fd)) { make_non_blocking(fd_); }

// Called with mutex_ held. False means an error; true with done short of the size means the
// terminal is full. If 4 of 10 bytes fit, done is 4 and the caller resumes from there.
bool PtyWriter::write_now(base::ByteView bytes, std::size_t& done, base::Status& error) {
  while (done < bytes.size()) {
    auto n = platform::write_now(fd_.get(), bytes.subspan(done));
    if (!n.ok()) {
      error = std::move(n).error();
      return false;
    }
    if (!*n || **n == 0) return true;  // no room now
    done += **n;
  }
  return true;
}

base::Status PtyWriter::write(base::ByteView bytes) {
  if (bytes.empty()) return base::ok();
  // Held for the whole write, so two inputs cannot mix. mutex_ is taken inside it and only
  // briefly, so write_repeated does not wait behind an input that is blocked on a full terminal.
  base::MutexLock input(input_mutex_);
  base::Bytes before;
  {
    base::MutexLock lock(mutex_);
    // Set under the same lock that takes the unfinished rest, so no answer can slip in between
    // that rest and the input.
    input_active_ = true;
    before = std::exchange(unfinished_, base::Bytes{});
  }
  auto write_waiting = [&](base::ByteView part) -> base::Status {
    std::size_t done = 0;
    for (;;) {
      // Checked before each attempt, so a stop ends a long input even while the terminal keeps
      // taking bytes.
      if (stop_.raised()) return input_stopped();
      base::Status error = base::ok();
      bool fine;
      {
        base::MutexLock lock(mutex_);
        fine = write_now(part, done, error);
      }
      if (!fine) return error;
      if (done == part.size()) return base::ok();
      // The lock is not held here: the reader's answers are dropped meanwhile, not held up.
      if (stop_.wait(fd_.get(), platform::Readiness::Writable) == PtyStop::Wait::Stopped)
        return input_stopped();
    }
  };
  // The rest of an answer cut short goes out before the input, which would otherwise land in the
  // middle of it.
  base::Status status = write_waiting(before);
  if (status.ok()) status = write_waiting(bytes);
  base::MutexLock lock(mutex_);
  // Reached after failures as well; were the flag left set, write_repeated would drop every later
  // answer.
  input_active_ = false;
  return status;
}

void PtyWriter::write_repeated(base::ByteView bytes, std::uint64_t count) {
  base::MutexLock lock(mutex_);
  if (input_active_ || stop_.raised()) return;
  base::Status ignored = base::ok();
  if (!unfinished_.empty()) {
    std::size_t done = 0;
    if (!write_now(unfinished_, done, ignored)) {
      unfinished_.clear();
      return;
    }
    // Only the unsent part is kept. While some of it remains, the new answers are dropped whole,
    // since sending them now would split the older one.
    unfinished_.erase(unfinished_.begin(), unfinished_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!unfinished_.empty()) return;
  }
  // With 4-byte answers, a count of 3 and room for 6 bytes, the first goes out whole, 2 bytes of
  // the second are sent and 2 kept, and the third is dropped.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t done = 0;
    if (!write_now(bytes, done, ignored)) return;
    if (done < bytes.size()) {
      // An answer cut short would corrupt whatever came next; its rest goes first.
      if (done > 0) unfinished_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
      return;
    }
  }
}

PtyReader::PtyReader(platform::Fd fd, std::shared_ptr<PtyStop> stop)
    : fd_(std::move(fd)), stop_(std::move(stop)) {
  make_non_blocking(fd_);
}

base::Result<std::size_t> PtyReader::read(std::span<std::uint8_t> buf) {
  for (;;) {
    // The time is noted once, at the first round that sees the stop, so later reads measure from
    // the same moment.
    if (!stopped_at_ && stop_->raised()) stopped_at_ = std::chrono::steady_clock::now();
    // Output already waiting may still be read after a stop, but only for STOP_DRAIN, so a program
    // that keeps writing cannot hold the reader. Zero tells the caller that the output has ended.
    if (stopped_at_ && std::chrono::steady_clock::now() - *stopped_at_ >= STOP_DRAIN) return std::size_t{0};
    ORV_TRY_ASSIGN(auto n, platform::read_pty_now(fd_, buf));
    if (n) return *n;
    // Nothing ready: after a stop that is the end, else wait for output or the stop.
    if (stopped_at_) return std::size_t{0};
    (void)stop_->wait(fd_.get(), platform::Readiness::Readable);
  }
}

std::size_t PtyReader::available() const { return platform::bytes_ready(fd_.get()); }

PtySession::PtySession(std::shared_ptr<PtyWriter> writer, platform::Fd master, platform::Process child,
                       PtyReader reader, std::shared_ptr<PtyStop> reader_stop)
    : writer_(std::move(writer)),
      master_(std::move(master)),
      child_(child),
      killer_(child),
      reader_(std::move(reader)),
      reader_stop_(std::move(reader_stop)),
      pid_(child.pid()) {}

base::Result<void> PtySession::write(base::ByteView bytes) {
  if (auto st = writer_->write(bytes); !st.ok()) return pty_io_error(st.error());
  return {};
}

base::Result<void> PtySession::resize(PtySize size) {
  base::MutexLock lock(master_mutex_);
  if (auto st = platform::set_pty_size(master_, size); !st.ok()) return pty_io_error(st.error());
  return {};
}

base::Result<void> PtySession::kill() {
  {
    // killer_ is a second copy of the child under its own mutex. wait() holds child_mutex_ while
    // it waits for the exit, so a kill that needed that mutex could not end the program being
    // waited for.
    base::MutexLock lock(killer_mutex_);
    killer_.kill();
  }
  // Releases an input waiting for room and, below, a reader waiting for output; neither has to
  // wait for the terminal itself to change.
  writer_->stop();
  if (reader_stop_) reader_stop_->raise();
  return {};
}

base::Result<ExitStatus> PtySession::wait() {
  base::MutexLock lock(child_mutex_);
  auto code = child_.wait();
  if (!code.ok()) return pty_io_error(code.error());
  return ExitStatus{*code};
}

base::Result<PtyReader> PtySession::take_reader() {
  base::MutexLock lock(reader_mutex_);
  if (!reader_) return pty_reader_taken_error();
  PtyReader reader = std::move(*reader_);
  // Moving from an optional's value leaves the optional engaged, so without the reset a second
  // call would hand out an emptied reader instead of the error.
  reader_.reset();
  return reader;
}

base::Result<std::shared_ptr<PtySession>> open_pty(const PtyCommand& command, PtySize size) {
  auto pair = platform::open_pty_pair(size);
  if (!pair.ok()) return pty_open_error(pair.error().message);
  auto child = platform::spawn_on_pty(pair->slave, command);
  if (!child.ok()) return pty_spawn_error(child.error().message);
  // The session keeps no handle to the slave: once the program and its children have closed it,
  // the master reads the end of output.
  pair->slave.reset();
  // The reader and the writer own descriptors of their own, so each can outlive the session's
  // master handle.
  auto reader_fd = pair->master.duplicate();
  if (!reader_fd.ok()) {
    // The program already runs at this point, so a failure has to end it and collect its exit
    // before returning.
    child->kill();
    (void)child->wait();
    return pty_io_error(reader_fd.error());
  }
  auto writer_fd = pair->master.duplicate();
  if (!writer_fd.ok()) {
    child->kill();
    (void)child->wait();
    return pty_io_error(writer_fd.error());
  }
  auto reader_stop = std::make_shared<PtyStop>();
  // The reader gets its own share of the stop; the session takes the other, which lets kill()
  // reach a reader that was already taken.
  PtyReader reader(std::move(*reader_fd), reader_stop);
  return std::make_shared<PtySession>(std::make_shared<PtyWriter>(std::move(*writer_fd)),
                                      std::move(pair->master), *child, std::move(reader),
                                      std::move(reader_stop));
}

base::Result<std::shared_ptr<PtySession>> spawn_pty(const std::string& program,
                                                    const std::vector<std::string>& args, PtySize size,
                                                    const std::optional<std::string>& cwd,
                                                    const std::map<std::string, std::string>& env) {
  // Looked up with this process's own PATH and PATHEXT; the env argument plays no part in the
  // choice.
  ResolvedProgram resolved = resolve_program(program);
  PtyCommand command;
  command.program = resolved.executable;
  // The prefix must come before the caller's arguments: "x.ps1" with "a" becomes -NoProfile -File
  // x.ps1 a.
  command.args = std::move(resolved.prefix_args);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  // std::map iterates in ascending name order.
  for (const auto& [name, value] : env) command.env.emplace_back(name, value);
  return open_pty(command, size);
}

}  // namespace orv::term
