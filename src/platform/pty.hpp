#pragma once
// POSIX pseudo-terminals: open a master/slave pair of a given size, start a program on the slave
// as the leader of a new session, resize, and read the master's output.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/child.hpp"

namespace orv::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

struct PtyPair {
  Fd master;
  Fd slave;
};

// Opens a new pseudo-terminal of `size`; both ends are close-on-exec and the slave is not made
// the caller's controlling terminal.
base::Result<PtyPair> open_pty_pair(PtySize size);

struct PtyCommand {
  std::string program;             // a path, or a name looked up in PATH
  std::vector<std::string> args;   // after argv[0], which is `program`
  std::optional<std::string> cwd;  // the child's working directory, unchanged (empty fails)
  // Set over the broker's own environment, in this order (a later pair wins).
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts `command` with the slave as its controlling terminal and standard streams, as the
// leader of its own session and process group. A program that cannot be started (or a working
// directory that cannot be entered) fails here, with the reason, before anything runs.
base::Result<Process> spawn_on_pty(const Fd& slave, const PtyCommand& command);

// Sets the terminal's size; the foreground program receives SIGWINCH.
base::Status set_pty_size(const Fd& master, PtySize size);

// One read of the master's output, repeated on EINTR. 0 means the output has ended: once every
// holder of the slave has closed it, Linux answers EIO, which is reported as that end. On a
// non-blocking master it waits for output in poll.
base::Result<std::size_t> read_pty(const Fd& master, std::span<std::uint8_t> buf);
// The same without waiting, for a non-blocking master: nothing when no output is ready now.
base::Result<std::optional<std::size_t>> read_pty_now(const Fd& master, std::span<std::uint8_t> buf);

}  // namespace orv::platform
