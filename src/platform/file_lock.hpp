#pragma once
// A whole-file exclusive lock between processes and threads, held as long as the value lives.

#include <filesystem>
#include <utility>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace orv::platform {

// flock(2) rather than fcntl locks: an flock belongs to the open file, so two handles in one
// process exclude each other, and closing some other descriptor of the file does not drop it.
class FileLock {
 public:
  // Opens (creating when missing, never truncating) and locks the file, waiting as long as it
  // takes. Open errors come back unchanged, so a missing directory reads as not-found.
  static base::Result<FileLock> acquire(const std::filesystem::path& path);

  // Closing the handle (destruction) is what releases the lock.

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace orv::platform
