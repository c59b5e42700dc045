/*
 * Wraps Linux stream sockets in the abstract namespace as values that own their descriptor.
 * Binding and connecting take the same two steps, first the address from the name, then a
 * close-on-exec socket, so a bad name fails before a descriptor exists. A listener hands out
 * streams after a check of the peer's user id, and a stream offers blocking calls, which a socket
 * timeout can bound, beside calls that return at once. The blocking calls report EAGAIN as a
 * timeout, the others as an empty optional, and both kinds repeat on EINTR.
 */
#include "platform/local_socket.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace orv::platform {

namespace {

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

base::Result<Address> abstract_address(std::string_view name) {
  if (name.empty()) return base::invalid_input("local socket name is empty");
  if (name.size() > MAX_LOCAL_SOCKET_NAME) {
    return base::invalid_input("local socket name too long: " + std::to_string(name.size()) +
                               " bytes (at most " + std::to_string(MAX_LOCAL_SOCKET_NAME) + ")");
  }
  Address a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  // For an abstract name the length decides where the name ends, not a NUL: "abc" gives the offset
  // of sun_path plus 4, and a full sizeof would make the trailing zeros part of the name.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

base::Result<Fd> new_socket() {
  ignore_sigpipe();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::errno_error(errno, "local socket");
  return Fd(fd);
}

base::Status set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; a timeout of 0 or less becomes 1 ms, thus 0 s and 1000 us.
  // Without a timeout tv stays zero, which removes the bound.
  if (timeout) {
    auto ms = timeout->count() <= 0 ? 1 : timeout->count();  // zero would mean "no bound"
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
    return base::errno_error(errno, "setsockopt");
  return base::ok();
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

base::Result<std::size_t> LocalStream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return base::Error{base::ErrorKind::TimedOut, "local socket read timed out"};
    return base::errno_error(errno);
  }
}

namespace {

// What one call that must not wait made of the OS's answer `n`.
base::Result<std::optional<std::size_t>> without_waiting(ssize_t n) {
  // A 0 stays a value, the end of the stream on a read, apart from the empty optional for "not
  // now". errno is read below, so no other call may come between the system call and this one.
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
  return base::errno_error(errno);
}

}  // namespace

base::Result<std::optional<std::size_t>> LocalStream::try_read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return without_waiting(n);
  }
}

const std::size_t LocalStream::MAX_WRITE_PARTS = IOV_MAX;

base::Result<std::optional<std::size_t>> LocalStream::try_write_parts(std::span<const base::ByteView> parts,
                                                                      std::size_t write_bytes) {
  // With 0 every piece would be empty and no byte would be sent.
  write_bytes = std::max<std::size_t>(write_bytes, 1);
  // Each write is a message of its own (sendmmsg), whose pieces of the parts follow one
  // another in `iov`; a message ends once it holds `write_bytes`.
  std::vector<iovec> iov;
  std::vector<std::size_t> ends;  // one past each message's last piece in `iov`
  std::size_t room = write_bytes;
  for (base::ByteView part : parts.first(std::min(parts.size(), MAX_WRITE_PARTS))) {
    // With write_bytes 4, parts of 6 and 3 bytes become pieces of 4, 2, 2 and 1 with ends 1, 3 and
    // 4, so messages of 4, 4 and 1 bytes. A message takes at most one piece from a part, so it
    // stays within IOV_MAX pieces. UIO_MAXIOV is the most messages one sendmmsg takes; bytes
    // beyond that are not sent and not in the returned count.
    while (!part.empty() && ends.size() < UIO_MAXIOV) {
      const std::size_t take = std::min(part.size(), room);
      iov.push_back(iovec{const_cast<std::uint8_t*>(part.data()), take});
      part = part.subspan(take);
      room -= take;
      if (room == 0) {
        ends.push_back(iov.size());
        room = write_bytes;
      }
    }
  }
  // Closes a last message that did not fill up. back() needs a non-empty vector, hence the two
  // cases.
  if (ends.empty() ? !iov.empty() : ends.back() != iov.size()) ends.push_back(iov.size());
  if (ends.empty()) return std::optional<std::size_t>(0);
  std::vector<mmsghdr> messages(ends.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    // Pointers into iov are taken only now that it has stopped growing, since push_back may move
    // its storage.
    messages[i].msg_hdr.msg_iov = iov.data() + begin;
    messages[i].msg_hdr.msg_iovlen = ends[i] - begin;
    begin = ends[i];
  }
  for (;;) {
    const int n = ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(messages.size()),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return without_waiting(n);
    std::size_t sent = 0;
    // The socket may take fewer messages than offered, or part of one, so msg_len is summed over
    // the first n only.
    for (int i = 0; i < n; ++i) sent += messages[static_cast<std::size_t>(i)].msg_len;
    return std::optional<std::size_t>(sent);
  }
}

base::Result<std::size_t> LocalStream::write_some(base::ByteView bytes) {
  for (;;) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return base::Error{base::ErrorKind::TimedOut, "local socket write timed out"};
    return base::errno_error(errno);
  }
}

base::Result<LocalStream> LocalStream::try_clone() const {
  ORV_TRY_ASSIGN(Fd copy, fd_.duplicate());
  return LocalStream(std::move(copy));
}

base::Status LocalStream::set_send_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

base::Status LocalStream::set_receive_timeout(std::optional<std::chrono::milliseconds> timeout) {
  return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

void LocalStream::shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void LocalStream::shutdown_write() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

base::Result<LocalListener> LocalListener::bind(std::string_view name) {
  ORV_TRY_ASSIGN(Address a, abstract_address(name));
  ORV_TRY_ASSIGN(Fd fd, new_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    return base::errno_error(errno, "bind local socket");
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return base::errno_error(errno, "listen on local socket");
  LocalListener listener;
  listener.fd_ = std::move(fd);
  listener.name_ = std::string(name);
  return listener;
}

base::Result<LocalStream> LocalListener::accept(int* os_error) {
  const uid_t own = ::geteuid();
  for (;;) {
    int raw = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      const int code = errno;
      if (os_error != nullptr) *os_error = code;
      return base::errno_error(code, "accept on local socket");
    }
    Fd fd(raw);
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer whose credentials cannot be read counts as a stranger.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != own) {
      continue;  // closed unanswered
    }
    return LocalStream(std::move(fd));
  }
}

void LocalListener::shutdown() {
  // The descriptor stays open, so its number cannot be reused while another thread is still in
  // accept(); accept4 fails there with EINVAL, which is not retried.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

base::Result<LocalStream> local_connect(std::string_view name) {
  ORV_TRY_ASSIGN(Address a, abstract_address(name));
  ORV_TRY_ASSIGN(Fd fd, new_socket());
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;  // an interrupted attempt that completed meanwhile
    return base::errno_error(errno, "connect to local socket");
  }
  return LocalStream(std::move(fd));
}

}  // namespace orv::platform
