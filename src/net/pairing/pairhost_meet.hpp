#pragma once
// The pairing host's meet publisher: this machine's rendezvous meet endpoints, kept up for every
// attached subnet at every step of the ceremony clock.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "net/endpoint.hpp"
#include "quic/endpoint.hpp"
#include "store/attachment.hpp"

namespace orv::net::pairing {

// ---- meet publisher --------------------------------------------------------------------

// A meet endpoint never takes the host's fixed port; loopback stays loopback.
net::BindMode meet_bind_mode(net::BindMode host);
bool is_attached_subnet(const store::AttachmentStore& attachment, std::string_view name);
// Seconds from `now` to the next step boundary, at least 1.
std::uint64_t meet_sleep_secs(std::uint64_t now);

// What the loop reads and starts, so its step handling can run on an injected clock.
struct MeetPublisherDeps {
  std::function<std::uint64_t()> now;                                // ceremony clock, seconds
  std::function<asio::awaitable<bool>(std::chrono::seconds)> sleep;  // false ends the loop
  std::function<std::vector<std::string>()> attached_subnets;        // store order
  std::function<base::TaskHandle(const std::string& subnet, std::uint64_t step)> publish;
};
asio::awaitable<void> meet_publisher_loop_with(MeetPublisherDeps deps);

asio::awaitable<void> publish_meet(net::RelayChoice relay, std::string subnet, std::uint64_t step,
                                   net::PeerAddress host_addr, net::BindMode bind, bool no_address_lookup);
asio::awaitable<void> meet_publisher_loop(base::Executor ex, quic::Endpoint endpoint, net::RelayChoice relay,
                                          bool no_address_lookup, net::BindMode bind);
void spawn_meet_publisher(const base::Executor& ex, quic::Endpoint endpoint, net::RelayChoice relay,
                          bool no_address_lookup, net::BindMode bind);

}  // namespace orv::net::pairing
