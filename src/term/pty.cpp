#include "term/pty.hpp"

#include <sys/ioctl.h>

#include "platform/fs.hpp"
#include "term/progpath.hpp"

namespace orv::term {

namespace {

platform::PtySize to_platform(TermSize size) {
  return {size.rows, size.cols, size.pixel_width, size.pixel_height};
}

}  // namespace

TermSize pty_size(std::uint16_t rows, std::uint16_t cols) { return TermSize{rows, cols, 0, 0}; }

std::string PtyError::text() const {
  switch (kind) {
    case PtyErrorKind::Open:
      return "failed to open a pty: " + message;
    case PtyErrorKind::Spawn:
      return "failed to spawn a child under the pty: " + message;
    case PtyErrorKind::Io:
      return "surface i/o failed: " + io.message;
    case PtyErrorKind::WriterTaken:
      return "the surface writer was already taken";
    case PtyErrorKind::ReaderTaken:
      return "the surface reader was already taken";
  }
  return message;
}

base::Error PtyError::to_error() const {
  return base::Error{kind == PtyErrorKind::Io ? io.kind : base::ErrorKind::other, text()};
}

PtyError pty_open_error(std::string message) { return PtyError{PtyErrorKind::Open, std::move(message), {}}; }
PtyError pty_spawn_error(std::string message) {
  return PtyError{PtyErrorKind::Spawn, std::move(message), {}};
}
PtyError pty_io_error(base::Error io) { return PtyError{PtyErrorKind::Io, {}, std::move(io)}; }

base::Status PtyWriter::write(base::ByteView bytes) {
  std::lock_guard lock(mutex_);
  return platform::write_all(fd_.get(), bytes);
}

void PtyWriter::write_repeated(base::ByteView bytes, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  for (std::uint64_t i = 0; i < count; ++i) (void)platform::write_all(fd_.get(), bytes);
}

base::Result<std::size_t> PtyReader::read(std::span<std::uint8_t> buf) {
  return platform::read_pty(fd_, buf);
}

std::size_t PtyReader::available() const {
  int queued = 0;
  if (::ioctl(fd_.get(), FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

PtySession::PtySession(std::shared_ptr<PtyWriter> writer, platform::Fd master, platform::Process child,
                       PtyReader reader)
    : writer_(std::move(writer)),
      master_(std::move(master)),
      child_(child),
      killer_(child),
      reader_(std::move(reader)),
      pid_(child.pid()) {}

PtyResult<void> PtySession::write(base::ByteView bytes) {
  if (auto st = writer_->write(bytes); !st.ok()) return pty_io_error(std::move(st).error());
  return {};
}

PtyResult<void> PtySession::resize(TermSize size) {
  std::lock_guard lock(master_mutex_);
  if (auto st = platform::set_pty_size(master_, to_platform(size)); !st.ok())
    return pty_io_error(std::move(st).error());
  return {};
}

PtyResult<void> PtySession::kill() {
  std::lock_guard lock(killer_mutex_);
  killer_.kill();
  return {};
}

PtyResult<ExitStatus> PtySession::wait() {
  std::lock_guard lock(child_mutex_);
  auto code = child_.wait();
  if (!code.ok()) return pty_io_error(std::move(code).error());
  return ExitStatus{*code};
}

PtyResult<PtyReader> PtySession::take_reader() {
  std::lock_guard lock(reader_mutex_);
  if (!reader_) return PtyError{PtyErrorKind::ReaderTaken, {}, {}};
  PtyReader reader = std::move(*reader_);
  reader_.reset();
  return reader;
}

PtyResult<std::shared_ptr<PtySession>> open_pty(const PtyCommand& command, TermSize size) {
  auto pair = platform::open_pty_pair(to_platform(size));
  if (!pair.ok()) return pty_open_error(pair.error().message);
  auto child = platform::spawn_on_pty(pair->slave, command);
  if (!child.ok()) return pty_spawn_error(child.error().message);
  // The session keeps no handle to the slave: once the program and its children have closed it,
  // the master reads the end of output.
  pair->slave.reset();
  auto reader_fd = pair->master.duplicate();
  if (!reader_fd.ok()) {
    child->kill();
    (void)child->wait();
    return pty_io_error(std::move(reader_fd).error());
  }
  auto writer_fd = pair->master.duplicate();
  if (!writer_fd.ok()) {
    child->kill();
    (void)child->wait();
    return pty_io_error(std::move(writer_fd).error());
  }
  return std::make_shared<PtySession>(std::make_shared<PtyWriter>(std::move(*writer_fd)),
                                      std::move(pair->master), *child, PtyReader(std::move(*reader_fd)));
}

PtyResult<std::shared_ptr<PtySession>> spawn_pty(const std::string& program,
                                                 const std::vector<std::string>& args, TermSize size,
                                                 const std::optional<std::string>& cwd,
                                                 const std::map<std::string, std::string>& env) {
  ResolvedProgram resolved = resolve_program(program);
  PtyCommand command;
  command.program = resolved.executable;
  command.args = std::move(resolved.prefix_args);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = cwd;
  // std::map iterates in ascending name order.
  for (const auto& [name, value] : env) command.env.emplace_back(name, value);
  return open_pty(command, size);
}

}  // namespace orv::term
