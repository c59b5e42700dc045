#pragma once
// Internal: the multicast sockets of the local-network lookup, on the endpoint's strand: one
// IPv4 socket on port 5353 joined to 224.0.0.251 and one IPv6 socket joined to ff02::fb, on
// every interface that is up and is not a loopback one. Other responders on this machine share
// the port (SO_REUSEADDR). A packet sent goes to the group on each of those interfaces; packets
// of more than mdns::MAX_PACKET bytes are dropped unread. Interfaces that come up later are
// joined before the next send and at least every REFRESH.

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "quic/op.hpp"

namespace orv::quic::detail::mdns {

class Sockets : public std::enable_shared_from_this<Sockets> {
 public:
  static constexpr std::chrono::seconds REFRESH{5};

  using OnPacket = std::function<void(base::ByteView)>;

  // Null when neither family could bind the port.
  static std::shared_ptr<Sockets> open(Strand strand, OnPacket on_packet);
  explicit Sockets(Strand strand);

  void send(base::ByteView packet);
  void close();

 private:
  struct Family {
    explicit Family(Strand s) : sock(std::move(s)) {}
    asio::ip::udp::socket sock;
    std::vector<asio::ip::address>
        joined;  // IPv4: interface addresses; IPv6: link-local ones (scope = index)
    asio::ip::udp::endpoint from;
    base::Bytes buf;
  };
  void refresh();
  void refresh_later();
  void read(Family& f);

  Strand strand_;
  OnPacket on_packet_;
  std::unique_ptr<Family> v4_, v6_;
  asio::steady_timer refresh_timer_;
  bool closed_ = false;
};

}  // namespace orv::quic::detail::mdns
