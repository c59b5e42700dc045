#include "base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orv::base {

namespace {
// Constant-initialised and trivially destroyed in libstdc++, so detached threads may still
// write while static destructors run.
constinit std::mutex diag_mutex_;
std::mutex& diag_mutex() { return diag_mutex_; }
}  // namespace

void diag_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard lock(diag_mutex());
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view message) {
  diag_line(std::string("FATAL: ") + std::string(message));
  std::abort();
}

}  // namespace orv::base
