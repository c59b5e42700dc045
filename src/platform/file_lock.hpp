#pragma once
// A whole-file exclusive lock between processes and threads, held as long as the value lives.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/result.hpp"
#include "platform/fd.hpp"

namespace orv::platform {

// Takes the exclusive flock of an open file without waiting: true when taken, false when
// another open file holds it. The lock lasts as long as the file stays open.
base::Result<bool> try_lock_open_file(int fd);

// flock(2) rather than fcntl locks: an flock belongs to the open file, so two handles in one
// process exclude each other, and closing some other descriptor of the file does not drop it.
class FileLock {
 public:
  // Opens (creating when missing with `mode`, never truncating, never through a link) and locks
  // the file, waiting as long as it takes. Open errors keep their kind, so a missing directory
  // reads as not-found, and name the file.
  static base::Result<FileLock> acquire(const std::filesystem::path& path, mode_t mode = 0644);

  // The same, but gives up once `limit` has passed without the lock: a holder in another
  // process can keep it for any time, and the caller may have better things to do. The error
  // is of the timed-out kind.
  static base::Result<FileLock> acquire_for(const std::filesystem::path& path,
                                            std::chrono::milliseconds limit, mode_t mode = 0644);

  // Closing the handle (destruction) is what releases the lock.

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace orv::platform
