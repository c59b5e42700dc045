#pragma once
// The addresses of this machine's network interfaces, for telling peers where an endpoint bound
// to the unspecified address can be reached.

#include <asio/ip/address.hpp>
#include <optional>
#include <vector>

namespace orv::platform {

// The IPv4 and IPv6 addresses of every interface that is up, in the system's order (an IPv6
// one with its scope id); none when the system cannot list them.
std::optional<std::vector<asio::ip::address>> up_interface_addrs();

}  // namespace orv::platform
