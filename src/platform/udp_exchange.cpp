/*
 * Sends one datagram to a resolved address and waits for the answer on the same socket. The socket
 * is never connected, so the kernel passes on datagrams from any sender, and await_reply has to
 * compare each sender with the target itself. Failures of resolution, socket, send and wait all
 * end in the same empty result, so a caller cannot tell them apart.
 */
#include "platform/udp_exchange.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fd.hpp"
#include "platform/fd_wait.hpp"

namespace orv::platform {

namespace {

// Compares family, port and address only. For IPv6 the flow label and scope id are left out, so a
// difference there does not reject a reply. A family other than these two, or a length too short
// for its family, never matches.
bool same_address(const sockaddr_storage& a, const sockaddr* b, socklen_t b_len) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET && b_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && b_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// A socket of the target's family on any interface, port chosen by the system, whose sends
// give up after `timeout`.
Fd datagram_socket(const addrinfo& target, std::chrono::milliseconds timeout) {
  Fd sock(::socket(target.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return sock;
  timeval tv{};
  // Whole seconds and the remainder in microseconds: 2500 ms becomes 2 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return sock;
}

std::optional<base::Bytes> await_reply(const Fd& sock, const addrinfo& target, std::size_t reply_max,
                                       std::chrono::milliseconds timeout) {
  // Fixed once, so interruptions and skipped datagrams use up the same budget instead of starting
  // it again. The steady clock keeps a change of the system time from stretching or cutting the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ended = wait_for(sock.get(), Readiness::Readable, left);
    if (ended.ok() && *ended == WaitEnd::Interrupted) continue;
    if (!ended.ok() || *ended != WaitEnd::Ready) return std::nullopt;
    base::Bytes reply(reply_max);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    // Readiness can be out of date by the time of the read, for instance when the kernel drops a
    // datagram with a bad checksum. Without MSG_DONTWAIT the call could then block past the
    // deadline; with it, EAGAIN leads back to the timed wait.
    const ssize_t got = ::recvfrom(sock.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    // Only the server we asked may answer; anything else on our port is not its reply.
    if (!same_address(from, target.ai_addr, target.ai_addrlen)) continue;
    reply.resize(static_cast<std::size_t>(got));
    return reply;
  }
}

}  // namespace

std::optional<base::Bytes> udp_exchange(const std::string& host, const std::string& port,
                                        base::ByteView request, std::size_t reply_max,
                                        std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // Frees the whole list on every return path. `target` refers into it, so it has to live until
  // await_reply is done.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo& target = *found;

  Fd sock = datagram_socket(target, timeout);
  if (!sock) return std::nullopt;
  if (::sendto(sock.get(), request.data(), request.size(), 0, target.ai_addr, target.ai_addrlen) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  return await_reply(sock, target, reply_max, timeout);
}

}  // namespace orv::platform
