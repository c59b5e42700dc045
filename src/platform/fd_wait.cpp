/*
 * Each wait is a single poll with no loop around it, so after a timeout or an interruption the
 * caller decides whether to wait again.
 */
#include "platform/fd_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orv::platform {

namespace {

short poll_events(Readiness what) { return what == Readiness::Readable ? POLLIN : POLLOUT; }

}  // namespace

base::Result<WaitEnd> wait_for(int fd, Readiness what, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, poll_events(what), 0};
  int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready > 0) return WaitEnd::Ready;
  if (ready == 0) return WaitEnd::TimedOut;
  if (errno == EINTR) return WaitEnd::Interrupted;
  return base::errno_error(errno);
}

bool peer_ended(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Fd make_wake_event() { return Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void raise_wake_event(const Fd& event) {
  std::uint64_t one = 1;
  // The result can be ignored: a write that would block means the counter is already at its limit,
  // so the event is readable anyway.
  ssize_t ignored = ::write(event.get(), &one, sizeof one);
  (void)ignored;
}

bool wait_unless_woken(int fd, Readiness what, const Fd& wake) {
  pollfd fds[2] = {{fd, poll_events(what), 0}, {wake.get(), POLLIN, 0}};
  // With both ready, fd wins and the answer is true. An invalid wake leaves one entry and the 100
  // ms bound, whose expiry gives false.
  int n = ::poll(fds, wake ? 2 : 1, wake ? -1 : 100);
  if (n < 0 && errno == EINTR) return false;
  return n < 0 || (n > 0 && fds[0].revents != 0);
}

}  // namespace orv::platform
