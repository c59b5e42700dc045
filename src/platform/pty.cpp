/*
 * Opens a pseudo-terminal pair and starts a program with the slave side as its controlling
 * terminal and standard streams. spawn_on_pty prepares strings and pointers first, blocks signals,
 * forks, and then waits on a pipe: the child writes a failure there, while a successful exec
 * closes the child's end and leaves the pipe empty. The parent thus learns the failing stage and
 * errno before it returns. Output is read from the master, either in one attempt or with poll in
 * between.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/env.hpp"
#include "platform/exec_candidates.hpp"

namespace orv::platform {

namespace {

// What the child reports through the close-on-exec pipe when it cannot become the program.
struct StartFailure {
  int stage;  // one of the Stage values
  int err;
};
enum Stage : int { StageSetup = 0, StageChdir = 1, StageExec = 2 };

// The environment for the child: ours, with the command's pairs set over it in order.
std::vector<std::string> merged_environment(const PtyCommand& command) {
  std::vector<std::string> env = env_entries();
  for (const auto& [name, value] : command.env) {
    // The "=" keeps PATH from matching PATHS; a name given twice keeps its last value.
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

[[noreturn]] void report_and_exit(int fd, Stage stage, int err) {
  StartFailure failure{stage, err};
  ssize_t ignored = ::write(fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void become_program(int slave, int report, const char* cwd, const std::vector<char*>& candidates,
                                 char* const* argv, char* const* envp) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // exec resets handlers but keeps ignored signals ignored, such as SIGPIPE after
  // ignore_sigpipe(). The calls for SIGKILL and SIGSTOP fail and are passed over.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // Keep the report pipe and the slave above the standard descriptors while those are replaced.
  int rep = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (rep < 0) ::_exit(127);
  int tty = ::fcntl(slave, F_DUPFD_CLOEXEC, 3);
  if (tty < 0) report_and_exit(rep, StageSetup, errno);

  // TIOCSCTTY needs a session leader without a controlling terminal, so setsid comes first.
  if (::setsid() < 0) report_and_exit(rep, StageSetup, errno);
  if (::ioctl(tty, TIOCSCTTY, 0) < 0) report_and_exit(rep, StageSetup, errno);
  // dup2 leaves close-on-exec off, so 0 to 2 survive the exec, while the range closes below shut
  // tty itself but spare rep.
  for (int target = 0; target <= 2; ++target)
    if (::dup2(tty, target) < 0) report_and_exit(rep, StageSetup, errno);
  // Inherit nothing else, whoever opened it and however.
  if (rep > 3) ::close_range(3, static_cast<unsigned>(rep) - 1, 0);
  ::close_range(static_cast<unsigned>(rep) + 1, ~0u, 0);

  if (cwd && ::chdir(cwd) != 0) report_and_exit(rep, StageChdir, errno);

  // The full mask set before the fork would survive the exec and keep signals from the program.
  // Handlers are already at their defaults when pending signals arrive here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  report_and_exit(rep, StageExec, exec_first(candidates, argv, envp));
}

}  // namespace

base::Result<PtyPair> open_pty_pair(PtySize size) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::errno_error(errno, "posix_openpt");
  if (::grantpt(master.get()) != 0) return base::errno_error(errno, "grantpt");
  if (::unlockpt(master.get()) != 0) return base::errno_error(errno, "unlockpt");
  char name[128];
  // ptsname_r returns its error number, so errno is not used.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return base::errno_error(rc, "ptsname");
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return base::errno_error(errno, std::string("open ") + name);
  ORV_TRY(set_pty_size(master, size));
  return PtyPair{std::move(master), std::move(slave)};
}

base::Status set_pty_size(const Fd& master, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return base::errno_error(errno, "TIOCSWINSZ");
  return base::ok();
}

base::Result<std::optional<std::size_t>> read_pty_now(const Fd& master, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(master.get(), buf.data(), buf.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    // Linux gives EIO on the master once no slave descriptor is open, which counts as the end.
    if (errno == EIO) return std::optional<std::size_t>(0);
    // Needs a non-blocking master; open_pty_pair does not set O_NONBLOCK, and without it the read
    // itself waits.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    if (errno != EINTR) return base::errno_error(errno);
  }
}

base::Result<std::size_t> read_pty(const Fd& master, std::span<std::uint8_t> buf) {
  for (;;) {
    ORV_TRY_ASSIGN(auto n, read_pty_now(master, buf));
    if (n) return *n;
    pollfd ready{master.get(), POLLIN, 0};
    // After EINTR or a wake-up the read is tried again; a hang-up also ends the poll.
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return base::errno_error(errno);
  }
}

base::Result<Process> spawn_on_pty(const Fd& slave, const PtyCommand& command) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> env = merged_environment(command);
  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<std::string> candidates = exec_candidates(command.program, env);
  std::vector<char*> envp = c_pointers(env);
  std::vector<char*> argv = c_pointers(args);
  std::vector<char*> candidate_ptrs = c_pointers(candidates);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::errno_error(errno, "pipe");
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  // No signal handler of ours may run in the child between fork and exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0)
    become_program(slave.get(), report_write.get(), cwd, candidate_ptrs, argv.data(), envp.data());
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::errno_error(fork_err, "fork");

  // A write end left open here would keep the pipe from reaching its end after the exec.
  report_write.reset();
  StartFailure failure{};
  const std::size_t got = read_start_report(report_read, &failure, sizeof failure);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    // A partial record has no usable stage or errno.
    if (got < sizeof failure) return base::other_error("child failed before it could start the program");
    switch (failure.stage) {
      case StageChdir:
        // The child reports this stage only when cwd was set, so the optional holds a value.
        return base::errno_error(failure.err, "chdir to " + *command.cwd);
      case StageExec:
        return base::errno_error(failure.err, command.program);
      default:
        return base::errno_error(failure.err, "terminal setup");
    }
  }

  auto process = Process::adopt(pid, true);
  // The child made itself a session and group leader with setsid, so the negative pid reaches
  // whatever it has started in that group.
  if (!process.ok()) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return process;
}

}  // namespace orv::platform
