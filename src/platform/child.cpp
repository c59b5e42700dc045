#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/mutex.hpp"
#include "base/thread_safety.hpp"
#include "platform/fd_wait.hpp"

extern char** environ;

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

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

base::Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::errno_error(errno, "pipe");
  return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

}  // namespace

base::Result<PipedChild> spawn_piped_child(const std::string& program) {
  ORV_TRY_ASSIGN(auto in_pipe, make_pipe());
  ORV_TRY_ASSIGN(auto out_pipe, make_pipe());

  SpawnActions spawn;
  // dup2 clears close-on-exec on the target, so only these two pipe ends reach the child.
  posix_spawn_file_actions_adddup2(&spawn.actions, in_pipe.first.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_pipe.second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  // The broker ignores SIGPIPE and may block signals on its threads; the child starts clean.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  // A group of its own (its id the child's pid), so the session's end reaches its descendants.
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setflags(&spawn.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv, environ);
  if (rc != 0) return base::errno_error(rc);

  auto process = Process::adopt(pid, true);
  if (!process.ok()) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::move(process).error();
  }
  return PipedChild{std::move(*process), std::move(in_pipe.second), std::move(out_pipe.first)};
}

}  // namespace orv::platform
