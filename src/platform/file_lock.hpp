#pragma once
// A whole-file exclusive lock between processes and threads, held as long as the value lives.

#include <filesystem>

#include "base/result.hpp"

namespace orv::platform {

// flock(2) rather than fcntl locks: an flock belongs to the open file, so two handles in one
// process exclude each other, and closing some other descriptor of the file does not drop it.
class FileLock {
 public:
  // Opens (creating when missing, never truncating) and locks the file, waiting as long as it
  // takes. Open errors come back unchanged, so a missing directory reads as not-found.
  static base::Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the handle is what releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orv::platform
