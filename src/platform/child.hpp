#pragma once
// Child processes: a handle that waits for and kills a child through a pidfd, and the start of
// a child whose standard input and output are pipes (the translation child).
//
// A pid alone can be recycled once the child is reaped; a pidfd always names the same process,
// so `Process::kill` can never hit a stranger, however late it comes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/fd.hpp"
#include "platform/fd_io.hpp"

namespace orv::platform {

// A child of this process, not yet reaped. Copies share one state, so a copy serves as the kill
// handle while another thread is blocked in `wait`. Thread-safe.
class Process {
 public:
  // Takes over `pid`, which must be an unreaped child of this process. With `owns_group` the
  // child leads its own process group (setsid) and `kill` ends the whole group.
  static base::Result<Process> adopt(pid_t pid, bool owns_group);

  std::uint32_t pid() const;

  // SIGKILL to the child (and its process group when it leads one). Does nothing once the
  // child has been reaped; never fails.
  void kill() const;

  // Blocks until the child has ended and returns its exit code: the status it exited with, or
  // 128 + the signal number that ended it. Later calls return the same code.
  base::Result<std::uint32_t> wait() const;

  // The exit code when the child has ended (reaping it), nothing while it runs.
  base::Result<std::optional<std::uint32_t>> try_wait() const;

  // Like try_wait, but gives the child up to `limit` to end first.
  base::Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds limit) const;

  // True once the child has ended, waiting up to `limit` for it, without reaping it: while it
  // stays unreaped a kill still reaches the process group it leads.
  bool ended_within(std::chrono::milliseconds limit) const;

 private:
  struct State;
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct PipedChild {
  Process process;
  Fd stdin_pipe;   // write end of the child's standard input
  Fd stdout_pipe;  // read end of the child's standard output
};

// Starts `program` (looked up in PATH when it holds no slash) with no arguments, the broker's
// environment and working directory, standard input and output piped and standard error
// inherited, as the leader of a process group of its own, so that `Process::kill` ends whatever
// it started too. A program that cannot be started is reported here, as the start error.
//
// The child is killed (SIGKILL) when the thread that started it ends: so it never outlives this
// process, however the process ends, and the caller starts it on a thread that lives as long as
// the child is wanted.
base::Result<PipedChild> spawn_piped_child(const std::string& program);

}  // namespace orv::platform
