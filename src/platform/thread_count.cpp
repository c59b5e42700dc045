/*
 * Counts one directory entry per live thread, the caller included, using error codes in place of
 * exceptions.
 */
#include "platform/thread_count.hpp"

#include <filesystem>
#include <system_error>

namespace orv::platform {

std::size_t process_thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace orv::platform
