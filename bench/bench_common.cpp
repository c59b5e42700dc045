/*
 * Runs the output-writing side of a benchmark child, times forced appends to a probe file, and
 * looks up a directory's mount. The three functions share no state. The writer reports failure by
 * its return value, while the probe ends the process through die().
 */
#include "bench_common.hpp"

#include <termios.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace orv::bench {

// Returns 3 if input ends before the go byte and 4 if a write fails.
int run_writer(std::uint64_t total, bool hold, const std::string& done_file) {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) == 0) {
    ::cfmakeraw(&mode);
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  char go = 0;
  if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
  // Printable text with no control bytes: nothing in it means anything to a terminal.
  std::string block(65536, 'x');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  std::uint64_t left = total;
  while (left > 0) {
    // A short write only lowers `left`; the next write starts at 'a' again, so the byte count is
    // exact but the letter sequence may restart.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    ssize_t put = ::write(STDOUT_FILENO, block.data(), n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return 4;
    }
    left -= static_cast<std::uint64_t>(put);
  }
  // Comes before the hold, since a waiter polls for the file while this process is still alive.
  if (!done_file.empty()) {
    int fd = ::open(done_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (hold) {
    while (::read(STDIN_FILENO, &go, 1) > 0) {
    }
  }
  return 0;
}

double fdatasync_rate(const std::filesystem::path& dir, std::chrono::milliseconds duration) {
  auto path = dir / "fdatasync-probe.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + path.string());
  const std::string line = "PENDING 0 123456 net-send\n";
  std::uint64_t calls = 0;
  auto start = Clock::now();
  auto end = start + duration;
  while (Clock::now() < end) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write probe");
    if (::fdatasync(fd) != 0) die("fdatasync probe");
    ++calls;
  }
  // Measured rather than taken from `duration`, because the last call may run past `end`.
  double secs = seconds_since(start);
  ::close(fd);
  std::filesystem::remove(path);
  return static_cast<double>(calls) / secs;
}

std::string file_system_of(const std::filesystem::path& dir) {
  std::ifstream mounts("/proc/mounts");
  std::string line, best_point, best_type = "unknown";
  const std::string target = std::filesystem::weakly_canonical(dir).string();
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    fields >> device >> point >> type;
    // The '/' check stops /home from matching /homework, where the character at index 5 is 'w'.
    bool under =
        target == point || (target.rfind(point, 0) == 0 && (point == "/" || target[point.size()] == '/'));
    // On equal length the later line wins, as a later mount covers an earlier one at the same
    // point.
    if (under && point.size() >= best_point.size()) {
      best_point = point;
      best_type = type;
    }
  }
  return best_type;
}

}  // namespace orv::bench
