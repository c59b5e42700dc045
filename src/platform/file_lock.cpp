#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/fs.hpp"

namespace orv::platform {

namespace {

base::Result<Fd> open_lock_file(const std::filesystem::path& path, mode_t mode) {
  int fd;
  do {
    // A link planted at the lock's name must not make the lock create or hold a file
    // elsewhere, and a FIFO there must not hold the open up.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return file_open_error(path, errno);
  Fd file(fd);
  // The lock file is a regular file this creates; a FIFO, socket or device there is none of it.
  ORV_TRY(require_regular(path, file.get()));
  return file;
}

}  // namespace

base::Result<bool> try_lock_open_file(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return base::errno_error(errno);
  }
}

base::Result<FileLock> FileLock::acquire(const std::filesystem::path& path, mode_t mode) {
  ORV_TRY_ASSIGN(Fd fd, open_lock_file(path, mode));
  FileLock lock{std::move(fd)};
  while (::flock(lock.fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::errno_error(errno);
  }
  return lock;
}

base::Result<FileLock> FileLock::acquire_for(const std::filesystem::path& path,
                                             std::chrono::milliseconds limit, mode_t mode) {
  ORV_TRY_ASSIGN(Fd fd, open_lock_file(path, mode));
  FileLock lock{std::move(fd)};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // flock has no timed form; short naps keep a freed lock from waiting long for its next taker.
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::errno_error(errno);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return base::make_error(base::ErrorKind::TimedOut, "lock held elsewhere: " + path.string());
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace orv::platform
