/*
 * Opens UDP sockets and moves datagrams through them in batches, using kernel segmentation on send
 * and coalescing on receive where available. open_udp probes both abilities into a UdpFeatures
 * record, which the caller then hands to send_udp and RecvBatch::receive. send_udp can clear the
 * gso flag in that record when a segmented send is refused, so later calls with it go straight to
 * sendmmsg. Received datagrams point into the batch's own buffer and are overwritten by the next
 * receive.
 */
#include "quic/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/env.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace orv::quic::detail {

asio::error_code open_udp(asio::ip::udp::socket& sock, const IpAddr& addr, UdpFeatures& features) {
  asio::error_code ec;
  sock.open(addr.protocol(), ec);
  if (ec) return ec;
  if (addr.address().is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
  ec.clear();
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  // A host may refuse the 4 MiB buffers; clearing the error lets the socket open with what it has.
  ec.clear();
  sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  ec.clear();
  sock.bind(addr, ec);
  if (ec) {
    asio::error_code ignored;
    sock.close(ignored);
    return ec;
  }
  sock.non_blocking(true, ec);
  int fd = sock.native_handle();
  // Measurement switch: one datagram per system call, to compare against offload.
  if (auto off = platform::env_raw("ORV_QUIC_NO_OFFLOAD"); off && off->starts_with('1')) {
    features = UdpFeatures{};
    return {};
  }
  int one = 1;
  features.gro = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  // The size only serves to probe whether the option is accepted.
  int seg = 1200;
  features.gso = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  if (features.gso) {
    int zero = 0;
    // The option is socket-wide: left at 1200, it would split sends that carry no segment size of
    // their own. Zero turns it off, and send_one sets the size per message instead.
    setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof zero);
  }
  return {};
}

namespace {
int send_one(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
             std::size_t segment, bool with_gso) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  // The control message tells the kernel where to cut the buffer. It is left out when the data
  // fits one segment, as there is nothing to cut.
  if (with_gso && segment < len) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t s = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, 0);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}
}  // namespace

int send_udp(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
             std::size_t segment, UdpFeatures& features) {
  // Zero or a segment at least as long as the data means one packet, so neither offload nor
  // batching is needed.
  if (segment == 0 || segment >= len) return send_one(fd, to, tolen, data, len, len, false);
  if (features.gso) {
    int err = send_one(fd, to, tolen, data, len, segment, true);
    // These three errors are taken as a refusal of segmentation, and the same data is sent again
    // below. Others, such as EAGAIN, go back to the caller with gso still on.
    if (err != EIO && err != EINVAL && err != EOPNOTSUPP) return err;
    features.gso = false;  // the device cannot segment: send packet by packet from now on
  }
  // Rounds up so the short tail gets its own packet: 3000 bytes at 1200 give 3 packets of 1200,
  // 1200 and 600.
  std::size_t n = (len + segment - 1) / segment;
  std::vector<mmsghdr> hdrs(n);
  // Sized in full before the loop, because the headers keep pointers to these elements.
  std::vector<iovec> iovs(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t off = i * segment;
    iovs[i] = iovec{const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
    hdrs[i] = mmsghdr{};
    hdrs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
    hdrs[i].msg_hdr.msg_namelen = tolen;
    hdrs[i].msg_hdr.msg_iov = &iovs[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < n) {
    // sendmmsg may accept fewer messages than offered, so the loop resumes at the first unsent
    // one.
    int r = sendmmsg(fd, hdrs.data() + sent, static_cast<unsigned>(n - sent), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += static_cast<std::size_t>(r);
  }
  return 0;
}

RecvBatch::RecvBatch(std::size_t slots)
    : buffer_(slots * SLOT_BYTES), dgrams_(slots), hdrs_(slots), iovs_(slots), controls_(slots) {}

int RecvBatch::receive(int fd, const UdpFeatures& features) {
  std::size_t slots = dgrams_.size();
  for (std::size_t i = 0; i < slots; ++i) {
    iovs_[i] = iovec{buffer_.data() + i * SLOT_BYTES, SLOT_BYTES};
    // The kernel overwrites the name length, control length and flags on return, so headers are
    // rebuilt for each call.
    hdrs_[i] = mmsghdr{};
    auto& h = hdrs_[i].msg_hdr;
    h.msg_name = &dgrams_[i].from;
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    if (features.gro) {
      h.msg_control = controls_[i].data();
      h.msg_controllen = controls_[i].size();
    }
  }
  int n;
  for (;;) {
    n = recvmmsg(fd, hdrs_.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // Clears the previous batch, so datagrams() is empty after an error or when nothing waits.
    count_ = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -errno;
  }
  count_ = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < count_; ++i) {
    auto& d = dgrams_[i];
    auto& h = hdrs_[i].msg_hdr;
    d.fromlen = h.msg_namelen;
    d.data = buffer_.data() + i * SLOT_BYTES;
    d.len = hdrs_[i].msg_len;
    d.segment = 0;
    if (features.gro) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          // A segment size is kept when it really divides the data: 3000 bytes at 1200 are several
          // packets, while 1200 at 1200 stay a single one with segment 0.
          if (seg > 0 && static_cast<std::size_t>(seg) < d.len) d.segment = static_cast<std::size_t>(seg);
        }
      }
    }
  }
  return n;
}

// Expects AF_INET6 or AF_INET; a family other than AF_INET6 is read as IPv4. IPv6 bytes stay in
// network order, while asio wants the IPv4 address and ports in host order. The scope id is kept
// because link-local addresses need it to name their interface.
IpAddr to_ip_addr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    return IpAddr(asio::ip::address_v6(b, s6->sin6_scope_id), ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  return IpAddr(asio::ip::address_v4(ntohl(s4->sin_addr.s_addr)), ntohs(s4->sin_port));
}

// The returned length is the real one for the family, not the size of the storage, and is what a
// send needs as tolen.
socklen_t from_ip_addr(const IpAddr& addr, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, addr.data(), addr.size());
  return static_cast<socklen_t>(addr.size());
}

}  // namespace orv::quic::detail
