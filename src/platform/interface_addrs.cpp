/*
 * Walks the linked list that getifaddrs allocates, turns each IPv4 or IPv6 address of an interface
 * that is up into an asio address, and frees the list once they are copied.
 */
#include "platform/interface_addrs.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace orv::platform {

namespace {

std::optional<asio::ip::address> address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    return asio::ip::address(asio::ip::address_v6(b, s6->sin6_scope_id));
  }
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    // The kernel's bytes are in network order, while asio's integer constructor takes host order.
    return asio::ip::address(asio::ip::address_v4(ntohl(s4->sin_addr.s_addr)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<asio::ip::address>> up_interface_addrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<asio::ip::address> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have an entry with a null address, which address_of would dereference.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (auto address = address_of(i->ifa_addr)) out.push_back(*address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace orv::platform
