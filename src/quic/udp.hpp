#pragma once
// Internal: UDP sockets for QUIC with batched datagram I/O. Sends use generic segmentation
// offload (one system call carries many equal-sized packets) when the kernel has it, and
// receives use receive offload plus recvmmsg; both fall back to one datagram per call.

#include <sys/socket.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "quic/types.hpp"

namespace orv::quic::detail {

struct UdpFeatures {
  bool gso = false;
  bool gro = false;
};

// Opens and binds a non-blocking socket (IPV6_V6ONLY on IPv6), with large buffers.
asio::error_code open_udp(asio::ip::udp::socket& sock, const IpAddr& addr, UdpFeatures& features);

// Sends `len` bytes as packets of `segment` bytes (the last may be shorter). Returns 0, or
// the errno of a failed send (EAGAIN when the socket buffer is full).
int send_udp(int fd, const sockaddr* to, socklen_t tolen, const std::uint8_t* data, std::size_t len,
             std::size_t segment, UdpFeatures& features);

// One received datagram (possibly several coalesced packets of `segment` bytes each).
struct Datagram {
  sockaddr_storage from{};
  socklen_t fromlen = 0;
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t segment = 0;  // 0: a single packet
};

class RecvBatch {
 public:
  explicit RecvBatch(std::size_t slots);
  // Reads what is waiting, up to the batch size. Returns the count, 0 when nothing is
  // waiting, or -errno.
  int receive(int fd, const UdpFeatures& features);
  std::span<Datagram> datagrams() { return {dgrams_.data(), count_}; }

 private:
  static constexpr std::size_t SLOT_BYTES = 65536;
  std::vector<std::uint8_t> buffer_;
  std::vector<Datagram> dgrams_;
  std::vector<struct mmsghdr> hdrs_;
  std::vector<struct iovec> iovs_;
  std::vector<std::array<char, 64>> controls_;
  std::size_t count_ = 0;
};

IpAddr to_ip_addr(const sockaddr* sa);
socklen_t from_ip_addr(const IpAddr& addr, sockaddr_storage& out);

}  // namespace orv::quic::detail
