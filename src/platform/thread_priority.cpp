/*
 * Reads and raises the nice value of the calling thread alone; raising starts from the value just
 * read.
 */
#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orv::platform {
namespace {

// PRIO_PROCESS with a thread id addresses that one thread.
id_t self() { return static_cast<id_t>(::gettid()); }

}  // namespace

base::Result<int> thread_nice() {
  // -1 is also a legal nice value, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, self());
  if (nice == -1 && errno != 0) return base::errno_error(errno, "getpriority");
  return nice;
}

base::Status lower_thread_priority(int steps) {
  if (steps < 0 || steps > 19) return base::invalid_input("nice steps must be 0 to 19");
  ORV_TRY_ASSIGN(const int nice, thread_nice());
  // Capped at the weakest priority: from nice 15, 10 steps give 19, not 25.
  const int wanted = std::min(nice + steps, 19);
  if (::setpriority(PRIO_PROCESS, self(), wanted) != 0) return base::errno_error(errno, "setpriority");
  return base::ok();
}

}  // namespace orv::platform
