/*
 * Opens one UDP socket per address family, hands received packets to a callback and sends a packet
 * out through each joined interface. open() joins the groups, starts a read on each socket and
 * arms the timer; from then on read() and refresh_later() re-arm themselves until close() sets
 * closed_. Their handlers hold weak pointers, so pending work does not keep the object alive.
 * Nothing is locked: calls have to come on the strand given to open(), where the handlers run too.
 */
#include "quic/mdns_socket.hpp"

#include <algorithm>
#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>

#include "base/diag.hpp"
#include "platform/interface_addrs.hpp"
#include "quic/mdns_wire.hpp"

namespace orv::quic::detail::mdns {

namespace {

// Built when asked, not at static initialization: an endpoint may be bound before this file's
// statics are set up (a program's own static initializers run in any order).
asio::ip::address_v4 group_v4() { return asio::ip::make_address_v4(GROUP_V4); }
asio::ip::address_v6 group_v6() { return asio::ip::make_address_v6(GROUP_V6); }

asio::error_code open_family(asio::ip::udp::socket& sock, bool v6) {
  asio::error_code ec;
  sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return ec;
  // Has to be set before bind, or the bind fails when another responder already holds the port.
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  // Keeps the IPv6 socket off the IPv4 side of the port, which the other socket binds itself.
  if (v6) sock.set_option(asio::ip::v6_only(true), ec);
  // send() uses the synchronous send_to on the strand; non-blocking, a full send buffer gives an
  // error instead of stalling it.
  sock.non_blocking(true, ec);
  const auto any =
      v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  sock.bind(asio::ip::udp::endpoint(any, PORT), ec);
  if (ec) {
    asio::error_code ignored;
    sock.close(ignored);
    return ec;
  }
  sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  sock.set_option(asio::ip::multicast::hops(255), ec);
  return {};
}

}  // namespace

Sockets::Sockets(Strand strand) : strand_(strand), refresh_timer_(strand) {}

std::shared_ptr<Sockets> Sockets::open(Strand strand, OnPacket on_packet) {
  auto s = std::make_shared<Sockets>(strand);
  s->on_packet_ = std::move(on_packet);
  for (bool v6 : {false, true}) {
    auto f = std::make_unique<Family>(strand);
    if (auto ec = open_family(f->sock, v6)) {
      // An operator wondering why a dial by id finds nobody sees why here (a host without
      // IPv6 is no news).
      if (ec == asio::error::address_family_not_supported) continue;
      base::diag_line("MDNS_BIND_FAIL: ", std::string(v6 ? "[::]:" : "0.0.0.0:") + std::to_string(PORT) +
                                              ": " + ec.message() +
                                              "; the local-network lookup goes without it");
      continue;
    }
    // The spare byte exposes oversized packets: one of 9500 bytes fills all 9001, and read() drops
    // it because n exceeds MAX_PACKET.
    f->buf.resize(MAX_PACKET + 1);
    (v6 ? s->v6_ : s->v4_) = std::move(f);
  }
  if (!s->v4_ && !s->v6_) return nullptr;
  s->refresh();
  if (s->v4_) s->read(*s->v4_);
  if (s->v6_) s->read(*s->v6_);
  s->refresh_later();
  return s;
}

void Sockets::refresh() {
  auto addrs = platform::up_interface_addrs();
  if (!addrs) return;
  for (const auto& a : *addrs) {
    if (a.is_loopback() || a.is_unspecified()) continue;
    Family* f = a.is_v4() ? v4_.get() : v6_.get();
    // An IPv6 interface is known by its link-local address, whose scope is its index.
    if (!f || (a.is_v6() && !a.to_v6().is_link_local())) continue;
    // Makes repeated calls cheap. An address whose join failed is not in the list, so the next
    // refresh tries it again.
    if (std::find(f->joined.begin(), f->joined.end(), a) != f->joined.end()) continue;
    asio::error_code ec;
    if (a.is_v4())
      f->sock.set_option(asio::ip::multicast::join_group(group_v4(), a.to_v4()), ec);
    else
      f->sock.set_option(asio::ip::multicast::join_group(group_v6(), a.to_v6().scope_id()), ec);
    // Joined already by an address of the same interface: sending through it still works.
    if (!ec || ec == asio::error::address_in_use) f->joined.push_back(a);
  }
}

void Sockets::refresh_later() {
  refresh_timer_.expires_after(REFRESH);
  refresh_timer_.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->refresh();
    self->refresh_later();
  });
}

void Sockets::send(base::ByteView packet) {
  if (closed_) return;
  refresh();
  asio::error_code ec;
  if (v4_)
    for (const auto& a : v4_->joined) {
      // The outbound interface is a setting of the whole socket, so it is set again before each
      // send. Errors are ignored so that one dead interface does not keep the packet from the
      // others.
      v4_->sock.set_option(asio::ip::multicast::outbound_interface(a.to_v4()), ec);
      v4_->sock.send_to(asio::buffer(packet.data(), packet.size()), asio::ip::udp::endpoint(group_v4(), PORT),
                        0, ec);
    }
  if (v6_)
    for (const auto& a : v6_->joined) {
      auto scoped = group_v6();
      // The group is link-local, so the same address exists on each link; the scope id says which
      // interface to use.
      scoped.scope_id(a.to_v6().scope_id());
      v6_->sock.send_to(asio::buffer(packet.data(), packet.size()), asio::ip::udp::endpoint(scoped, PORT), 0,
                        ec);
    }
}

void Sockets::read(Family& f) {
  // One read at a time per socket, since buf and from are reused. The view given to on_packet_ is
  // valid only during the call: the next read overwrites it. The raw fp stays valid while self is
  // held, because Sockets owns both families.
  f.sock.async_receive_from(asio::buffer(f.buf), f.from,
                            [weak = weak_from_this(), fp = &f](asio::error_code ec, std::size_t n) {
                              auto self = weak.lock();
                              if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
                              if (!ec && n <= MAX_PACKET && self->on_packet_)
                                self->on_packet_(base::ByteView(fp->buf.data(), n));
                              // A socket that went bad reads nothing more rather than spin.
                              if (ec == asio::error::bad_descriptor || !fp->sock.is_open()) return;
                              if (!self->closed_) self->read(*fp);
                            });
}

void Sockets::close() {
  closed_ = true;
  refresh_timer_.cancel();
  asio::error_code ec;
  if (v4_) v4_->sock.close(ec);
  if (v6_) v6_->sock.close(ec);
  on_packet_ = nullptr;
}

}  // namespace orv::quic::detail::mdns
