#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::errno_error(errno);
  FileLock lock{Fd(fd)};
  while (::flock(lock.fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::errno_error(errno);
  }
  return lock;
}

}  // namespace orv::platform
