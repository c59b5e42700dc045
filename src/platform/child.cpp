#include "platform/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"
#include "platform/env.hpp"
#include "platform/exec_candidates.hpp"
#include "platform/fd_wait.hpp"

namespace {

// glibc's own pidfd declarations lack C linkage for C++ callers here; the system calls are plain.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

namespace orv::platform {

struct Process::State {
  pid_t pid = 0;
  bool owns_group = false;
  Fd pidfd;
  base::Mutex mutex;  // guards the reap, so a kill never races the pid's release
  bool reaped GUARDED_BY(mutex) = false;
  std::uint32_t exit_code GUARDED_BY(mutex) = 0;

  ~State() {
    if (!reaped) {
      // A child nobody waited for: reap it if it has ended so it leaves no zombie.
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    }
  }
};

namespace {

std::uint32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

}  // namespace

base::Result<Process> Process::adopt(pid_t pid, bool owns_group) {
  int fd = pidfd_open(pid, 0);
  if (fd < 0) return base::errno_error(errno, "pidfd_open");
  auto state = std::make_shared<State>();
  state->pid = pid;
  state->owns_group = owns_group;
  state->pidfd = Fd(fd);
  return Process(std::move(state));
}

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(state_->pid); }

void Process::kill() const {
  base::MutexLock lock(state_->mutex);
  if (state_->reaped) return;
  // While the leader is unreaped its pid cannot be reused, nor its process group id, so the
  // group signal reaches only the child's own group.
  if (state_->owns_group) ::kill(-state_->pid, SIGKILL);
  pidfd_send_signal(state_->pidfd.get(), SIGKILL);
}

base::Result<std::uint32_t> Process::wait() const {
  {
    base::MutexLock lock(state_->mutex);
    if (state_->reaped) return state_->exit_code;
  }
  // Wait for the end without reaping, so the reap itself happens under the lock that kill takes.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd.get()), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int err = errno;
      base::MutexLock lock(state_->mutex);
      if (state_->reaped) return state_->exit_code;  // another waiter reaped it meanwhile
      return base::errno_error(err, "waitid");
    }
  }
  auto reaped = try_wait();
  if (!reaped.ok()) return std::move(reaped).error();
  if (!*reaped) return base::other_error("child ended but could not be reaped");
  return **reaped;
}

base::Result<std::optional<std::uint32_t>> Process::wait_for(std::chrono::milliseconds limit) const {
  auto ended = try_wait();
  if (!ended.ok() || ended->has_value()) return ended;
  // A pidfd turns readable once its process has ended.
  auto ready = platform::wait_for(state_->pidfd.get(), Readiness::Readable, limit);
  if (!ready.ok()) return std::move(ready).error();
  return try_wait();
}

bool Process::ended_within(std::chrono::milliseconds limit) const {
  {
    base::MutexLock lock(state_->mutex);
    if (state_->reaped) return true;
  }
  // A pidfd turns readable once its process has ended, and polling it reaps nothing.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ready = platform::wait_for(state_->pidfd.get(), Readiness::Readable,
                                    std::max(left, std::chrono::milliseconds(0)));
    if (!ready.ok()) return false;
    if (*ready == WaitEnd::Ready) return true;
    if (*ready == WaitEnd::TimedOut) return false;
  }
}

base::Result<std::optional<std::uint32_t>> Process::try_wait() const {
  base::MutexLock lock(state_->mutex);
  if (state_->reaped) return std::optional<std::uint32_t>(state_->exit_code);
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd.get()), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) return base::errno_error(errno, "waitid");
  }
  if (info.si_pid == 0) return std::optional<std::uint32_t>();
  state_->reaped = true;
  state_->exit_code = exit_code_of(info);
  return std::optional<std::uint32_t>(state_->exit_code);
}

namespace {

base::Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::errno_error(errno, "pipe");
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

[[noreturn]] void report_and_exit(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on. Reports the errno that
// stopped it through `report` (close-on-exec, so a started program closes it unwritten).
[[noreturn]] void become_translator(int in, int out, int report, pid_t parent,
                                    const std::vector<char*>& candidates, char* const* argv,
                                    char* const* envp) {
  // The broker ignores SIGPIPE and may block signals on its threads; the child starts clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // A group of its own (its id the child's pid), so the session's end reaches its descendants.
  if (::setpgid(0, 0) != 0) report_and_exit(report, errno);
  // Killed when the thread that started it ends, and so with the broker however the broker
  // ends; a parent already gone before this line is seen by the pid check.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report, errno);
  if (::getppid() != parent) ::_exit(127);
  int rep = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (rep < 0) ::_exit(127);
  report = rep;
  int child_in = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
  int child_out = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (child_in < 0 || child_out < 0) report_and_exit(report, errno);
  if (::dup2(child_in, STDIN_FILENO) < 0 || ::dup2(child_out, STDOUT_FILENO) < 0)
    report_and_exit(report, errno);
  // Only these two pipe ends and standard error reach the program.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  report_and_exit(report, exec_first(candidates, argv, envp));
}

}  // namespace

base::Result<PipedChild> spawn_piped_child(const std::string& program) {
  ORV_TRY_ASSIGN(auto in_pipe, make_pipe());
  ORV_TRY_ASSIGN(auto out_pipe, make_pipe());
  ORV_TRY_ASSIGN(auto report, make_pipe());

  // Everything the child needs is built before the fork.
  std::vector<std::string> env = env_entries();
  std::vector<std::string> candidates = exec_candidates(program, env);
  std::vector<std::string> args{program};
  std::vector<char*> envp = c_pointers(env);
  std::vector<char*> argv = c_pointers(args);
  std::vector<char*> candidate_ptrs = c_pointers(candidates);
  const pid_t parent = ::getpid();

  // No signal handler of ours may run in the child between fork and exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0)
    become_translator(in_pipe.first.get(), out_pipe.second.get(), report.second.get(), parent, candidate_ptrs,
                      argv.data(), envp.data());
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::errno_error(fork_err, "fork");

  report.second.reset();
  int err = 0;
  const std::size_t got = read_start_report(report.first, &err, sizeof err);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    if (got < sizeof err) return base::other_error("child failed before it could start the program");
    return base::errno_error(err);
  }

  auto process = Process::adopt(pid, true);
  if (!process.ok()) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::move(process).error();
  }
  return PipedChild{std::move(*process), std::move(in_pipe.second), std::move(out_pipe.first)};
}

}  // namespace orv::platform
