/*
 * Replaces or copies a held descriptor; a reset to the number already held closes nothing, so it
 * stays usable.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

base::Result<Fd> Fd::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::errno_error(errno, "dup");
  return Fd(copy);
}

}  // namespace orv::platform
